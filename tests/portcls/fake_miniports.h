// Small miniports for exercising the port class without the driver: a topology filter
// (two bridge pins, a volume node with a property and an event, a pin property) and a
// wave filter (render and capture streaming pins, a bridge pin) whose streams keep a
// cyclic buffer and a position the test moves.
#pragma once
#include <ks/portcls.h>
#include <platform/com_object.h>

#include <optional>
#include <vector>

namespace fakes {

// A property set only the fakes serve.
DEFINE_GUID(PROPSETID_Fake, 0x5A1C0DE5, 0x0001, 0x4000, 0x80, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66);
DEFINE_GUID(EVENTSETID_FakeNoEnable, 0x5A1C0DE5, 0x0002, 0x4000, 0x80, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66);
enum : ULONG { kFakeFilterValue = 1, kFakePinValue = 2 };

struct SeenPropertyRequest {
    PUNKNOWN majorTarget;
    PUNKNOWN minorTarget;
    ULONG node;
    ULONG verb;
    std::vector<BYTE> instance;
    ULONG valueSize;
};

// Pins: 0 line in (bridge, IN), 1 speaker (bridge, OUT). Node 0: volume, reached
// 0 -> node 0 -> 1.
class FakeTopology final : public platform::ComObject<IMiniportTopology>, public IPowerNotify {
public:
    enum : ULONG { kLineIn = 0, kSpeaker = 1, kVolumeNode = 0 };

    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override;
    ULONG AddRef() override { return ComObject::AddRef(); }
    ULONG Release() override { return ComObject::Release(); }
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY port) override;
    void PowerChangeNotify(POWER_STATE state) override { powerStates.push_back(state.DeviceState); }

    static FakeTopology* from(PUNKNOWN majorTarget);

    NTSTATUS initStatus = STATUS_SUCCESS;
    NTSTATUS descriptionStatus = STATUS_SUCCESS;
    PPORTTOPOLOGY port = nullptr;
    LONG value = 0;  // what the property handlers get and set
    std::optional<SeenPropertyRequest> lastProperty;
    std::vector<ULONG> eventVerbs;
    std::vector<DEVICE_POWER_STATE> powerStates;

private:
    ~FakeTopology() override;
};

class FakeDmaChannel;
class FakeWave;

class FakeStream final : public platform::ComObject<IMiniportWaveCyclicStream> {
public:
    FakeStream(FakeWave* miniport, ULONG pin, bool capture, PSERVICEGROUP serviceGroup, FakeDmaChannel* dma);

    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override;
    NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    ULONG SetNotificationFreq(ULONG interval, PULONG framingSize) override;
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS GetPosition(PULONG position) override;
    NTSTATUS NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    void Silence(PVOID buffer, ULONG bytes) override { RtlZeroMemory(buffer, bytes); }

    // What the hardware would do: moves the position by so many bytes and, like the
    // miniport's DPC, notifies the port at DISPATCH_LEVEL.
    void advance(ULONG bytes);

    ULONG pin;
    bool capture;
    std::vector<KSSTATE> states;
    std::optional<KSSTATE> failState;
    std::vector<KIRQL> positionIrqls;
    ULONG notificationInterval = 0;
    ULONG position = 0;

private:
    ~FakeStream() override;
    FakeWave* miniport_;
    PSERVICEGROUP serviceGroup_;
    FakeDmaChannel* dma_;
};

// Pins: 0 render (sink, IN), 1 bridge to the topology (OUT), 2 capture (sink, OUT).
class FakeWave final : public platform::ComObject<IMiniportWaveCyclic> {
public:
    enum : ULONG { kRender = 0, kBridge = 1, kCapture = 2 };
    static constexpr ULONG kBufferSize = 1920;  // 10 ms of 48 kHz 16-bit stereo

    enum class Intersection { LeftToPort, OwnFormat };

    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override;
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE pinRange, ULONG outputLength,
                                   PVOID format, PULONG formatLength) override;
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC port) override;
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN, POOL_TYPE, ULONG pin, BOOLEAN capture,
                       PKSDATAFORMAT format, PDMACHANNEL* dma, PSERVICEGROUP* serviceGroup) override;

    Intersection intersection = Intersection::LeftToPort;
    std::vector<ULONG> intersectionLengths;  // OutputBufferLength of each call
    std::vector<BYTE> lastFormat;
    FakeStream* stream = nullptr;            // the last stream made, until it is destroyed
    ULONG streamsDestroyed = 0;
    PPORTWAVECYCLIC port = nullptr;

private:
    ~FakeWave() override;
};

class FakeDmaChannel final : public platform::ComObject<IDmaChannel> {
public:
    explicit FakeDmaChannel(ULONG size) : buffer(size) {}

    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override;
    NTSTATUS AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override { return STATUS_SUCCESS; }
    void FreeBuffer() override {}
    ULONG TransferCount() override { return static_cast<ULONG>(buffer.size()); }
    ULONG MaximumBufferSize() override { return static_cast<ULONG>(buffer.size()); }
    ULONG AllocatedBufferSize() override { return static_cast<ULONG>(buffer.size()); }
    ULONG BufferSize() override { return static_cast<ULONG>(buffer.size()); }
    void SetBufferSize(ULONG) override {}
    PVOID SystemAddress() override { return buffer.data(); }
    PHYSICAL_ADDRESS PhysicalAddress() override { return {}; }
    PADAPTER_OBJECT GetAdapterObject() override { return nullptr; }
    void CopyTo(PVOID destination, PVOID source, ULONG bytes) override;
    void CopyFrom(PVOID destination, PVOID source, ULONG bytes) override;

    std::vector<BYTE> buffer;
    std::vector<KIRQL> copyIrqls;
};

} // namespace fakes
