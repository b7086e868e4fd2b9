/*
 * Turns a CLI fault word into a call on the port. countAfterColon accepts either the bare name,
 * which yields its fallback count, or name:N where decimal digits fill the rest of the text.
 * applyFaultText tries each fault name in turn and returns nullopt once a fault is applied, or an
 * error message when no name matches.
 */
#include <charconv>

#include <usb/usbdescriptors.h>

#include "host/usb/usb_faults.h"
#include "host/usb/usb_port.h"

namespace host {
namespace {

std::optional<std::size_t> countAfterColon(std::string_view text, std::string_view name, std::size_t fallback)
{
    if (text == name) {
        return fallback;
    }
    // Rejects text such as "stall:" with nothing after the colon, "stallx" with a different
    // character after the name, and anything shorter than the name. For example "hang:3" passes
    // and yields digits "3".
    if (text.size() <= name.size() + 1 || text.substr(0, name.size()) != name || text[name.size()] != ':') {
        return std::nullopt;
    }
    std::string_view digits = text.substr(name.size() + 1);
    std::size_t count = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // Any trailing character fails the whole text, so "stall:2x" is not a stall. from_chars also
    // fails on a sign or on a value too large for size_t.
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return count;
}

} // namespace

std::optional<std::string> applyFaultText(UsbPort& port, std::string_view text)
{
    if (auto count = countAfterColon(text, "stall", 1)) {
        port.injectControlFault(ControlFault::Stall, *count);
    } else if (auto held = countAfterColon(text, "hang", 1)) {
        port.injectControlFault(ControlFault::NeverComplete, *held);
    } else if (auto refusals = countAfterColon(text, "refuse", 1)) {
        // A stall whose matcher accepts only SET_INTERFACE setups, so it is aimed at
        // alternate-setting selections.
        port.injectControlFault(ControlFault::Stall, *refusals, [](const sim::SetupPacket& setup) {
            return setup.request == USB_REQUEST_SET_INTERFACE;
        });
    } else if (text == "unplug") {
        port.unplug();
    } else if (text == "gone") {
        port.setDeviceGone(true);
    } else if (text == "disconnected") {
        port.setPortConnected(false);
    } else if (auto failures = countAfterColon(text, "port-status-fail", 1)) {
        port.failNextPortStatusRequests(*failures);
    } else {
        return "unknown USB fault \"" + std::string(text) +
               "\"; expected stall[:N], hang[:N], refuse[:N], unplug, gone, disconnected or port-status-fail:N";
    }
    return std::nullopt;
}

} // namespace host
