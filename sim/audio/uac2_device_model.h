// The class 2.0 audio function of a simulated device: answers the CUR, RANGE and MEM
// requests of its entities from its descriptors and state. Clock sources offer a
// discrete list of rates (RANGE), hold the rate the host set (CUR) and say they are
// valid; feature units answer their controls in the class 2.0 layouts (1-byte switches
// and tone, 2-byte levels, with RANGE for the levels) and, where they have one, a memory
// block that describes our own controls (0x80 and above); AudioStreaming interfaces say
// which alternate settings the current rate allows; terminals of our make answer their
// jacks, presence and output types as class requests. Changes the device makes itself
// (a jack plugged, a knob turned) queue class 2.0 interrupt messages. Requests for
// controls that do not exist, or writes to read-only ones, stall.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "sim/audio/audio_model_options.h"
#include "sim/usb/control_request.h"
#include "sim/usb/descriptor_set.h"

namespace sim {

// A class 2.0 interrupt data message: bInfo, bAttribute, wValue, wIndex (6 bytes).
struct InterruptMessage {
    uint8_t info = 0;       // bit 0: 0 class-defined, bit 1: 0 interface, 1 endpoint
    uint8_t attribute = 0;  // the request whose answer changed: CUR 1, RANGE 2, MEM 3
    uint16_t value = 0;     // CS << 8 | CN
    uint16_t index = 0;     // entity ID << 8 | interface
    std::vector<uint8_t> bytes() const;
};

class Uac2DeviceModel {
public:
    Uac2DeviceModel(const DescriptorSet& descriptors, AudioModelOptions options);

    ControlResult handle(const SetupPacket& setup, std::span<uint8_t> data);

    // Called whenever the host sets a clock source's rate.
    void onClockRate(std::function<void(uint8_t clockId, uint32_t rate)> listener) { clockListener_ = std::move(listener); }

    // The clock source that clocks an AudioStreaming interface (through its terminal); 0
    // when it has none.
    uint8_t clockOfInterface(uint8_t interfaceNumber) const;
    uint32_t clockRate(uint8_t clockId) const;
    const std::vector<uint32_t>& clockRates(uint8_t clockId) const;
    std::vector<uint8_t> clockIds() const;

    // State as the device holds it, for tests.
    std::optional<int16_t> current(uint8_t unitId, uint8_t selector, uint8_t channel) const;
    uint8_t selectorInput(uint8_t unitId) const;
    uint16_t activeType(uint8_t terminalId) const;
    const std::vector<SetupPacket>& requests() const { return requests_; }

    // What the device does by itself; each change queues an interrupt message.
    void setPresence(uint8_t terminalId, uint32_t mask);
    uint32_t fullPresence(uint8_t terminalId) const;  // every jack of the terminal
    void setControlFromDevice(uint8_t unitId, uint8_t selector, uint8_t channel, int16_t value);
    std::optional<InterruptMessage> nextInterrupt();

private:
    struct Clock {
        std::vector<uint32_t> rates;
        uint32_t current = 0;
        uint8_t controls = 0;
    };
    struct FeatureUnit {
        std::vector<uint32_t> controls;  // bmaControls, master first
        std::vector<uint32_t> memory;    // memory-block entries, master first; empty: none
    };
    struct Terminal {
        uint16_t type = 0;
        uint8_t clockId = 0;
        uint16_t controls = 0;
        bool output = false;
    };
    struct Range {
        int16_t min, max, res, initial;
    };

    void parse(const std::vector<uint8_t>& configuration);
    ControlResult interfaceRequest(const SetupPacket& setup, std::span<uint8_t> data);
    ControlResult clockRequest(Clock& clock, uint8_t id, const SetupPacket& setup, std::span<uint8_t> data);
    ControlResult featureRequest(const FeatureUnit& unit, uint8_t id, const SetupPacket& setup, std::span<uint8_t> data);
    ControlResult selectorRequest(uint8_t id, uint8_t pins, const SetupPacket& setup, std::span<uint8_t> data);
    ControlResult terminalRequest(const Terminal& terminal, uint8_t id, const SetupPacket& setup, std::span<uint8_t> data);
    ControlResult memoryRequest(const FeatureUnit& unit, const SetupPacket& setup, std::span<uint8_t> data) const;
    static uint8_t fieldOf(const FeatureUnit& unit, uint8_t selector, uint8_t channel);
    static std::optional<Range> rangeOf(uint8_t selector);
    static std::size_t sizeOf(uint8_t selector);
    std::vector<uint8_t> memoryBlock(const FeatureUnit& unit) const;
    bool alternateValid(uint8_t interfaceNumber, uint8_t alternate) const;

    uint8_t controlInterface_ = 0;
    std::map<uint8_t, Clock> clocks_;
    std::map<uint8_t, FeatureUnit> features_;
    std::map<uint8_t, uint8_t> selectorPins_;
    std::map<uint8_t, uint8_t> selectorInput_;
    std::map<uint8_t, Terminal> terminals_;
    std::map<uint8_t, uint8_t> interfaceTerminal_;        // AudioStreaming interface -> bTerminalLink
    std::map<uint8_t, uint8_t> interfaceAlternates_;      // AudioStreaming interface -> highest alternate
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, int16_t> current_;
    std::map<uint8_t, uint16_t> activeType_;
    AudioModelOptions options_;
    std::function<void(uint8_t, uint32_t)> clockListener_;
    std::deque<InterruptMessage> interrupts_;
    std::vector<SetupPacket> requests_;
};

} // namespace sim
