// An IUSBDevice for the stream tests that keeps every isochronous IRP the stream sends
// until the test completes it, or its bus does (at DISPATCH_LEVEL, as a host controller
// would), answers SELECT_INTERFACE from the descriptors and records the other requests.
#pragma once
#include <usb/usbdlib.h>
#include <usb/usbioctl.h>

#include <platform/machine.h>

#include <deque>
#include <functional>
#include <vector>

#include "hal/AudioHalInterfaces.h"
#include "sim/usb/usb_device.h"

namespace usbstream_test {

class FakeUsbDevice : public IUSBDevice {
public:
    explicit FakeUsbDevice(const sim::UsbDevice& device, bool highSpeed)
        : config_(device.descriptors().configuration), highSpeed_(highSpeed)
    {
        KeInitializeSpinLock(&lock_);
    }

    // ---- the test's side ----
    std::vector<UCHAR> selected;  // alternate settings selected, in order
    std::vector<ULONG> sampleRates;  // SET_CUR sampling frequency requests
    ULONG frame = 1000;
    bool present = true;  // what a connection check finds
    LONG streaming = 0;
    ULONG aborts = 0;
    std::vector<USBD_PIPE_HANDLE> abortedPipes;  // in order
    NTSTATUS abortStatus = STATUS_SUCCESS;
    std::vector<USBD_PIPE_HANDLE> resetPipes;  // SYNC_RESET_PIPE_AND_CLEAR_STALL, in order
    NTSTATUS resetStatus = STATUS_SUCCESS;
    ULONG refuseZeroBandwidth = 0;  // how many selections of alternate setting 0 still fail
    ULONG cycles = 0;               // port cycles asked for
    // Class interface requests, and how the device answers them (fills an IN request's
    // buffer); unanswered ones are not supported.
    std::vector<_URB_CONTROL_VENDOR_OR_CLASS_REQUEST> classInterfaceRequests;
    std::function<NTSTATUS(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST&)> classInterface;
    // Sees every isochronous transfer as it completes, whoever completes it (the test or
    // the bus), after `fill`: what the device took or gave.
    std::function<void(_URB_ISOCH_TRANSFER&)> onComplete;

    static PURB urbOf(PIRP irp)
    {
        return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    }
    std::size_t pendingCount()
    {
        Locked lock(lock_);
        return pending_.size();
    }
    PIRP front()
    {
        Locked lock(lock_);
        return pending_.empty() ? nullptr : pending_.front();
    }
    // Completes the oldest pending transfer; `fill` may edit its URB first (packet lengths).
    void completeNext(NTSTATUS status = STATUS_SUCCESS, USBD_STATUS urbStatus = USBD_STATUS_SUCCESS,
                      const std::function<void(_URB_ISOCH_TRANSFER&)>& fill = {})
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        complete(pop(), status, urbStatus, fill);
        KeLowerIrql(old);
    }
    // Completes, well, every transfer pending now and none the stream sends meanwhile: its
    // worker may resubmit while this runs, and completing until none are left could then
    // go on for ever.
    void completePending()
    {
        for (std::size_t n = pendingCount(); n != 0; --n) {
            completeNext();
        }
    }

    // A bus that completes, once per millisecond from its timer DPC, every transfer that
    // was pending when the frame began. Client operations that wait for their transfers
    // (StopStream) need it running; virtual time only moves while the test thread waits.
    void startBus()
    {
        if (busRunning_) {
            return;  // initialising a timer that is set would orphan its queue entry
        }
        KeInitializeDpc(&dpc_, busTick, this);
        KeInitializeTimer(&timer_);
        LARGE_INTEGER due;
        due.QuadPart = -platform::kMillisecond;
        KeSetTimerEx(&timer_, due, 1, &dpc_);
        busRunning_ = true;
    }
    void stopBus()
    {
        if (busRunning_) {
            KeCancelTimer(&timer_);
            KeFlushQueuedDpcs();
            busRunning_ = false;
        }
    }
    ~FakeUsbDevice() { stopBus(); }

    // ---- IUnknown (the test owns the object) ----
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUID(riid, IID_IUSBDevice) || IsEqualGUID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUSBDevice*>(this);
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    // ---- IUSBDevice ----
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override
    {
        return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
    }
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return &config_; }
    UCHAR GetControlInterfaceNumber() override { return 0; }
    NTSTATUS SetDevicePresent(UCHAR) override { return STATUS_SUCCESS; }
    NTSTATUS CallLowerDriver(PIRP irp) override
    {
        IoSetNextIrpStackLocation(irp);  // as IoCallDriver would, without a lower driver
        IoMarkIrpPending(irp);
        Locked lock(lock_);
        pending_.push_back(irp);
        return STATUS_PENDING;
    }
    NTSTATUS SubmitUrb(PURB urb) override
    {
        switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_SELECT_INTERFACE:
            return selectInterface(urb->UrbSelectInterface.Interface);
        case URB_FUNCTION_CLASS_ENDPOINT: {
            const auto* rate = static_cast<PUCHAR>(urb->UrbControlVendorClassRequest.TransferBuffer);
            sampleRates.push_back(rate[0] | rate[1] << 8 | rate[2] << 16);
            return STATUS_SUCCESS;
        }
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            resetPipes.push_back(urb->UrbPipeRequest.PipeHandle);
            return resetStatus;
        case URB_FUNCTION_ABORT_PIPE:
            ++aborts;
            abortedPipes.push_back(urb->UrbPipeRequest.PipeHandle);
            return abortStatus;
        case URB_FUNCTION_CLASS_INTERFACE:
            classInterfaceRequests.push_back(urb->UrbControlVendorClassRequest);
            return classInterface ? classInterface(urb->UrbControlVendorClassRequest) : STATUS_NOT_SUPPORTED;
        default:
            return STATUS_NOT_SUPPORTED;
        }
    }
    NTSTATUS GetBusFrame(PULONG pulFrame) override
    {
        *pulFrame = frame;
        return STATUS_SUCCESS;
    }
    PIRP AllocateIrp() override { return IoAllocateIrp(2, FALSE); }
    NTSTATUS FreeIrp(PIRP irp) override
    {
        IoFreeIrp(irp);
        return STATUS_SUCCESS;
    }
    UCHAR IsHighSpeed() override { return highSpeed_ ? 1 : 0; }
    BOOLEAN CheckConnection(ULONG) override { return present ? FALSE : TRUE; }  // TRUE: gone
    BOOLEAN CyclePort() override
    {
        ++cycles;
        return TRUE;
    }
    PDEVICE_OBJECT GetLowerDevice() override { return nullptr; }
    LONG BeginStreaming() override { return ++streaming; }
    LONG EndStreaming() override { return --streaming; }

private:
    struct Locked {
        explicit Locked(KSPIN_LOCK& lock) : lock_(lock) { KeAcquireSpinLock(&lock_, &old_); }
        ~Locked() { KeReleaseSpinLock(&lock_, old_); }
        KSPIN_LOCK& lock_;
        KIRQL old_;
    };
    PIRP pop()
    {
        Locked lock(lock_);
        PIRP irp = pending_.front();
        pending_.pop_front();
        return irp;
    }
    // At DISPATCH_LEVEL, as a host controller completes.
    void complete(PIRP irp, NTSTATUS status, USBD_STATUS urbStatus, const std::function<void(_URB_ISOCH_TRANSFER&)>& fill)
    {
        _URB_ISOCH_TRANSFER& iso = urbOf(irp)->UrbIsochronousTransfer;
        if (fill) {
            fill(iso);
        }
        if (onComplete) {
            onComplete(iso);
        }
        iso.Hdr.Status = urbStatus;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    static VOID busTick(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<FakeUsbDevice*>(context);
        for (std::size_t due = self->pendingCount(); due > 0; --due) {
            self->complete(self->pop(), STATUS_SUCCESS, USBD_STATUS_SUCCESS, {});
        }
    }

    NTSTATUS selectInterface(USBD_INTERFACE_INFORMATION& info)
    {
        auto* config = GetConfigurationDescriptor();
        PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
            config, config, info.InterfaceNumber, info.AlternateSetting, -1, -1, -1);
        if (descriptor == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        if (info.AlternateSetting == 0 && refuseZeroBandwidth != 0) {
            --refuseZeroBandwidth;
            return STATUS_UNSUCCESSFUL;
        }
        selected.push_back(info.AlternateSetting);
        info.NumberOfPipes = descriptor->bNumEndpoints;
        auto* at = reinterpret_cast<PUCHAR>(descriptor) + descriptor->bLength;
        for (ULONG pipe = 0; pipe < info.NumberOfPipes;) {
            if (at[1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
                auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(at);
                info.Pipes[pipe].EndpointAddress = endpoint->bEndpointAddress;
                info.Pipes[pipe].MaximumPacketSize = endpoint->wMaxPacketSize;
                info.Pipes[pipe].Interval = endpoint->bInterval;
                info.Pipes[pipe].PipeType = UsbdPipeTypeIsochronous;
                info.Pipes[pipe].PipeHandle = reinterpret_cast<PVOID>(0x1000 + endpoint->bEndpointAddress);
                ++pipe;
            }
            at += at[0];
        }
        return STATUS_SUCCESS;
    }

    std::vector<UCHAR> config_;
    bool highSpeed_;
    KSPIN_LOCK lock_{};
    std::deque<PIRP> pending_;  // isochronous IRPs in submission order
    KDPC dpc_{};
    KTIMER timer_{};
    bool busRunning_ = false;
};

} // namespace usbstream_test
