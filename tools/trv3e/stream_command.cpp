// trv3e play and trv3e record: stream the test signal (or a WAV file's PCM) to or from
// the first render or capture endpoint for a while, and say what arrived.
#include <host/report/engine_report.h>
#include <sim/streaming/device_clock.h>
#include <sim/streaming/iso_sink.h>
#include <sim/streaming/iso_source.h>
#include <sim/streaming/pcm_source.h>
#include <sim/streaming/wav_file.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <mutex>

#include "commands.h"
#include "json_writer.h"
#include "output.h"
#include "session.h"
#include "start_report.h"
#include "stream_run.h"
#include "topology_mute.h"
#include "wave_path.h"

namespace {

// One pause of the pin: where the client's position stood when it paused and when it ran
// again (the same frame when the stream keeps its place).
struct PauseRecord {
    uint64_t atFrame = 0;
    double forMs = 0;
    uint64_t resumedAtFrame = 0;
};

// Holds everything runStream measures in one run, filled in stages: format and path once the
// stream opens, counts after it stops, and framesWrong, framesMuted and framesInFlight last.
// printReport and reportJson only read it.
struct StreamReport {
    bool capture = false;
    std::string path;
    std::string format;
    // Every frame sent (by the host for play, by the device for record) is bit-exact at
    // the other end, wrong there, or was still in flight when the stream stopped.
    uint64_t framesSent = 0;
    uint64_t framesReceived = 0;
    uint64_t framesBitExact = 0;
    uint64_t framesWrong = 0;
    uint64_t framesInFlight = 0;
    uint64_t framesMuted = 0;  // silenced by the mute the user asked for, where it was asked
    uint64_t glitches = 0;
    std::vector<std::string> notes;
    // Used for record only: frames whose every byte was zero at the host, as counted by
    // CaptureCheck.
    uint64_t silenceFrames = 0;
    std::map<uint64_t, uint64_t> packetSizes;  // bytes -> packets
    // The requested seconds plus any pause length; wallSeconds is the real time runSimulated took.
    double simulatedSeconds = 0;
    double wallSeconds = 0;
    // False when the path reports no positions; the position errors and buffer faults are then
    // neither printed nor checked.
    bool positions = false;
    double positionErrorMaxFrames = 0;
    double positionErrorMeanFrames = 0;
    // Counts underruns for play and overruns for record, as the path reports them.
    uint64_t bufferFaults = 0;
    // --mute-at/--unmute-at: the mute node set, when, and the silence the device received.
    std::optional<ULONG> muteNode;
    double muteAt = 0;
    std::optional<double> unmuteAt;
    NTSTATUS muteStatus = STATUS_SUCCESS;
    // Used for play only: runs of silence that the device's sink found.
    std::vector<sim::SilentSpan> silentSpans;
    bool spansAsMuted = true;  // every span lies where the stream was muted
    std::vector<PauseRecord> pauses;
    // The device side of playback: its buffer over the run, what its feedback endpoint
    // reported (asynchronous devices), and the rate the host's schedule ended up sending.
    bool deviceBuffer = false;
    int64_t deviceBufferMin = 0;
    int64_t deviceBufferMax = 0;
    double settledRateHz = 0;
    bool feedback = false;
    double feedbackMinHz = 0;
    double feedbackMeanHz = 0;
    double feedbackMaxHz = 0;
    int64_t streamPoolBytes = 0;  // outstanding pool while the stream runs, less before it opened
    std::vector<std::string> verifier;
};

// Muting reaches the device with the transfers filled after the request: the ones already
// in the USB stack play out first. A span of silence further than this from the times the
// user muted and unmuted is no mute but a fault.
constexpr double kMuteSlackSeconds = 0.1;

bool spansLieInTheMute(const StreamReport& report, uint32_t rate)
{
    // Widens the mute window by the slack on both sides and converts it to frames; with no unmute,
    // the window runs to the end of the simulated time. Mute at 2 s, unmute at 4 s and 48000 Hz
    // give frames 91200 to 196800, so a span from 96000 to 192000 counts as muted.
    const double from = (report.muteAt - kMuteSlackSeconds) * rate;
    const double to = (report.unmuteAt.value_or(report.simulatedSeconds) + kMuteSlackSeconds) * rate;
    for (const sim::SilentSpan& span : report.silentSpans) {
        // Without a mute request, any span fails the check, while no spans at all passes.
        if (!report.muteNode || static_cast<double>(span.fromFrame) < from || static_cast<double>(span.toFrame) > to) {
            return false;
        }
    }
    return true;
}

// --mute-at S [--unmute-at S]: both within the run, the unmute after the mute.
void readMuteRequest(const Arguments& arguments, double seconds, double* muteAt, std::optional<double>* unmuteAt)
{
    // An unmute alone is rejected before either time is read.
    if (arguments.has("unmute-at") && !arguments.has("mute-at")) {
        throw UsageError("--unmute-at needs --mute-at");
    }
    *muteAt = *arguments.decimalNumber("mute-at", 0, seconds);
    // The mute must fall strictly inside the run: --seconds 10 --mute-at 10 is rejected. The
    // message names --seconds, or the 10 s it defaults to.
    if (*muteAt >= seconds) {
        throw UsageError("--mute-at " + arguments.get("mute-at") + " is not within the " + arguments.get("seconds", "10") +
                         " s run");
    }
    if (arguments.has("unmute-at")) {
        const double value = *arguments.decimalNumber("unmute-at", 0, seconds);
        // Equal times are rejected, while an unmute right at the run's end is allowed.
        if (value <= *muteAt) {
            throw UsageError("--unmute-at must come after --mute-at");
        }
        *unmuteAt = value;
    }
}

// What the host received, checked against what the device's source sent.
class CaptureCheck {
public:
    // Bytes per frame are taken once from the format; consume steps through each chunk by that
    // size.
    CaptureCheck(const sim::StreamFormat& format, uint32_t rate) : sink_(format, rate), frameBytes_(format.frameBytes()) {}
    // Called by the capture path with each chunk the host received. It feeds the sink's comparison
    // and counts all-zero frames, under the mutex that runStream also takes to read the totals.
    void consume(std::span<const uint8_t> chunk)
    {
        std::lock_guard lock(mutex_);
        sink_.consume(chunk, 0);
        // Frames are taken from the chunk's start in whole steps, so the count assumes each chunk
        // starts on a frame boundary. A trailing partial frame is not counted.
        for (std::size_t at = 0; at + frameBytes_ <= chunk.size(); at += frameBytes_) {
            bool silent = true;
            // The loop stops at the first nonzero byte, so a frame counts as silent only when all
            // its bytes are zero.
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
    // Names the end that checked the frames: the host for record, the device for play.
    const char* receiver = report.capture ? "the host" : "the device";
    std::cout << (report.capture ? "record" : "play") << " via " << report.path << ", " << report.format << "\n";
    for (const auto& note : report.notes) {
        std::cout << "  note: " << note << "\n";
    }
    // These lines account for every frame sent: bit-exact, wrong, muted (shown only when nonzero)
    // and still in flight.
    std::cout << "  frames sent" << (report.capture ? " by the device" : "") << ": " << report.framesSent << "\n"
              << "    bit-exact at " << receiver << ": " << report.framesBitExact << "\n"
              << "    wrong at " << receiver << ": " << report.framesWrong << "\n"
              << (report.framesMuted != 0 ? "    silenced by the mute: " + std::to_string(report.framesMuted) + "\n" : "")
              << "    still in flight at stop: " << report.framesInFlight << "\n"
              << "  frames received by " << receiver << ": " << report.framesReceived << "\n"
              << "  glitches: " << report.glitches << "\n";
    // Record prints the host's silent-frame count; play prints the packet-size histogram from the
    // device's sink.
    if (report.capture) {
        std::cout << "  silent frames: " << report.silenceFrames << "\n";
    } else {
        std::cout << "  packet sizes (bytes: packets):";
        for (const auto& [size, count] : report.packetSizes) {
            std::cout << " " << size << ": " << count;
        }
        std::cout << "\n";
    }
    // This block appears only when --mute-at opened a mute node. It shows the first failing status
    // among the mute requests.
    if (report.muteNode) {
        std::cout << "  mute (node " << *report.muteNode << "): on at " << report.muteAt << " s";
        if (report.unmuteAt) {
            std::cout << ", off at " << *report.unmuteAt << " s";
        }
        if (!NT_SUCCESS(report.muteStatus)) {
            std::cout << ", request failed: NTSTATUS " << statusText(report.muteStatus);
        }
        std::cout << "\n";
        if (report.silentSpans.empty()) {
            std::cout << "  silent span at the device: none\n";
        }
    }
    // A span is labelled muted only when a mute was asked for and every span lay inside it.
    for (const sim::SilentSpan& span : report.silentSpans) {
        std::cout << "  silent span at the device: frames " << span.fromFrame << " to " << span.toFrame << " ("
                  << span.toFrame - span.fromFrame << " frames"
                  << (report.muteNode && report.spansAsMuted ? ", muted" : ", not asked for") << ")\n";
    }
    for (const PauseRecord& pause : report.pauses) {
        std::cout << "  paused at frame " << pause.atFrame << " for " << pause.forMs << " ms, ran again at frame "
                  << pause.resumedAtFrame << "\n";
    }
    if (report.deviceBuffer) {
        std::cout << "  device buffer: " << report.deviceBufferMin << " to " << report.deviceBufferMax << " frames\n"
                  << "  schedule settled at " << report.settledRateHz << " Hz\n";
    }
    if (report.feedback) {
        std::cout << "  feedback: min " << report.feedbackMinHz << " Hz, mean " << report.feedbackMeanHz << " Hz, max "
                  << report.feedbackMaxHz << " Hz\n";
    }
    if (report.positions) {
        std::cout << "  position error: worst " << report.positionErrorMaxFrames << " frames, mean "
                  << report.positionErrorMeanFrames << " frames\n"
                  << "  " << (report.capture ? "overruns" : "underruns") << ": " << report.bufferFaults << "\n";
    }
    std::cout << "  pool bytes for the open stream: " << report.streamPoolBytes << "\n";
    std::cout << "  " << report.simulatedSeconds << " simulated s in " << report.wallSeconds << " wall s";
    // The speed ratio is skipped for zero wall time and truncated to a whole multiple.
    if (report.wallSeconds > 0) {
        std::cout << " (" << static_cast<uint64_t>(report.simulatedSeconds / report.wallSeconds) << "x)";
    }
    std::cout << "\n";
    for (const auto& line : report.verifier) {
        std::cout << "verifier: " << line << "\n";
    }
}

// Writes the same data under a "play" or "record" object. Record adds silenceFrames; play adds
// packetSizes, keyed by byte size as a string, plus silentSpans and pauses.
std::string reportJson(const StreamReport& report)
{
    JsonWriter json;
    json.beginObject().key(report.capture ? "record" : "play").beginObject();
    json.key("path").value(report.path);
    json.key("format").value(report.format);
    json.key("framesSent").value(report.framesSent);
    json.key("framesReceived").value(report.framesReceived);
    json.key("framesBitExact").value(report.framesBitExact);
    json.key("framesWrong").value(report.framesWrong);
    json.key("framesInFlightAtStop").value(report.framesInFlight);
    json.key("framesMuted").value(report.framesMuted);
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
    if (!report.capture) {
        json.key("silentSpans").beginArray();
        for (const sim::SilentSpan& span : report.silentSpans) {
            json.beginObject().key("fromFrame").value(span.fromFrame).key("toFrame").value(span.toFrame).endObject();
        }
        json.endArray();
        json.key("pauses").beginArray();
        for (const PauseRecord& pause : report.pauses) {
            json.beginObject();
            json.key("atFrame").value(pause.atFrame);
            json.key("forMs").value(pause.forMs);
            json.key("resumedAtFrame").value(pause.resumedAtFrame);
            json.endObject();
        }
        json.endArray();
    }
    if (report.deviceBuffer) {
        json.key("deviceBufferFrames").beginObject();
        json.key("min").value(report.deviceBufferMin).key("max").value(report.deviceBufferMax);
        json.endObject();
        json.key("settledRateHz").value(report.settledRateHz);
    }
    if (report.feedback) {
        json.key("feedbackHz").beginObject();
        json.key("min").value(report.feedbackMinHz).key("mean").value(report.feedbackMeanHz);
        json.key("max").value(report.feedbackMaxHz);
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
    json.key("notes").beginArray();
    for (const auto& note : report.notes) {
        json.value(note);
    }
    json.endArray();
    json.key("verifier").beginArray();
    for (const auto& line : report.verifier) {
        json.value(line);
    }
    json.endArray().endObject().endObject();
    return json.str() + "\n";
}

// Returns null when the device has no audio function or no sink endpoint. Every caller here holds
// the device lock.
sim::IsoSink* firstSink(DriverSession& session)
{
    sim::StreamingEndpoints* endpoints = session.deviceEndpoints();
    return endpoints != nullptr ? endpoints->firstSink() : nullptr;
}

// Reads the WAV named by the option, if it is given; an unreadable file is a UsageError. A
// trailing partial frame becomes a note, not an error.
std::optional<sim::WavData> readInput(const Arguments& arguments, const char* option, StreamRequest* request,
                                      StreamReport* report)
{
    if (!arguments.has(option)) {
        return std::nullopt;
    }
    auto wav = sim::readWav(arguments.get(option));
    if (!wav) {
        throw UsageError("--" + std::string(option) + ": " + wav.error());
    }
    if (wav->partialFrameBytes != 0) {
        report->notes.push_back(arguments.get(option) + " ends with " + std::to_string(wav->partialFrameBytes) +
                                " bytes of a partial frame; they are left out");
    }
    // The file chooses the format unless the options do.
    if (!request->rate) {
        request->rate = wav->info.rate;
    }
    if (!request->bits) {
        request->bits = wav->info.bits;
    }
    // The channel count always comes from the file, while rate and bits from the file only fill
    // what the options left unset.
    request->channels = wav->info.channels;
    return std::move(*wav);
}

// Checks options and output files before starting a session, then chooses the endpoint format,
// opens the path and runs the simulated time with timed mute and pause actions. It then stops,
// collects counts from the host's or device's checker, finishes the session, and prints and writes
// the report. It returns failed unless every check passed.
int runStream(const Arguments& arguments, bool capture)
{
    StreamReport report;
    std::optional<StreamRequest> request = streamRequest(arguments, capture);
    // The file option is --source for record, where the device's source plays it, and --input for
    // play.
    std::optional<sim::WavData> input = readInput(arguments, capture ? "source" : "input", &*request, &report);
    if (arguments.has("mute-at") || arguments.has("unmute-at")) {
        readMuteRequest(arguments, request->seconds, &report.muteAt, &report.unmuteAt);
    }
    // Both outputs are checked before the session starts, so an unwritable path fails before any
    // simulated time is spent.
    checkOutputWritable(arguments, "json");
    checkOutputWritable(arguments, "wav");
    std::unique_ptr<DriverSession> session = startSession(arguments);
    host::UsbPort& port = session->port();
    NTSTATUS status = STATUS_SUCCESS;
    std::string error;
    std::vector<host::StreamingSetting> settings;
    {
        auto lock = port.lockDevice();
        settings = host::streamingSettings(port.device());
    }
    std::optional<WAVEFORMATEXTENSIBLE> format = chooseFormat(
        host::firstEngineFormats(host::describeEngines(session->functionalDevice(), settings), capture), *request,
        &error);
    if (!format) {
        throw RunError(error);
    }
    const sim::StreamFormat layout = streamFormatOf(*format);
    // No conversion happens here, so the file's samples must already match the endpoint's bit
    // depth and container size. For example, 24-bit samples in 3-byte slots do not fit a 24-in-4
    // endpoint.
    if (input && (input->info.containerBytes != layout.subslotBytes || input->info.bits != layout.bits)) {
        throw RunError("the file's samples (" + std::to_string(input->info.bits) + " bits in " +
                       std::to_string(input->info.containerBytes) + " bytes) are not the endpoint's (" +
                       std::to_string(layout.bits) + " in " + std::to_string(layout.subslotBytes) + ")");
    }

    report.capture = capture;
    // Sampled before the stream opens; streamPoolBytes subtracts it while the stream is still
    // open.
    const int64_t poolBeforeOpen = session->outstandingPoolBytes();
    report.format = formatText(*format);
    std::unique_ptr<sim::PcmSource> source;
    std::unique_ptr<CaptureCheck> check;
    std::unique_ptr<AudioPath> path;
    {
        // Sets up the device clock and the device's side of the test before the path opens. For
        // record, the device's source plays the file; for play, the device's sink is given it to
        // compare frames against.
        auto lock = port.lockDevice();
        sim::StreamingEndpoints* endpoints = session->deviceEndpoints();
        sim::IsoSource* deviceSource = endpoints != nullptr ? endpoints->firstSource() : nullptr;
        sim::IsoSink* deviceSink = endpoints != nullptr ? endpoints->firstSink() : nullptr;
        if (endpoints != nullptr) {
            endpoints->clock().setOffsetPpm(request->devicePpm);
            endpoints->clock().setDrift(request->deviceDrift);
        }
        if (input && capture && deviceSource != nullptr) {
            deviceSource->play(input->pcm);
        } else if (input && !capture && deviceSink != nullptr) {
            deviceSink->expectPcm(input->pcm);
        }
    }
    if (capture) {
        // For record, the host checker expects the same PCM the device's source plays, and --wav
        // records what the host received.
        check = std::make_unique<CaptureCheck>(layout, format->Format.nSamplesPerSec);
        if (input) {
            check->sink().expectPcm(input->pcm);
        }
        if (arguments.has("wav")) {
            check->sink().recordTo(arguments.get("wav"));
        }
        // The lambda refers to check, which must outlive the path; the path is reset before check
        // is read.
        auto consume = [&check](std::span<const uint8_t> chunk) { check->consume(chunk); };
        path = makeWaveCapturePath(*session, *format, consume, &status);
    } else {
        // Without a file, the source is built from the layout alone.
        source = input ? std::make_unique<sim::PcmSource>(layout, input->pcm) : std::make_unique<sim::PcmSource>(layout);
        path = makeWaveRenderPath(*session, *format, *source, &status);
    }
    // status may already hold a failure from making the path, and start is then not attempted.
    if (NT_SUCCESS(status)) {
        status = path->start();
    }
    if (!NT_SUCCESS(status)) {
        throw RunError("the stream did not start: NTSTATUS " + statusText(status));
    }
    if (!capture && arguments.has("wav")) {
        // Once the stream has set the endpoint's rate, and before its first packet arrives.
        auto lock = port.lockDevice();
        if (sim::IsoSink* sink = firstSink(*session)) {
            sink->recordTo(arguments.get("wav"));
        }
    }
    std::vector<TimedAction> actions;
    std::unique_ptr<TopologyMute> mute;
    if (arguments.has("mute-at")) {
        // If the mute node cannot be opened, the run ends with exit code 1 before any simulated
        // time and without a report.
        mute = TopologyMute::open(*session, &error);
        if (!mute) {
            std::cerr << "trv3e: " << error << "\n";
            return 1;
        }
        report.muteNode = mute->node();
        {
            auto lock = port.lockDevice();
            if (sim::IsoSink* sink = firstSink(*session)) {
                // Tells the device's sink that silence is expected, before any mute action runs.
                sink->setSilenceIntended(true);
            }
        }
        // Keeps the first failing status: once muteStatus holds an error, later successes do not
        // overwrite it.
        auto setMute = [&mute, &report](bool muted) {
            const NTSTATUS status = mute->set(muted);
            if (NT_SUCCESS(report.muteStatus)) {
                report.muteStatus = status;
            }
        };
        // Each action copies setMute, which refers to mute and report; both outlive runSimulated.
        actions.push_back({report.muteAt, [setMute] { setMute(true); }});
        if (report.unmuteAt) {
            actions.push_back({*report.unmuteAt, [setMute] { setMute(false); }});
        }
    }
    report.path = path->name();
    // A pause is one more timed action: the pin pauses, the machine runs on for the pause's
    // length, and the pin runs again. Action times are playing time, as the device counts it.
    NTSTATUS pauseStatus = STATUS_SUCCESS;
    if (request->pauseAt) {
        // Runs inside runSimulated and captures everything by reference. The machine runs on
        // inside the action, so the pause's length passes while the pin is paused. On a failed
        // pause, resumedAtFrame stays 0 and pauseStatus is raised after the run.
        actions.push_back({*request->pauseAt, [&] {
                               PauseRecord pause;
                               pause.forMs = request->pauseForMs;
                               pauseStatus = path->pause();
                               pause.atFrame = path->positionFrames();
                               if (NT_SUCCESS(pauseStatus)) {
                                   session->machine().runFor(
                                       static_cast<LONGLONG>(request->pauseForMs * platform::kMillisecond));
                                   pauseStatus = path->resume();
                                   pause.resumedAtFrame = path->positionFrames();
                               }
                               report.pauses.push_back(pause);
                           }});
    }
    // Pause time is added on top: 10 s with a 500 ms pause gives 10.5 simulated seconds.
    report.simulatedSeconds = request->seconds + request->pauseForMs / 1000.0;
    report.wallSeconds = runSimulated(*session, request->seconds, std::move(actions));
    if (!NT_SUCCESS(pauseStatus)) {
        throw RunError("the stream did not pause and run again: NTSTATUS " + statusText(pauseStatus));
    }
    // Measured while the stream is still open, before stop.
    report.streamPoolBytes = session->outstandingPoolBytes() - poolBeforeOpen;
    // After the stop and the mute's release, a 20 ms run lets outstanding transfers finish, so the
    // counts below include them.
    path->stop();
    mute.reset();
    session->machine().runFor(20 * platform::kMillisecond);  // the last transfers come back
    // Position figures must be read before path.reset destroys the path.
    report.positions = path->reportsPositions();
    report.positionErrorMaxFrames = path->positionErrorMaxFrames();
    report.positionErrorMeanFrames = path->positionErrorMeanFrames();
    report.bufferFaults = path->bufferFaults();
    path.reset();

    std::string recordError;
    // For record, the host's stats are read under the checker's mutex, and the source's count
    // under the device lock.
    if (capture) {
        std::lock_guard lock(check->mutex());
        const sim::SinkStats& stats = check->sink().stats();
        report.framesReceived = stats.framesReceived;
        report.framesBitExact = stats.framesBitExact;
        report.glitches = stats.glitches;
        report.silenceFrames = check->silence();
        recordError = check->sink().recordError();
        check->sink().stopRecording();
        auto deviceLock = port.lockDevice();
        sim::StreamingEndpoints* endpoints = session->deviceEndpoints();
        if (const sim::IsoSource* source = endpoints != nullptr ? endpoints->firstSource() : nullptr) {
            // For record, framesSent is what the device's source produced; it stays 0 when there
            // is no source.
            report.framesSent = source->framesProduced();
        }
    } else {
        auto lock = port.lockDevice();
        report.framesSent = source->framesRead();
        if (sim::IsoSink* sink = firstSink(*session)) {
            const sim::SinkStats& stats = sink->stats();
            report.framesReceived = stats.framesReceived;
            report.framesBitExact = stats.framesBitExact;
            report.glitches = stats.glitches;
            report.silentSpans = stats.silentSpans;
            // The spans are judged against this format's rate.
            report.spansAsMuted = spansLieInTheMute(report, format->Format.nSamplesPerSec);
            for (const auto& [frames, count] : stats.packetFrames) {
                // The sink counts packets by frames; multiplying gives bytes. For example, 48
                // frames of 2-channel 16-bit audio (4-byte frames) make a 192-byte packet.
                report.packetSizes[frames * layout.frameBytes()] += count;
            }
            recordError = sink->recordError();
            report.deviceBuffer = true;
            report.deviceBufferMin = stats.minLevel;
            report.deviceBufferMax = stats.maxLevel;
            report.settledRateHz = sink->arrivalRate();
            sink->stopRecording();
        }
        const sim::StreamingEndpoints* endpoints = session->deviceEndpoints();
        if (const sim::FeedbackReporter* feedback = endpoints != nullptr ? endpoints->firstFeedback() : nullptr;
            feedback != nullptr && feedback->stats().values != 0) {
            report.feedback = true;
            report.feedbackMinHz = feedback->stats().minHz;
            report.feedbackMeanHz = feedback->stats().meanHz();
            report.feedbackMaxHz = feedback->stats().maxHz;
        }
    }
    // A frame that did not match where it belongs is a glitch; what is neither matched
    // nor wrong had not reached the other end when the stream stopped.
    report.framesWrong = report.glitches;
    // Silent spans count as muted frames only when a mute was requested and all of them fell
    // inside it.
    if (report.muteNode && report.spansAsMuted) {
        for (const sim::SilentSpan& span : report.silentSpans) {
            report.framesMuted += span.toFrame - span.fromFrame;
        }
    }
    const uint64_t accounted = report.framesBitExact + report.framesWrong + report.framesMuted;
    // Whatever is unaccounted was in flight, clamped at zero. For example, 480000 sent with 479000
    // bit-exact and none wrong or muted leaves 1000 in flight.
    report.framesInFlight = report.framesSent > accounted ? report.framesSent - accounted : 0;
    // The debug log that finish returns is dropped here; only the verifier reports are kept.
    session->finish(&report.verifier);
    if (!jsonOnStandardOutput(arguments)) {
        printReport(report);
    }
    writeOutput(arguments, "json", reportJson(report));
    // A --wav write failure is raised only after the report has been printed and written.
    if (!recordError.empty()) {
        throw RunError("--wav: " + recordError);
    }
    // A wave client may trust the position to within the transfer the device is playing
    // (or filling): the driver moves audio in transfers of five milliseconds of the host's
    // clock, and a device whose clock runs fast puts a frame more into some of them.
    const double worstPpm =
        std::fabs(request->devicePpm) + (request->deviceDrift ? sim::DeviceClock::kDriftAmplitudePpm : 0.0);
    // The frames in one transfer at the worst clock offset. At 48000 Hz, 5 ms is 240 frames; at
    // +100 ppm that is 240.024, rounded up to 241.
    const double urbFrames = std::ceil(5.0 * format->Format.nSamplesPerSec / 1000.0 * (1.0 + worstPpm / 1e6));
    const bool positionsOk = !report.positions || report.positionErrorMaxFrames <= urbFrames;
    // Passes when the mute requests succeeded and any silence lay inside the mute; silence without
    // a mute request fails here.
    const bool muteOk = NT_SUCCESS(report.muteStatus) && (report.silentSpans.empty() || report.spansAsMuted);
    // A pin that runs again after a pause carries on from where its position stood.
    const bool pausesKeptTheirPlace = std::all_of(report.pauses.begin(), report.pauses.end(),
                                                  [](const PauseRecord& p) { return p.resumedAtFrame == p.atFrame; });
    // A run counts as clean only with no glitches or buffer faults, at least one bit-exact frame,
    // every check above passing and no verifier report. A run that matched no frame fails even
    // without glitches.
    const bool clean = report.glitches == 0 && report.bufferFaults == 0 && report.framesBitExact > 0 && positionsOk &&
                       muteOk && pausesKeptTheirPlace && report.verifier.empty();
    return clean ? kExitOk : kExitFailed;
}

} // namespace

// Play and record share runStream; the flag chooses the direction.
int runPlay(const Arguments& arguments) { return runStream(arguments, false); }
int runRecord(const Arguments& arguments) { return runStream(arguments, true); }
