/*
 * Parses a configuration descriptor into its header fields and a list of interface alternate
 * settings, each holding the endpoint descriptors that follow it. parse checks the header and
 * wTotalLength, then walks the descriptors by their bLength; find and findEndpoint search the
 * parsed list in order.
 */
#include "sim/usb/configuration_layout.h"

#include <string>

#include "sim/util/byte_writer.h"

namespace sim {
namespace {

constexpr uint8_t kConfigurationType = 0x02;
constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kEndpointType = 0x05;
constexpr std::size_t kConfigurationLength = 9;
constexpr std::size_t kInterfaceLength = 9;
constexpr std::size_t kEndpointLength = 7;

std::string at(std::size_t offset) { return " at offset " + std::to_string(offset); }

} // namespace

Result<ConfigurationLayout> ConfigurationLayout::parse(std::span<const uint8_t> bytes)
{
    using R = Result<ConfigurationLayout>;
    if (bytes.size() < kConfigurationLength) {
        return R::failure("configuration descriptor has " + std::to_string(bytes.size()) +
                          " bytes, fewer than its 9-byte header");
    }
    // Exactly 9 is required in bLength, so a longer configuration header is refused.
    if (bytes[0] != kConfigurationLength || bytes[1] != kConfigurationType) {
        return R::failure("configuration descriptor header has bLength " + std::to_string(bytes[0]) +
                          " and type " + std::to_string(bytes[1]) + ", expected 9 and 2");
    }
    const uint16_t totalLength = readU16(bytes, 2);
    if (totalLength != bytes.size()) {
        return R::failure("configuration descriptor wTotalLength is " + std::to_string(totalLength) + " but " +
                          std::to_string(bytes.size()) + " bytes are present");
    }

    ConfigurationLayout layout;
    layout.declaredInterfaceCount_ = bytes[4];
    layout.configurationValue_ = bytes[5];
    layout.attributes_ = bytes[7];

    // Descriptor types other than interface and endpoint, class-specific ones included, are
    // stepped over by their length.
    for (std::size_t offset = kConfigurationLength; offset < bytes.size();) {
        if (bytes.size() - offset < 2) {
            return R::failure("truncated descriptor header" + at(offset));
        }
        const uint8_t length = bytes[offset];
        const uint8_t type = bytes[offset + 1];
        // A length below 2 could not cover its own header, and a length of 0 would never move
        // offset forward.
        if (length < 2) {
            return R::failure("descriptor with bLength " + std::to_string(length) + at(offset));
        }
        // Written against the remaining bytes so offset + length cannot overflow; offset < size
        // holds here.
        if (length > bytes.size() - offset) {
            return R::failure("descriptor of " + std::to_string(length) + " bytes runs past wTotalLength" + at(offset));
        }
        if (type == kInterfaceType) {
            if (length < kInterfaceLength) {
                return R::failure("interface descriptor of " + std::to_string(length) + " bytes" + at(offset));
            }
            // bInterfaceNumber, bAlternateSetting, then class, subclass and protocol at offsets 5
            // to 7; bNumEndpoints at offset 4 is not read, the endpoints are collected as they
            // appear.
            layout.alternates_.push_back({bytes[offset + 2], bytes[offset + 3], bytes[offset + 5],
                                          bytes[offset + 6], bytes[offset + 7], {}});
        } else if (type == kEndpointType) {
            if (length < kEndpointLength) {
                return R::failure("endpoint descriptor of " + std::to_string(length) + " bytes" + at(offset));
            }
            if (layout.alternates_.empty()) {
                return R::failure("endpoint descriptor before any interface" + at(offset));
            }
            // Each endpoint belongs to the most recent interface descriptor.
            layout.alternates_.back().endpoints.push_back(
                {bytes[offset + 2], bytes[offset + 3], readU16(bytes, offset + 4), bytes[offset + 6]});
        }
        offset += length;
    }
    return layout;
}

const AlternateSettingInfo* ConfigurationLayout::find(uint8_t interfaceNumber, uint8_t alternateSetting) const
{
    // Returns the first matching pair.
    for (const AlternateSettingInfo& info : alternates_) {
        if (info.interfaceNumber == interfaceNumber && info.alternateSetting == alternateSetting) {
            return &info;
        }
    }
    return nullptr;
}

const EndpointInfo* ConfigurationLayout::findEndpoint(uint8_t address) const
{
    // Searches every alternate setting, so an address used in several alternates yields its first
    // occurrence.
    for (const AlternateSettingInfo& info : alternates_) {
        for (const EndpointInfo& endpoint : info.endpoints) {
            if (endpoint.address == address) {
                return &endpoint;
            }
        }
    }
    return nullptr;
}

} // namespace sim
