// A USB device as its control endpoint sees the world: it answers the standard
// requests from its descriptors and its configuration state, and hands class and
// vendor requests to its function (or a plain request handler). Without either those
// stall, as a device of another make would, and its endpoints carry nothing. Not
// thread-safe: the bus serialises calls.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "sim/usb/configuration_layout.h"
#include "sim/usb/control_request.h"
#include "sim/usb/descriptor_set.h"
#include "sim/usb/device_function.h"

namespace sim {

class UsbDevice {
public:
    // Throws std::invalid_argument when the descriptors are malformed (see
    // ConfigurationLayout::parse and the device descriptor checks).
    explicit UsbDevice(DescriptorSet descriptors);

    // A device whose firmware serves a configuration descriptor that does not parse
    // (wrong lengths, a truncated block, fewer interfaces than it announces). It answers
    // GET_DESCRIPTOR with exactly those bytes and otherwise behaves as a configured
    // device without interfaces. Throws only for a malformed device descriptor.
    static UsbDevice withMalformedConfiguration(DescriptorSet descriptors);

    const DescriptorSet& descriptors() const { return descriptors_; }
    const ConfigurationLayout& layout() const { return layout_; }
    bool highSpeed() const { return descriptors_.highSpeed; }

    void setRequestHandler(RequestHandler handler) { handler_ = std::move(handler); }
    // The function answers class and vendor requests (before any request handler) and
    // serves the isochronous and interrupt endpoints.
    void setFunction(std::shared_ptr<DeviceFunction> function) { function_ = std::move(function); }
    DeviceFunction* function() const { return function_.get(); }

    // Runs one control transfer. For IN requests `data` is the host's buffer, already
    // cut to wLength; the result says how many bytes were written to it.
    ControlResult control(const SetupPacket& setup, std::span<uint8_t> data);

    // The endpoints' data, handed to the function.
    void isochronousOut(uint8_t endpointAddress, std::span<const uint8_t> packet, int64_t duration);
    std::size_t isochronousIn(uint8_t endpointAddress, std::span<uint8_t> room, int64_t duration);
    std::optional<std::vector<uint8_t>> interruptIn(uint8_t endpointAddress);

    uint8_t configurationValue() const { return configurationValue_; }
    uint8_t alternateSetting(uint8_t interfaceNumber) const;

    // What a bus reset or a re-enumeration does: back to the unconfigured state.
    void reset();

private:
    std::vector<uint8_t> servedConfiguration_;  // what GET_DESCRIPTOR returns, when it differs
    bool servesMalformedConfiguration_ = false;
    ControlResult standardRequest(const SetupPacket& setup, std::span<uint8_t> data);
    ControlResult getDescriptor(const SetupPacket& setup, std::span<uint8_t> data) const;
    ControlResult getStatus(const SetupPacket& setup, std::span<uint8_t> data) const;
    ControlResult setConfiguration(uint8_t value);
    ControlResult setInterface(uint8_t interfaceNumber, uint8_t alternateSetting);
    bool hasInterface(uint8_t interfaceNumber) const;

    DescriptorSet descriptors_;
    ConfigurationLayout layout_;
    RequestHandler handler_;
    std::shared_ptr<DeviceFunction> function_;
    uint8_t configurationValue_ = 0;
    std::map<uint8_t, uint8_t> alternateSettings_;  // interface -> current alternate
};

} // namespace sim
