// One run of the driver on one simulated device: the machine, the system with the driver
// loaded, the plugged device and its start. Every verb that needs a started device
// builds one, and ends it to collect the debug log and the verifier's reports.
#pragma once
#include <host/pnp/system.h>
#include <platform/machine.h>
#include <sim/streaming/streaming_endpoints.h>
#include <sim/usb/usb_device.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"

namespace host {
class StateFolderLock;
}

struct SessionDevice {
    sim::UsbDevice device;
    std::string note;  // e.g. a malformed configuration served as it is
};

// The device the arguments name (--device PROFILE, --descriptors DIR, else the default);
// throws UsageError when there is no such device.
SessionDevice chooseDevice(const Arguments& arguments);

class DriverSession;

// The device the arguments name, plugged and started under the driver; throws UsageError
// or RunError with the reason when that fails.
// With a schedule seed the machine runs its threads one at a time in the seed's order.
std::unique_ptr<DriverSession> startSession(const Arguments& arguments,
                                            std::optional<std::uint64_t> scheduleSeed = std::nullopt);

class DriverSession {
public:
    // Takes the state folder (--state), creates the machine (--realtime), copies --ini
    // into SystemRoot and loads the driver; throws UsageError or RunError on failure.
    static std::unique_ptr<DriverSession> create(const Arguments& arguments,
                                                 std::optional<std::uint64_t> scheduleSeed = std::nullopt);
    ~DriverSession();

    platform::Machine& machine() { return *machine_; }
    host::System& system() { return *system_; }
    host::UsbPort& port() { return *port_; }
    PDEVICE_OBJECT functionalDevice() { return system_->functionalDevice(*port_); }
    // The enabled device-interface paths of a category on the plugged device, as
    // SetupAPI lists them for a program that then opens one with CreateFile.
    std::vector<std::u16string> interfacePaths(const GUID& category) const;
    // The simulated device's streaming endpoints (lock the device to use them); null when
    // the device has no audio function.
    sim::StreamingEndpoints* deviceEndpoints();
    // Pool bytes the driver holds now, over every tag: the difference across opening a
    // stream is what that stream costs in pool.
    int64_t outstandingPoolBytes() const;

    host::UsbPort& plug(sim::UsbDevice device);
    // The device now sits on another port (re-enumerated after an unplug or a port cycle).
    void movedTo(host::UsbPort& port) { port_ = &port; }
    NTSTATUS start();  // AddDevice and IRP_MN_START_DEVICE

    // Removes the device, unloads the driver and shuts the machine down; returns the debug
    // log and fills the verifier's reports (leaks are reported at shutdown).
    std::vector<std::string> finish(std::vector<std::string>* verifierReports);

private:
    DriverSession() = default;

    std::unique_ptr<host::StateFolderLock> stateLock_;  // outlives the machine, which saves at shutdown
    std::unique_ptr<platform::Machine> machine_;
    std::unique_ptr<host::System> system_;
    host::UsbPort* port_ = nullptr;
};
