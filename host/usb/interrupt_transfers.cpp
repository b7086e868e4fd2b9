/*
 * Queues interrupt IN transfers until the device has a message for their endpoint, and completes
 * OUT transfers at once. submit and deviceHasData arm a one-shot timer one frame ahead. The
 * timer's DPC claims queued transfers under lock_, asks the device under its mutex with no spin
 * lock held, puts the unserved ones back and completes the rest. A path that takes a transfer off
 * the queue first takes back its cancel routine; one that finds the routine already gone leaves
 * the IRP to the cancel routine.
 */
#include "host/usb/interrupt_transfers.h"

#include <platform/machine.h>

#include <algorithm>
#include <cstring>

#include "host/usb/irp_completion.h"

namespace host {

using detail::completeUrb;

// Both pointers are stored, not owned, and deviceMutex must guard device, since timerDpc calls the
// device only while holding it.
InterruptTransfers::InterruptTransfers(std::mutex* deviceMutex, sim::UsbDevice* device)
    : deviceMutex_(deviceMutex), device_(device)
{
    KeInitializeSpinLock(&lock_);
    KeInitializeTimer(&timer_);
    // The DPC gets this object as its context, so the object must outlive any queued timer.
    KeInitializeDpc(&dpc_, timerDpc, this);
}

InterruptTransfers::~InterruptTransfers()
{
    // Cancelling the timer and flushing queued DPCs first keeps timerDpc from touching members
    // after destruction; a null pipe handle makes failPending take every transfer.
    KeCancelTimer(&timer_);
    KeFlushQueuedDpcs();
    failPending(nullptr, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
}

NTSTATUS InterruptTransfers::submit(PIRP irp, PURB urb, const void* pipeHandle, UCHAR endpointAddress)
{
    auto& request = urb->UrbBulkOrInterruptTransfer;
    PVOID buffer = request.TransferBuffer;
    // A caller may pass only an MDL, whose system address is used instead; if mapping fails, a
    // nonzero length is refused below.
    if (buffer == nullptr && request.TransferBufferMDL != nullptr) {
        buffer = MmGetSystemAddressForMdlSafe(request.TransferBufferMDL, NormalPagePriority);
    }
    // Bit 7 of the endpoint address marks IN, and it must agree with the URB's direction flag or
    // the request is refused.
    const bool in = (endpointAddress & 0x80) != 0;
    if ((buffer == nullptr && request.TransferBufferLength != 0) ||
        in != (USBD_TRANSFER_DIRECTION(request.TransferFlags) == USBD_TRANSFER_DIRECTION_IN)) {
        return completeUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    request.TransferBuffer = buffer;
    // OUT transfers complete successfully here without being queued.
    if (!in) {
        return completeUrb(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    // The cancel routine recovers this object from DriverContext[0].
    irp->Tail.Overlay.DriverContext[0] = this;
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Setting the routine under lock_ and then checking Cancel closes the race. If the IRP was
    // cancelled first and the routine is taken back here, it completes cancelled now. If the
    // routine was already called, it waits on lock_ and finds the transfer queued after the push
    // below.
    IoSetCancelRoutine(irp, cancel);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&lock_, irql);
        completeUrb(irp, urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
        // The IRP was marked pending, so STATUS_PENDING is returned even though it has already
        // completed.
        return STATUS_PENDING;
    }
    transfers_.push_back({irp, urb, pipeHandle, endpointAddress});
    armTimer();  // a message the device queued before this transfer goes out on the next frame
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_PENDING;
}

void InterruptTransfers::deviceHasData()
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // With no waiting transfer there is nothing to serve; submit arms the timer itself.
    if (!transfers_.empty()) {
        armTimer();
    }
    KeReleaseSpinLock(&lock_, irql);
}

void InterruptTransfers::armTimer()
{
    // armed_ allows one outstanding timer, and timerDpc clears it under lock_ before scanning, so
    // a call after that point arms the next frame.
    if (!armed_) {
        armed_ = true;
        LARGE_INTEGER due;
        // A negative due time is relative: one millisecond, one frame, from now.
        due.QuadPart = -platform::kMillisecond;
        KeSetTimer(&timer_, due, &dpc_);
    }
}

// Each pending IN transfer takes at most one message of its endpoint per frame. The
// device is asked without lock_ held: a device event notifies the bus (deviceHasData)
// while its caller holds the device, so the two locks are never taken the other way.
void InterruptTransfers::timerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* self = static_cast<InterruptTransfers*>(context);
    // Claimed transfers move to this local list so the device can be asked with lock_ released.
    std::list<Transfer> asking;
    KeAcquireSpinLockAtDpcLevel(&self->lock_);
    self->armed_ = false;
    for (auto it = self->transfers_.begin(); it != self->transfers_.end();) {
        auto next = std::next(it);
        // A null cancel routine means a cancel is under way; its routine completes the IRP.
        if (IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
            asking.splice(asking.end(), self->transfers_, it);
        }
        it = next;
    }
    KeReleaseSpinLockFromDpcLevel(&self->lock_);

    std::list<std::pair<Transfer, std::vector<uint8_t>>> served;
    {
        std::lock_guard device(*self->deviceMutex_);
        for (auto it = asking.begin(); it != asking.end();) {
            auto next = std::next(it);
            // interruptIn returns a message or nothing; a served transfer moves to served with its
            // bytes, and the rest stay in asking.
            if (std::optional<std::vector<uint8_t>> message = self->device_->interruptIn(it->endpointAddress)) {
                served.emplace_back(*it, std::move(*message));
                asking.erase(it);
            }
            it = next;
        }
    }

    std::list<Transfer> cancelled;
    KeAcquireSpinLockAtDpcLevel(&self->lock_);
    for (auto it = asking.begin(); it != asking.end();) {
        auto next = std::next(it);
        // Still waiting; a cancel that came while the routine was taken is honoured here.
        IoSetCancelRoutine(it->irp, cancel);
        if (it->irp->Cancel && IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
            cancelled.splice(cancelled.end(), asking, it);
        }
        it = next;
    }
    // Unserved transfers go back at the front, ahead of any submitted meanwhile. The timer is not
    // armed here; the next submit or deviceHasData arms it.
    self->transfers_.splice(self->transfers_.begin(), asking);
    KeReleaseSpinLockFromDpcLevel(&self->lock_);

    for (Transfer& transfer : cancelled) {
        completeUrb(transfer.irp, transfer.urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    }
    for (auto& [transfer, message] : served) {
        auto& request = transfer.urb->UrbBulkOrInterruptTransfer;
        // A longer message is cut to the buffer: 100 bytes into a 64-byte buffer copies and
        // reports 64, while an 8-byte message reports 8.
        const ULONG length = std::min<ULONG>(request.TransferBufferLength, static_cast<ULONG>(message.size()));
        std::memcpy(request.TransferBuffer, message.data(), length);
        request.TransferBufferLength = length;
        completeUrb(transfer.irp, transfer.urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
}

void InterruptTransfers::cancel(PDEVICE_OBJECT, PIRP irp)
{
    // The global cancel spin lock is dropped first; the queue is guarded by lock_ alone.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = static_cast<InterruptTransfers*>(irp->Tail.Overlay.DriverContext[0]);
    detail::cancelQueuedTransfer(irp, &self->lock_, self->transfers_);
}

void InterruptTransfers::failPending(const void* pipeHandle, USBD_STATUS usbdStatus, NTSTATUS status)
{
    std::list<Transfer> failed;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        auto next = std::next(it);
        // A transfer whose cancel routine is already null is being cancelled or served elsewhere
        // and is left to that path.
        if ((pipeHandle == nullptr || it->pipe == pipeHandle) && IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
            failed.splice(failed.end(), transfers_, it);
        }
        it = next;
    }
    KeReleaseSpinLock(&lock_, irql);
    for (Transfer& transfer : failed) {
        completeUrb(transfer.irp, transfer.urb, usbdStatus, status);
    }
}

std::size_t InterruptTransfers::pending() const
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Transfers claimed by a running timerDpc are off the list and are not counted.
    std::size_t count = transfers_.size();
    KeReleaseSpinLock(&lock_, irql);
    return count;
}

} // namespace host
