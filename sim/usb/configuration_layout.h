// The interfaces, alternate settings and endpoints of a configuration descriptor,
// read once so the device and the bus can answer SET_INTERFACE and SELECT_* requests.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "sim/util/result.h"

namespace sim {

struct EndpointInfo {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
};

struct AlternateSettingInfo {
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    std::vector<EndpointInfo> endpoints;
};

class ConfigurationLayout {
public:
    // Fails, saying at which offset, when a descriptor is shorter than its type needs,
    // runs past wTotalLength, or wTotalLength disagrees with the bytes given.
    static Result<ConfigurationLayout> parse(std::span<const uint8_t> configuration);

    uint8_t configurationValue() const { return configurationValue_; }
    uint8_t attributes() const { return attributes_; }
    uint8_t declaredInterfaceCount() const { return declaredInterfaceCount_; }
    const std::vector<AlternateSettingInfo>& alternateSettings() const { return alternates_; }
    const AlternateSettingInfo* find(uint8_t interfaceNumber, uint8_t alternateSetting) const;
    const EndpointInfo* findEndpoint(uint8_t address) const;

private:
    uint8_t configurationValue_ = 0;
    uint8_t attributes_ = 0;
    uint8_t declaredInterfaceCount_ = 0;
    std::vector<AlternateSettingInfo> alternates_;
};

} // namespace sim
