/*
 * Implements the fake topology and wave-cyclic miniports, the wave stream and its DMA channel, and
 * the static filter descriptors that the port reads through GetDescription. The topology's
 * property and event handlers find their FakeTopology from the request's MajorTarget and record
 * each call in public fields for the tests to inspect. Every item served by valueHandler gets and
 * sets the same topology value. FakeWave::NewStream creates a service group, a FakeDmaChannel and
 * a FakeStream, and the stream keeps a reference to the miniport, the group and the channel until
 * it is destroyed. Init must have run before FakeStream::advance or an ADD event verb, because
 * both go through the stored port.
 */
#include "portcls/fake_miniports.h"

#include <cstring>

namespace fakes {

namespace {

// Shared QueryInterface body. It hands out self for IUnknown or for the one given interface id and
// takes a reference for the caller. Any other id clears *object and fails with
// STATUS_INVALID_PARAMETER.
template <typename Interface>
NTSTATUS answer(Interface* self, REFIID riid, const GUID& id, PVOID* object)
{
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, id)) {
        *object = self;
        // The caller owns this reference and must Release it.
        self->AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ---- topology ----

// Records the request and gets or sets the miniport's value, asking for a LONG.
NTSTATUS valueHandler(PPCPROPERTY_REQUEST request)
{
    // from() casts MajorTarget straight back to the miniport, so this handler is only usable in
    // tables that FakeTopology serves.
    FakeTopology* topology = FakeTopology::from(request->MajorTarget);
    const auto* instance = static_cast<const BYTE*>(request->Instance);
    // The record is taken before any size check, so a pure size query with ValueSize 0 still
    // leaves a record. The instance bytes are copied into the vector so the test can compare them
    // after the call.
    topology->lastProperty = SeenPropertyRequest{request->MajorTarget, request->MinorTarget, request->Node,
                                                 request->Verb,
                                                 std::vector<BYTE>(instance, instance + request->InstanceSize),
                                                 request->ValueSize};
    // Size protocol: ValueSize 0 is a size query and gets STATUS_BUFFER_OVERFLOW. A nonzero but
    // short buffer, such as 2 bytes, gets STATUS_BUFFER_TOO_SMALL. In both cases the needed
    // sizeof(LONG) is reported back in ValueSize.
    if (request->ValueSize < sizeof(LONG)) {
        // Saved before ValueSize is overwritten, because the choice of status depends on what the
        // caller offered.
        const ULONG offered = request->ValueSize;
        request->ValueSize = sizeof(LONG);
        return offered == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    }
    // Every verb other than GET is treated as a set.
    if (request->Verb == KSPROPERTY_TYPE_GET) {
        std::memcpy(request->Value, &topology->value, sizeof(LONG));
    } else {
        std::memcpy(&topology->value, request->Value, sizeof(LONG));
    }
    // Reports the bytes actually used, so a 16-byte buffer comes back as sizeof(LONG).
    request->ValueSize = sizeof(LONG);
    return STATUS_SUCCESS;
}

// Answers basic support itself: one stepped range.
NTSTATUS muteHandler(PPCPROPERTY_REQUEST request)
{
    // Records the call with an empty instance and leaves Value untouched. The reported ValueSize
    // is sizeof(ULONG), whatever the caller offered.
    FakeTopology::from(request->MajorTarget)->lastProperty =
        SeenPropertyRequest{request->MajorTarget, request->MinorTarget, request->Node, request->Verb, {},
                            request->ValueSize};
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// Logs every verb. On ADD it puts the event entry on the port's event list. Other verbs succeed
// without doing anything, and so does an ADD whose IPortEvents query fails.
NTSTATUS controlChangeHandler(PPCEVENT_REQUEST request)
{
    FakeTopology* topology = FakeTopology::from(request->MajorTarget);
    topology->eventVerbs.push_back(request->Verb);
    if (request->Verb == PCEVENT_VERB_ADD) {
        PPORTEVENTS events = nullptr;
        // Uses the port stored by Init. The queried reference is released right after the entry is
        // added.
        if (NT_SUCCESS(topology->port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&events)))) {
            events->AddEventToEventList(request->EventEntry);
            events->Release();
        }
    }
    return STATUS_SUCCESS;
}

// The volume-level item has no BASICSUPPORT flag, so basic support for it is left to the port.
// Mute carries the flag and so reaches muteHandler.
const PCPROPERTY_ITEM kVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, valueHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
     KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, muteHandler},
};
// The second item offers only basic support and cannot be enabled.
const PCEVENT_ITEM kVolumeEvents[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT,
     controlChangeHandler},
    {&EVENTSETID_FakeNoEnable, 0, KSEVENT_TYPE_BASICSUPPORT, controlChangeHandler},
};
// The counts 2 and 2 must match the lengths of the two arrays above.
const PCAUTOMATION_TABLE kVolumeAutomation = {
    sizeof(PCPROPERTY_ITEM), 2, kVolumeProperties, sizeof(PCMETHOD_ITEM), 0, nullptr,
    sizeof(PCEVENT_ITEM),    2, kVolumeEvents,     0};

// Filter-level item served by valueHandler, so it reads the same value that the volume node sets.
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&PROPSETID_Fake, kFakeFilterValue, KSPROPERTY_TYPE_GET, valueHandler},
};
const PCAUTOMATION_TABLE kFilterAutomation = {
    sizeof(PCPROPERTY_ITEM), 1, kFilterProperties, sizeof(PCMETHOD_ITEM), 0, nullptr,
    sizeof(PCEVENT_ITEM),    0, nullptr,           0};

// Only the speaker pin uses this table. The line-in pin has none.
const PCPROPERTY_ITEM kPinProperties[] = {
    {&PROPSETID_Fake, kFakePinValue, KSPROPERTY_TYPE_GET, valueHandler},
};
const PCAUTOMATION_TABLE kPinAutomation = {
    sizeof(PCPROPERTY_ITEM), 1, kPinProperties, sizeof(PCMETHOD_ITEM), 0, nullptr, sizeof(PCEVENT_ITEM), 0, nullptr, 0};

// Analog range shared by every bridge pin, on both the topology filter and the wave filter.
KSDATARANGE kAnalogRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                             KSDATAFORMAT_SPECIFIER_NONE}};
PKSDATARANGE const kAnalogRanges[] = {&kAnalogRange};

// Builds a bridge pin with a single analog range. The instance counts are left at zero, and the
// tests expect pin creation on such pins to be refused.
PCPIN_DESCRIPTOR bridgePin(KSPIN_DATAFLOW flow, const GUID* category, const PCAUTOMATION_TABLE* automation)
{
    PCPIN_DESCRIPTOR pin{};
    pin.AutomationTable = automation;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = kAnalogRanges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_BRIDGE;
    pin.KsPinDescriptor.Category = category;
    return pin;
}

// Array order gives the pin ids: index 0 is kLineIn and index 1 is kSpeaker.
const PCPIN_DESCRIPTOR kTopologyPins[] = {
    bridgePin(KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, nullptr),
    bridgePin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &kPinAutomation),
};
const PCNODE_DESCRIPTOR kTopologyNodes[] = {{0, &kVolumeAutomation, &KSNODETYPE_VOLUME, nullptr}};
// Line-in feeds input 1 of node 0, and output 0 of node 0 feeds the speaker. PCFILTER_NODE stands
// for the filter's own pins.
const PCCONNECTION_DESCRIPTOR kTopologyConnections[] = {
    {PCFILTER_NODE, FakeTopology::kLineIn, FakeTopology::kVolumeNode, 1},
    {FakeTopology::kVolumeNode, 0, PCFILTER_NODE, FakeTopology::kSpeaker},
};
const GUID kTopologyCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};
// These counts must match the arrays: 2 pins, 1 node, 2 connections and 2 categories.
PCFILTER_DESCRIPTOR kTopologyFilter = {0, &kFilterAutomation, sizeof(PCPIN_DESCRIPTOR), 2, kTopologyPins,
                                       sizeof(PCNODE_DESCRIPTOR), 1, kTopologyNodes, 2, kTopologyConnections,
                                       2, kTopologyCategories};

// ---- wave ----

KSDATARANGE_AUDIO kPcmRange = {
    {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
      // PCM: {00000001-0000-0010-8000-00AA00389B71}
      {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}},
      KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
    2, 16, 24, 44100, 48000};
// Points at the embedded header, whose FormatSize announces the larger KSDATARANGE_AUDIO behind
// it. That range allows 2 channels, 16 to 24 bits and 44100 to 48000 Hz.
PKSDATARANGE const kPcmRanges[] = {&kPcmRange.DataRange};

// Allows one instance globally and one per filter, with sink communication and the PCM range. A
// sink pin with OUT flow is the one the tests open as capture.
PCPIN_DESCRIPTOR streamingPin(KSPIN_DATAFLOW flow)
{
    PCPIN_DESCRIPTOR pin{};
    pin.MaxGlobalInstanceCount = 1;
    pin.MaxFilterInstanceCount = 1;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = kPcmRanges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

// Array order gives the kRender, kBridge and kCapture ids.
const PCPIN_DESCRIPTOR kWavePins[] = {
    streamingPin(KSPIN_DATAFLOW_IN),
    bridgePin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, nullptr),
    streamingPin(KSPIN_DATAFLOW_OUT),
};
const GUID kWaveCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};
// There is no filter automation, no node and no connection, so this filter exposes only its pins.
PCFILTER_DESCRIPTOR kWaveFilter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 3, kWavePins, sizeof(PCNODE_DESCRIPTOR), 0,
                                   nullptr, 0, nullptr, 3, kWaveCategories};

// The miniport's own choice: 16-bit stereo at 44.1 kHz.
KSDATAFORMAT_WAVEFORMATEX ownFormat()
{
    KSDATAFORMAT_WAVEFORMATEX format{};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = kPcmRange.DataRange.MajorFormat;
    format.DataFormat.SubFormat = kPcmRange.DataRange.SubFormat;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // Average bytes per second is the rate times the block align: 44100 * 4 = 176400. The block
    // align of 4 comes from 2 channels of 2 bytes each.
    format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
    return format;
}

} // namespace

// ---- FakeTopology ----

NTSTATUS FakeTopology::QueryInterface(REFIID riid, PVOID* object)
{
    // IPowerNotify is checked here because answer knows only one interface. The static_cast
    // returns the IPowerNotify base, not the miniport base.
    if (IsEqualGUID(riid, IID_IPowerNotify)) {
        *object = static_cast<IPowerNotify*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return answer<IMiniportTopology>(this, riid, IID_IMiniportTopology, object);
}

// A test can set descriptionStatus to a failure; the port then gets a null descriptor along with
// that status.
NTSTATUS FakeTopology::GetDescription(PPCFILTER_DESCRIPTOR* description)
{
    *description = NT_SUCCESS(descriptionStatus) ? &kTopologyFilter : nullptr;
    return descriptionStatus;
}

// When initStatus is a failure, no port is stored, so the destructor has nothing to release.
NTSTATUS FakeTopology::Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY topologyPort)
{
    if (!NT_SUCCESS(initStatus)) {
        return initStatus;
    }
    port = topologyPort;
    port->AddRef();
    return STATUS_SUCCESS;
}

// Assumes MajorTarget is the IMiniportTopology pointer of a FakeTopology. The static_cast then
// adjusts it to the full object.
FakeTopology* FakeTopology::from(PUNKNOWN majorTarget)
{
    return static_cast<FakeTopology*>(reinterpret_cast<IMiniportTopology*>(majorTarget));
}

// Gives back the reference that Init took.
FakeTopology::~FakeTopology()
{
    if (port != nullptr) {
        port->Release();
    }
}

// ---- FakeStream ----

FakeStream::FakeStream(FakeWave* miniport, ULONG pinId, bool isCapture, PSERVICEGROUP serviceGroup,
                       FakeDmaChannel* dma)
    : pin(pinId), capture(isCapture), miniport_(miniport), serviceGroup_(serviceGroup), dma_(dma)
{
    // Holds a reference on each collaborator for its whole life. The destructor releases them in
    // reverse order.
    miniport_->AddRef();
    serviceGroup_->AddRef();
    dma_->AddRef();
}

FakeStream::~FakeStream()
{
    // Counted before anything is released. The miniport's stream pointer is cleared only if it
    // still names this stream, so the end of an older stream leaves a newer one in place.
    ++miniport_->streamsDestroyed;
    if (miniport_->stream == this) {
        miniport_->stream = nullptr;
    }
    dma_->Release();
    serviceGroup_->Release();
    miniport_->Release();
}

NTSTATUS FakeStream::QueryInterface(REFIID riid, PVOID* object)
{
    return answer<IMiniportWaveCyclicStream>(this, riid, IID_IMiniportWaveCyclicStream, object);
}

// framingSize is the byte count for interval milliseconds at 48 kHz with 4-byte frames. For
// example, 10 ms gives 10 * 48 * 4 = 1920, the same as kBufferSize.
ULONG FakeStream::SetNotificationFreq(ULONG interval, PULONG framingSize)
{
    notificationInterval = interval;
    *framingSize = interval * 48 * 4;
    return interval;
}

NTSTATUS FakeStream::SetState(KSSTATE state)
{
    // A test names one target state in failState to refuse it. Refused states are not added to
    // states.
    if (failState == state) {
        return STATUS_DEVICE_NOT_READY;
    }
    states.push_back(state);
    return STATUS_SUCCESS;
}

NTSTATUS FakeStream::GetPosition(PULONG result)
{
    // Logs the IRQL of each call so tests can check the level at which the port reads the
    // position.
    positionIrqls.push_back(KeGetCurrentIrql());
    *result = position;
    return STATUS_SUCCESS;
}

void FakeStream::advance(ULONG bytes)
{
    // Wraps inside the DMA buffer. For example, at position 1800 in a 1920-byte buffer,
    // advance(192) gives 1992 % 1920 = 72.
    position = static_cast<ULONG>((position + bytes) % dma_->buffer.size());
    KIRQL old;
    // Notify runs at DISPATCH_LEVEL, the level a DPC would call it from. The previous level is
    // restored afterwards.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    miniport_->port->Notify(serviceGroup_);
    KeLowerIrql(old);
}

// ---- FakeWave ----

NTSTATUS FakeWave::QueryInterface(REFIID riid, PVOID* object)
{
    return answer<IMiniportWaveCyclic>(this, riid, IID_IMiniportWaveCyclic, object);
}

NTSTATUS FakeWave::GetDescription(PPCFILTER_DESCRIPTOR* description)
{
    *description = &kWaveFilter;
    return STATUS_SUCCESS;
}

NTSTATUS FakeWave::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG outputLength, PVOID format,
                                         PULONG formatLength)
{
    // Every call is logged, including a size query made with 0.
    intersectionLengths.push_back(outputLength);
    // LeftToPort leaves the intersection to the port's default.
    if (intersection == Intersection::LeftToPort) {
        return STATUS_NOT_IMPLEMENTED;
    }
    const KSDATAFORMAT_WAVEFORMATEX chosen = ownFormat();
    *formatLength = sizeof(chosen);
    // 0 means a size query and gets STATUS_BUFFER_OVERFLOW. A nonzero short buffer gets
    // STATUS_BUFFER_TOO_SMALL.
    if (outputLength == 0) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputLength < sizeof(chosen)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(format, &chosen, sizeof(chosen));
    return STATUS_SUCCESS;
}

// This port reference is the one FakeStream::advance uses to notify.
NTSTATUS FakeWave::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC wavePort)
{
    port = wavePort;
    port->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS FakeWave::NewStream(PMINIPORTWAVECYCLICSTREAM* result, PUNKNOWN, POOL_TYPE, ULONG pin, BOOLEAN capture,
                             PKSDATAFORMAT format, PDMACHANNEL* dma, PSERVICEGROUP* serviceGroup)
{
    // FormatSize covers the header and the WAVEFORMATEX behind it, so lastFormat holds every byte
    // the port passed.
    const auto* bytes = reinterpret_cast<const BYTE*>(format);
    lastFormat.assign(bytes, bytes + format->FormatSize);
    PSERVICEGROUP group = nullptr;
    // The service group is created first, so a failure here returns before the channel or stream
    // exists.
    NTSTATUS status = PcNewServiceGroup(&group, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* channel = new FakeDmaChannel(kBufferSize);
    // stream points at the newest stream. FakeStream's destructor clears it.
    stream = new FakeStream(this, pin, capture != FALSE, group, channel);
    *result = stream;
    *dma = channel;            // the creation reference goes to the port
    *serviceGroup = group;     // likewise
    return STATUS_SUCCESS;
}

FakeWave::~FakeWave()
{
    if (port != nullptr) {
        port->Release();
    }
}

// ---- FakeDmaChannel ----

NTSTATUS FakeDmaChannel::QueryInterface(REFIID riid, PVOID* object)
{
    return answer<IDmaChannel>(this, riid, IID_IDmaChannel, object);
}

// Logs the IRQL of each copy, then copies bytes from source to destination. CopyFrom has the same
// body.
void FakeDmaChannel::CopyTo(PVOID destination, PVOID source, ULONG bytes)
{
    copyIrqls.push_back(KeGetCurrentIrql());
    std::memcpy(destination, source, bytes);
}

void FakeDmaChannel::CopyFrom(PVOID destination, PVOID source, ULONG bytes)
{
    copyIrqls.push_back(KeGetCurrentIrql());
    std::memcpy(destination, source, bytes);
}

} // namespace fakes
