// The port's side of device power: D-IRPs suspend and resume the device, and the hub's
// idle notification calls the driver's idle callback once the port may be suspended.
#include "host/usb/usb_port.h"

#include <usb/usbioctl.h>

#include "host/usb/irp_completion.h"

namespace host {

using detail::complete;

NTSTATUS UsbPort::power(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        setDevicePower(stack->Parameters.Power.State.DeviceState);
    }
    PoStartNextPowerIrp(irp);
    return complete(irp, STATUS_SUCCESS);
}

// Power IRPs of this stack arrive at PASSIVE_LEVEL, so a resume can take its time.
void UsbPort::setDevicePower(DEVICE_POWER_STATE state)
{
    if (state == PowerDeviceD0) {
        {
            std::lock_guard lock(stateMutex_);
            if (!suspended_) {
                return;
            }
        }
        LARGE_INTEGER resume;
        resume.QuadPart = -kResumeTime;
        KeDelayExecutionThread(KernelMode, FALSE, &resume);
        {
            std::lock_guard lock(stateMutex_);
            suspended_ = false;
            ++resumes_;
        }
        interrupts_->deviceHasData();  // what the device queued while asleep goes out now
        return;
    }
    if (state >= PowerDeviceD1 && state <= PowerDeviceD3) {
        {
            std::lock_guard lock(stateMutex_);
            suspends_ += suspended_ ? 0 : 1;
            suspended_ = true;
        }
        // A suspended port carries nothing to its device, so the hub ends the transfers it
        // still holds for it, at once, with what it answers a transfer sent while the
        // device sleeps: a transfer caught by the suspend never reached the device either,
        // and its driver meets one story, not two. No audio goes to a sleeping device.
        isochronous_->failPending(kPoweredOffUsbdStatus, kPoweredOffStatus);
        interrupts_->failPending(nullptr, kPoweredOffUsbdStatus, kPoweredOffStatus);
    }
}

bool UsbPort::suspended() const
{
    std::lock_guard lock(stateMutex_);
    return suspended_;
}

std::size_t UsbPort::suspendCount() const
{
    std::lock_guard lock(stateMutex_);
    return suspends_;
}

std::size_t UsbPort::resumeCount() const
{
    std::lock_guard lock(stateMutex_);
    return resumes_;
}

// The hub holds the request while the port is idle and calls its callback from a worker,
// at PASSIVE_LEVEL, as soon as it would suspend the port; the request then stays pending
// until it is cancelled or the device goes away.
NTSTATUS UsbPort::submitIdleNotification(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    if (info == nullptr || info->IdleCallback == nullptr ||
        stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO)) {
        return complete(irp, STATUS_INVALID_PARAMETER);
    }
    PIO_WORKITEM work = IoAllocateWorkItem(pdo_);
    if (work == nullptr) {
        return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    irp->Tail.Overlay.DriverContext[0] = this;
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&idleLock_, &irql);
    if (idleIrp_ != nullptr) {
        KeReleaseSpinLock(&idleLock_, irql);
        IoFreeWorkItem(work);
        complete(irp, STATUS_DEVICE_BUSY);
        return STATUS_PENDING;
    }
    ++idleRequests_;
    idleInfo_ = *info;
    idleIrp_ = irp;
    IoSetCancelRoutine(irp, cancelIdle);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        idleIrp_ = nullptr;
        KeReleaseSpinLock(&idleLock_, irql);
        IoFreeWorkItem(work);
        complete(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&idleLock_, irql);
    IoQueueWorkItem(work, idleWork, DelayedWorkQueue, work);
    return STATUS_PENDING;
}

void UsbPort::idleWork(PDEVICE_OBJECT pdo, PVOID context)
{
    auto* self = *static_cast<UsbPort**>(pdo->DeviceExtension);
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));
    KIRQL irql;
    KeAcquireSpinLock(&self->idleLock_, &irql);
    const bool pending = self->idleIrp_ != nullptr;
    const USB_IDLE_CALLBACK_INFO info = self->idleInfo_;
    KeReleaseSpinLock(&self->idleLock_, irql);
    // A request cancelled before the hub got to it never calls back.
    if (pending) {
        info.IdleCallback(info.IdleContext);
    }
}

void UsbPort::cancelIdle(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = static_cast<UsbPort*>(irp->Tail.Overlay.DriverContext[0]);
    KIRQL irql;
    KeAcquireSpinLock(&self->idleLock_, &irql);
    if (self->idleIrp_ == irp) {
        self->idleIrp_ = nullptr;
    }
    KeReleaseSpinLock(&self->idleLock_, irql);
    complete(irp, STATUS_CANCELLED);
}

void UsbPort::completeIdleNotification(NTSTATUS status)
{
    KIRQL irql;
    KeAcquireSpinLock(&idleLock_, &irql);
    PIRP irp = idleIrp_;
    if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) == nullptr) {
        irp = nullptr;  // its cancel routine is running and completes it
    }
    idleIrp_ = nullptr;
    KeReleaseSpinLock(&idleLock_, irql);
    if (irp != nullptr) {
        complete(irp, status);
    }
}

std::size_t UsbPort::idleRequestCount() const
{
    KIRQL irql;
    KeAcquireSpinLock(const_cast<PKSPIN_LOCK>(&idleLock_), &irql);
    std::size_t count = idleRequests_;
    KeReleaseSpinLock(const_cast<PKSPIN_LOCK>(&idleLock_), irql);
    return count;
}

bool UsbPort::idleRequestPending() const
{
    KIRQL irql;
    KeAcquireSpinLock(const_cast<PKSPIN_LOCK>(&idleLock_), &irql);
    bool pending = idleIrp_ != nullptr;
    KeReleaseSpinLock(const_cast<PKSPIN_LOCK>(&idleLock_), irql);
    return pending;
}

} // namespace host
