// The isochronous half of a hub port: URB_FUNCTION_ISOCH_TRANSFER requests placed on
// bus frames by their pipe's schedule, handed to the device packet by packet (it takes
// OUT packets and fills IN packets; what they mean is its business) and completed from the bus's own
// KTIMER DPC, at DISPATCH_LEVEL, once their last frame has passed; so virtual time
// drives them. Pending transfers can be cancelled, aborted per pipe, or fail on demand.
#pragma once
#include <km/wdm.h>
#include <usb/usb.h>

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "host/usb/isochronous_schedule.h"
#include "sim/usb/usb_device.h"

namespace host {

enum class IsochronousFault {
    TransferError,  // the URB fails: USBD_STATUS_ISOCH_REQUEST_FAILED, STATUS_UNSUCCESSFUL
    PacketError,    // its first packet fails (USBD_STATUS_ISO_TD_ERROR); the URB succeeds
    Cancel,         // the URB completes as cancelled (STATUS_CANCELLED) when it is due
    Stall,          // the endpoint stalls (USBD_STATUS_STALL_PID) and stays halted until its pipe is reset
    Unplug,         // the device vanishes while the URB is on the bus
};

struct IsochronousPipe {
    const void* handle = nullptr;
    UCHAR endpointAddress = 0;
    UCHAR interfaceNumber = 0;
    USHORT maximumPacketSize = 0;
    UCHAR interval = 1;
};

class IsochronousTransfers {
public:
    struct Environment {
        bool highSpeed = false;
        std::mutex* deviceMutex = nullptr;  // guards the device
        sim::UsbDevice* device = nullptr;
        std::function<bool()> deviceGone;
        // Faults a seeded plan draws for each transfer, after the injected ones.
        std::function<std::optional<IsochronousFault>()> plannedFault;
        std::function<void()> unplug;  // what an Unplug fault does to the port
    };

    explicit IsochronousTransfers(Environment environment);
    ~IsochronousTransfers();  // pending transfers fail as a removed device's would
    IsochronousTransfers(const IsochronousTransfers&) = delete;
    IsochronousTransfers& operator=(const IsochronousTransfers&) = delete;

    // Takes the IRP (pending) or completes it at once when the request is malformed.
    NTSTATUS submit(PIRP irp, PURB urb, const IsochronousPipe& pipe);
    // Completes every transfer of the pipe as cancelled; the next ASAP one starts afresh.
    void abortPipe(const void* pipeHandle);
    // Clears a halted endpoint and starts its schedule afresh.
    void resetPipe(const void* pipeHandle);
    // Completes every pending transfer with these statuses at once (the device is gone).
    void failPending(USBD_STATUS usbdStatus, NTSTATUS status);

    void injectFault(IsochronousFault fault, std::size_t count = 1, UCHAR endpointAddress = 0);
    std::size_t pending() const;
    std::size_t completed() const { return completed_; }

private:
    struct Transfer {
        PIRP irp = nullptr;
        PURB urb = nullptr;
        IsochronousPipe pipe;
        ULONG packetsPerFrame = 1;
        IsochronousSlot slot;
        LONGLONG dueTime = 0;
    };
    struct FaultRule {
        IsochronousFault fault;
        std::size_t remaining;
        UCHAR endpointAddress;
    };

    void queue(Transfer transfer);  // with lock_ held
    void armTimer();                // with lock_ held
    void finish(Transfer& transfer);
    void runPackets(Transfer& transfer);
    std::optional<IsochronousFault> takeFault(UCHAR endpointAddress);
    static KDEFERRED_ROUTINE timerDpc;
    static DRIVER_CANCEL cancel;

    Environment env_;
    mutable KSPIN_LOCK lock_ = 0;  // transfers_ and schedules_: the DPC and cancel routines take it
    std::list<Transfer> transfers_;  // by due time
    std::map<const void*, IsochronousSchedule> schedules_;
    std::set<const void*> halted_;
    KTIMER timer_{};
    KDPC dpc_{};
    LONGLONG armedFor_ = -1;

    std::mutex faultMutex_;
    std::deque<FaultRule> faults_;
    std::atomic<std::size_t> completed_{0};  // read by observers on their own threads
};

} // namespace host
