// The USB bus and hub as Windows drivers see them: a bus driver (a DRIVER_OBJECT whose
// dispatch routines serve URBs, port requests, PnP and power) with one physical device
// object per plugged device. The I/O manager calls it like any other driver.
//
//   host::UsbBus bus;                                      // needs the machine
//   host::UsbPort& port = bus.plug(sim::makeDevice(sim::defaultProfile()));
//   machine.io().addDevice(driver, port.physicalDeviceObject());
//   port.injectControlFault(host::ControlFault::Stall);
#pragma once
#include <km/wdm.h>

#include <memory>
#include <vector>

#include "host/usb/usb_port.h"

namespace host {

class UsbBus {
public:
    UsbBus();   // creates the bus driver through the machine's I/O manager
    ~UsbBus();  // deletes the physical device objects and unloads the bus driver
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    UsbPort& plug(sim::UsbDevice device);
    // The device of an emptied port comes back on the same port number (a new physical
    // device object, the same instance path), reset as after power-up.
    UsbPort& replug(UsbPort& emptied);
    PDRIVER_OBJECT driverObject() const { return driver_; }
    const std::vector<std::unique_ptr<UsbPort>>& ports() const { return ports_; }

private:
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<std::unique_ptr<UsbPort>> ports_;
};

} // namespace host
