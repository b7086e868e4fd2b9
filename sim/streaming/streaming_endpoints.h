// The streaming endpoints of a device: a sink behind every isochronous data OUT
// endpoint and a source behind every isochronous data IN endpoint of its AudioStreaming
// interfaces, each at the sampling frequency the host set on the endpoint.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "sim/streaming/iso_sink.h"
#include "sim/streaming/iso_source.h"
#include "sim/usb/control_request.h"
#include "sim/usb/descriptor_set.h"
#include "sim/usb/configuration_layout.h"

namespace sim {

class StreamingEndpoints {
public:
    StreamingEndpoints(const DescriptorSet& descriptors, const ConfigurationLayout& layout);

    // The endpoint's sampling-frequency control (class endpoint SET_CUR / GET_CUR,
    // selector 1). nullopt for every other request.
    std::optional<ControlResult> handleRequest(const SetupPacket& setup, std::span<uint8_t> data);

    // The format of the alternate setting now in use; a new format restarts the endpoint.
    void useAlternateSetting(uint8_t endpointAddress, uint8_t interfaceNumber, uint8_t alternateSetting);

    IsoSink* sink(uint8_t endpointAddress);
    IsoSource* source(uint8_t endpointAddress);
    IsoSink* firstSink();
    IsoSource* firstSource();

    // Every endpoint's clock runs this many ppm away from the bus.
    void setDriftPpm(int32_t ppm);

    std::size_t sampleRateRequests() const { return sampleRateRequests_; }

private:
    struct Endpoint {
        uint8_t address = 0;
        std::optional<IsoSink> sink;
        std::optional<IsoSource> source;
        uint8_t interfaceNumber = 0;
        uint8_t alternateSetting = 0;
    };
    Endpoint* find(uint8_t address);

    const DescriptorSet& descriptors_;
    std::map<uint8_t, Endpoint> endpoints_;
    std::size_t sampleRateRequests_ = 0;
};

} // namespace sim
