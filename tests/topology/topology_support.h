// What the topology tests build the miniport with and talk to it through:
// - FakeTopologyPort: the port the miniport is bound to; it answers IPortEvents (unless
//   told not to) and records every event entry added and every event list generated;
// - GraphHal: an IAudioHal over a given node list (fake elements, or the real nodes of a
//   FakeAudioHal walk), whose callback registration the test can fire;
// - FakeElement: a plain topology element, a terminal pin when it has a jack kind;
// - TopologyUnderTest: the miniport as the port class holds it, with property and event
//   requests made the way the port makes them (item looked up by set and ID in the
//   node's automation table, refused when the item does not list the verb).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

#include "kernel/model/ControlNodes.h"
#include "kernel/topology/MiniportTopology.h"
#include "public/TopologyNames.h"
#include "public/VendorPropertySets.h"

namespace trvtest::topo {

constexpr ULONG kTestTag = 'tsET';
constexpr ULONG kFilter = KSFILTER_NODE;

// 1/65536 dB units.
constexpr LONG dB(double value) { return static_cast<LONG>(value * 65536.0 + (value < 0 ? -0.5 : 0.5)); }

struct GeneratedEvent {
    GUID set;
    ULONG id;
    BOOL pinEvent;
    ULONG pinId;
    BOOL nodeEvent;
    ULONG nodeId;
};

class FakeTopologyPort final : public IPortTopology, public IPortEvents {
public:
    explicit FakeTopologyPort(bool answersPortEvents = true) : answersPortEvents_(answersPortEvents) {}
    ~FakeTopologyPort() { EXPECT_EQ(references_, 1) << "the miniport left references on its port"; }

    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override;
    ULONG AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG Release() override { return static_cast<ULONG>(--references_); }

    // IPort
    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }

    // IPortEvents
    void AddEventToEventList(PKSEVENT_ENTRY EventEntry) override { added.push_back(EventEntry); }
    void GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent, ULONG NodeId) override
    {
        generated.push_back({*Set, EventId, PinEvent, PinId, NodeEvent, NodeId});
    }

    long references() const { return references_; }
    // The nodes of the control-change events generated so far (checking each is one).
    std::vector<ULONG> changedNodes() const;

    std::vector<PKSEVENT_ENTRY> added;
    std::vector<GeneratedEvent> generated;

private:
    bool answersPortEvents_;
    long references_ = 1;  // the test's own
};

// A plain element: an ID, a kind and sources; a terminal pin (ITerminalInfo) when it has
// a jack kind. (Test code cannot derive from the driver's classes, which are built
// without RTTI; the element implements the interfaces itself.)
class FakeElement final : public IAudioElement, public ITerminalInfo {
public:
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override;
    ULONG AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG Release() override;

    // IAudioElement
    LONG GetId() override { return id; }
    LONG GetKind() override { return kind; }
    ULONG GetSourceCount() override { return static_cast<ULONG>(sources.size()); }
    NTSTATUS GetSources(PULONG pulCount, PLONG plSources) override;
    NTSTATUS Apply() override { return STATUS_SUCCESS; }
    NTSTATUS Refresh() override { return STATUS_SUCCESS; }
    NTSTATUS SetSources(ULONG ulCount, const LONG* plSources) override
    {
        sources.assign(plSources, plSources + ulCount);
        return STATUS_SUCCESS;
    }
    NTSTATUS InitFromDescriptor(PVOID, PAUDIOHAL) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS HandleInterrupt(ULONG, ULONG, PLONG) override { return STATUS_UNSUCCESSFUL; }

    // ITerminalInfo: one kind (the jack kind), or the selectable kinds when there are any.
    ULONG GetCurrentKind() override { return jackKind.value_or(0); }
    ULONG GetKindCount() override { return kinds.empty() ? 1 : static_cast<ULONG>(kinds.size()); }
    NTSTATUS GetKinds(ULONG ulCount, PULONG pulKinds) override;
    NTSTATUS SelectKind(ULONG ulKind) override;
    ULONG GetJackCount(ULONG) override { return static_cast<ULONG>(jacks.size()); }
    NTSTATUS GetJackDescriptions(ULONG cbBuffer, PJackRecord pRecords, ULONG) override;
    NTSTATUS GetCapabilityRecord(PStreamCapsRecord pRecord) override
    {
        *pRecord = caps;
        return STATUS_SUCCESS;
    }
    NTSTATUS BuildNodes(PAUDIOHAL, PAUDIOGRAPH) override { return STATUS_NOT_IMPLEMENTED; }

    long references() const { return references_; }

    LONG id = 0;
    LONG kind = 0;
    std::vector<LONG> sources;
    std::optional<ULONG> jackKind;  // none: no ITerminalInfo
    std::vector<ULONG> kinds;       // selectable kinds (an output terminal's)
    std::vector<ULONG> selected;    // what SelectKind was asked for
    std::vector<JackRecord> jacks;
    StreamCapsRecord caps{};

private:
    long references_ = 1;  // the creator's
};

// Creates a fake element with one reference (the caller's).
FakeElement* makeElement(LONG id, LONG kind, std::vector<LONG> sources = {}, std::optional<ULONG> jackKind = std::nullopt);
inline FakeElement* makePin(LONG id, LONG kind, ULONG jackKind, std::vector<LONG> sources = {})
{
    return makeElement(id, kind, std::move(sources), jackKind);
}

// An IAudioHal over a node list. Holds one reference per element. Its IMiniportUpdate
// accepts every update (output-type selections) and has no callback object.
class GraphHal final : public IAudioHal, public IMiniportUpdate {
public:
    explicit GraphHal(const std::vector<PAUDIOELEMENT>& nodes);
    ~GraphHal();
    GraphHal(const GraphHal&) = delete;
    GraphHal& operator=(const GraphHal&) = delete;

    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override;
    ULONG AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG Release() override { return static_cast<ULONG>(--references_); }

    NTSTATUS GetStreamInfo(ULONG, PStreamCapsRecord) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetComponentId(PKSCOMPONENTID) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG GetStreamEngineCount() override { return 0; }
    NTSTATUS GetStreamEngine(ULONG, PSTREAMENGINE*) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG GetEntityCount() override { return static_cast<ULONG>(nodes_.size()); }
    NTSTATUS GetEntity(ULONG ulIndex, PUNKNOWN* ppEntity) override;
    PDEVICE_OBJECT GetDeviceObject() override { return nullptr; }
    NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override { return STATUS_SUCCESS; }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION pfnCallback, PVOID pvContext, PVOID* ppvRegistration) override;
    NTSTATUS UnregisterCallback(PVOID pvRegistration) override;
    NTSTATUS WaitDeviceReady() override { return STATUS_SUCCESS; }
    NTSTATUS BuildFunction() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetStreamCaps(ULONG, ULONG, PStreamCapsRecord) override { return STATUS_NOT_IMPLEMENTED; }

    // IMiniportUpdate
    NTSTATUS UpdateMiniport(LONG lElementId) override
    {
        updates.push_back(lElementId);
        return STATUS_SUCCESS;
    }
    NTSTATUS GetCallbackObject(PCALLBACK_OBJECT* ppCallbackObject) override
    {
        *ppCallbackObject = nullptr;
        return STATUS_SUCCESS;
    }
    NTSTATUS ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ParseAudioStreaming(PUSB_CONFIGURATION_DESCRIPTOR, PUSB_INTERFACE_DESCRIPTOR, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS InitCodec() override { return STATUS_SUCCESS; }

    // Appends an element to the node list (taking a reference).
    void append(PAUDIOELEMENT element)
    {
        element->AddRef();
        nodes_.push_back(element);
    }
    PUNKNOWN unknown() { return static_cast<IAudioHal*>(this); }
    PAUDIOHAL hal() { return this; }
    long references() const { return references_; }
    std::vector<LONG> updates;
    bool registered() const { return callback_ != nullptr; }
    int unregistrations() const { return unregistrations_; }
    void refuseRegistration() { refuseRegistration_ = true; }
    // Calls the registered callback as the HAL's callback object would.
    void notify(ULONG one, ULONG type, ULONG id);

private:
    std::vector<PAUDIOELEMENT> nodes_;
    long references_ = 1;
    PCALLBACK_FUNCTION callback_ = nullptr;
    PVOID context_ = nullptr;
    int token_ = 0;
    int unregistrations_ = 0;
    bool refuseRegistration_ = false;
};

// A feature unit as the control nodes see it: per-channel switch and level values, a
// level range, and a record of what the nodes wrote.
class FakeUnit final : public IFeatureUnitSwitch, public IFeatureUnitLevel {
public:
    NTSTATUS QueryInterface(REFIID, PVOID* ppvObject) override
    {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    NTSTATUS GetSwitch(ULONG, ULONG ulChannel, PUCHAR pucValue) override
    {
        *pucValue = ulChannel < switches.size() ? switches[ulChannel] : 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetSwitch(ULONG, ULONG ulChannel, UCHAR ucValue) override
    {
        writes.push_back({ulChannel, ucValue});
        return STATUS_SUCCESS;
    }
    NTSTATUS GetChannelCount(ULONG, PULONG pulCount) override
    {
        *pulCount = channels;
        return STATUS_SUCCESS;
    }
    NTSTATUS BuildNodes(PAUDIOHAL, PAUDIOGRAPH) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetLevel(ULONG, ULONG, PLONG plValue) override
    {
        *plValue = level;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetLevel(ULONG, ULONG ulChannel, LONG lValue) override
    {
        writes.push_back({ulChannel, lValue});
        return STATUS_SUCCESS;
    }
    NTSTATUS GetRange(ULONG, PLONG plMax, PLONG plMin, PLONG plStep) override
    {
        *plMax = max;
        *plMin = min;
        *plStep = step;
        return STATUS_SUCCESS;
    }

    ULONG channels = 1;
    std::vector<UCHAR> switches;
    LONG level = 0;
    LONG max = 0, min = 0, step = 0;
    std::vector<std::pair<ULONG, LONG>> writes;  // (channel, value)
};

struct PropertyResult {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG valueSize = 0;
    std::vector<uint8_t> value;

    template <class T>
    T at(std::size_t offset = 0) const
    {
        T out{};
        EXPECT_LE(offset + sizeof(T), value.size());
        if (offset + sizeof(T) <= value.size()) std::memcpy(&out, value.data() + offset, sizeof(T));
        return out;
    }
};

// Statuses the port gives without calling a handler.
constexpr NTSTATUS kNoSuchItem = STATUS_NOT_FOUND;
constexpr NTSTATUS kVerbNotListed = STATUS_INVALID_DEVICE_REQUEST;

// The miniport as its port holds it: created, optionally initialised, released at the end.
class TopologyUnderTest {
public:
    explicit TopologyUnderTest(PUNKNOWN outer = nullptr);
    ~TopologyUnderTest();
    TopologyUnderTest(const TopologyUnderTest&) = delete;
    TopologyUnderTest& operator=(const TopologyUnderTest&) = delete;

    NTSTATUS init(PUNKNOWN adapter, FakeTopologyPort* port);
    PUNKNOWN unknown() const { return unknown_; }
    template <class T>
    T* query(REFIID iid) const
    {
        void* p = nullptr;
        return NT_SUCCESS(unknown_->QueryInterface(iid, &p)) ? static_cast<T*>(p) : nullptr;
    }
    // The descriptor (null when GetDescription fails).
    const PCFILTER_DESCRIPTOR* descriptor() const;
    // The index of the n-th node of a type (and name, when given).
    std::optional<ULONG> nodeOfType(const GUID& type, ULONG nth = 0, const GUID* name = nullptr) const;
    std::vector<PCCONNECTION_DESCRIPTOR> connections() const;

    // A property request as the port makes it. instance: the ULONG after the KSNODEPROPERTY
    // (a channel) or the KSPROPERTY (a pin index). in: the value buffer's initial bytes.
    PropertyResult property(ULONG node, const GUID& set, ULONG id, ULONG verb, std::optional<ULONG> instance,
                            ULONG valueSize, std::vector<uint8_t> in = {}, PUNKNOWN majorTarget = nullptr) const;
    PropertyResult get(ULONG node, const GUID& set, ULONG id, std::optional<ULONG> instance, ULONG valueSize) const
    {
        return property(node, set, id, KSPROPERTY_TYPE_GET, instance, valueSize);
    }
    PropertyResult set(ULONG node, const GUID& set, ULONG id, std::optional<ULONG> instance, ULONG value) const;
    PropertyResult basicSupport(ULONG node, const GUID& set, ULONG id, ULONG valueSize) const
    {
        return property(node, set, id, KSPROPERTY_TYPE_BASICSUPPORT, std::nullopt, valueSize);
    }
    // An event request on a node as the port makes it.
    NTSTATUS event(ULONG node, ULONG verb, PKSEVENT_ENTRY entry) const;

private:
    PUNKNOWN unknown_ = nullptr;
};

// Bytes of a value.
template <class T>
std::vector<uint8_t> bytesOf(const T& value)
{
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

} // namespace trvtest::topo

// Connections compare field by field and print as "from (node, pin) -> to (node, pin)".
bool operator==(const PCCONNECTION_DESCRIPTOR& a, const PCCONNECTION_DESCRIPTOR& b);
std::ostream& operator<<(std::ostream& out, const PCCONNECTION_DESCRIPTOR& c);
