// A Windows system around the driver: the USB bus with its plugged devices, the TRV-3E
// driver (from its module, or from an entry point linked into the caller for tests),
// and the PnP sequence that adds, starts, stops and removes a device.
#pragma once
#include <platform/io_manager.h>
#include <platform/machine.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/pnp/driver_module.h"
#include "host/usb/usb_bus.h"

namespace host {

class System {
public:
    System();
    ~System();  // removes every started device and unloads the driver
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // Loads the driver module (DriverEntry runs). False with error() on failure.
    bool loadDriver(const std::string& path = TRV_DRIVER_PATH);
    // Uses a DriverEntry linked into this process instead (tests).
    bool loadDriver(PDRIVER_INITIALIZE entry);
    NTSTATUS driverEntryStatus() const { return entryStatus_; }
    PDRIVER_OBJECT driver() const { return driver_; }
    const std::string& error() const { return error_; }

    UsbBus& bus() { return bus_; }
    UsbPort& plug(sim::UsbDevice device) { return bus_.plug(std::move(device)); }

    NTSTATUS addDevice(UsbPort& port);    // AddDevice
    NTSTATUS startDevice(UsbPort& port);  // IRP_MN_START_DEVICE
    NTSTATUS addAndStart(UsbPort& port);
    NTSTATUS surpriseRemove(UsbPort& port);
    // The device is pulled out: its port empties at once (pending requests end with
    // STATUS_DEVICE_NOT_CONNECTED), then PnP surprise-removes and removes it.
    void unplug(UsbPort& port);
    // It is plugged in again: re-enumerated on the same port and started. Returns the new port.
    UsbPort& replug(UsbPort& port, NTSTATUS* startStatus = nullptr);

    // What the hub and PnP do about ports that emptied since the last call (the host calls
    // it between its own steps, as the PnP manager runs beside the driver): an emptied
    // port's device is removed, and a cycled port's device is re-enumerated and started.
    struct HubChange {
        UsbPort* removed = nullptr;
        UsbPort* arrived = nullptr;  // null unless the port was cycled
        NTSTATUS startStatus = STATUS_SUCCESS;
    };
    // beforeRemoval runs first for each such port, as applications let go of a vanished device.
    std::vector<HubChange> serviceHub(const std::function<void(UsbPort&)>& beforeRemoval = {});
    NTSTATUS remove(UsbPort& port);       // IRP_MN_REMOVE_DEVICE
    PDEVICE_OBJECT functionalDevice(UsbPort& port) const;

    // ---- power and what happens at a device by itself (system_events.cpp) ----
    // System sleep and wake: every added device gets the D-IRP its power policy owner
    // requests for S3 (D3) and back for S0 (D0); each returns when its IRP completed.
    void sleep();
    void wake();
    // Lets the machine run with nobody using it (virtual time moves on its own).
    void goIdle(LONGLONG duration100ns);
    // The device's own events; the driver hears of them on the interrupt endpoint.
    void plugJack(UsbPort& port, uint8_t terminalId);
    void pullJack(UsbPort& port, uint8_t terminalId);
    void turnKnob(UsbPort& port, uint8_t featureUnitId, int16_t volume);  // 1/256 dB
    void changeControl(UsbPort& port, uint8_t unitId, uint8_t selector, uint8_t channel, int16_t value);

private:
    void requestDevicePower(DEVICE_POWER_STATE state);

    UsbBus bus_;
    std::unique_ptr<DriverModule> module_;
    PDRIVER_OBJECT driver_ = nullptr;
    bool ownsDriver_ = false;
    NTSTATUS entryStatus_ = STATUS_UNSUCCESSFUL;
    std::string error_;
    std::vector<UsbPort*> added_;
};

} // namespace host
