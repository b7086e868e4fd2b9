// Faults a test or the CLI can inject into a USB port.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sim/usb/control_request.h"

namespace host {

enum class ControlFault {
    Stall,          // the device answers STALL: USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL
    NeverComplete,  // the request stays pending until it is cancelled (STATUS_CANCELLED)
};

// Which control requests a fault applies to; empty matches every one.
using SetupMatcher = std::function<bool(const sim::SetupPacket&)>;

class UsbPort;

// Applies a fault written as text, for the CLI:
//   stall[:N]            the next N control requests stall (default 1)
//   hang[:N]             the next N control requests never complete
//   refuse[:N]           the next N alternate-setting selections stall
//   unplug               the device is pulled out: pending requests end, the port is empty
//   gone                 every URB fails with STATUS_DEVICE_NOT_CONNECTED
//   disconnected         port status lacks the connected bit
//   port-status-fail:N   the next N port-status requests fail with STATUS_NO_SUCH_DEVICE
// Returns an error message for a text it does not understand.
std::optional<std::string> applyFaultText(UsbPort& port, std::string_view text);

} // namespace host
