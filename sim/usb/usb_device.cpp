/*
 * Serves a simulated device's control endpoint: standard requests are answered here from the
 * descriptor set and the parsed configuration layout, while class and vendor requests and
 * isochronous and interrupt traffic go to an attached DeviceFunction, and class and vendor
 * requests fall back to a plain handler when none is attached. The device keeps only the selected
 * configuration value and each interface's alternate setting; SET_CONFIGURATION and reset clear
 * the alternate settings.
 */
#include "sim/usb/usb_device.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <usb/usbdescriptors.h>

namespace sim {
namespace {

// Copies only as much as the host buffer holds, so a short wLength gets a truncated descriptor.
ControlResult copyOut(std::span<const uint8_t> source, std::span<uint8_t> data)
{
    const std::size_t length = std::min(source.size(), data.size());
    std::copy_n(source.begin(), length, data.begin());
    return ControlResult::ack(length);
}

std::vector<uint8_t> stringDescriptor(std::u16string_view text)
{
    // Cut at 126 units because 2 + 2 * 126 = 254 is the largest even length that fits.
    const std::size_t units = std::min<std::size_t>(text.size(), 126);  // bLength is one byte
    std::vector<uint8_t> bytes{static_cast<uint8_t>(2 + 2 * units), USB_STRING_DESCRIPTOR_TYPE};
    for (std::size_t i = 0; i < units; ++i) {
        bytes.push_back(static_cast<uint8_t>(text[i]));
        bytes.push_back(static_cast<uint8_t>(text[i] >> 8));
    }
    return bytes;
}

std::vector<uint8_t> languageTable(const std::vector<uint16_t>& languages)
{
    const std::size_t count = std::min<std::size_t>(languages.size(), 126);
    std::vector<uint8_t> bytes{static_cast<uint8_t>(2 + 2 * count), USB_STRING_DESCRIPTOR_TYPE};
    for (std::size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(languages[i]));
        bytes.push_back(static_cast<uint8_t>(languages[i] >> 8));
    }
    return bytes;
}

ConfigurationLayout parseOrThrow(const DescriptorSet& descriptors)
{
    // The device descriptor must have exactly sizeof(USB_DEVICE_DESCRIPTOR) bytes, that bLength
    // and the device type before the configuration is parsed.
    if (descriptors.device.size() != sizeof(USB_DEVICE_DESCRIPTOR) ||
        descriptors.device[0] != sizeof(USB_DEVICE_DESCRIPTOR) ||
        descriptors.device[1] != USB_DEVICE_DESCRIPTOR_TYPE) {
        throw std::invalid_argument("device descriptor must be 18 bytes with bLength 18 and type 1");
    }
    auto layout = ConfigurationLayout::parse(descriptors.configuration);
    if (!layout) {
        throw std::invalid_argument(layout.error());
    }
    return std::move(layout).value();
}

} // namespace

// The layout is parsed from descriptors_, because the parameter has already been moved from; a bad
// descriptor throws std::invalid_argument.
UsbDevice::UsbDevice(DescriptorSet descriptors)
    : descriptors_(std::move(descriptors)), layout_(parseOrThrow(descriptors_))
{
}

UsbDevice UsbDevice::withMalformedConfiguration(DescriptorSet descriptors)
{
    // The served bytes are kept raw and only returned by GET_DESCRIPTOR; they are never parsed.
    std::vector<uint8_t> served = std::move(descriptors.configuration);
    // The state model stands on an empty configuration with the same value.
    uint8_t value = served.size() > 5 ? served[5] : 1;
    // A 9-byte configuration with no interfaces that keeps the served bConfigurationValue (byte 5,
    // or 1 when the served bytes are too short), so SET_CONFIGURATION accepts the same value while
    // every SET_INTERFACE stalls.
    descriptors.configuration = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, 0, 0, value, 0, 0x80, 50};
    UsbDevice device(std::move(descriptors));
    device.servedConfiguration_ = std::move(served);
    device.servesMalformedConfiguration_ = true;
    return device;
}

uint8_t UsbDevice::alternateSetting(uint8_t interfaceNumber) const
{
    auto it = alternateSettings_.find(interfaceNumber);
    // An interface never set through SET_INTERFACE reports alternate setting 0.
    return it == alternateSettings_.end() ? 0 : it->second;
}

void UsbDevice::reset()
{
    configurationValue_ = 0;
    alternateSettings_.clear();
}

ControlResult UsbDevice::control(const SetupPacket& setup, std::span<uint8_t> data)
{
    // Clamping to wLength first means no handler can fill more than the host asked for, whatever
    // buffer the bus passed.
    data = data.first(std::min<std::size_t>(data.size(), setup.length));
    switch (setup.type()) {
    case RequestType::Standard:
        return standardRequest(setup, data);
    case RequestType::Class:
    case RequestType::Vendor:
        // An attached function takes precedence; the handler is used only without one, and with
        // neither the request stalls.
        if (function_) {
            return function_->control(setup, data);
        }
        return handler_ ? handler_(setup, data) : ControlResult::stall();
    case RequestType::Reserved:
        break;
    }
    return ControlResult::stall();
}

ControlResult UsbDevice::standardRequest(const SetupPacket& setup, std::span<uint8_t> data)
{
    const auto recipient = setup.recipient();
    // Each case checks direction and recipient; a request that does not match breaks out and
    // stalls.
    switch (setup.request) {
    case USB_REQUEST_GET_DESCRIPTOR:
        if (setup.isIn() && recipient == RequestRecipient::Device) {
            return getDescriptor(setup, data);
        }
        break;
    case USB_REQUEST_GET_STATUS:
        if (setup.isIn()) {
            return getStatus(setup, data);
        }
        break;
    case USB_REQUEST_SET_CONFIGURATION:
        if (!setup.isIn() && recipient == RequestRecipient::Device) {
            return setConfiguration(static_cast<uint8_t>(setup.value));
        }
        break;
    case USB_REQUEST_GET_CONFIGURATION:
        if (setup.isIn() && recipient == RequestRecipient::Device) {
            const uint8_t value[] = {configurationValue_};
            return copyOut(value, data);
        }
        break;
    case USB_REQUEST_SET_INTERFACE:
        if (!setup.isIn() && recipient == RequestRecipient::Interface) {
            return setInterface(static_cast<uint8_t>(setup.index), static_cast<uint8_t>(setup.value));
        }
        break;
    case USB_REQUEST_GET_INTERFACE:
        // GET_INTERFACE stalls while unconfigured or for an interface number with no alternate
        // setting 0.
        if (setup.isIn() && recipient == RequestRecipient::Interface && configurationValue_ != 0 &&
            hasInterface(static_cast<uint8_t>(setup.index))) {
            const uint8_t value[] = {alternateSetting(static_cast<uint8_t>(setup.index))};
            return copyOut(value, data);
        }
        break;
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE:
        // Endpoint halt is acknowledged only for an endpoint the layout lists, and remote wakeup
        // only for the device; neither feature is recorded.
        if (recipient == RequestRecipient::Endpoint && setup.value == USB_FEATURE_ENDPOINT_STALL &&
            layout_.findEndpoint(static_cast<uint8_t>(setup.index)) != nullptr) {
            return ControlResult::ack();
        }
        if (recipient == RequestRecipient::Device && setup.value == USB_FEATURE_REMOTE_WAKEUP) {
            return ControlResult::ack();
        }
        break;
    default:
        break;
    }
    return ControlResult::stall();
}

ControlResult UsbDevice::getDescriptor(const SetupPacket& setup, std::span<uint8_t> data) const
{
    // wValue carries the descriptor type in its high byte and the index in its low byte.
    const uint8_t type = static_cast<uint8_t>(setup.value >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.value);
    switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        return copyOut(descriptors_.device, data);
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        if (index != 0) {
            return ControlResult::stall();
        }
        return copyOut(servesMalformedConfiguration_ ? servedConfiguration_ : descriptors_.configuration, data);
    case USB_STRING_DESCRIPTOR_TYPE: {
        // Index 0 is the language ID table rather than a string.
        if (index == 0) {
            return copyOut(languageTable(descriptors_.languages), data);
        }
        auto it = descriptors_.strings.find(index);
        return it == descriptors_.strings.end() ? ControlResult::stall() : copyOut(stringDescriptor(it->second), data);
    }
    default:
        return ControlResult::stall();
    }
}

ControlResult UsbDevice::getStatus(const SetupPacket& setup, std::span<uint8_t> data) const
{
    uint8_t status[2] = {0, 0};
    switch (setup.recipient()) {
    case RequestRecipient::Device:
        // The self-powered bit follows the configuration's bmAttributes; the remote wakeup bit is
        // never set, and interface and endpoint status stay zero.
        if (layout_.attributes() & USB_CONFIG_SELF_POWERED) {
            status[0] |= USB_GETSTATUS_SELF_POWERED;
        }
        break;
    case RequestRecipient::Interface:
        if (!hasInterface(static_cast<uint8_t>(setup.index))) {
            return ControlResult::stall();
        }
        break;
    case RequestRecipient::Endpoint:
        // The default control endpoint (number 0, either direction) always answers; other
        // addresses must appear in the layout.
        if ((setup.index & 0x7F) != 0 && layout_.findEndpoint(static_cast<uint8_t>(setup.index)) == nullptr) {
            return ControlResult::stall();
        }
        break;
    default:
        return ControlResult::stall();
    }
    return copyOut(status, data);
}

ControlResult UsbDevice::setConfiguration(uint8_t value)
{
    // Value 0 deconfigures and any value other than the layout's stalls; once accepted, every
    // interface falls back to alternate setting 0 without the function being told.
    if (value != 0 && value != layout_.configurationValue()) {
        return ControlResult::stall();
    }
    configurationValue_ = value;
    alternateSettings_.clear();
    return ControlResult::ack();
}

ControlResult UsbDevice::setInterface(uint8_t interfaceNumber, uint8_t alternate)
{
    // Stalls while unconfigured or for a pair the layout lacks; the function hears of the change
    // only after it is stored.
    if (configurationValue_ == 0 || layout_.find(interfaceNumber, alternate) == nullptr) {
        return ControlResult::stall();
    }
    alternateSettings_[interfaceNumber] = alternate;
    if (function_) {
        function_->alternateSettingSelected(interfaceNumber, alternate);
    }
    return ControlResult::ack();
}

void UsbDevice::isochronousOut(uint8_t endpointAddress, std::span<const uint8_t> packet, int64_t duration)
{
    if (function_) {
        function_->isochronousOut(endpointAddress, packet, duration);
    }
}

std::size_t UsbDevice::isochronousIn(uint8_t endpointAddress, std::span<uint8_t> room, int64_t duration)
{
    // The count is clamped to room, so a function reporting more bytes than it was given cannot
    // exceed the buffer.
    return function_ ? std::min(function_->isochronousIn(endpointAddress, room, duration), room.size()) : 0;
}

std::optional<std::vector<uint8_t>> UsbDevice::interruptIn(uint8_t endpointAddress)
{
    return function_ ? function_->interruptIn(endpointAddress) : std::nullopt;
}

bool UsbDevice::hasInterface(uint8_t interfaceNumber) const
{
    return layout_.find(interfaceNumber, 0) != nullptr;
}

} // namespace sim
