// Completing an IRP (and its URB) with a status, as every dispatch path of the bus does.
#pragma once
#include <km/wdm.h>
#include <usb/usb.h>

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

} // namespace host::detail
