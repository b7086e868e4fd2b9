// The interrupt and bulk half of a hub port: URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER
// requests stay pending until the device has a message for their endpoint (IN) and then
// complete from the bus's own KTIMER DPC, at DISPATCH_LEVEL, on the next frame. The bus
// does not know what the bytes mean; the device function produces them. Pending
// transfers can be cancelled, aborted per pipe, or failed when the device goes away.
#pragma once
#include <km/wdm.h>
#include <usb/usb.h>

#include <list>
#include <mutex>

#include "sim/usb/usb_device.h"

namespace host {

class InterruptTransfers {
public:
    InterruptTransfers(std::mutex* deviceMutex, sim::UsbDevice* device);
    ~InterruptTransfers();  // pending transfers fail as a removed device's would
    InterruptTransfers(const InterruptTransfers&) = delete;
    InterruptTransfers& operator=(const InterruptTransfers&) = delete;

    // Takes the IRP (pending) for an IN endpoint; an OUT transfer is taken by the device
    // at once.
    NTSTATUS submit(PIRP irp, PURB urb, const void* pipeHandle, UCHAR endpointAddress);
    // The device queued a message: pending transfers are served on the next frame.
    void deviceHasData();
    // Completes every pending transfer of the pipe (all pipes for null) with the status.
    void failPending(const void* pipeHandle, USBD_STATUS usbdStatus, NTSTATUS status);
    std::size_t pending() const;

private:
    struct Transfer {
        PIRP irp = nullptr;
        PURB urb = nullptr;
        const void* pipe = nullptr;
        UCHAR endpointAddress = 0;
    };

    void armTimer();  // with lock_ held
    static KDEFERRED_ROUTINE timerDpc;
    static DRIVER_CANCEL cancel;

    std::mutex* deviceMutex_;
    sim::UsbDevice* device_;
    mutable KSPIN_LOCK lock_ = 0;  // transfers_: the DPC and cancel routines take it
    std::list<Transfer> transfers_;
    bool armed_ = false;
    KTIMER timer_{};
    KDPC dpc_{};
};

} // namespace host
