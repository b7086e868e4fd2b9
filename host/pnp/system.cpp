/*
 * Walks devices through PnP and keeps in added_ each port whose AddDevice succeeded; remove drops
 * a port from that list. unplug and serviceHub both surprise-remove and then remove a port's
 * device, and serviceHub re-enumerates and starts a cycled port. Teardown removes every port still
 * added, finishes removals left waiting on open files, then unloads the driver through whichever
 * loadDriver overload loaded it.
 */
#include "system.h"

#include <platform/portcls_host.h>

#include <algorithm>

namespace host {

System::System() = default;

System::~System()
{
    // The loop runs over a copy because remove erases entries from added_.
    for (UsbPort* port : std::vector<UsbPort*>(added_)) {
        remove(*port);
    }
    // A pulled-out device whose files are still open is waiting for its removal; the
    // machine going down sends it.
    for (const auto& port : bus_.ports()) {
        platform::Machine::current().io().finishPendingRemoval(port->physicalDeviceObject());
    }
    // Resetting module_ unloads through DriverModule's destructor; a driver created from a linked
    // entry point is unloaded here instead, since only that overload sets ownsDriver_.
    if (module_) {
        module_.reset();
    } else if (ownsDriver_ && driver_ != nullptr) {
        platform::Machine::current().io().unloadDriver(driver_);
        platform::Machine::current().checkPoolLeaks("after the driver unloaded");
    }
}

bool System::loadDriver(const std::string& path)
{
    module_ = std::make_unique<DriverModule>(path);
    entryStatus_ = module_->status();
    if (!module_->loaded()) {
        error_ = module_->error();
        module_.reset();
        return false;
    }
    driver_ = module_->driver();
    return true;
}

bool System::loadDriver(PDRIVER_INITIALIZE entry)
{
    // entryStatus_ receives DriverEntry's status; a null driver object means the entry failed.
    driver_ = platform::Machine::current().io().createDriver(u"\\Driver\\TRV-3E", entry, &entryStatus_);
    if (driver_ == nullptr) {
        char text[64];
        std::snprintf(text, sizeof(text), "DriverEntry failed with 0x%08X", static_cast<unsigned>(entryStatus_));
        error_ = text;
        return false;
    }
    ownsDriver_ = true;
    return true;
}

NTSTATUS System::addDevice(UsbPort& port)
{
    NTSTATUS status = platform::Machine::current().io().addDevice(driver_, port.physicalDeviceObject());
    if (NT_SUCCESS(status)) {
        // Only a successful AddDevice is recorded, so teardown, sleep, wake and serviceHub never
        // touch a port the driver did not take.
        added_.push_back(&port);
    }
    return status;
}

NTSTATUS System::startDevice(UsbPort& port)
{
    return platform::Machine::current().io().startDevice(port.physicalDeviceObject());
}

NTSTATUS System::addAndStart(UsbPort& port)
{
    NTSTATUS status = addDevice(port);
    return NT_SUCCESS(status) ? startDevice(port) : status;
}

NTSTATUS System::surpriseRemove(UsbPort& port)
{
    return platform::Machine::current().io().surpriseRemoveDevice(port.physicalDeviceObject());
}

NTSTATUS System::remove(UsbPort& port)
{
    NTSTATUS status = platform::Machine::current().io().removeDevice(port.physicalDeviceObject());
    // The port leaves added_ whatever the status, so the destructor never retries a failed
    // removal.
    added_.erase(std::remove(added_.begin(), added_.end(), &port), added_.end());
    return status;
}

void System::unplug(UsbPort& port)
{
    port.unplug();
    // A port that was never added only empties, because PnP has no device of it to remove.
    if (std::find(added_.begin(), added_.end(), &port) != added_.end()) {
        surpriseRemove(port);
        remove(port);
    }
}

UsbPort& System::replug(UsbPort& port, NTSTATUS* startStatus)
{
    UsbPort& arrived = bus_.replug(port);
    NTSTATUS status = addAndStart(arrived);
    if (startStatus != nullptr) {
        *startStatus = status;
    }
    return arrived;
}

std::vector<System::HubChange> System::serviceHub(const std::function<void(UsbPort&)>& beforeRemoval)
{
    std::vector<HubChange> changes;
    // This is a copy because remove and replug change added_; a port that arrives through replug
    // is not visited in the same call.
    for (UsbPort* port : std::vector<UsbPort*>(added_)) {
        if (!port->unplugged()) {
            continue;
        }
        HubChange change;
        change.removed = port;
        if (beforeRemoval) {
            beforeRemoval(*port);
        }
        surpriseRemove(*port);
        remove(*port);
        // A cycled port comes back as a new port, and its addAndStart status is stored in the
        // change.
        if (port->portCycled()) {
            change.arrived = &replug(*port, &change.startStatus);
        }
        changes.push_back(change);
    }
    return changes;
}

PDEVICE_OBJECT System::functionalDevice(UsbPort& port) const
{
    return platform::portClsFunctionalDevice(port.physicalDeviceObject());
}

} // namespace host
