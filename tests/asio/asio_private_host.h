// The private interface on its own: an adapter stand-in (its host) whose HAL holds real
// class 1.0 streams over a FakeUsbDevice, and can let one of them go and build another in
// its place, as a HAL that rebuilds its streams does.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "asio/AsioPrivate.h"
#include "streaming/streaming_device.h"
#include "usbstream/USBStream10.h"
#include "usbstream/fake_usb_device.h"
#include "usbstream/stream_fixture.h"

namespace trvtest {

// Every engine is one the low-latency path serves; the HAL lives as long as the test.
class StreamsHal final : public IAudioHal {
public:
    explicit StreamsHal(usbstream_test::FakeUsbDevice& device) : device_(device) {}
    ~StreamsHal()
    {
        for (CUSBStream* stream : streams_) {
            stream->Release();
        }
    }
    StreamsHal(const StreamsHal&) = delete;
    StreamsHal& operator=(const StreamsHal&) = delete;

    void addStream(bool capture) { streams_.push_back(build(capture)); }
    // Drops the HAL's reference on stream `index` and puts a new one in its place.
    void rebuildStream(ULONG index)
    {
        bool capture = streams_[index]->IsCapture() != FALSE;
        streams_[index]->Release();
        streams_[index] = build(capture);
    }
    CUSBStream* stream(ULONG index) const { return streams_[index]; }

    NTSTATUS QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    NTSTATUS GetStreamInfo(ULONG, PStreamCapsRecord record) override
    {
        *record = {};
        record->ulFeature = STREAM_FEATURE_ASIO;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetComponentId(PKSCOMPONENTID) override { return STATUS_NOT_SUPPORTED; }
    ULONG GetStreamEngineCount() override { return static_cast<ULONG>(streams_.size()); }
    NTSTATUS GetStreamEngine(ULONG index, PSTREAMENGINE* engine) override
    {
        if (index >= streams_.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        *engine = streams_[index];
        return STATUS_SUCCESS;
    }
    ULONG GetEntityCount() override { return 0; }
    NTSTATUS GetEntity(ULONG, PUNKNOWN*) override { return STATUS_UNSUCCESSFUL; }
    PDEVICE_OBJECT GetDeviceObject() override { return nullptr; }
    NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override { return STATUS_SUCCESS; }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS UnregisterCallback(PVOID) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS WaitDeviceReady() override { return STATUS_SUCCESS; }
    NTSTATUS BuildFunction() override { return STATUS_SUCCESS; }
    NTSTATUS GetStreamCaps(ULONG, ULONG, PStreamCapsRecord) override { return STATUS_NOT_SUPPORTED; }

private:
    // Interface 1 of the duplex test device plays, interface 2 records, 16-bit stereo.
    CUSBStream* build(bool capture)
    {
        CUSBStream* stream = capture ? static_cast<CUSBStream*>(new (NonPagedPoolNx, 'UAC1') CUSBStream10Capture(nullptr, 2))
                                     : new (NonPagedPoolNx, 'UAC1') CUSBStream10Render(nullptr, 1);
        stream->AddRef();
        EXPECT_EQ(stream->InitCyclicControl(capture, &device_), STATUS_SUCCESS);
        for (ULONG rate : {44100u, 48000u, 96000u}) {
            WAVEFORMATEXTENSIBLE format = usbstream_test::pcmFormat(rate, 16);
            EXPECT_EQ(stream->AddFormat(&format, 1), STATUS_SUCCESS);
        }
        return stream;
    }

    usbstream_test::FakeUsbDevice& device_;
    std::vector<CUSBStream*> streams_;
};

// What the private interface asks of its adapter, with the device in D0 and the default
// settings (16-bit, 10 ms, 48 kHz).
class FakeAsioHost final : public IAsioHost {
public:
    FakeAsioHost(StreamsHal& hal, usbstream_test::FakeUsbDevice& device) : hal_(hal), device_(device)
    {
        KeInitializeMutex(&powerLock_, 0);
    }
    PAUDIOHAL GetHal() override { return &hal_; }
    PUSBDEVICE GetUsb() override { return &device_; }
    PDEVICE_OBJECT GetSettingsDevice() override { return nullptr; }
    UCHAR GetProductStringIndex() override { return 0; }
    NTSTATUS ReadProductString(UCHAR, PVOID, ULONG) override { return STATUS_UNSUCCESSFUL; }
    BOOLEAN IsInWorkingState() override { return TRUE; }
    VOID LockPower() override { KeWaitForSingleObject(&powerLock_, Executive, KernelMode, FALSE, nullptr); }
    VOID UnlockPower() override { KeReleaseMutex(&powerLock_, FALSE); }
    PULONG DeviceSetting(ULONG which) override { return &settings_[which]; }
    USHORT GetVendorId() override { return 0x1D6B; }
    USHORT GetProductId() override { return 0x3E7F; }

private:
    StreamsHal& hal_;
    usbstream_test::FakeUsbDevice& device_;
    KMUTEX powerLock_;
    ULONG settings_[3] = {ASIO_SAMPLE_TYPE_INT16, 4, 48000};
};

} // namespace trvtest
