// What a driver did that the rest of the system notices, in the order it did it: the
// kernel-streaming events it generated (what a client that enabled them would hear), the
// subdevices and physical connections it registered and unregistered, and the device
// power states its device was sent to. The port class records them on the machine;
// reports read them back in time order next to the debug output.
#pragma once
#include <km/wdm.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class DriverActivityKind {
    Event,                   // a port generated an event on its filter, a pin or a node
    SubdeviceRegistered,
    SubdeviceUnregistered,   // by the driver, or by the port class as the device is removed
    ConnectionRegistered,
    ConnectionUnregistered,
    DevicePower,             // a device power IRP reached the driver's device
};

struct DriverActivity {
    static constexpr ULONG kNone = static_cast<ULONG>(-1);

    LONGLONG time = 0;          // interrupt time
    std::size_t debugLines = 0;  // complete debug output lines before it, to show both in order
    DriverActivityKind kind = DriverActivityKind::Event;
    std::u16string subdevice;  // the filter concerned; the connection's "from" end
    // Event
    GUID eventSet{};
    ULONG eventId = 0;
    ULONG pin = kNone;   // kNone: not a pin's event
    ULONG node = kNone;  // kNone: not a node's event
    GUID nodeType{};     // the node's type, when the filter describes the node
    ULONG signalled = 0;  // enabled events it matched, one per client notified
    // Connections: the pins and the other end
    ULONG fromPin = 0;
    std::u16string toSubdevice;
    ULONG toPin = 0;
    // SubdeviceUnregistered
    bool byRemoval = false;
    // DevicePower
    DEVICE_POWER_STATE powerState = PowerDeviceUnspecified;
};

// Callable at any IRQL, as the debug output is.
class DriverActivityLog {
public:
    void record(DriverActivity activity);
    std::size_t size() const;
    std::vector<DriverActivity> since(std::size_t mark) const;

private:
    mutable std::mutex mutex_;
    std::vector<DriverActivity> entries_;
};

// Records on the current machine, stamped with its time and place in the debug output;
// nothing when there is no machine.
void recordDriverActivity(DriverActivity activity);

} // namespace platform
