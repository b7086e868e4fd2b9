/*
 * Captures what the HAL built for a device when it announces the build. HalBuiltListener opens or
 * creates the named kernel callback object and registers a function on it. HalReportProbe
 * registers its static onBuilt with itself as context. onBuilt walks the IAudioHalInfo's entities
 * and nodes. It reads each through IAudioElement and then through the first control interface it
 * answers to, and stores the HalReport in the probe. Each interface obtained through query is
 * Released after use.
 */
#include "support/hal_report.h"

#include "kernel/model/ClockSource.h"

namespace trvtest {
namespace {

// Returns the interface with the reference QueryInterface added, or nullptr on failure. The caller
// must Release it.
template <class T>
T* query(PUNKNOWN unknown, REFIID iid)
{
    void* p = nullptr;
    return NT_SUCCESS(unknown->QueryInterface(iid, &p)) ? static_cast<T*>(p) : nullptr;
}

// Returns false for objects without IAudioElement, and the caller then drops them. If GetSources
// fails, sources stays empty.
bool fillElement(PUNKNOWN unknown, EntityReport& out)
{
    auto* element = query<IAudioElement>(unknown, IID_IAudioElement);
    if (element == nullptr) {
        return false;
    }
    out.id = element->GetId();
    out.kind = element->GetKind();
    ULONG count = element->GetSourceCount();
    // One spare slot. GetSources sets count to how many it wrote, and only those are kept.
    std::vector<LONG> sources(count + 1);
    if (NT_SUCCESS(element->GetSources(&count, sources.data()))) {
        out.sources.assign(sources.begin(), sources.begin() + count);
    }
    element->Release();
    return true;
}

void fillValues(PUNKNOWN unknown, NodeReport& node)
{
    // Only the first interface that answers is read, in this order. A node answering both switch
    // and level is reported as a switch.
    if (auto* sw = query<ISwitchControl>(unknown, IID_ISwitchControl)) {
        node.channels = sw->GetChannelCount();
        for (ULONG c = 0; c < node.channels; ++c) {
            UCHAR value = 0;
            sw->GetValue(c, &value);
            node.values.push_back(value);
        }
        sw->Release();
    } else if (auto* level = query<ILevelControl>(unknown, IID_ILevelControl)) {
        node.channels = level->GetChannelCount();
        for (ULONG c = 0; c < node.channels; ++c) {
            LONG value = 0;
            level->GetValue(c, &value);
            node.values.push_back(value);
        }
        LONG max = 0, min = 0, step = 0;
        level->GetRange(&max, &min, &step);
        node.range = std::array<int32_t, 3>{max, min, step};
        level->Release();
    } else if (auto* selector = query<ISelectorControl>(unknown, IID_ISelectorControl)) {
        ULONG input = 0;
        selector->GetSelection(&input);
        node.channels = 1;
        node.values.push_back(static_cast<int32_t>(input));
        selector->Release();
    } else if (auto* type = query<IOutputTypeSelect>(unknown, IID_IOutputTypeSelect)) {
        node.channels = 1;
        node.values.push_back(static_cast<int32_t>(type->GetCurrentKind()));
        type->Release();
    } else if (auto* clock = query<IClockSource>(unknown, IID_IClockSource)) {
        // Rates are kept only when the count is non-zero and GetFrequencies succeeds. The current
        // frequency is always pushed, and stays 0 if GetFrequency fails.
        ULONG count = 0;
        clock->GetFrequencyCount(&count);
        std::vector<ULONG> rates(count);
        if (count != 0 && NT_SUCCESS(clock->GetFrequencies(&count, rates.data()))) {
            node.rates.assign(rates.begin(), rates.begin() + count);
        }
        ULONG current = 0;
        clock->GetFrequency(&current);
        node.values.push_back(static_cast<int32_t>(current));
        clock->Release();
    }
}

} // namespace

HalBuiltListener::HalBuiltListener(void (*callback)(void*, void*, void*), void* context)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, AUDIO_HAL_BUILT_CALLBACK_NAME);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT object = nullptr;
    // Create and AllowMultipleCallbacks are TRUE, so the object exists even if the HAL has not
    // created it yet. On failure neither field is set, and the destructor does nothing.
    if (NT_SUCCESS(ExCreateCallback(&object, &attributes, TRUE, TRUE))) {
        callbackObject_ = object;
        registration_ = ExRegisterCallback(object, callback, context);
    }
}

// Unregisters before dropping the object reference, so the object outlives the registration. Each
// field is checked separately, since registration can be null on its own.
HalBuiltListener::~HalBuiltListener()
{
    if (registration_ != nullptr) {
        ExUnregisterCallback(registration_);
    }
    if (callbackObject_ != nullptr) {
        ObDereferenceObject(callbackObject_);
    }
}

HalReportProbe::HalReportProbe() = default;
HalReportProbe::~HalReportProbe() = default;

void HalReportProbe::onBuilt(void* context, void* argument1, void* argument2)
{
    // Context is the probe registered by listener_. Argument1 is the HAL info. Argument2 may be
    // null, which gives status 0.
    auto* self = static_cast<HalReportProbe*>(context);
    auto* info = static_cast<IAudioHalInfo*>(argument1);
    HalReport report;
    report.buildStatus = argument2 != nullptr ? *static_cast<NTSTATUS*>(argument2) : 0;
    report.halClass = info->GetHalClassName();
    StreamCapsRecord caps{};
    info->GetCapabilities(&caps);
    report.mask = caps.ulMask;
    report.extra = caps.ulExtra;
    report.feature = caps.ulFeature;
    for (ULONG i = 0; i < info->GetAudioEntityCount(); ++i) {
        EntityReport entity;
        if (fillElement(info->GetAudioEntity(i), entity)) {
            report.entities.push_back(std::move(entity));
        }
    }
    // A node counts only if it is an IAudioElement. Only then are its control values read.
    for (ULONG i = 0; i < info->GetNodeCount(); ++i) {
        NodeReport node;
        PUNKNOWN unknown = info->GetNode(i);
        if (fillElement(unknown, node)) {
            fillValues(unknown, node);
            report.nodes.push_back(std::move(node));
        }
    }
    // The report is replaced wholesale, so report() holds the last build seen.
    self->report_ = std::move(report);
}

} // namespace trvtest
