// Completing an IRP (and its URB) with a status, as every dispatch path of the bus does.
#pragma once
#include <km/wdm.h>
#include <usb/usb.h>

#include <algorithm>
#include <list>

namespace host::detail {

inline NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS completeUrb(PIRP irp, PURB urb, USBD_STATUS usbdStatus, NTSTATUS status)
{
    urb->UrbHeader.Status = usbdStatus;
    return complete(irp, status);
}

// What a cancel routine of the bus does with a queue of pending transfers (each holding its
// `irp` and `urb`) under its spin lock: the IRP leaves the queue if it is still there and
// completes cancelled; one already taken by its completion path is left to it. Call it
// after IoReleaseCancelSpinLock.
template <typename Transfer>
void cancelQueuedTransfer(PIRP irp, KSPIN_LOCK* lock, std::list<Transfer>& transfers)
{
    PURB urb = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    auto it = std::find_if(transfers.begin(), transfers.end(), [irp](const Transfer& t) { return t.irp == irp; });
    if (it != transfers.end()) {
        urb = it->urb;
        transfers.erase(it);
    }
    KeReleaseSpinLock(lock, irql);
    if (urb != nullptr) {
        completeUrb(irp, urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    }
}

} // namespace host::detail
