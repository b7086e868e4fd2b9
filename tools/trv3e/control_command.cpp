// trv3e control NODE [--get | --set VALUE] [--channel C]: a topology node's control as a
// Windows application reaches it, through the topology filter's properties, with the
// control-change events the driver raises.
#include <platform/ks_client.h>
#include <platform/portcls_host.h>
#include <platform/registry_store.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "json_writer.h"
#include "public/TopologyNames.h"
#include "public/VendorPropertySets.h"
#include "session.h"
#include "start_report.h"

namespace {

enum class ControlKind { Switch, Level, Mux, OutputType };

struct NodeControl {
    ULONG node = 0;
    std::string name;
    ControlKind kind = ControlKind::Switch;
    GUID set = KSPROPSETID_Audio;
    ULONG id = 0;
};

// What a node of this type and name lets a person control; false for nodes without one.
bool controlOf(const PCNODE_DESCRIPTOR& node, NodeControl* control)
{
    struct Known {
        const GUID* type;
        const GUID* name;  // null: any
        const char* label;
        ControlKind kind;
        ULONG id;
    };
    static const Known kKnown[] = {
        {&KSNODETYPE_MUTE, nullptr, "mute", ControlKind::Switch, KSPROPERTY_AUDIO_MUTE},
        {&KSNODETYPE_VOLUME, nullptr, "volume", ControlKind::Level, KSPROPERTY_AUDIO_VOLUMELEVEL},
        {&KSNODETYPE_TONE, &KSAUDFNAME_BASS, "bass", ControlKind::Level, KSPROPERTY_AUDIO_BASS},
        {&KSNODETYPE_TONE, &KSAUDFNAME_MIDRANGE, "mid", ControlKind::Level, KSPROPERTY_AUDIO_MID},
        {&KSNODETYPE_TONE, &KSAUDFNAME_TREBLE, "treble", ControlKind::Level, KSPROPERTY_AUDIO_TREBLE},
        {&KSNODETYPE_AGC, nullptr, "agc", ControlKind::Switch, KSPROPERTY_AUDIO_AGC},
        {&KSNODETYPE_LOUDNESS, nullptr, "loudness", ControlKind::Switch, KSPROPERTY_AUDIO_LOUDNESS},
        {&KSNODETYPE_MUX, nullptr, "mux", ControlKind::Mux, KSPROPERTY_AUDIO_MUX_SOURCE},
        {&KSNODETYPE_DEV_SPECIFIC, &NODENAME_OUTPUT_TYPE_SELECT, "output-type", ControlKind::OutputType,
         KSPROPERTY_AUDIO_DEV_SPECIFIC},
    };
    for (const auto& known : kKnown) {
        if (node.Type != nullptr && IsEqualGUID(*node.Type, *known.type) &&
            (known.name == nullptr || (node.Name != nullptr && IsEqualGUID(*node.Name, *known.name)))) {
            control->name = known.label;
            control->kind = known.kind;
            control->id = known.id;
            return true;
        }
    }
    return false;
}

const PCNODE_DESCRIPTOR& nodeAt(const PCFILTER_DESCRIPTOR& descriptor, ULONG index)
{
    return *reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const uint8_t*>(descriptor.Nodes) +
                                                      index * descriptor.NodeSize);
}

// NODE is an index or a name that exactly one controllable node carries.
std::optional<NodeControl> resolveNode(const PCFILTER_DESCRIPTOR& descriptor, const std::string& text,
                                       std::string* error)
{
    char* end = nullptr;
    const unsigned long index = std::strtoul(text.c_str(), &end, 10);
    const bool numeric = !text.empty() && *end == '\0';
    std::vector<NodeControl> matches;
    for (ULONG i = 0; i < descriptor.NodeCount; ++i) {
        NodeControl control;
        control.node = i;
        if (!controlOf(nodeAt(descriptor, i), &control)) {
            if (numeric && index == i) {
                *error = "node " + text + " has no control this command knows";
                return std::nullopt;
            }
            continue;
        }
        if (numeric ? index == i : control.name == text) {
            matches.push_back(control);
        }
    }
    if (matches.size() == 1) {
        return matches.front();
    }
    if (matches.empty()) {
        *error = numeric ? "the topology filter has no node " + text
                         : "no node is named '" + text +
                               "' (names: mute, volume, bass, mid, treble, agc, loudness, mux, output-type)";
    } else {
        *error = "'" + text + "' names nodes";
        for (const auto& m : matches) {
            *error += " " + std::to_string(m.node);
        }
        *error += "; give the node index";
    }
    return std::nullopt;
}

std::vector<BYTE> channelInstance(ULONG channel)
{
    std::vector<BYTE> instance(sizeof(ULONG) * 2, 0);  // Channel, Reserved
    std::memcpy(instance.data(), &channel, sizeof(channel));
    return instance;
}

// The channel count from the node's basic support: the size it asks for tells it.
ULONG channelCount(platform::KsFilter& filter, const NodeControl& control)
{
    platform::KsPropertyRequest request{control.set, control.id,
                                        KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY, control.node, {}};
    const auto result = filter.property(request, nullptr, 0);
    const ULONG fixed = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER);
    if (result.valueSize <= fixed) {
        return 1;
    }
    return (result.valueSize - fixed) / sizeof(KSPROPERTY_STEPPING_LONG);
}

std::string valueText(const NodeControl& control, LONG value)
{
    std::ostringstream text;
    switch (control.kind) {
    case ControlKind::Switch:
        return value != 0 ? "on" : "off";
    case ControlKind::Level:
        if (value == static_cast<LONG>(0x80000000)) {
            return "-inf dB";
        }
        text.precision(2);
        text << std::fixed << value / 65536.0 << " dB";
        return text.str();
    case ControlKind::Mux:
        return "input " + std::to_string(value);
    case ControlKind::OutputType:
        return "kind " + std::to_string(value);
    }
    return std::to_string(value);
}

std::optional<LONG> parseValue(const NodeControl& control, const std::string& text, std::string* error)
{
    if (control.kind == ControlKind::Switch) {
        if (text == "on" || text == "1" || text == "true") {
            return 1;
        }
        if (text == "off" || text == "0" || text == "false") {
            return 0;
        }
        *error = control.name + " takes on or off, not '" + text + "'";
        return std::nullopt;
    }
    if (control.kind == ControlKind::Level && (text == "-inf" || text == "mute")) {
        return static_cast<LONG>(0x80000000);
    }
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(number)) {
        *error = control.name + " takes a number, not '" + text + "'";
        return std::nullopt;
    }
    if (control.kind == ControlKind::Level) {
        // Levels are 1/65536 dB; beyond what a LONG holds the driver clamps anyway.
        const double scaled = std::clamp(std::round(number * 65536.0), -2147483647.0, 2147483647.0);
        return static_cast<LONG>(scaled);
    }
    return static_cast<LONG>(number);
}

struct ControlResult {
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<LONG> values;  // per channel (one for mux and output type)
};

ControlResult getValues(platform::KsFilter& filter, const NodeControl& control, const std::vector<ULONG>& channels)
{
    ControlResult result;
    for (ULONG channel : channels) {
        LONG value = 0;
        platform::KsPropertyRequest request{control.set, control.id, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
                                            control.node, channelInstance(channel)};
        if (control.kind == ControlKind::OutputType) {
            request = {KSPROPSETID_VendorOutputType, KSPROPERTY_VENDOROUTPUTTYPE_CURRENT,
                       KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, control.node, {}};
        } else if (control.kind == ControlKind::Mux) {
            request.instance.clear();
        }
        const auto answer = filter.property(request, &value, sizeof(value));
        if (!NT_SUCCESS(answer.status)) {
            result.status = answer.status;
            return result;
        }
        result.values.push_back(value);
    }
    return result;
}

NTSTATUS setValue(platform::KsFilter& filter, const NodeControl& control, const std::vector<ULONG>& channels, LONG value)
{
    for (ULONG channel : channels) {
        platform::KsPropertyRequest request{control.set, control.id, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY,
                                            control.node, channelInstance(channel)};
        if (control.kind == ControlKind::Mux || control.kind == ControlKind::OutputType) {
            request.instance.clear();
        }
        LONG buffer = value;
        const auto answer = filter.property(request, &buffer, sizeof(buffer));
        if (!NT_SUCCESS(answer.status)) {
            return answer.status;
        }
    }
    return STATUS_SUCCESS;
}

// The device's topology filter, opened through its device interface.
NTSTATUS openTopologyFilter(DriverSession& session, std::unique_ptr<platform::KsFilter>* filter)
{
    for (const std::u16string& path : session.interfacePaths(KSCATEGORY_TOPOLOGY)) {
        std::unique_ptr<platform::KsFilter> candidate;
        if (NT_SUCCESS(platform::KsFilter::open(path, &candidate)) &&
            candidate->kind() == platform::SubdeviceKind::Topology) {
            *filter = std::move(candidate);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

} // namespace

int runControl(const Arguments& arguments)
{
    std::string error;
    const std::string nodeText = arguments.get("node");
    if (arguments.has("get") && arguments.has("set")) {
        std::cerr << "trv3e: give either --get or --set\n";
        return 2;
    }
    int exitCode = 0;
    std::unique_ptr<DriverSession> session = startSession(arguments, &exitCode);
    if (!session) {
        return exitCode;
    }
    NTSTATUS status = STATUS_SUCCESS;
    std::unique_ptr<platform::KsFilter> filter;
    status = openTopologyFilter(*session, &filter);
    if (!NT_SUCCESS(status)) {
        std::cerr << "trv3e: the topology filter did not open: NTSTATUS " << statusText(status) << "\n";
        return 1;
    }
    std::optional<NodeControl> control = resolveNode(filter->descriptor(), nodeText, &error);
    if (!control) {
        std::cerr << "trv3e: " << error << "\n";
        return 2;
    }
    std::vector<ULONG> channels;
    if (control->kind == ControlKind::Mux || control->kind == ControlKind::OutputType) {
        channels = {0};
    } else if (arguments.has("channel")) {
        channels = {static_cast<ULONG>(std::strtoul(arguments.get("channel").c_str(), nullptr, 10))};
    } else {
        for (ULONG c = 0; c < channelCount(*filter, *control); ++c) {
            channels.push_back(c);
        }
    }

    // Every node that raises control-change events is listened to, so the report shows
    // exactly which nodes the driver says changed.
    std::vector<std::unique_ptr<platform::KsEventSubscription>> subscriptions;
    std::vector<ULONG> events;
    std::mutex eventsMutex;
    for (ULONG node = 0; node < filter->descriptor().NodeCount; ++node) {
        std::unique_ptr<platform::KsEventSubscription> subscription;
        if (NT_SUCCESS(filter->enableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, node, &subscription,
                                           [node, &events, &eventsMutex] {
                                               std::lock_guard lock(eventsMutex);
                                               events.push_back(node);
                                           }))) {
            subscriptions.push_back(std::move(subscription));
        }
    }

    if (arguments.has("set")) {
        std::optional<LONG> value = parseValue(*control, arguments.get("set"), &error);
        if (!value) {
            std::cerr << "trv3e: " << error << "\n";
            return 2;
        }
        status = setValue(*filter, *control, channels, *value);
        session->machine().runFor(10 * platform::kMillisecond);  // the device answers, events arrive
    }
    ControlResult result = getValues(*filter, *control, channels);
    if (NT_SUCCESS(status)) {
        status = result.status;
    }
    subscriptions.clear();
    filter.reset();
    std::vector<std::string> verifier;
    session->finish(&verifier);

    std::cout << control->name << " (node " << control->node << ")";
    for (std::size_t i = 0; i < result.values.size(); ++i) {
        std::cout << (i == 0 ? ": " : ", ");
        if (channels.size() > 1 || arguments.has("channel")) {
            std::cout << "channel " << channels[i] << " ";
        }
        std::cout << valueText(*control, result.values[i]);
    }
    std::cout << "\n";
    for (ULONG node : events) {
        std::cout << "control-change event on node " << node << "\n";
    }
    if (!NT_SUCCESS(status)) {
        std::cout << "request failed: NTSTATUS " << statusText(status) << "\n";
    }
    for (const auto& line : verifier) {
        std::cout << "verifier: " << line << "\n";
    }
    if (arguments.has("json")) {
        JsonWriter json;
        json.beginObject().key("node").value(static_cast<uint64_t>(control->node)).key("name").value(control->name);
        json.key("value");
        if (result.values.size() == 1) {
            json.value(static_cast<int64_t>(result.values[0]));
        } else {
            json.beginArray();
            for (LONG v : result.values) {
                json.value(static_cast<int64_t>(v));
            }
            json.endArray();
        }
        json.key("status").value(statusText(status));
        json.key("events").beginArray();
        for (ULONG node : events) {
            json.value(static_cast<uint64_t>(node));
        }
        json.endArray().endObject();
        std::ofstream(arguments.get("json")) << json.str() << "\n";
    }
    return NT_SUCCESS(status) && verifier.empty() ? 0 : 1;
}
