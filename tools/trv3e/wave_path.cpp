/*
 * Builds the playback and recording paths that go through a wave filter the way a Windows audio
 * client does. openPin creates pin 0 in the requested format on the first suitable filter. The
 * make functions wrap that pin in a SystemAudioClient that pulls render data from a PcmSource or
 * pushes captured data to a callback. WavePath runs the stream through the client and checks every
 * position it reads against the frames the simulated device's first sink or source has counted.
 */
#include "wave_path.h"

#include <host/audio/system_audio_client.h>
#include <platform/ks_client.h>
#include <platform/portcls_host.h>
#include <sim/streaming/iso_sink.h>
#include <sim/streaming/iso_source.h>
#include <sim/streaming/pcm_source.h>

#include <cmath>
#include <cstring>

#include "session.h"

namespace {

// The first wave filter whose streaming pin (pin 0) carries audio in the direction asked:
// into the filter for playback, out of it for recording. Filters are found as a Windows
// audio client finds them, among the render (capture) interfaces of the device.
NTSTATUS openWaveFilter(DriverSession& session, bool capture, std::unique_ptr<platform::KsFilter>* filter)
{
    // Interfaces are tried in the order the session lists them; one that fails to open, is not
    // WaveCyclic or has no pins is skipped, and the PinCount check keeps Pins[0] in range.
    for (const std::u16string& path : session.interfacePaths(capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER)) {
        std::unique_ptr<platform::KsFilter> candidate;
        if (!NT_SUCCESS(platform::KsFilter::open(path, &candidate)) ||
            candidate->kind() != platform::SubdeviceKind::WaveCyclic || candidate->descriptor().PinCount == 0) {
            continue;
        }
        const KSPIN_DATAFLOW flow = candidate->descriptor().Pins[0].KsPinDescriptor.DataFlow;
        // The host sends playback data into the pin, so playback wants KSPIN_DATAFLOW_IN and
        // recording KSPIN_DATAFLOW_OUT; a filter facing the other way is passed over.
        if (flow == (capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN)) {
            *filter = std::move(candidate);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

#pragma pack(push, 1)
// Packed so the WAVEFORMATEXTENSIBLE follows the KSDATAFORMAT header with no gap; FormatSize
// counts both parts.
struct WaveDataFormat {
    KSDATAFORMAT header;
    WAVEFORMATEXTENSIBLE wave;
};
#pragma pack(pop)

// On success the filter and its pin 0 come back together; if pin creation fails, *filter stays set
// and that status is returned.
NTSTATUS openPin(DriverSession& session, bool capture, const WAVEFORMATEXTENSIBLE& format,
                 std::unique_ptr<platform::KsFilter>* filter, std::unique_ptr<platform::KsPin>* pin)
{
    NTSTATUS status = openWaveFilter(session, capture, filter);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WaveDataFormat request{};
    request.header.FormatSize = sizeof(request);
    request.header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    request.header.SubFormat = format.SubFormat;
    request.header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    request.header.SampleSize = format.Format.nBlockAlign;
    request.wave = format;
    return (*filter)->createPin(0, request.header, pin);
}

// Position accuracy: every position the client reads, against the frames the device had
// really taken (render) or given (capture) by then.
class PositionCheck {
public:
    explicit PositionCheck(ULONG blockAlign) : blockAlign_(blockAlign) {}
    // Bytes are divided by blockAlign as integers first, so partial frames drop: with blockAlign
    // 4, 4002 bytes is 1000 frames, and a device count of 998 gives an error of 2.
    void observe(ULONGLONG positionBytes, uint64_t deviceFrames)
    {
        const double error = std::fabs(static_cast<double>(positionBytes / blockAlign_) - static_cast<double>(deviceFrames));
        worst_ = std::max(worst_, error);
        sum_ += error;
        ++count_;
    }
    double worst() const { return worst_; }
    // Zero when nothing was observed, rather than dividing by zero.
    double mean() const { return count_ == 0 ? 0 : sum_ / static_cast<double>(count_); }

private:
    ULONG blockAlign_;
    double worst_ = 0;
    double sum_ = 0;
    uint64_t count_ = 0;
};

class WavePath final : public AudioPath {
public:
    // positions_ reads client_ in this list, which works because client_ is declared before
    // positions_; reordering those members would read client_ before it is set.
    WavePath(std::unique_ptr<platform::KsFilter> filter, std::unique_ptr<host::SystemAudioClient> client, bool capture,
             std::function<uint64_t()> deviceFrames)
        : filter_(std::move(filter)), client_(std::move(client)), capture_(capture),
          positions_(client_->blockAlign()), deviceFrames_(std::move(deviceFrames))
    {
        // Each position the client reports is paired with the device's frame count read at that
        // same moment.
        client_->setPositionObserver(
            [this](const host::PositionSample& sample) { positions_.observe(sample.bytes, deviceFrames_()); });
    }
    NTSTATUS start() override { return client_->start(); }
    // Faults are read from the client's counters before it is released: overruns for capture,
    // underruns for render. A second stop keeps the count, and the client, which holds the pin,
    // goes before the filter.
    void stop() override
    {
        if (client_) {
            const auto counters = client_->counters();
            faults_ = capture_ ? counters.overruns : counters.underruns;
            client_.reset();  // stops and closes the pin
        }
        filter_.reset();
    }
    std::string name() const override { return "wave"; }
    bool reportsPositions() const override { return true; }
    double positionErrorMaxFrames() const override { return positions_.worst(); }
    double positionErrorMeanFrames() const override { return positions_.mean(); }
    uint64_t bufferFaults() const override { return faults_; }
    // pause, resume and positionFrames use client_ unchecked, so they belong before stop.
    NTSTATUS pause() override { return client_->pause(); }
    NTSTATUS resume() override { return client_->resume(); }
    uint64_t positionFrames() const override { return client_->positionBytes() / client_->blockAlign(); }

private:
    std::unique_ptr<platform::KsFilter> filter_;
    std::unique_ptr<host::SystemAudioClient> client_;
    bool capture_;
    PositionCheck positions_;
    std::function<uint64_t()> deviceFrames_;
    uint64_t faults_ = 0;
};

} // namespace

std::unique_ptr<AudioPath> makeWaveRenderPath(DriverSession& session, const WAVEFORMATEXTENSIBLE& format,
                                              sim::PcmSource& source, NTSTATUS* status)
{
    std::unique_ptr<platform::KsFilter> filter;
    std::unique_ptr<platform::KsPin> pin;
    *status = openPin(session, false, format, &filter, &pin);
    if (!NT_SUCCESS(*status)) {
        return nullptr;
    }
    const ULONG blockAlign = format.Format.nBlockAlign;
    // The audio engine keeps about 20 ms written ahead of the play position.
    const ULONG leadFrames = format.Format.nSamplesPerSec / 50;
    // At 48000 Hz the lead is 960 frames. The callback fills frames times blockAlign bytes from
    // source and reports every frame written; source is held by reference and must outlive the
    // path.
    auto client = host::SystemAudioClient::render(std::move(pin), leadFrames, [&source, blockAlign](BYTE* data, ULONG frames) {
        source.read({data, static_cast<std::size_t>(frames) * blockAlign});
        return frames;
    });
    sim::IsoSink* sink = nullptr;
    {
        // Endpoints are read under the port's device lock; with no endpoints or no sink the device
        // count reads 0, so each position error is then the position itself.
        auto lock = session.port().lockDevice();
        sim::StreamingEndpoints* endpoints = session.deviceEndpoints();
        sink = endpoints != nullptr ? endpoints->firstSink() : nullptr;
    }
    return std::make_unique<WavePath>(std::move(filter), std::move(client), false,
                                      [sink] { return sink != nullptr ? sink->framesArrived() : 0; });
}

std::unique_ptr<AudioPath> makeWaveCapturePath(DriverSession& session, const WAVEFORMATEXTENSIBLE& format,
                                               std::function<void(std::span<const uint8_t>)> consume,
                                               NTSTATUS* status)
{
    std::unique_ptr<platform::KsFilter> filter;
    std::unique_ptr<platform::KsPin> pin;
    *status = openPin(session, true, format, &filter, &pin);
    if (!NT_SUCCESS(*status)) {
        return nullptr;
    }
    const ULONG blockAlign = format.Format.nBlockAlign;
    auto client = host::SystemAudioClient::capture(
        std::move(pin), [consume = std::move(consume), blockAlign](const BYTE* data, ULONG frames) {
            consume({data, static_cast<std::size_t>(frames) * blockAlign});
        });
    sim::IsoSource* source = nullptr;
    {
        // Same locked lookup as for render, counting the first source's produced frames.
        auto lock = session.port().lockDevice();
        sim::StreamingEndpoints* endpoints = session.deviceEndpoints();
        source = endpoints != nullptr ? endpoints->firstSource() : nullptr;
    }
    return std::make_unique<WavePath>(std::move(filter), std::move(client), true,
                                      [source] { return source != nullptr ? source->framesProduced() : 0; });
}
