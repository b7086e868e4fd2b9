/*
 * Holds isochronous transfers until the frame after their last one has begun, then plays them
 * against the device packet by packet. submit checks the URB, places it on its pipe's schedule and
 * inserts it into transfers_, which is kept sorted by due time. One KTIMER is armed for the head
 * of that list. timerDpc takes the due transfers, re-arms, and calls finish, which checks device
 * loss, a halted pipe and an injected or planned fault before running the packets. lock_ guards
 * the queue, schedules and halted set, and faultMutex_ guards the fault rules.
 */
#include "host/usb/isochronous_transfers.h"

#include <platform/machine.h>

#include <algorithm>

#include "host/usb/irp_completion.h"

namespace host {
namespace {

using detail::completeUrb;

// Frame n starts at n milliseconds of machine time, the scale currentFrame divides by, so a frame
// number maps back to the timer's clock.
LONGLONG frameStart(ULONG frame) { return static_cast<LONGLONG>(frame) * platform::kMillisecond; }
ULONG currentFrame() { return static_cast<ULONG>(platform::Machine::current().now() / platform::kMillisecond); }

} // namespace

IsochronousTransfers::IsochronousTransfers(Environment environment) : env_(std::move(environment))
{
    KeInitializeSpinLock(&lock_);
    KeInitializeTimer(&timer_);
    KeInitializeDpc(&dpc_, timerDpc, this);
}

IsochronousTransfers::~IsochronousTransfers()
{
    KeCancelTimer(&timer_);
    KeFlushQueuedDpcs();
    // The timer and queued DPCs are stopped first so no timerDpc runs on a destroyed object.
    failPending(USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
}

void IsochronousTransfers::failPending(USBD_STATUS usbdStatus, NTSTATUS status)
{
    std::list<Transfer> orphans;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        auto next = std::next(it);
        // A null cancel routine means a cancel is under way, and its routine completes that IRP.
        if (IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
            orphans.splice(orphans.end(), transfers_, it);
        }
        it = next;
    }
    // Only the lock is released: IRQL stays raised through the completions below, and KeLowerIrql
    // then restores the caller's level.
    KeReleaseSpinLockFromDpcLevel(&lock_);
    // Completion routines expect DISPATCH_LEVEL, as from the host controller.
    for (Transfer& transfer : orphans) {
        completeUrb(transfer.irp, transfer.urb, usbdStatus, status);
    }
    KeLowerIrql(irql);
}

NTSTATUS IsochronousTransfers::submit(PIRP irp, PURB urb, const IsochronousPipe& pipe)
{
    auto& request = urb->UrbIsochronousTransfer;
    const ULONG packets = request.NumberOfPackets;
    // The URB must be long enough for every packet descriptor, as GET_ISO_URB_SIZE(packets) gives.
    if (packets == 0 || urb->UrbHeader.Length < GET_ISO_URB_SIZE(packets) || request.TransferBuffer == nullptr) {
        return completeUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    // Packet offsets must rise and stay inside the buffer.
    for (ULONG i = 0; i < packets; ++i) {
        const ULONG offset = request.IsoPacket[i].Offset;
        // Each packet runs up to the next offset, and the last one to the buffer's end. Offsets 0,
        // 192, 384 in a 576-byte buffer give three 192-byte packets, while 0, 400, 300 is refused.
        const ULONG end = i + 1 < packets ? request.IsoPacket[i + 1].Offset : request.TransferBufferLength;
        if (offset > end || end > request.TransferBufferLength) {
            return completeUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        }
    }
    Transfer transfer;
    transfer.irp = irp;
    transfer.urb = urb;
    transfer.pipe = pipe;
    transfer.packetsPerFrame = isochronousPacketsPerFrame(env_.highSpeed, pipe.interval);

    irp->Tail.Overlay.DriverContext[0] = this;
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // operator[] creates a fresh schedule on a pipe's first transfer.
    transfer.slot = schedules_[pipe.handle].place(currentFrame(), (request.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0,
                                                  request.StartFrame, packets, transfer.packetsPerFrame);
    if (transfer.slot.status != USBD_STATUS_SUCCESS) {
        KeReleaseSpinLock(&lock_, irql);
        // A refused placement completes with its own USBD status; the IRP was already marked
        // pending, so STATUS_PENDING is still returned.
        completeUrb(irp, urb, transfer.slot.status, STATUS_INVALID_PARAMETER);
        return STATUS_PENDING;
    }
    // The chosen start frame is written back into the URB, which matters for ASAP requests.
    request.StartFrame = transfer.slot.startFrame;
    // Start 101 over 3 frames is due at the start of frame 104.
    transfer.dueTime = frameStart(transfer.slot.startFrame + transfer.slot.frames);
    // Same set-then-check as for interrupt transfers: a cancel seen here completes now, and a
    // cancel routine already running waits on lock_ and finds the transfer queued.
    IoSetCancelRoutine(irp, cancel);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&lock_, irql);
        completeUrb(irp, urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    queue(transfer);
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_PENDING;
}

void IsochronousTransfers::queue(Transfer transfer)
{
    // Inserting before the first later due time keeps transfers with equal due times in submission
    // order.
    auto at = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.dueTime > transfer.dueTime; });
    transfers_.insert(at, transfer);
    armTimer();
}

void IsochronousTransfers::armTimer()
{
    if (transfers_.empty()) {
        return;
    }
    const LONGLONG due = transfers_.front().dueTime;
    // armedFor_ is -1 when no timer is set. An armed timer that fires no later than the new head
    // is left alone, because timerDpc re-arms for whatever remains.
    if (armedFor_ >= 0 && armedFor_ <= due) {
        return;
    }
    armedFor_ = due;
    LARGE_INTEGER relative;
    // The delay is at least one unit, so an already-due transfer still gets a negative, relative
    // due time.
    relative.QuadPart = -std::max<LONGLONG>(1, due - platform::Machine::current().now());
    KeSetTimer(&timer_, relative, &dpc_);
}

void IsochronousTransfers::timerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* self = static_cast<IsochronousTransfers*>(context);
    const LONGLONG now = platform::Machine::current().now();
    std::list<Transfer> due;
    KeAcquireSpinLockAtDpcLevel(&self->lock_);
    self->armedFor_ = -1;
    // Due transfers sit at the front of the sorted list, so the scan stops at the first one not
    // yet due.
    for (auto it = self->transfers_.begin(); it != self->transfers_.end() && it->dueTime <= now;) {
        auto next = std::next(it);
        // A null cancel routine means a cancel is under way; its routine completes the IRP.
        if (IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
            due.splice(due.end(), self->transfers_, it);
        }
        it = next;
    }
    self->armTimer();
    KeReleaseSpinLockFromDpcLevel(&self->lock_);
    for (Transfer& transfer : due) {
        self->finish(transfer);
    }
}

std::optional<IsochronousFault> IsochronousTransfers::takeFault(UCHAR endpointAddress)
{
    std::lock_guard lock(faultMutex_);
    // Rules are tried in injection order, and endpoint address 0 matches any endpoint. A matched
    // rule loses one use and is removed at zero, so a count of 2 hits two transfers.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->endpointAddress != 0 && it->endpointAddress != endpointAddress) {
            continue;
        }
        const IsochronousFault fault = it->fault;
        if (--it->remaining == 0) {
            faults_.erase(it);
        }
        return fault;
    }
    // The planned fault source is asked only when no injected rule applies, and only if one is
    // set.
    return env_.plannedFault ? env_.plannedFault() : std::nullopt;
}

void IsochronousTransfers::finish(Transfer& transfer)
{
    // Every due transfer is counted here, whatever its outcome.
    ++completed_;
    auto& request = transfer.urb->UrbIsochronousTransfer;
    // The checks run in a fixed order: device gone, then halted pipe, then the drawn fault. A
    // transfer on a halted pipe draws no fault.
    if (env_.deviceGone && env_.deviceGone()) {
        completeUrb(transfer.irp, transfer.urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
        return;
    }
    bool halted;
    {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        halted = halted_.contains(transfer.pipe.handle);
        KeReleaseSpinLock(&lock_, irql);
    }
    if (halted) {
        completeUrb(transfer.irp, transfer.urb, USBD_STATUS_ENDPOINT_HALTED, STATUS_UNSUCCESSFUL);
        return;
    }
    const std::optional<IsochronousFault> fault = takeFault(transfer.pipe.endpointAddress);
    // Without an unplug callback, an Unplug fault matches no branch below and the transfer runs
    // normally.
    if (fault == IsochronousFault::Unplug && env_.unplug) {
        env_.unplug();
        completeUrb(transfer.irp, transfer.urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
        return;
    }
    if (fault == IsochronousFault::Stall) {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        // The pipe stays halted, and its later transfers complete with
        // USBD_STATUS_ENDPOINT_HALTED, until resetPipe erases it.
        halted_.insert(transfer.pipe.handle);
        KeReleaseSpinLock(&lock_, irql);
        completeUrb(transfer.irp, transfer.urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
        return;
    }
    if (fault == IsochronousFault::Cancel) {
        completeUrb(transfer.irp, transfer.urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
        return;
    }
    if (fault == IsochronousFault::TransferError) {
        for (ULONG i = 0; i < request.NumberOfPackets; ++i) {
            request.IsoPacket[i].Status = USBD_STATUS_XACT_ERROR;
            request.IsoPacket[i].Length = 0;
        }
        request.ErrorCount = request.NumberOfPackets;
        completeUrb(transfer.irp, transfer.urb, USBD_STATUS_ISOCH_REQUEST_FAILED, STATUS_UNSUCCESSFUL);
        return;
    }
    runPackets(transfer);
    // The extra error is added after runPackets has counted late packets. With a one-packet URB,
    // ErrorCount then equals NumberOfPackets, so the URB takes the failure branch.
    if (fault == IsochronousFault::PacketError) {
        request.IsoPacket[0].Status = USBD_STATUS_ISO_TD_ERROR;
        ++request.ErrorCount;
    }
    // The URB fails only when every packet has an error, so a partly late transfer still succeeds.
    if (request.ErrorCount == request.NumberOfPackets) {
        completeUrb(transfer.irp, transfer.urb, USBD_STATUS_ISOCH_REQUEST_FAILED, STATUS_UNSUCCESSFUL);
    } else {
        completeUrb(transfer.irp, transfer.urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
}

// Each packet is one (micro)frame at the device: it takes OUT packets and fills IN
// packets up to the endpoint's wMaxPacketSize.
void IsochronousTransfers::runPackets(Transfer& transfer)
{
    auto& request = transfer.urb->UrbIsochronousTransfer;
    const bool in = (transfer.pipe.endpointAddress & 0x80) != 0;
    // Each packet stands for one (micro)frame of device time; at 8 packets per frame that is an
    // eighth of a millisecond.
    const LONGLONG duration = platform::kMillisecond / transfer.packetsPerFrame;
    auto* buffer = static_cast<PUCHAR>(request.TransferBuffer);
    request.ErrorCount = 0;

    const UCHAR address = transfer.pipe.endpointAddress;
    // The device mutex is held for the whole transfer, so its packets reach the device back to
    // back.
    std::unique_lock lock(*env_.deviceMutex);
    sim::UsbDevice& device = *env_.device;
    for (ULONG i = 0; i < request.NumberOfPackets; ++i) {
        USBD_ISO_PACKET_DESCRIPTOR& packet = request.IsoPacket[i];
        const ULONG end = i + 1 < request.NumberOfPackets ? request.IsoPacket[i + 1].Offset : request.TransferBufferLength;
        const ULONG room = end - packet.Offset;
        // The first latePackets packets belong to frames already past at submission, so they carry
        // no data and count as errors.
        if (i < transfer.slot.latePackets) {
            packet.Status = USBD_STATUS_ISO_NA_LATE_USBPORT;
            packet.Length = 0;
            ++request.ErrorCount;
            if (!in) {
                device.isochronousOut(address, {}, duration);  // the device's clock runs on without data
            }
            continue;
        }
        packet.Status = USBD_STATUS_SUCCESS;
        if (in) {
            // An IN packet gets at most wMaxPacketSize bytes even when its room is larger, and
            // Length is what the device wrote.
            const ULONG limit = std::min<ULONG>(room, transfer.pipe.maximumPacketSize);
            packet.Length = static_cast<ULONG>(device.isochronousIn(address, {buffer + packet.Offset, limit}, duration));
        } else {
            packet.Length = room;
            device.isochronousOut(address, {buffer + packet.Offset, room}, duration);
        }
    }
}

void IsochronousTransfers::cancel(PDEVICE_OBJECT, PIRP irp)
{
    // The global cancel lock is dropped first; the IRP then leaves the queue under lock_ if it is
    // still there.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = static_cast<IsochronousTransfers*>(irp->Tail.Overlay.DriverContext[0]);
    detail::cancelQueuedTransfer(irp, &self->lock_, self->transfers_);
}

void IsochronousTransfers::abortPipe(const void* pipeHandle)
{
    std::list<Transfer> aborted;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        auto next = std::next(it);
        if (it->pipe.handle == pipeHandle && IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
            aborted.splice(aborted.end(), transfers_, it);
        }
        it = next;
    }
    // The next ASAP transfer starts on the next frame instead of after the aborted ones; the halt
    // state stays until resetPipe.
    schedules_[pipeHandle].reset();
    KeReleaseSpinLock(&lock_, irql);
    for (Transfer& transfer : aborted) {
        completeUrb(transfer.irp, transfer.urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    }
}

void IsochronousTransfers::resetPipe(const void* pipeHandle)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    schedules_[pipeHandle].reset();
    halted_.erase(pipeHandle);
    KeReleaseSpinLock(&lock_, irql);
}

void IsochronousTransfers::injectFault(IsochronousFault fault, std::size_t count, UCHAR endpointAddress)
{
    std::lock_guard lock(faultMutex_);
    // A count of zero adds no rule.
    if (count != 0) {
        faults_.push_back({fault, count, endpointAddress});
    }
}

std::size_t IsochronousTransfers::pending() const
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Transfers taken by a running timerDpc are off the list and are not counted.
    const std::size_t count = transfers_.size();
    KeReleaseSpinLock(&lock_, irql);
    return count;
}

} // namespace host
