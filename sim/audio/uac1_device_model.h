// The class 1.0 audio function of a simulated device: answers the AudioControl class
// requests from its descriptors and state (feature-unit controls per channel with their
// ranges, selectors), and, when it has vendor data, the vendor requests for jacks,
// output types and chip bytes. Requests for controls that do not exist stall.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "sim/audio/vendor_data.h"
#include "sim/usb/control_request.h"
#include "sim/usb/descriptor_set.h"

namespace sim {

class Uac1DeviceModel {
public:
    Uac1DeviceModel(const DescriptorSet& descriptors, std::optional<VendorData> vendor);

    ControlResult handle(const SetupPacket& setup, std::span<uint8_t> data);

    // State as the device holds it, for tests.
    std::optional<int16_t> current(uint8_t unitId, uint8_t selector, uint8_t channel) const;
    uint8_t selectorInput(uint8_t unitId) const;
    uint16_t activeType(uint8_t terminalId) const;
    void setPresence(uint8_t terminalId, uint32_t mask);

    // The codec chip, when the device has one: its registers as last written, every
    // write in order (register, value), and the status bits its input report carries.
    struct CodecWrite {
        uint8_t reg;
        uint16_t value;
    };
    const std::vector<uint16_t>* codecRegisters() const { return vendor_ && vendor_->codec ? &vendor_->codec->registers : nullptr; }
    const std::vector<CodecWrite>& codecWrites() const { return codecWrites_; }
    void setCodecStatus(uint8_t status, uint8_t reportLength = 3);
    std::size_t statusReportsRead() const { return statusReportsRead_; }
    // Every jack of the terminal (the OR of their channel mappings); 0 without vendor data.
    uint32_t fullPresence(uint8_t terminalId) const;
    // A control changed on the device itself (a knob turned).
    void setControlFromDevice(uint8_t unitId, uint8_t selector, uint8_t channel, int16_t value)
    {
        current_[{unitId, selector, channel}] = value;
    }
    const std::vector<SetupPacket>& requests() const { return requests_; }

private:
    struct FeatureUnit {
        std::vector<uint16_t> controls;  // per entry (0 master)
    };
    struct Range {
        int16_t min, max, res, initial;
    };
    ControlResult classRequest(const SetupPacket& setup, std::span<uint8_t> data);
    ControlResult vendorInterface(const SetupPacket& setup, std::span<uint8_t> data);
    ControlResult vendorOther(const SetupPacket& setup, std::span<uint8_t> data);
    ControlResult hidRequest(const SetupPacket& setup, std::span<uint8_t> data);
    ControlResult featureRequest(const FeatureUnit& unit, uint8_t id, const SetupPacket& setup, std::span<uint8_t> data);
    static Range rangeOf(uint8_t selector);
    static std::size_t sizeOf(uint8_t selector);
    void parse(const std::vector<uint8_t>& configuration);

    std::map<uint8_t, FeatureUnit> features_;
    std::map<uint8_t, uint8_t> selectorPins_;
    std::map<uint8_t, uint8_t> selectorInput_;
    std::map<uint8_t, uint16_t> outputTypes_;  // output terminal -> wTerminalType
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, int16_t> current_;
    std::optional<VendorData> vendor_;
    std::map<uint8_t, uint16_t> activeType_;
    std::vector<SetupPacket> requests_;
    std::vector<CodecWrite> codecWrites_;
    std::size_t statusReportsRead_ = 0;
};

} // namespace sim
