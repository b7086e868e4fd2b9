// A Windows system around the driver: the USB bus with its plugged devices, the TRV-3E
// driver (from its module, or from an entry point linked into the caller for tests),
// and the PnP sequence that adds, starts, stops and removes a device.
#pragma once
#include <platform/io_manager.h>
#include <platform/machine.h>

#include <memory>
#include <string>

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
    NTSTATUS remove(UsbPort& port);       // IRP_MN_REMOVE_DEVICE
    PDEVICE_OBJECT functionalDevice(UsbPort& port) const;

private:
    UsbBus bus_;
    std::unique_ptr<DriverModule> module_;
    PDRIVER_OBJECT driver_ = nullptr;
    bool ownsDriver_ = false;
    NTSTATUS entryStatus_ = STATUS_UNSUCCESSFUL;
    std::string error_;
    std::vector<UsbPort*> added_;
};

} // namespace host
