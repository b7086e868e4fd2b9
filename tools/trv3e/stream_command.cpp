// trv3e play and trv3e record: stream the test signal (or a WAV file's PCM) to or from
// the first render or capture endpoint for a while, and say what arrived.
#include <host/audio/usb_stream_client.h>
#include <sim/streaming/iso_sink.h>
#include <sim/streaming/iso_source.h>
#include <sim/streaming/pcm_source.h>
#include <sim/streaming/wav_file.h>
#include <platform/pool.h>

#include <fstream>
#include <iostream>
#include <mutex>

#include "commands.h"
#include "json_writer.h"
#include "session.h"
#include "start_report.h"
#include "stream_run.h"
#include "wave_path.h"

namespace {

struct StreamReport {
    bool capture = false;
    std::string path;
    std::string format;
    uint64_t framesMoved = 0;  // sent by the host (play) or received by it (record)
    uint64_t framesBitExact = 0;
    uint64_t glitches = 0;
    uint64_t silenceFrames = 0;
    std::map<uint64_t, uint64_t> packetSizes;  // bytes -> packets
    double simulatedSeconds = 0;
    double wallSeconds = 0;
    bool positions = false;
    double positionErrorMaxFrames = 0;
    double positionErrorMeanFrames = 0;
    uint64_t bufferFaults = 0;
    int64_t streamPoolBytes = 0;  // outstanding pool while the stream runs, less before it opened
    std::vector<std::string> verifier;
};

// Render over the USB stream directly: each URB is filled from the source.
class RawRenderPath final : public AudioPath {
public:
    RawRenderPath(PDEVICE_OBJECT fdo, const WAVEFORMATEXTENSIBLE& format, sim::PcmSource& source, NTSTATUS* status)
    {
        client_ = host::UsbStreamClient::open(fdo, false, format,
                                              {[&source](std::span<uint8_t> urb) { source.read(urb); }, {}}, status);
    }
    NTSTATUS start() override { return client_ ? client_->start() : STATUS_UNSUCCESSFUL; }
    void stop() override { client_.reset(); }
    std::string name() const override { return "usbstream"; }

private:
    std::unique_ptr<host::UsbStreamClient> client_;
};

// Capture over the USB stream directly: each chunk goes to the consumer.
class RawCapturePath final : public AudioPath {
public:
    RawCapturePath(PDEVICE_OBJECT fdo, const WAVEFORMATEXTENSIBLE& format,
                   std::function<void(std::span<const uint8_t>)> consume, NTSTATUS* status)
    {
        client_ = host::UsbStreamClient::open(fdo, true, format, {{}, std::move(consume)}, status);
    }
    NTSTATUS start() override { return client_ ? client_->start() : STATUS_UNSUCCESSFUL; }
    void stop() override { client_.reset(); }
    std::string name() const override { return "usbstream"; }

private:
    std::unique_ptr<host::UsbStreamClient> client_;
};

// What the host received, checked against what the device's source sent.
class CaptureCheck {
public:
    CaptureCheck(const sim::StreamFormat& format, uint32_t rate) : sink_(format, rate), frameBytes_(format.frameBytes()) {}
    void consume(std::span<const uint8_t> chunk)
    {
        std::lock_guard lock(mutex_);
        sink_.consume(chunk, 0);
        for (std::size_t at = 0; at + frameBytes_ <= chunk.size(); at += frameBytes_) {
            bool silent = true;
            for (std::size_t i = 0; i < frameBytes_ && silent; ++i) {
                silent = chunk[at + i] == 0;
            }
            silence_ += silent ? 1 : 0;
        }
    }
    sim::IsoSink& sink() { return sink_; }
    uint64_t silence() const { return silence_; }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    sim::IsoSink sink_;
    std::size_t frameBytes_;
    uint64_t silence_ = 0;
};

void printReport(const StreamReport& report)
{
    std::cout << (report.capture ? "record" : "play") << " via " << report.path << ", " << report.format << "\n"
              << "  frames " << (report.capture ? "received" : "sent") << ": " << report.framesMoved << "\n"
              << "  bit-exact frames" << (report.capture ? "" : " at the device") << ": " << report.framesBitExact
              << "\n"
              << "  glitches: " << report.glitches << "\n";
    if (report.capture) {
        std::cout << "  silent frames: " << report.silenceFrames << "\n";
    } else {
        std::cout << "  packet sizes (bytes: packets):";
        for (const auto& [size, count] : report.packetSizes) {
            std::cout << " " << size << ": " << count;
        }
        std::cout << "\n";
    }
    if (report.positions) {
        std::cout << "  position error: worst " << report.positionErrorMaxFrames << " frames, mean "
                  << report.positionErrorMeanFrames << " frames\n"
                  << "  " << (report.capture ? "overruns" : "underruns") << ": " << report.bufferFaults << "\n";
    }
    std::cout << "  pool bytes for the open stream: " << report.streamPoolBytes << "\n";
    std::cout << "  " << report.simulatedSeconds << " simulated s in " << report.wallSeconds << " wall s";
    if (report.wallSeconds > 0) {
        std::cout << " (" << static_cast<uint64_t>(report.simulatedSeconds / report.wallSeconds) << "x)";
    }
    std::cout << "\n";
    for (const auto& line : report.verifier) {
        std::cout << "verifier: " << line << "\n";
    }
}

std::string reportJson(const StreamReport& report)
{
    JsonWriter json;
    json.beginObject().key(report.capture ? "record" : "play").beginObject();
    json.key("path").value(report.path);
    json.key(report.capture ? "framesReceived" : "framesSent").value(report.framesMoved);
    json.key("framesBitExact").value(report.framesBitExact);
    json.key("glitches").value(report.glitches);
    if (report.capture) {
        json.key("silenceFrames").value(report.silenceFrames);
    } else {
        json.key("packetSizes").beginObject();
        for (const auto& [size, count] : report.packetSizes) {
            json.key(std::to_string(size)).value(count);
        }
        json.endObject();
    }
    json.key("streamPoolBytes").value(report.streamPoolBytes);
    json.key("simulatedSeconds").value(report.simulatedSeconds);
    json.key("wallSeconds").value(report.wallSeconds);
    if (report.positions) {
        json.key("positionErrorMaxFrames").value(report.positionErrorMaxFrames);
        json.key("positionErrorMeanFrames").value(report.positionErrorMeanFrames);
        json.key(report.capture ? "overruns" : "underruns").value(report.bufferFaults);
    }
    json.key("verifier").beginArray();
    for (const auto& line : report.verifier) {
        json.value(line);
    }
    json.endArray().endObject().endObject();
    return json.str() + "\n";
}

int64_t outstandingPoolBytes(platform::Machine& machine)
{
    int64_t bytes = 0;
    for (const platform::PoolTagUsage& usage : machine.pool().usage()) {
        bytes += static_cast<int64_t>(usage.bytes);
    }
    return bytes;
}

std::optional<sim::WavData> readInput(const Arguments& arguments, const char* option, StreamRequest* request,
                                      std::string* error)
{
    if (!arguments.has(option)) {
        return std::nullopt;
    }
    auto wav = sim::readWav(arguments.get(option));
    if (!wav) {
        *error = "cannot read " + arguments.get(option) + ": " + wav.error();
        return std::nullopt;
    }
    // The file chooses the format unless the options do.
    if (!request->rate) {
        request->rate = wav->info.rate;
    }
    if (!request->bits) {
        request->bits = wav->info.bits;
    }
    request->channels = wav->info.channels;
    return std::move(*wav);
}

int runStream(const Arguments& arguments, bool capture)
{
    std::string error;
    std::optional<StreamRequest> request = streamRequest(arguments, capture, &error);
    std::optional<sim::WavData> input =
        request ? readInput(arguments, capture ? "source" : "input", &*request, &error) : std::nullopt;
    if (!error.empty()) {
        std::cerr << "trv3e: " << error << "\n";
        return 2;
    }
    int exitCode = 0;
    std::unique_ptr<DriverSession> session = startSession(arguments, &exitCode);
    if (!session) {
        return exitCode;
    }
    host::UsbPort& port = session->port();
    NTSTATUS status = STATUS_SUCCESS;
    PDEVICE_OBJECT fdo = session->functionalDevice();
    std::optional<WAVEFORMATEXTENSIBLE> format =
        chooseFormat(host::UsbStreamClient::formats(fdo, capture), *request, &error);
    if (!format) {
        std::cerr << "trv3e: " << error << "\n";
        return 1;
    }
    const sim::StreamFormat layout = streamFormatOf(*format);
    if (input && (input->info.containerBytes != layout.subslotBytes || input->info.bits != layout.bits)) {
        std::cerr << "trv3e: the file's samples (" << input->info.bits << " bits in " << input->info.containerBytes
                  << " bytes) are not the endpoint's (" << layout.bits << " in " << layout.subslotBytes << ")\n";
        return 1;
    }

    StreamReport report;
    report.capture = capture;
    const int64_t poolBeforeOpen = outstandingPoolBytes(session->machine());
    report.format = formatText(*format);
    std::unique_ptr<sim::PcmSource> source;
    std::unique_ptr<CaptureCheck> check;
    std::unique_ptr<AudioPath> path;
    {
        auto lock = port.lockDevice();
        auto& endpoints = port.streaming();
        if (capture) {
            if (input && endpoints.firstSource() != nullptr) {
                endpoints.firstSource()->play(input->pcm);
            }
        } else if (sim::IsoSink* sink = endpoints.firstSink()) {
            if (input) {
                sink->expectPcm(input->pcm);
            }
        }
    }
    if (capture) {
        check = std::make_unique<CaptureCheck>(layout, format->Format.nSamplesPerSec);
        if (input) {
            check->sink().expectPcm(input->pcm);
        }
        if (arguments.has("wav")) {
            check->sink().recordTo(arguments.get("wav"));
        }
        auto consume = [&check](std::span<const uint8_t> chunk) { check->consume(chunk); };
        path = arguments.has("raw") ? std::unique_ptr<AudioPath>(new RawCapturePath(fdo, *format, consume, &status))
                                    : makeWaveCapturePath(*session, *format, consume, &status);
    } else {
        source = input ? std::make_unique<sim::PcmSource>(layout, input->pcm) : std::make_unique<sim::PcmSource>(layout);
        path = arguments.has("raw") ? std::unique_ptr<AudioPath>(new RawRenderPath(fdo, *format, *source, &status))
                                    : makeWaveRenderPath(*session, *format, *source, &status);
    }
    if (NT_SUCCESS(status)) {
        status = path->start();
    }
    if (!NT_SUCCESS(status)) {
        std::cerr << "trv3e: the stream did not start: NTSTATUS " << statusText(status) << "\n";
        return 1;
    }
    if (!capture && arguments.has("wav")) {
        // Once the stream has set the endpoint's rate, and before its first packet arrives.
        auto lock = port.lockDevice();
        if (sim::IsoSink* sink = port.streaming().firstSink()) {
            sink->recordTo(arguments.get("wav"));
        }
    }
    report.path = path->name();
    report.simulatedSeconds = request->seconds;
    report.wallSeconds = runSimulated(*session, request->seconds);
    report.streamPoolBytes = outstandingPoolBytes(session->machine()) - poolBeforeOpen;
    path->stop();
    session->machine().runFor(20 * platform::kMillisecond);  // the last transfers come back
    report.positions = path->reportsPositions();
    report.positionErrorMaxFrames = path->positionErrorMaxFrames();
    report.positionErrorMeanFrames = path->positionErrorMeanFrames();
    report.bufferFaults = path->bufferFaults();
    path.reset();

    if (capture) {
        std::lock_guard lock(check->mutex());
        const sim::SinkStats& stats = check->sink().stats();
        report.framesMoved = stats.framesReceived;
        report.framesBitExact = stats.framesBitExact;
        report.glitches = stats.glitches;
        report.silenceFrames = check->silence();
        check->sink().stopRecording();
    } else {
        auto lock = port.lockDevice();
        report.framesMoved = source->framesRead();
        if (sim::IsoSink* sink = port.streaming().firstSink()) {
            const sim::SinkStats& stats = sink->stats();
            report.framesBitExact = stats.framesBitExact;
            report.glitches = stats.glitches;
            for (const auto& [frames, count] : stats.packetFrames) {
                report.packetSizes[frames * layout.frameBytes()] += count;
            }
            sink->stopRecording();
        }
    }
    session->finish(&report.verifier);
    printReport(report);
    if (arguments.has("json")) {
        std::ofstream(arguments.get("json")) << reportJson(report);
    }
    // A wave client may trust the position to within the transfer the device is playing:
    // the driver moves audio in transfers of five milliseconds.
    const double urbFrames = 5.0 * format->Format.nSamplesPerSec / 1000.0;
    const bool positionsOk = !report.positions || report.positionErrorMaxFrames <= urbFrames;
    const bool clean = report.glitches == 0 && report.bufferFaults == 0 && report.framesBitExact > 0 && positionsOk &&
                       report.verifier.empty();
    return clean ? 0 : 1;
}

} // namespace

int runPlay(const Arguments& arguments) { return runStream(arguments, false); }
int runRecord(const Arguments& arguments) { return runStream(arguments, true); }
