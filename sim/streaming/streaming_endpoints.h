// The streaming endpoints of a device: a sink behind every isochronous data OUT
// endpoint, a source behind every isochronous data IN endpoint of its AudioStreaming
// interfaces, and a feedback reporter behind every feedback IN endpoint (it reports on
// the data OUT endpoint of the same alternate setting). All run on the device's clock,
// at the sampling frequency the host set (on the endpoint in class 1.0, on the clock
// source in class 2.0).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "sim/streaming/device_clock.h"
#include "sim/streaming/feedback_reporter.h"
#include "sim/streaming/iso_sink.h"
#include "sim/streaming/iso_source.h"
#include "sim/usb/configuration_layout.h"
#include "sim/usb/control_request.h"
#include "sim/usb/descriptor_set.h"

namespace sim {

class StreamingEndpoints {
public:
    StreamingEndpoints(const DescriptorSet& descriptors, const ConfigurationLayout& layout);

    // The class 1.0 endpoint sampling-frequency control (class endpoint SET_CUR /
    // GET_CUR, selector 1). nullopt for every other request.
    std::optional<ControlResult> handleRequest(const SetupPacket& setup, std::span<uint8_t> data);

    // The interface now uses this alternate setting: its endpoints take its format (a new
    // format restarts them).
    void useAlternateSetting(uint8_t interfaceNumber, uint8_t alternateSetting);
    // Every endpoint of the interface runs at this rate from now on.
    void setInterfaceRate(uint8_t interfaceNumber, uint32_t rate);

    // One packet of a (micro)frame lasting `duration` (100 ns units), as the bus moves it.
    void out(uint8_t endpointAddress, std::span<const uint8_t> packet, int64_t duration);
    std::size_t in(uint8_t endpointAddress, std::span<uint8_t> room, int64_t duration);

    IsoSink* sink(uint8_t endpointAddress);
    IsoSource* source(uint8_t endpointAddress);
    IsoSink* firstSink();
    IsoSource* firstSource();
    // The feedback reporter that reports on the data endpoint `sinkAddress`; nullptr when
    // it has none.
    const FeedbackReporter* feedbackFor(uint8_t sinkAddress) const;
    const FeedbackReporter* firstFeedback() const;

    DeviceClock& clock() { return clock_; }
    // Every endpoint's clock runs this many ppm away from the bus, steadily.
    void setDriftPpm(int32_t ppm) { clock_.setOffsetPpm(ppm); }

    std::size_t sampleRateRequests() const { return sampleRateRequests_; }

private:
    struct Endpoint {
        uint8_t address = 0;
        std::optional<IsoSink> sink;
        std::optional<IsoSource> source;
        std::optional<FeedbackReporter> feedback;
        uint8_t reportsOn = 0;  // feedback endpoints: the data OUT endpoint
        uint8_t interfaceNumber = 0;
        uint8_t alternateSetting = 0;
        int64_t elapsed = 0;  // device time this endpoint has run
    };
    Endpoint* find(uint8_t address);
    void addFeedback(const EndpointInfo& info, const AlternateSettingInfo& alternate, bool highSpeed);

    std::vector<uint8_t> configuration_;  // a copy: the device that owns the descriptors may move
    std::map<uint8_t, Endpoint> endpoints_;
    DeviceClock clock_;
    std::size_t sampleRateRequests_ = 0;
};

} // namespace sim
