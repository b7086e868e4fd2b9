// What the class 1.0 AudioControl walk needs of a HAL, without a device behind it: the
// node and entity lists, a stream-caps record, and a USB device whose class and vendor
// requests are recorded and answered by a replaceable function (by default every IN
// request is acknowledged with zeros and every OUT request accepted).
#pragma once
#include <km/wdm.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kernel/model/AudioControlParser.h"
#include "model/element_sources.h"

namespace trvtest {

struct FakeRequest {
    USHORT function = 0;  // URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_VENDOR_INTERFACE, ...
    bool in = false;
    UCHAR request = 0;
    USHORT value = 0;
    USHORT index = 0;
    std::vector<uint8_t> data;  // what the host sent (OUT) or received (IN)
};

class FakeAudioHal final : public IAudioHal, public IUSBDevice, public IAudioGraph {
public:
    // Fills `data` for an IN request or inspects it for an OUT one; a failure status
    // fails the URB.
    using Answer = std::function<NTSTATUS(const FakeRequest&, std::span<uint8_t> data)>;

    FakeAudioHal() = default;
    ~FakeAudioHal();
    FakeAudioHal(const FakeAudioHal&) = delete;
    FakeAudioHal& operator=(const FakeAudioHal&) = delete;

    void answerWith(Answer answer) { answer_ = std::move(answer); }
    // How many bytes an IN reply really carries (a device may send fewer than asked).
    using ReplyLimit = std::function<ULONG(const FakeRequest&, ULONG requested)>;
    void limitRepliesWith(ReplyLimit limit) { limit_ = std::move(limit); }
    const std::vector<FakeRequest>& requests() const { return requests_; }
    const std::vector<PAUDIOELEMENT>& nodes() const { return nodes_; }
    const std::vector<PAUDIOELEMENT>& entities() const { return entities_; }

    // The walk over an AudioControl interface descriptor and what follows it.
    NTSTATUS parse(std::span<const uint8_t> bytes, USHORT vendorId = 0, USHORT productId = 0);
    NTSTATUS parse20(std::span<const uint8_t> bytes);

    // IUnknown (the object lives on the caller's stack: counting is not needed)
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    // IAudioHal
    NTSTATUS GetStreamInfo(ULONG, PStreamCapsRecord) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetComponentId(PKSCOMPONENTID) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG GetStreamEngineCount() override { return 0; }
    NTSTATUS GetStreamEngine(ULONG, PSTREAMENGINE*) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG GetEntityCount() override { return static_cast<ULONG>(nodes_.size()); }
    NTSTATUS GetEntity(ULONG, PUNKNOWN*) override { return STATUS_NOT_IMPLEMENTED; }
    PDEVICE_OBJECT GetDeviceObject() override { return nullptr; }
    NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override { return STATUS_SUCCESS; }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UnregisterCallback(PVOID) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS WaitDeviceReady() override { return STATUS_SUCCESS; }
    NTSTATUS BuildFunction() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetStreamCaps(ULONG, ULONG, PStreamCapsRecord pRecord) override;

    // IUSBDevice
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override { return nullptr; }
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return nullptr; }
    UCHAR GetControlInterfaceNumber() override { return 0; }
    NTSTATUS SetDevicePresent(UCHAR) override { return STATUS_SUCCESS; }
    NTSTATUS CallLowerDriver(PIRP) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SubmitUrb(PURB pUrb) override;
    NTSTATUS GetBusFrame(PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    PIRP AllocateIrp() override { return nullptr; }
    NTSTATUS FreeIrp(PIRP) override { return STATUS_NOT_IMPLEMENTED; }
    UCHAR IsHighSpeed() override { return 1; }
    BOOLEAN CheckConnection(ULONG) override { return TRUE; }
    BOOLEAN CyclePort() override { return FALSE; }
    PDEVICE_OBJECT GetLowerDevice() override { return nullptr; }
    LONG BeginStreaming() override { return 0; }
    LONG EndStreaming() override { return 0; }

    // IAudioGraph
    NTSTATUS AddNode(PAUDIOELEMENT pElement) override;
    NTSTATUS AddEntity(PAUDIOELEMENT pEntity) override;
    NTSTATUS FindEntity(LONG lId, PAUDIOELEMENT* ppEntity) override;
    ULONG GetAudioEntityCount() override { return static_cast<ULONG>(entities_.size()); }
    PAUDIOELEMENT GetAudioEntityAt(ULONG ulIndex) override;
    ULONG GetPoolTag() override { return 'UAC1'; }

private:
    Answer answer_;
    ReplyLimit limit_;
    std::vector<FakeRequest> requests_;
    std::vector<PAUDIOELEMENT> nodes_;
    std::vector<PAUDIOELEMENT> entities_;
};

} // namespace trvtest
