#include "sim/streaming/streaming_endpoints.h"

namespace sim {
namespace {
constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kStreamingSubclass = 0x02;
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kSamplingFrequencyControl = 0x01;

bool isIsochronousData(const EndpointInfo& endpoint)
{
    return (endpoint.attributes & 0x03) == 0x01 && ((endpoint.attributes >> 4) & 0x03) == 0;
}
} // namespace

StreamingEndpoints::StreamingEndpoints(const DescriptorSet& descriptors, const ConfigurationLayout& layout)
    : descriptors_(descriptors)
{
    for (const AlternateSettingInfo& alternate : layout.alternateSettings()) {
        if (alternate.interfaceClass != kAudioClass || alternate.interfaceSubClass != kStreamingSubclass) {
            continue;
        }
        const auto format = findStreamFormat(descriptors.configuration, alternate.interfaceNumber,
                                             alternate.alternateSetting);
        for (const EndpointInfo& info : alternate.endpoints) {
            if (!isIsochronousData(info) || !format || endpoints_.contains(info.address)) {
                continue;
            }
            Endpoint endpoint;
            endpoint.address = info.address;
            endpoint.interfaceNumber = alternate.interfaceNumber;
            endpoint.alternateSetting = alternate.alternateSetting;
            const uint32_t rate = format->rates.empty() ? 48000 : format->rates.front();
            if (info.address & 0x80) {
                endpoint.source.emplace(*format, rate);
            } else {
                endpoint.sink.emplace(*format, rate);
            }
            endpoints_.emplace(info.address, std::move(endpoint));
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
    if (setup.type() != RequestType::Class || setup.recipient() != RequestRecipient::Endpoint ||
        (setup.value >> 8) != kSamplingFrequencyControl) {
        return std::nullopt;
    }
    Endpoint* endpoint = find(static_cast<uint8_t>(setup.index));
    if (endpoint == nullptr) {
        return std::nullopt;
    }
    if (setup.request == kSetCur && !setup.isIn()) {
        if (data.size() < 3) {
            return ControlResult::stall();
        }
        ++sampleRateRequests_;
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
        const std::size_t length = std::min<std::size_t>(data.size(), 3);
        std::copy_n(bytes, length, data.begin());
        return ControlResult::ack(length);
    }
    return ControlResult::stall();
}

void StreamingEndpoints::useAlternateSetting(uint8_t endpointAddress, uint8_t interfaceNumber,
                                             uint8_t alternateSetting)
{
    Endpoint* endpoint = find(endpointAddress);
    if (endpoint == nullptr ||
        (endpoint->interfaceNumber == interfaceNumber && endpoint->alternateSetting == alternateSetting)) {
        return;
    }
    endpoint->interfaceNumber = interfaceNumber;
    endpoint->alternateSetting = alternateSetting;
    const auto format = findStreamFormat(descriptors_.configuration, interfaceNumber, alternateSetting);
    if (!format) {
        return;
    }
    if (endpoint->sink) {
        endpoint->sink->setFormat(*format);
    } else {
        endpoint->source->setFormat(*format);
    }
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

void StreamingEndpoints::setDriftPpm(int32_t ppm)
{
    for (auto& [address, endpoint] : endpoints_) {
        if (endpoint.sink) {
            endpoint.sink->setDriftPpm(ppm);
        } else {
            endpoint.source->setDriftPpm(ppm);
        }
    }
}

} // namespace sim
