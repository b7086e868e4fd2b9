// The stream engines of a started device as a Windows tool sees them: one per wave
// filter, its direction from the streaming pin, the driver's stream record from the
// filter's vendor property, and the formats the pin admits among those the device's
// AudioStreaming alternate settings carry (which the USB stack knows without the driver).
#pragma once
#include <ks/portcls.h>
#include <sim/streaming/stream_format.h>
#include <sim/usb/usb_device.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// An AudioStreaming alternate setting with an endpoint and a PCM layout.
struct StreamingSetting {
    unsigned interfaceNumber = 0;
    unsigned alternateSetting = 0;
    bool capture = false;  // its first endpoint is IN
    sim::StreamFormat layout;
};

std::vector<StreamingSetting> streamingSettings(const sim::UsbDevice& device);

struct EngineFormatReport {
    WAVEFORMATEXTENSIBLE wave{};
    std::string subFormat;  // "PCM", "IEEE_FLOAT" or the GUID
    unsigned interfaceNumber = 0;
    unsigned alternateSetting = 0;
};

// The 32-byte record KSPROPERTY_VENDORTOPOLOGY_STREAM_RECORD returns.
struct StreamRecordReport {
    uint32_t mask = 0;
    uint32_t extra = 0;
    uint32_t feature = 0;
};

struct EngineReport {
    std::string name;  // the wave filter's subdevice name
    bool capture = false;
    std::optional<StreamRecordReport> record;  // absent when the filter refused the property
    std::vector<EngineFormatReport> formats;
};

// Empty when the device behind `fdo` registered no wave filter. Sends IRPs to the
// driver: call it without holding the USB port's device lock.
std::vector<EngineReport> describeEngines(PDEVICE_OBJECT fdo, const std::vector<StreamingSetting>& settings);

// The formats of the first engine in the direction, in the order describeEngines lists them.
std::vector<WAVEFORMATEXTENSIBLE> firstEngineFormats(const std::vector<EngineReport>& engines, bool capture);

} // namespace host
