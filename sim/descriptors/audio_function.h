// A readable description of a USB audio device: its identity, strings and the audio
// function's terminals, units, clocks and streaming interfaces. The descriptor
// builder turns it into class 1.0 or class 2.0 descriptors.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sim {

enum class AudioClass : uint8_t { Uac1, Uac2 };

constexpr uint32_t kStereoChannels = 0x3;  // left front | right front

// Feature-unit control bits: bit (selector - 1), e.g. mute is bit 0, volume bit 1.
constexpr uint32_t controlBit(uint8_t selector) { return 1u << (selector - 1); }

struct InputTerminal {
    uint8_t id = 0;
    uint16_t terminalType = 0;
    uint8_t channels = 2;
    uint32_t channelConfig = kStereoChannels;
    uint8_t clockSourceId = 0;  // class 2.0
    uint8_t associatedTerminal = 0;
    uint8_t nameString = 0;
    bool connectorControl = false;  // class 2.0: the connector (jack) control is readable
};

struct OutputTerminal {
    uint8_t id = 0;
    uint16_t terminalType = 0;
    uint8_t sourceId = 0;
    uint8_t clockSourceId = 0;  // class 2.0
    uint8_t associatedTerminal = 0;
    uint8_t nameString = 0;
    bool connectorControl = false;  // class 2.0: the connector (jack) control is readable
};

// controls[0] is the master channel, controls[n] logical channel n; each a set of
// controlBit()s. In class 2.0 every listed control is written as host-programmable.
struct FeatureUnit {
    uint8_t id = 0;
    uint8_t sourceId = 0;
    std::vector<uint32_t> controls;
    uint8_t nameString = 0;
};

struct SelectorUnit {
    uint8_t id = 0;
    std::vector<uint8_t> sourceIds;
    uint8_t nameString = 0;
};

// mixerControls is the raw bmMixerControls bitmap (programmable crossings).
struct MixerUnit {
    uint8_t id = 0;
    std::vector<uint8_t> sourceIds;
    uint8_t channels = 2;
    uint32_t channelConfig = kStereoChannels;
    std::vector<uint8_t> mixerControls;
    uint8_t nameString = 0;
};

struct ClockSource {  // class 2.0 only
    uint8_t id = 0;
    uint8_t attributes = 0x03;  // internal, programmable
    uint8_t controls = 0x07;    // frequency read/write, validity read-only
    uint8_t associatedTerminal = 0;
    uint8_t nameString = 0;
};

struct ClockSelector {  // class 2.0 only
    uint8_t id = 0;
    std::vector<uint8_t> sourceIds;
    uint8_t controls = 0x03;
    uint8_t nameString = 0;
};

using AudioEntity =
    std::variant<InputTerminal, OutputTerminal, FeatureUnit, SelectorUnit, MixerUnit, ClockSource, ClockSelector>;

enum class SyncType : uint8_t { None = 0, Asynchronous = 1, Adaptive = 2, Synchronous = 3 };

// One operational alternate setting of a streaming interface: type I PCM.
struct PcmFormat {
    uint8_t channels = 2;
    uint8_t subslotBytes = 2;
    uint8_t bitResolution = 16;
    std::vector<uint32_t> sampleRates;  // written as discrete rates (class 1.0); class 2.0: sizes the packets
    bool rawData = false;               // class 2.0: raw data (DSD) instead of PCM
};

// Alternate setting 0 is always the zero-bandwidth one; formats[i] becomes i + 1.
// The direction follows the linked terminal: a USB-streaming input terminal is fed
// by the host (OUT endpoint), a USB-streaming output terminal feeds it (IN endpoint).
struct StreamingInterface {
    uint8_t terminalLink = 0;
    std::vector<PcmFormat> formats;
    SyncType sync = SyncType::Adaptive;
    uint8_t endpointNumber = 0;  // 0: the builder numbers endpoints in order
    uint8_t interval = 1;        // bInterval of the data endpoint
    bool feedbackEndpoint = false;
    uint8_t nameString = 0;
};

struct InterruptEndpoint {
    uint8_t endpointNumber = 0;  // 0: numbered after the streaming endpoints
    uint16_t maxPacketSize = 6;
    uint8_t interval = 4;
};

// A HID interface after the audio interfaces (the codec-register chip's), with its
// interrupt IN endpoint; its reports are the device function's to answer.
struct HidInterface {
    uint16_t reportDescriptorLength = 0;
    uint16_t maxPacketSize = 8;
    uint8_t interval = 10;
};

struct AudioFunction {
    AudioClass audioClass = AudioClass::Uac1;
    std::vector<AudioEntity> entities;  // written in this order
    std::vector<StreamingInterface> streams;
    std::optional<InterruptEndpoint> statusEndpoint;
    std::optional<HidInterface> hid;
    uint8_t category = 0x04;  // class 2.0 bCategory; headset by default
};

struct DeviceDescription {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0x0100;
    std::string manufacturer;  // string 1 when not empty
    std::string product;       // string 2 when not empty
    std::string serialNumber;  // string 3 when not empty
    std::map<uint8_t, std::string> extraStrings;  // terminal and unit names, by index
    bool highSpeed = true;
    uint8_t maxPowerMilliamps = 100;
    AudioFunction function;
};

} // namespace sim
