/*
 * Creates the hub's bus driver through the machine's I/O manager and owns one UsbPort per plugged
 * device. The dispatch routines find the port through the device object's extension and forward
 * internal device control, PnP and power IRPs to it.
 */
#include "host/usb/usb_bus.h"

#include <platform/io_manager.h>
#include <platform/machine.h>

#include <stdexcept>

namespace host {
namespace {

// The device extension holds a pointer to the owning UsbPort, which leads each physical device
// object back to its port.
UsbPort& portOf(PDEVICE_OBJECT device) { return **static_cast<UsbPort**>(device->DeviceExtension); }

NTSTATUS dispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    return portOf(device).internalDeviceControl(irp);
}
NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp) { return portOf(device).pnp(irp); }
NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp) { return portOf(device).power(irp); }

NTSTATUS initializeBusDriver(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatchInternalDeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatchPower;
    return STATUS_SUCCESS;
}

} // namespace

UsbBus::UsbBus()
{
    NTSTATUS status = STATUS_SUCCESS;
    driver_ = platform::Machine::current().io().createDriver(u"\\Driver\\usbhub", initializeBusDriver, &status);
    if (driver_ == nullptr) {
        throw std::runtime_error("USB bus driver failed to initialise");
    }
}

UsbBus::~UsbBus()
{
    // Clearing the ports first deletes their device objects before the driver is unloaded.
    ports_.clear();  // each port deletes its physical device object
    platform::Machine::current().io().unloadDriver(driver_);
}

UsbPort& UsbBus::plug(sim::UsbDevice device)
{
    // Port numbers count from 1, by the vector's size.
    ports_.push_back(std::make_unique<UsbPort>(driver_, std::move(device), static_cast<ULONG>(ports_.size() + 1)));
    return *ports_.back();
}

UsbPort& UsbBus::replug(UsbPort& emptied)
{
    // The device is taken from its port under that port's lock and is reset afterwards, outside
    // it.
    sim::UsbDevice device = [&] {
        auto lock = emptied.lockDevice();
        return emptied.device();
    }();
    device.reset();
    // The emptied port stays in ports_, and the new port reuses its number.
    ports_.push_back(std::make_unique<UsbPort>(driver_, std::move(device), emptied.portNumber()));
    return *ports_.back();
}

} // namespace host
