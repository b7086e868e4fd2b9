/*
 * Builds the simulated device's isochronous endpoints from its descriptors and routes bus traffic
 * and sampling-rate requests to them. Each data endpoint becomes a sink (OUT) or a source (IN)
 * with the format of the first audio-streaming alternate setting that has a format and lists its
 * address. Each IN feedback endpoint is paired with an OUT data endpoint of the same alternate.
 * out() and in() advance a per-endpoint elapsed time and set the drift from clock_ at that time
 * before each packet. useAlternateSetting() and the rate controls change the format and the rate
 * the endpoints expect.
 */
#include "sim/streaming/streaming_endpoints.h"

namespace sim {
namespace {
constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kStreamingSubclass = 0x02;
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kSamplingFrequencyControl = 0x01;
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kUsageData = 0, kUsageFeedback = 1;

bool isIsochronous(const EndpointInfo& endpoint, uint8_t usage)
{
    // Bits 0-1 of the attributes give the transfer type (1 is isochronous) and bits 4-5 the usage,
    // compared with kUsageData or kUsageFeedback.
    return (endpoint.attributes & 0x03) == 0x01 && ((endpoint.attributes >> 4) & 0x03) == usage;
}

uint32_t packetsPerSecond(bool highSpeed, uint8_t interval)
{
    if (!highSpeed || interval == 0) {
        return 1000;
    }
    // At high speed, interval 1 gives 8000, 2 gives 4000, 3 gives 2000, and 4 or more gives 1000.
    return 8000u >> std::min<uint8_t>(interval - 1, 3);
}
} // namespace

StreamingEndpoints::StreamingEndpoints(const DescriptorSet& descriptors, const ConfigurationLayout& layout)
    : configuration_(descriptors.configuration)
{
    for (const AlternateSettingInfo& alternate : layout.alternateSettings()) {
        if (alternate.interfaceClass != kAudioClass || alternate.interfaceSubClass != kStreamingSubclass) {
            continue;
        }
        const auto format = findStreamFormat(descriptors.configuration, alternate.interfaceNumber,
                                             alternate.alternateSetting);
        for (const EndpointInfo& info : alternate.endpoints) {
            // A feedback endpoint never passes the data check below, so addFeedback() is the only
            // place it is registered.
            if (isIsochronous(info, kUsageFeedback)) {
                addFeedback(info, alternate, descriptors.highSpeed);
            }
            // An address already registered keeps the format it was first given; a later selection
            // reaches it through useAlternateSetting().
            if (!isIsochronous(info, kUsageData) || !format || endpoints_.contains(info.address)) {
                continue;
            }
            Endpoint endpoint;
            endpoint.address = info.address;
            endpoint.interfaceNumber = alternate.interfaceNumber;
            endpoint.alternateSetting = alternate.alternateSetting;
            // Without discrete rates (class 2.0, or a continuous range), the endpoint starts at
            // 48000 Hz until a rate request changes it.
            const uint32_t rate = format->rates.empty() ? 48000 : format->rates.front();
            if (info.address & kDirectionIn) {
                endpoint.source.emplace(*format, rate);
            } else {
                endpoint.sink.emplace(*format, rate);
            }
            endpoints_.emplace(info.address, std::move(endpoint));
        }
    }
}

void StreamingEndpoints::addFeedback(const EndpointInfo& info, const AlternateSettingInfo& alternate, bool highSpeed)
{
    if (endpoints_.contains(info.address) || !(info.address & kDirectionIn)) {
        return;
    }
    // The feedback reports on the first OUT isochronous data endpoint of the same alternate; if
    // there is none, the feedback endpoint is not registered.
    for (const EndpointInfo& data : alternate.endpoints) {
        if (isIsochronous(data, kUsageData) && !(data.address & kDirectionIn)) {
            Endpoint endpoint;
            endpoint.address = info.address;
            endpoint.interfaceNumber = alternate.interfaceNumber;
            endpoint.alternateSetting = alternate.alternateSetting;
            endpoint.reportsOn = data.address;
            // The packet rate comes from the data endpoint's interval, not from the feedback
            // endpoint's.
            endpoint.feedback.emplace(highSpeed, packetsPerSecond(highSpeed, data.interval));
            endpoints_.emplace(info.address, std::move(endpoint));
            return;
        }
    }
}

StreamingEndpoints::Endpoint* StreamingEndpoints::find(uint8_t address)
{
    auto it = endpoints_.find(address);
    return it == endpoints_.end() ? nullptr : &it->second;
}

std::optional<ControlResult> StreamingEndpoints::handleRequest(const SetupPacket& setup, std::span<uint8_t> data)
{
    // The control selector is the high byte of wValue, and the endpoint address is the low byte of
    // wIndex. A request that does not match returns nullopt, so other handlers can answer it.
    if (setup.type() != RequestType::Class || setup.recipient() != RequestRecipient::Endpoint ||
        (setup.value >> 8) != kSamplingFrequencyControl) {
        return std::nullopt;
    }
    Endpoint* endpoint = find(static_cast<uint8_t>(setup.index));
    // Feedback endpoints have no rate, so any endpoint past this check holds a sink or a source.
    if (endpoint == nullptr || endpoint->feedback) {
        return std::nullopt;
    }
    if (setup.request == kSetCur && !setup.isIn()) {
        if (data.size() < 3) {
            return ControlResult::stall();
        }
        ++sampleRateRequests_;
        // Example: bytes 44 AC 00 give 44100.
        const uint32_t rate = static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16);
        if (endpoint->sink) {
            endpoint->sink->setRate(rate);
        } else {
            endpoint->source->setRate(rate);
        }
        return ControlResult::ack();
    }
    if (setup.request == kGetCur && setup.isIn()) {
        const uint32_t rate = endpoint->sink ? endpoint->sink->rate() : endpoint->source->rate();
        const uint8_t bytes[3] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                                  static_cast<uint8_t>(rate >> 16)};
        // A shorter buffer gets only the low bytes of the rate, and the acknowledged length tells
        // how many.
        const std::size_t length = std::min<std::size_t>(data.size(), 3);
        std::copy_n(bytes, length, data.begin());
        return ControlResult::ack(length);
    }
    return ControlResult::stall();
}

void StreamingEndpoints::useAlternateSetting(uint8_t interfaceNumber, uint8_t alternateSetting)
{
    const auto format = findStreamFormat(configuration_, interfaceNumber, alternateSetting);
    for (auto& [address, endpoint] : endpoints_) {
        // Endpoints already at this alternate are skipped, so selecting the same setting again
        // does not restart their check.
        if (endpoint.interfaceNumber != interfaceNumber || endpoint.alternateSetting == alternateSetting) {
            continue;
        }
        endpoint.alternateSetting = alternateSetting;
        // An alternate without a PCM format only records the selection; the endpoint keeps its
        // previous format.
        if (!format) {
            continue;
        }
        if (endpoint.sink) {
            endpoint.sink->setFormat(*format);
        } else if (endpoint.source) {
            endpoint.source->setFormat(*format);
        }
    }
}

void StreamingEndpoints::setInterfaceRate(uint8_t interfaceNumber, uint32_t rate)
{
    for (auto& [address, endpoint] : endpoints_) {
        if (endpoint.interfaceNumber != interfaceNumber) {
            continue;
        }
        if (endpoint.sink) {
            endpoint.sink->setRate(rate);
        } else if (endpoint.source) {
            endpoint.source->setRate(rate);
        }
    }
}

void StreamingEndpoints::out(uint8_t address, std::span<const uint8_t> packet, int64_t duration)
{
    Endpoint* endpoint = find(address);
    if (endpoint == nullptr || !endpoint->sink) {
        return;
    }
    // The drift is looked up at this endpoint's own elapsed time, including this packet.
    endpoint->elapsed += duration;
    endpoint->sink->setDriftPpb(clock_.ppbAt(endpoint->elapsed));
    endpoint->sink->consume(packet, duration);
}

std::size_t StreamingEndpoints::in(uint8_t address, std::span<uint8_t> room, int64_t duration)
{
    Endpoint* endpoint = find(address);
    if (endpoint == nullptr) {
        return 0;
    }
    if (endpoint->source) {
        endpoint->elapsed += duration;
        endpoint->source->setDriftPpb(clock_.ppbAt(endpoint->elapsed));
        return endpoint->source->produce(room, duration);
    }
    // A feedback endpoint reports on its data sink's state, using the drift at the sink's elapsed
    // time, because its own elapsed time never advances.
    Endpoint* data = endpoint->feedback ? find(endpoint->reportsOn) : nullptr;
    if (data == nullptr || !data->sink) {
        return 0;
    }
    return endpoint->feedback->write(room, *data->sink, clock_.ppbAt(data->elapsed));
}

IsoSink* StreamingEndpoints::sink(uint8_t address)
{
    Endpoint* endpoint = find(address);
    return endpoint != nullptr && endpoint->sink ? &*endpoint->sink : nullptr;
}

IsoSource* StreamingEndpoints::source(uint8_t address)
{
    Endpoint* endpoint = find(address);
    return endpoint != nullptr && endpoint->source ? &*endpoint->source : nullptr;
}

IsoSink* StreamingEndpoints::firstSink()
{
    for (auto& [address, endpoint] : endpoints_) {
        if (endpoint.sink) {
            return &*endpoint.sink;
        }
    }
    return nullptr;
}

IsoSource* StreamingEndpoints::firstSource()
{
    for (auto& [address, endpoint] : endpoints_) {
        if (endpoint.source) {
            return &*endpoint.source;
        }
    }
    return nullptr;
}

const FeedbackReporter* StreamingEndpoints::feedbackFor(uint8_t sinkAddress) const
{
    for (const auto& [address, endpoint] : endpoints_) {
        // Finds the feedback endpoint paired with this OUT address, or nullptr if none was paired.
        if (endpoint.feedback && endpoint.reportsOn == sinkAddress) {
            return &*endpoint.feedback;
        }
    }
    return nullptr;
}

const FeedbackReporter* StreamingEndpoints::firstFeedback() const
{
    for (const auto& [address, endpoint] : endpoints_) {
        if (endpoint.feedback) {
            return &*endpoint.feedback;
        }
    }
    return nullptr;
}

} // namespace sim
