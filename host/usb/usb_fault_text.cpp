#include <charconv>

#include "host/usb/usb_faults.h"
#include "host/usb/usb_port.h"

namespace host {
namespace {

std::optional<std::size_t> countAfterColon(std::string_view spec, std::string_view name, std::size_t fallback)
{
    if (spec == name) {
        return fallback;
    }
    if (spec.size() <= name.size() + 1 || spec.substr(0, name.size()) != name || spec[name.size()] != ':') {
        return std::nullopt;
    }
    std::string_view digits = spec.substr(name.size() + 1);
    std::size_t count = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return count;
}

} // namespace

std::optional<std::string> applyFaultSpec(UsbPort& port, std::string_view spec)
{
    if (auto count = countAfterColon(spec, "stall", 1)) {
        port.injectControlFault(ControlFault::Stall, *count);
    } else if (auto held = countAfterColon(spec, "hang", 1)) {
        port.injectControlFault(ControlFault::NeverComplete, *held);
    } else if (spec == "gone") {
        port.setDeviceGone(true);
    } else if (spec == "disconnected") {
        port.setPortConnected(false);
    } else if (auto failures = countAfterColon(spec, "port-status-fail", 1)) {
        port.failNextPortStatusRequests(*failures);
    } else {
        return "unknown USB fault \"" + std::string(spec) +
               "\"; expected stall[:N], hang[:N], gone, disconnected or port-status-fail:N";
    }
    return std::nullopt;
}

} // namespace host
