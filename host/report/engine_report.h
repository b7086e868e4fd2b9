// The stream engines of a started device as the driver holds them: name, direction,
// stream type, wave formats (with the alternate setting of the device that carries
// each) and the IDs of the topology elements on the endpoint's path.
#pragma once
#include <km/wdm.h>
#include <sim/usb/usb_device.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct EngineFormatReport {
    unsigned channels = 0;
    uint32_t rate = 0;
    unsigned bits = 0;       // container
    unsigned validBits = 0;
    std::string subFormat;   // "PCM", "IEEE_FLOAT" or the GUID
    int altSetting = -1;     // -1: no alternate setting of the device carries it
};

struct EngineReport {
    std::string name;
    bool capture = false;
    uint32_t streamType = 0;
    std::vector<EngineFormatReport> formats;
    std::vector<int32_t> elements;
};

// Empty when the device behind `fdo` has not started.
std::vector<EngineReport> describeEngines(PDEVICE_OBJECT fdo, const sim::UsbDevice& device);

} // namespace host
