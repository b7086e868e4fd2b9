// One hub port with a simulated device behind it: the physical device object the
// driver stack sits on, the device's pipes and configuration as the bus sees them,
// control transfers that complete on the next 1 ms frame, port status, reset and
// cycle, and injected faults. Created by UsbBus::plug.
#pragma once
#include <km/wdm.h>
#include <usb/usbbusif.h>
#include <usb/usbioctl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/usb/interrupt_transfers.h"
#include "host/usb/fault_plan.h"
#include "host/usb/isochronous_transfers.h"
#include "host/usb/usb_faults.h"
#include "sim/usb/usb_device.h"

namespace host {

class UsbPort {
public:
    UsbPort(PDRIVER_OBJECT busDriver, sim::UsbDevice device, ULONG portNumber);
    ~UsbPort();
    UsbPort(const UsbPort&) = delete;
    UsbPort& operator=(const UsbPort&) = delete;

    PDEVICE_OBJECT physicalDeviceObject() const { return pdo_; }
    ULONG portNumber() const { return portNumber_; }
    bool highSpeed() const;

    // The device. Lock it while the bus may be using it (a control transfer in flight).
    sim::UsbDevice& device() { return device_; }
    std::unique_lock<std::mutex> lockDevice() { return std::unique_lock(deviceMutex_); }

    // The 1 ms frame counter the bus runs on, from the machine clock.
    static ULONG currentFrame();

    // The isochronous transfers in flight on the port, with their fault injection.
    IsochronousTransfers& isochronous() { return *isochronous_; }
    // The interrupt and bulk transfers pending on the port.
    InterruptTransfers& interrupts() { return *interrupts_; }

    // ---- power: the device's own state as the hub sees it ----
    // Suspended after a D1-D3 power IRP reached the port; a D0 IRP resumes it, which
    // takes as long as resume signalling and recovery do on a real bus. While suspended
    // no transfer reaches the device: the isochronous and interrupt transfers pending at
    // the suspend end then, and new ones at once, with STATUS_DEVICE_POWERED_OFF.
    bool suspended() const;
    std::size_t suspendCount() const;
    std::size_t resumeCount() const;
    // The hub's idle notification: how many reached the port, and whether one pends.
    std::size_t idleRequestCount() const;
    bool idleRequestPending() const;
    static constexpr LONGLONG kResumeTime = 30 * 10000;  // 20 ms resume signalling + 10 ms recovery
    static constexpr NTSTATUS kPoweredOffStatus = STATUS_DEVICE_POWERED_OFF;
    static constexpr USBD_STATUS kPoweredOffUsbdStatus = USBD_STATUS_REQUEST_FAILED;

    // ---- faults ----
    void injectControlFault(ControlFault fault, std::size_t count = 1, SetupMatcher match = {});
    void clearControlFaults();
    void setDeviceGone(bool gone);         // every URB: STATUS_DEVICE_NOT_CONNECTED
    void setPortConnected(bool connected); // port status with or without USBD_PORT_CONNECTED
    void failNextPortStatusRequests(std::size_t count);  // STATUS_NO_SUCH_DEVICE
    // The device is pulled out: the port is empty and every request still pending, held
    // ones too, ends at once with STATUS_DEVICE_NOT_CONNECTED. At DISPATCH_LEVEL or below.
    void unplug();
    bool unplugged() const;
    // Faults drawn from a seeded plan for every transfer and request from now on.
    void setFaultPlan(const FaultPlan& plan);
    // How many faults the plan struck, by kind, for reports.
    struct PlannedFaults {
        std::size_t transferErrors = 0, stalls = 0, refusals = 0, hangs = 0, unplugs = 0;
    };
    PlannedFaults plannedFaults() const;

    // ---- what happened ----
    std::vector<sim::SetupPacket> controlRequests() const;  // every control request that reached the device
    std::size_t pendingControlRequests() const;
    std::size_t resetCount() const { return resets_; }
    std::size_t cycleCount() const { return cycles_; }
    // Cycling disconnects the device (the port goes empty as if unplugged); the hub then
    // re-enumerates it on a new port (host::System::serviceHub).
    bool portCycled() const { return cycles_ != 0; }
    LONG busInterfaceReferences() const { return busInterfaceReferences_; }

    // ---- the bus driver's dispatch routines land here ----
    NTSTATUS internalDeviceControl(PIRP irp);
    NTSTATUS pnp(PIRP irp);
    NTSTATUS power(PIRP irp);

private:
    struct ControlTransfer {
        PIRP irp = nullptr;
        PURB urb = nullptr;
        sim::SetupPacket setup;
        PUCHAR buffer = nullptr;
        ULONG bufferLength = 0;
        ULONG dueFrame = 0;
        bool stall = false;
        bool hold = false;
    };
    struct FaultRule {
        ControlFault fault;
        std::size_t remaining;
        SetupMatcher match;
    };
    struct Pipe {
        UCHAR interfaceNumber = 0;
        USBD_PIPE_INFORMATION info{};
    };

    NTSTATUS submitUrb(PIRP irp, PURB urb);
    NTSTATUS submitIsochronous(PIRP irp, PURB urb);
    const Pipe* findPipe(USBD_PIPE_HANDLE handle) const;
    NTSTATUS submitControl(PIRP irp, PURB urb, const sim::SetupPacket& setup, PVOID buffer, PMDL mdl,
                           ULONG length);
    NTSTATUS selectConfiguration(PURB urb);
    NTSTATUS selectInterface(PURB urb);
    NTSTATUS describeInterface(USBD_INTERFACE_INFORMATION& info, ULONG room);
    NTSTATUS portStatus(PIRP irp);
    NTSTATUS submitBulkOrInterrupt(PIRP irp, PURB urb);
    NTSTATUS submitIdleNotification(PIRP irp);
    void completeIdleNotification(NTSTATUS status);
    void setDevicePower(DEVICE_POWER_STATE state);
    static IO_WORKITEM_ROUTINE idleWork;
    static DRIVER_CANCEL cancelIdle;
    NTSTATUS queryInterface(PIRP irp);
    NTSTATUS queryId(PIRP irp);
    NTSTATUS queryCapabilities(PIRP irp);

    std::optional<ControlFault> takeFault(const sim::SetupPacket& setup, bool synchronous);
    bool runStandard(const sim::SetupPacket& setup);  // SET_CONFIGURATION / SET_INTERFACE for SELECT_*
    void failPendingControl(USBD_STATUS usbdStatus, NTSTATUS status);
    std::optional<IsochronousFault> drawPlannedFault();
    void finishControl(ControlTransfer& transfer);
    void armFrameTimer();
    static KDEFERRED_ROUTINE frameDpc;
    static DRIVER_CANCEL cancelControl;
    static INTERFACE_REFERENCE referenceBusInterface;
    static INTERFACE_DEREFERENCE dereferenceBusInterface;
    static USB_BUSIFFN_GETUSBDI_VERSION getUsbdiVersion;
    static USB_BUSIFFN_QUERY_BUS_TIME queryBusTime;
    static USB_BUSIFFN_SUBMIT_ISO_OUT_URB submitIsoOutUrb;
    static USB_BUSIFFN_QUERY_BUS_INFORMATION queryBusInformation;
    static USB_BUSIFFN_IS_DEVICE_HIGH_SPEED isDeviceHighSpeed;

    PDEVICE_OBJECT pdo_ = nullptr;
    ULONG portNumber_ = 0;
    sim::UsbDevice device_;
    mutable std::mutex deviceMutex_;

    // Guarded by lock_ (a spin lock: the frame DPC and cancel routines take it).
    KSPIN_LOCK lock_ = 0;
    std::list<ControlTransfer> transfers_;
    bool timerArmed_ = false;
    KTIMER frameTimer_{};
    KDPC frameDpcObject_{};

    mutable std::mutex stateMutex_;  // faults, counters, log
    std::deque<FaultRule> faultRules_;
    bool deviceGone_ = false;
    bool portConnected_ = true;
    std::size_t portStatusFailures_ = 0;
    std::vector<sim::SetupPacket> controlLog_;
    // Counted as the driver's requests arrive; observers read them on their own threads.
    std::atomic<std::size_t> resets_{0};
    std::atomic<std::size_t> cycles_{0};
    std::unique_ptr<FaultDice> dice_;
    PlannedFaults planned_;
    LONG busInterfaceReferences_ = 0;

    // Pipe handles are the addresses of these records: stable for the port's life.
    std::map<UCHAR, Pipe> pipes_;
    UCHAR interfaceHandles_[256] = {};
    UCHAR configurationValue_ = 0;

    std::unique_ptr<IsochronousTransfers> isochronous_;
    std::unique_ptr<InterruptTransfers> interrupts_;

    // Power (stateMutex_) and the idle notification (idleLock_, a spin lock: its cancel
    // routine takes it).
    bool suspended_ = false;
    std::size_t suspends_ = 0;
    std::size_t resumes_ = 0;
    KSPIN_LOCK idleLock_ = 0;
    PIRP idleIrp_ = nullptr;
    USB_IDLE_CALLBACK_INFO idleInfo_{};
    std::size_t idleRequests_ = 0;
};

} // namespace host
