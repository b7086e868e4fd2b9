/*
 * Turns the function driver's URBs into simulated bus work. submitUrb first refuses everything
 * while the device is gone or suspended. It builds a SETUP packet for descriptor, status, vendor,
 * class and raw control URBs and hands it to submitControl, and it answers selection, frame-number
 * and pipe requests at once. Isochronous and bulk/interrupt URBs go to their own queues after
 * findPipe checks the handle. submitControl queues a pending ControlTransfer under lock_ and arms
 * a 1 ms timer; frameDpc takes out every transfer whose frame has come, and finishControl runs it
 * on the device and completes the IRP.
 */
#include "host/usb/usb_port.h"

#include <platform/machine.h>

#include <algorithm>

#include "host/usb/irp_completion.h"

namespace host {
namespace {

using detail::complete;
using detail::completeUrb;

// Bit 7 of bmRequestType, the device-to-host direction.
constexpr UCHAR kDirectionIn = 0x80;

// Gives the recipient bits of bmRequestType for each URB function; any function not listed here
// gets the device recipient.
UCHAR recipientOf(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        return BMREQUEST_TO_INTERFACE;
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        return BMREQUEST_TO_ENDPOINT;
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        return BMREQUEST_TO_OTHER;
    default:
        return BMREQUEST_TO_DEVICE;
    }
}

bool isVendor(USHORT function)
{
    return function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
           function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
}

// Compares frame numbers modulo 2^32 by reading the difference as signed. For example, with due =
// 0xFFFFFFFF and now = 0, now - due = 1, so the frame counts as reached across the wrap.
bool frameReached(ULONG now, ULONG due) { return static_cast<LONG>(now - due) >= 0; }
} // namespace

NTSTATUS UsbPort::submitUrb(PIRP irp, PURB urb)
{
    {
        // Checked before the function is looked at, so a gone device takes precedence over a
        // suspended one. No URB reaches any handler in either state, not even selection or
        // frame-number requests.
        std::lock_guard lock(stateMutex_);
        if (deviceGone_) {
            return completeUrb(irp, urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
        }
        if (suspended_) {
            return completeUrb(irp, urb, kPoweredOffUsbdStatus, kPoweredOffStatus);
        }
    }
    const USHORT function = urb->UrbHeader.Function;
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: {
        auto& request = urb->UrbControlDescriptorRequest;
        // wValue holds the descriptor type in its high byte and the index in its low byte. wLength
        // is capped at 0xFFFF, so a 70000-byte buffer asks for 65535.
        sim::SetupPacket setup{static_cast<uint8_t>(kDirectionIn | recipientOf(function)), USB_REQUEST_GET_DESCRIPTOR,
                               static_cast<uint16_t>(request.DescriptorType << 8 | request.Index), request.LanguageId,
                               static_cast<uint16_t>(std::min<ULONG>(request.TransferBufferLength, 0xFFFF))};
        return submitControl(irp, urb, setup, request.TransferBuffer, request.TransferBufferMDL,
                             request.TransferBufferLength);
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
        auto& request = urb->UrbControlGetStatusRequest;
        // GET_STATUS always asks for 2 bytes, and a shorter buffer limits what is copied.
        sim::SetupPacket setup{static_cast<uint8_t>(kDirectionIn | recipientOf(function)), USB_REQUEST_GET_STATUS, 0,
                               request.Index, 2};
        return submitControl(irp, urb, setup, request.TransferBuffer, request.TransferBufferMDL,
                             std::min<ULONG>(request.TransferBufferLength, 2));
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
        auto& request = urb->UrbControlVendorClassRequest;
        const bool in = USBD_TRANSFER_DIRECTION(request.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
        const uint8_t type = isVendor(function) ? BMREQUEST_VENDOR : BMREQUEST_CLASS;
        // Direction goes in bit 7, vendor or class in bits 5-6 and the recipient in the low bits.
        // The caller's RequestTypeReservedBits are ORed in unchanged.
        sim::SetupPacket setup{
            static_cast<uint8_t>((in ? kDirectionIn : 0) | (type << 5) | recipientOf(function) |
                                 request.RequestTypeReservedBits),
            request.Request, request.Value, request.Index,
            static_cast<uint16_t>(std::min<ULONG>(request.TransferBufferLength, 0xFFFF))};
        return submitControl(irp, urb, setup, request.TransferBuffer, request.TransferBufferMDL,
                             request.TransferBufferLength);
    }
    case URB_FUNCTION_CONTROL_TRANSFER: {
        auto& request = urb->UrbControlTransfer;
        // Only the default pipe carries control transfers here, so the handle must be null or the
        // default-pipe flag must be set.
        if (request.PipeHandle != nullptr && !(request.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER)) {
            return completeUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
        }
        const UCHAR* raw = request.SetupPacket;
        // The raw packet is little-endian. For example, bytes 06 01 00 01 00 00 12 00 give wValue
        // 0x0100, wIndex 0 and wLength 0x12.
        sim::SetupPacket setup{raw[0], raw[1], static_cast<uint16_t>(raw[2] | raw[3] << 8),
                               static_cast<uint16_t>(raw[4] | raw[5] << 8), static_cast<uint16_t>(raw[6] | raw[7] << 8)};
        // The length is capped by wLength, so a larger buffer still moves at most setup.length
        // bytes.
        return submitControl(irp, urb, setup, request.TransferBuffer, request.TransferBufferMDL,
                             std::min<ULONG>(request.TransferBufferLength, setup.length));
    }
    case URB_FUNCTION_SELECT_CONFIGURATION: {
        NTSTATUS status = selectConfiguration(urb);
        // Selection finishes synchronously and sets its own URB status, so only the IRP is
        // completed here.
        return complete(irp, status);
    }
    case URB_FUNCTION_SELECT_INTERFACE: {
        NTSTATUS status = selectInterface(urb);
        return complete(irp, status);
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        urb->UrbGetCurrentFrameNumber.FrameNumber = currentFrame();
        return completeUrb(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: {
        const USBD_PIPE_HANDLE handle = urb->UrbPipeRequest.PipeHandle;
        // Any handle that describeInterface has handed out on this port passes this check.
        if (findPipe(handle) == nullptr) {
            return completeUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
        }
        // Abort is sent to both the isochronous and the bulk/interrupt queues. The three reset and
        // clear-stall functions all map to the same isochronous resetPipe call.
        if (function == URB_FUNCTION_ABORT_PIPE) {
            isochronous_->abortPipe(handle);
            interrupts_->failPending(handle, USBD_STATUS_CANCELED, STATUS_CANCELLED);
        } else {
            isochronous_->resetPipe(handle);
        }
        return completeUrb(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    case URB_FUNCTION_ISOCH_TRANSFER:
        return submitIsochronous(irp, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return submitBulkOrInterrupt(irp, urb);
    default:
        return completeUrb(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
    }
}

// A linear search that compares addresses, so a handle is accepted only if it is the address of
// one of the records and a foreign pointer is never dereferenced.
const UsbPort::Pipe* UsbPort::findPipe(USBD_PIPE_HANDLE handle) const
{
    for (const auto& [address, pipe] : pipes_) {
        if (&pipe == handle) {
            return &pipe;
        }
    }
    return nullptr;
}

NTSTATUS UsbPort::submitIsochronous(PIRP irp, PURB urb)
{
    const Pipe* pipe = findPipe(urb->UrbIsochronousTransfer.PipeHandle);
    if (pipe == nullptr || pipe->info.PipeType != UsbdPipeTypeIsochronous) {
        return completeUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    }
    // Bit 7 of the endpoint address gives the pipe's direction, and it must match the URB's
    // transfer-direction flag.
    const bool in = (pipe->info.EndpointAddress & 0x80) != 0;
    if (in != (USBD_TRANSFER_DIRECTION(urb->UrbIsochronousTransfer.TransferFlags) == USBD_TRANSFER_DIRECTION_IN)) {
        return completeUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    return isochronous_->submit(irp, urb,
                                {pipe, pipe->info.EndpointAddress, pipe->interfaceNumber, pipe->info.MaximumPacketSize,
                                 pipe->info.Interval});
}

NTSTATUS UsbPort::submitBulkOrInterrupt(PIRP irp, PURB urb)
{
    const Pipe* pipe = findPipe(urb->UrbBulkOrInterruptTransfer.PipeHandle);
    // Bulk and interrupt share one queue; control and isochronous pipes are refused here.
    if (pipe == nullptr ||
        (pipe->info.PipeType != UsbdPipeTypeInterrupt && pipe->info.PipeType != UsbdPipeTypeBulk)) {
        return completeUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    }
    return interrupts_->submit(irp, urb, pipe, pipe->info.EndpointAddress);
}

// Control transfers take the bus one frame: they pend and complete from the frame
// timer's DPC, at DISPATCH_LEVEL, as a host controller's completion would.
NTSTATUS UsbPort::submitControl(PIRP irp, PURB urb, const sim::SetupPacket& setup, PVOID buffer, PMDL mdl,
                                ULONG length)
{
    // A buffer pointer takes precedence over an MDL, and the MDL is mapped only when no pointer
    // was given. A failed mapping with a non-zero length fails the URB.
    if (buffer == nullptr && mdl != nullptr) {
        buffer = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    }
    if (buffer == nullptr && length != 0) {
        return completeUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    // The fault is drawn at submission and stored in the transfer, so it still applies if faults
    // are cleared before the transfer's frame.
    const std::optional<ControlFault> fault = takeFault(setup, false);
    ControlTransfer transfer;
    transfer.irp = irp;
    transfer.urb = urb;
    transfer.setup = setup;
    transfer.buffer = static_cast<PUCHAR>(buffer);
    // The data moved never exceeds wLength, even when the caller's length is larger.
    transfer.bufferLength = std::min<ULONG>(length, setup.length);
    // Due on the next frame, so completion waits for at least one frame tick.
    transfer.dueFrame = currentFrame() + 1;
    transfer.stall = fault == ControlFault::Stall;
    transfer.hold = fault == ControlFault::NeverComplete;

    // The cancel routine receives only the IRP, so it finds the port through DriverContext[0].
    irp->Tail.Overlay.DriverContext[0] = this;
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    IoSetCancelRoutine(irp, cancelControl);
    // If the IRP was cancelled before the routine was set and the routine can still be taken back,
    // it is completed here. If the cancel routine already owns the IRP, it is queued anyway, and
    // cancelControl removes it once lock_ is released.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&lock_, irql);
        completeUrb(irp, urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    transfers_.push_back(transfer);
    // Held transfers stay in the list with no timer, and frameDpc skips them as well.
    if (!transfer.hold) {
        armFrameTimer();
    }
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_PENDING;
}

// Called with lock_ held.
void UsbPort::armFrameTimer()
{
    // timerArmed_ keeps a single timer in flight however many transfers are queued. frameDpc
    // clears it under lock_ and rearms only while some transfer still waits.
    if (!timerArmed_) {
        timerArmed_ = true;
        LARGE_INTEGER due;
        due.QuadPart = -platform::kMillisecond;
        KeSetTimer(&frameTimer_, due, &frameDpcObject_);
    }
}

void UsbPort::frameDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* self = static_cast<UsbPort*>(context);
    // Due transfers are spliced out under lock_ and finished after it is released, since
    // finishControl takes mutexes and completes IRPs.
    std::list<ControlTransfer> due;
    const ULONG now = currentFrame();
    KeAcquireSpinLockAtDpcLevel(&self->lock_);
    self->timerArmed_ = false;
    bool waiting = false;
    for (auto it = self->transfers_.begin(); it != self->transfers_.end();) {
        auto next = std::next(it);
        if (!it->hold) {
            // A null cancel routine means a cancel is under way; its routine completes the IRP.
            if (frameReached(now, it->dueFrame) && IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
                due.splice(due.end(), self->transfers_, it);
            } else {
                // Not yet due, or its cancel is under way; either way the timer keeps running.
                waiting = true;
            }
        }
        it = next;
    }
    if (waiting) {
        self->armFrameTimer();
    }
    KeReleaseSpinLockFromDpcLevel(&self->lock_);
    for (ControlTransfer& transfer : due) {
        self->finishControl(transfer);
    }
}

void UsbPort::finishControl(ControlTransfer& transfer)
{
    {
        std::lock_guard lock(stateMutex_);
        // Logged here, when the frame runs the transfer, rather than at submission.
        controlLog_.push_back(transfer.setup);
    }
    // An injected stall never reaches the device. Otherwise the device gets the setup and the data
    // span while its lock is held.
    sim::ControlResult result = sim::ControlResult::stall();
    if (!transfer.stall) {
        auto device = lockDevice();
        const std::span<uint8_t> data(transfer.buffer, transfer.bufferLength);
        result = device_.control(transfer.setup, data);
    }
    ULONG* transferred = nullptr;
    // Each URB kind keeps its TransferBufferLength in its own union member; the default branch
    // covers the vendor and class functions.
    switch (transfer.urb->UrbHeader.Function) {
    case URB_FUNCTION_CONTROL_TRANSFER:
        transferred = &transfer.urb->UrbControlTransfer.TransferBufferLength;
        break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        transferred = &transfer.urb->UrbControlDescriptorRequest.TransferBufferLength;
        break;
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        transferred = &transfer.urb->UrbControlGetStatusRequest.TransferBufferLength;
        break;
    default:
        transferred = &transfer.urb->UrbControlVendorClassRequest.TransferBufferLength;
        break;
    }
    if (result.stalled) {
        *transferred = 0;
        completeUrb(transfer.irp, transfer.urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    } else {
        *transferred = static_cast<ULONG>(transfer.setup.isIn() ? result.length : transfer.bufferLength);
        completeUrb(transfer.irp, transfer.urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
}

void UsbPort::cancelControl(PDEVICE_OBJECT, PIRP irp)
{
    // Drops the global cancel spin lock at once, then hands the IRP, lock_ and transfers_ to the
    // shared helper.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = static_cast<UsbPort*>(irp->Tail.Overlay.DriverContext[0]);
    detail::cancelQueuedTransfer(irp, &self->lock_, self->transfers_);
}

} // namespace host
