// A wave filter on the render stream of the duplex test device (16- and 24-bit stereo at
// 44.1, 48 and 96 kHz): a real USB stream over the FakeUsbDevice as its engine, a HAL
// stand-in that hands out that engine and a device object with settings, and a port
// stand-in that counts Notify.
#pragma once
#include <gtest/gtest.h>

#include <ks/portcls.h>

#include <deque>
#include <vector>

#include "adapter/adapter_fixture.h"
#include "config/Settings.h"
#include "kernel/model/ModelInterfaces.h"
#include "usbstream/stream_fixture.h"
#include "wave/MiniportWaveCyclic.h"
#include "wave/MiniportWaveCyclicStream.h"

namespace wave_test {

using usbstream_test::FakeUsbDevice;
using usbstream_test::pcmFormat;

// A data format as the port hands it to NewStream: header plus WAVEFORMATEXTENSIBLE.
#pragma pack(push, 1)
struct WaveDataFormat {
    // The header the port passes to NewStream; dataFormat sets its FormatSize to the whole struct,
    // so the miniport reads the WAVEFORMATEXTENSIBLE that follows it.
    KSDATAFORMAT header{};
    WAVEFORMATEXTENSIBLE format{};
};
#pragma pack(pop)
// The packed pair must be exactly the intersection size the miniport works with, or the header's
// FormatSize would not cover the extensible format.
static_assert(sizeof(WaveDataFormat) == WAVE_INTERSECTION_SIZE);

// Copies the format whole and takes the header's subformat from it, with the audio major type and
// the WAVEFORMATEX specifier; for example pcmFormat(48000, 16) yields a header with FormatSize
// sizeof(WaveDataFormat) and that format's SubFormat.
inline WaveDataFormat dataFormat(const WAVEFORMATEXTENSIBLE& format)
{
    WaveDataFormat f;
    f.header.FormatSize = sizeof(WaveDataFormat);
    f.header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.header.SubFormat = format.SubFormat;
    f.header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.format = format;
    return f;
}

// A pin element of the engine: its kind, its terminal kind and one jack.
class FakePin final : public IAudioElement, public ITerminalInfo {
public:
    // The id and kind come back from GetId and GetKind, and the terminal kind from GetCurrentKind;
    // they are fixed for the pin's life.
    FakePin(LONG id, LONG kind, ULONG terminalKind) : id_(id), kind_(kind), terminalKind_(terminalKind) {}
    // Read on every GetJackDescriptions call, so a test flips it between RegisterSubdevices calls
    // to plug or unplug the one jack.
    bool connected = true;

    // IUnknown and IAudioElement give the same pointer; ITerminalInfo gives the other base;
    // anything else clears the out pointer and fails.
    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioElement)) {
            *object = static_cast<IAudioElement*>(this);
        } else if (IsEqualGUID(riid, IID_ITerminalInfo)) {
            *object = static_cast<ITerminalInfo*>(this);
        } else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    // The counts are constants and nothing is ever deleted, so the pin lives exactly as long as
    // the object that holds it, whatever references the engine takes.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    LONG GetId() override { return id_; }
    LONG GetKind() override { return kind_; }
    ULONG GetSourceCount() override { return 0; }
    NTSTATUS GetSources(PULONG, PLONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Apply() override { return STATUS_SUCCESS; }
    NTSTATUS Refresh() override { return STATUS_SUCCESS; }
    NTSTATUS SetSources(ULONG, const LONG*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS InitFromDescriptor(PVOID, PAUDIOHAL) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS HandleInterrupt(ULONG, ULONG, PLONG) override { return STATUS_NOT_IMPLEMENTED; }

    ULONG GetCurrentKind() override { return terminalKind_; }
    ULONG GetKindCount() override { return 1; }
    NTSTATUS GetKinds(ULONG, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SelectKind(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG GetJackCount(ULONG) override { return 1; }
    // Fills only the first record, zeroed apart from IsConnected; a size smaller than one
    // JackRecord fails with STATUS_INVALID_PARAMETER and the last argument is ignored.
    NTSTATUS GetJackDescriptions(ULONG size, PJackRecord records, ULONG) override
    {
        if (size < sizeof(JackRecord)) {
            return STATUS_INVALID_PARAMETER;
        }
        *records = JackRecord{};
        records->IsConnected = connected ? 1 : 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetCapabilityRecord(PStreamCapsRecord) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS BuildNodes(PAUDIOHAL, PAUDIOGRAPH) override { return STATUS_NOT_IMPLEMENTED; }

private:
    LONG id_;
    LONG kind_;
    ULONG terminalKind_;
};

// Exposes one stream engine at index 0 and the device object, both set by the fixture; most other
// calls succeed without effect or report STATUS_NOT_IMPLEMENTED.
class FakeHal final : public IAudioHal {
public:
    PSTREAMENGINE engine = nullptr;
    PDEVICE_OBJECT device = nullptr;
    // Copied out by GetStreamInfo for index 0 only; the feature field carries STREAM_FEATURE_ASIO.
    StreamCapsRecord record{0x11, {}, 0x22, 0, STREAM_FEATURE_ASIO, 0};

    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioHal)) {
            *object = static_cast<IAudioHal*>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    NTSTATUS GetStreamInfo(ULONG index, PStreamCapsRecord out) override
    {
        if (index != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        *out = record;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetComponentId(PKSCOMPONENTID) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG GetStreamEngineCount() override { return 1; }
    // Index 0 yields whatever engine holds, which is null until makeEngine sets it; any other
    // index yields null and STATUS_INVALID_PARAMETER.
    NTSTATUS GetStreamEngine(ULONG index, PSTREAMENGINE* out) override
    {
        *out = index == 0 ? engine : nullptr;
        return index == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    ULONG GetEntityCount() override { return 0; }
    NTSTATUS GetEntity(ULONG, PUNKNOWN*) override { return STATUS_NOT_IMPLEMENTED; }
    PDEVICE_OBJECT GetDeviceObject() override { return device; }
    NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override { return STATUS_SUCCESS; }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UnregisterCallback(PVOID) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS WaitDeviceReady() override { return STATUS_SUCCESS; }
    NTSTATUS BuildFunction() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetStreamCaps(ULONG, ULONG, PStreamCapsRecord) override { return STATUS_NOT_IMPLEMENTED; }
};

// The port the miniport is initialised on; its only behaviour is counting Notify.
class FakeWavePort final : public IPortWaveCyclic {
public:
    ULONG notifies = 0;
    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IPort) || IsEqualGUID(riid, IID_IPortWaveCyclic)) {
            *object = static_cast<IPortWaveCyclic*>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override { return STATUS_SUCCESS; }
    NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    // One count per call; the stream tests compare it with the number of transfers completed, for
    // example 3 after the three start-up URBs complete.
    void Notify(PSERVICEGROUP) override { ++notifies; }
};

// What NewStream hands out, released in reverse.
struct OpenStream {
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    // Starts as a failure, so an entry whose NewStream never ran reads as unsuccessful.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // Releases group, then dma, then stream, skipping nulls, and clears the pointers so a second
    // call does nothing.
    void release()
    {
        for (PUNKNOWN p : {static_cast<PUNKNOWN>(group), static_cast<PUNKNOWN>(dma), static_cast<PUNKNOWN>(stream)}) {
            if (p != nullptr) {
                p->Release();
            }
        }
        stream = nullptr;
        dma = nullptr;
        group = nullptr;
    }
};

class WaveTest : public AdapterTest {
protected:
    // Order matters: the FDO must exist before the simulated duplex device and FakeUsbDevice are
    // built on it, and the render engine is made on that device before hal_ hands it out.
    void SetUp() override
    {
        AdapterTest::SetUp();
        fdo_ = system().functionalDevice(addDevice());
        sim_.emplace(streaming_test::duplexDevice(false));
        device_ = std::make_unique<FakeUsbDevice>(*sim_, false);
        makeEngine(false);
        hal_.device = fdo_;
    }

    // The render engine (interface 1: 16- and 24-bit) or, for a test that records, the
    // capture engine (interface 2: 16-bit), before the miniport is first asked for.
    void makeEngine(bool capture)
    {
        // Drops the previous engine's fixture reference so a test can switch to the capture
        // engine.
        if (engine_ != nullptr) {
            engine_->Release();
        }
        // The second constructor argument is the interface number: 2 for capture, 1 for render.
        engine_ = capture ? static_cast<CUSBStream*>(new (NonPagedPoolNx, 'UAC1') CUSBStream10Capture(nullptr, 2))
                          : static_cast<CUSBStream*>(new (NonPagedPoolNx, 'UAC1') CUSBStream10Render(nullptr, 1));
        // The fixture's own reference, released in TearDown or by the next makeEngine.
        engine_->AddRef();
        // Cyclic control is set up on the fake device before any format is added.
        ASSERT_EQ(engine_->InitCyclicControl(capture, device_.get()), STATUS_SUCCESS);
        for (ULONG rate : {44100u, 48000u, 96000u}) {
            WAVEFORMATEXTENSIBLE f16 = pcmFormat(rate, 16);
            WAVEFORMATEXTENSIBLE f24 = pcmFormat(rate, 24);
            ASSERT_EQ(engine_->AddFormat(&f16, 1), STATUS_SUCCESS);
            // Capture gets only the three 16-bit formats; render also gets the three 24-bit ones.
            if (!capture) {
                ASSERT_EQ(engine_->AddFormat(&f24, 2), STATUS_SUCCESS);
            }
        }
        // The name is the base of the wave subdevice's name, as in HeadphonesOut01Wave in the
        // subdevice test.
        ASSERT_EQ(engine_->SetName(capture ? u"MicIn01" : u"HeadphonesOut01"), STATUS_SUCCESS);
        // The miniport reads the engine through hal_ when it is initialised, which is why this
        // must happen before the first miniport() call.
        hal_.engine = engine_;
    }
    void TearDown() override
    {
        if (device_ != nullptr) {
            device_->onComplete = {};  // it may hold a test's locals
            device_->startBus();       // stopping clients wait for their transfers
        }
        // Streams go before the miniport and engine that created them, and the device goes only
        // after the engine that uses it has been released.
        for (OpenStream& s : streams_) {
            s.release();
        }
        streams_.clear();
        if (miniport_ != nullptr) {
            miniport_->Release();
        }
        if (engine_ != nullptr) {
            engine_->Release();
        }
        device_.reset();
        AdapterTest::TearDown();
    }

    // The miniport, created by its factory and initialised on the fakes.
    PMINIPORTWAVECYCLIC miniport()
    {
        // Created once: the factory's IUnknown is dropped after the QueryInterface reference is
        // taken, and Init binds the miniport to hal_ and port_.
        if (miniport_ == nullptr) {
            PUNKNOWN unknown = nullptr;
            EXPECT_EQ(CreateMiniportWaveCyclic(&unknown, CLSID_PortWaveCyclic, nullptr, NonPagedPool, 0), STATUS_SUCCESS);
            EXPECT_EQ(unknown->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&miniport_)),
                      STATUS_SUCCESS);
            unknown->Release();
            EXPECT_EQ(miniport_->Init(&hal_, nullptr, &port_), STATUS_SUCCESS);
        }
        return miniport_;
    }

    // The deque keeps earlier entries in place as new ones are added, so the returned reference
    // stays valid while a test opens more streams; the status is stored rather than asserted so
    // tests can check failures.
    OpenStream& open(const WAVEFORMATEXTENSIBLE& format, ULONG pin = 0, BOOLEAN capture = FALSE)
    {
        // The format lives on the stack and is only valid for the duration of NewStream.
        WaveDataFormat f = dataFormat(format);
        streams_.emplace_back();
        OpenStream& s = streams_.back();
        s.status = miniport()->NewStream(&s.stream, nullptr, NonPagedPool, pin, capture, &f.header, &s.dma, &s.group);
        return s;
    }

    // Writes DefaultRate as a REG_DWORD in the FDO's settings and fails the test if the write does
    // not succeed.
    void setDefaultRate(ULONG rate)
    {
        ASSERT_EQ(SettingsAccess(fdo_, SETTINGS_WRITE, nullptr, u"DefaultRate", REG_DWORD, &rate, sizeof(rate)),
                  STATUS_SUCCESS);
    }

    // Stop to run, one step at a time as the port does.
    static void run(PMINIPORTWAVECYCLICSTREAM stream)
    {
        ASSERT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }

    // The buffer of the isochronous transfer inside the IRP's URB, which holds the bytes a render
    // transfer carries.
    static const UCHAR* urbBytes(PIRP irp)
    {
        return static_cast<const UCHAR*>(FakeUsbDevice::urbOf(irp)->UrbIsochronousTransfer.TransferBuffer);
    }
    static ULONG urbLength(PIRP irp) { return FakeUsbDevice::urbOf(irp)->UrbIsochronousTransfer.TransferBufferLength; }

    PDEVICE_OBJECT fdo_ = nullptr;
    // Held in an optional so it can be built in SetUp, after the adapter exists.
    std::optional<sim::UsbDevice> sim_;
    std::unique_ptr<FakeUsbDevice> device_;
    CUSBStream* engine_ = nullptr;
    FakeHal hal_;
    FakeWavePort port_;
    // Null until the first miniport() call.
    PMINIPORTWAVECYCLIC miniport_ = nullptr;
    std::deque<OpenStream> streams_;
};

} // namespace wave_test
