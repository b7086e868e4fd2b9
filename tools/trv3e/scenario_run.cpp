/*
 * Drives one scenario through simulated time and records what followed each event. run() advances
 * the machine to each step's time in slices of at most 5 ms, runs the step's row from the event
 * table and opens a new report for it; note() and every finished gap always go to the latest
 * report. Each slice samples the play and record streams for gaps, services the hub so removals
 * and cycled ports are handled, reopens streams whose retry is due and replugs a device the fault
 * plan pulled out. Driver debug lines and activity are drained into notes through two marks, so
 * each is looked at once. The fault plan is re-seeded for each arrival, and its counts add up
 * across ports.
 */
#include "scenario_run.h"

#include <host/report/engine_report.h>
#include <sim/streaming/iso_sink.h>
#include <sim/streaming/pcm_source.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <iomanip>
#include <sstream>
#include <string_view>

#include "commands.h"
#include "driver_activity_text.h"
#include "scenario_events.h"
#include "start_report.h"
#include "output.h"
#include "wave_path.h"

namespace {

// The timeline advances in slices of one transfer's length; audio that does not move for
// two of them has a gap.
constexpr LONGLONG kSlice = 5 * platform::kMillisecond;
// With 5 ms slices this is 10 ms: a stream whose frame count has not changed for that long since
// it last moved gets a gap dated from its last movement.
constexpr LONGLONG kGapAfter = 2 * kSlice;
// A fault just before the end may leave a recovery or a re-enumeration under way.
constexpr LONGLONG kResumedWithin = platform::kSecond;
// Only for a removal the script did not ask for; a scripted unplug waits for a scripted replug.
constexpr LONGLONG kPlannedReplugAfter = 200 * platform::kMillisecond;
// A stream whose start failed, or whose resume failed, is opened again this long after the
// failure.
constexpr LONGLONG kRetryStartAfter = 500 * platform::kMillisecond;

// What the driver says about its streams, recovery and the device's presence.
bool driverLineWorthShowing(const std::string& line)
{
    // Matching is by case-sensitive substring, which is why both spellings of some words are
    // listed.
    static const char* const kWords[] = {"Recover", "ReCyclicPort", "Transfer Error", "URB Status", "lost the stream",
                                         "FeedbackUrb", "Leave", "gone", "Gone", "removal", "Removal"};
    return std::any_of(std::begin(kWords), std::end(kWords),
                       [&](const char* word) { return line.find(word) != std::string::npos; });
}

// The cap holds per call of collectDriverOutput; further matching lines are only counted and
// summed up in one note.
constexpr std::size_t kDriverLinesPerEvent = 12;

// Pool addresses differ from process to process; a replay must read the same.
// A word of 12 to 16 hex digits, with or without 0x, is taken for one.
std::string withoutAddresses(const std::string& line)
{
    // Letters, digits and underscore make a word; the cast to unsigned char keeps isalnum defined
    // for bytes above 127.
    auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::string out;
    std::size_t at = 0;
    // Non-word characters are copied as they are; each maximal run of word characters is judged as
    // a whole, so a hex run inside a longer identifier is kept.
    while (at < line.size()) {
        if (!isWordChar(line[at])) {
            out += line[at++];
            continue;
        }
        std::size_t end = at;
        while (end < line.size() && isWordChar(line[end])) {
            ++end;
        }
        const std::string_view word(line.data() + at, end - at);
        // Only a lowercase "0x" prefix is stripped; with "0X" the X is not a hex digit and the
        // word is kept. Any all-digit word of 12 to 16 digits is replaced too, since decimal
        // digits are hex digits.
        const std::string_view digits = word.starts_with("0x") ? word.substr(2) : word;
        const bool address = digits.size() >= 12 && digits.size() <= 16 &&
                             digits.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
        // Example: "Irp 0x" followed by 16 hex digits becomes "Irp <address>", while "URB 5" is
        // kept as it is.
        out += address ? std::string_view("<address>") : word;
        at = end;
    }
    return out;
}

} // namespace

// The timeline's 0 s is the machine's time when the run is made. The "start" report exists so
// note() always has a report to write into; reports_ is never empty.
ScenarioRun::ScenarioRun(DriverSession& session) : session_(session), startTime_(session.machine().now())
{
    play_.capture = false;
    record_.capture = true;
    reports_.push_back({0, "start", {}, {}, {}});
}

// Stops any stream path still open before the run goes away.
ScenarioRun::~ScenarioRun()
{
    close(play_);
    close(record_);
}

// Converts a machine time or span into seconds; one platform::kSecond gives 1.0.
double ScenarioRun::seconds(LONGLONG time) const { return static_cast<double>(time) / platform::kSecond; }

void ScenarioRun::note(std::string text) { reports_.back().notes.push_back(std::move(text)); }

void ScenarioRun::run(const ScenarioScript& script)
{
    // Turns a step's seconds into machine time, rounded to the nearest unit; a step at 2.5 lands
    // at startTime_ plus 2.5 kSecond.
    auto at = [&](double secondsFromStart) {
        return startTime_ + static_cast<LONGLONG>(std::llround(secondsFromStart * platform::kSecond));
    };
    for (const ScenarioStep& step : script.steps) {
        advanceTo(at(step.at));
        // Output from before the step is collected first, so it lands in the previous report and
        // not in this event's.
        collectDriverOutput();
        reports_.push_back({step.at, step.event, step.arguments, {}, {}});
        // No null check is made: the script must come from parseScenario, which rejected unknown
        // events.
        findScenarioEvent(step.event)->run(*this, step.arguments);
        // Servicing the hub right away puts a removal the event caused, such as an unplug, under
        // this event.
        serviceHub();
    }
    // The run continues to the script's length; the "end" report then receives what finish() does.
    advanceTo(at(script.length));
    collectDriverOutput();
    // What the end of the run does (streams stopped) is told apart from the last event.
    reports_.push_back({script.length, "end", {}, {}, {}});
}

// Gaps still open are closed as ended by the end of the run. stopStreams(false) keeps each
// stream's wanted state, and 20 ms lets the last transfers come back before the output is read.
void ScenarioRun::finish()
{
    endGap(play_, "the end of the run");
    endGap(record_, "the end of the run");
    stopStreams(false);
    session_.machine().runFor(20 * platform::kMillisecond);
    collectDriverOutput();
}

// A device left unplugged counts as resumed. Otherwise each wanted stream must have moved within
// the last second: with now at 12.0 s and lastMoved at 10.8 s this is false. It is also false if
// lastMoved is -1, as after a pause or before the first movement.
bool ScenarioRun::audioResumed() const
{
    if (unplugged_) {
        return true;
    }
    const LONGLONG now = session_.machine().now();
    for (const Stream* stream : {&play_, &record_}) {
        if (stream->wanted && (stream->lastMoved < 0 || now - stream->lastMoved > kResumedWithin)) {
            return false;
        }
    }
    return true;
}

void ScenarioRun::advanceTo(LONGLONG when)
{
    platform::Machine& machine = session_.machine();
    // Slices are never longer than kSlice: 12 ms to go runs as 5, 5 and 2 ms, with a sample and a
    // hub service after each.
    while (machine.now() < when) {
        machine.runFor(std::min(kSlice, when - machine.now()));
        sample(play_, machine.now());
        sample(record_, machine.now());
        serviceHub();
        for (Stream* stream : {&play_, &record_}) {
            // A retry only happens while the stream is still wanted, has no path, is due and the
            // device is present.
            if (stream->wanted && !stream->path && stream->retryAt && machine.now() >= *stream->retryAt && !unplugged_) {
                open(*stream);
            }
        }
        // Output is collected before the replug, so the driver's removal lines come before the
        // replug note.
        if (replugAt_ && machine.now() >= *replugAt_) {
            collectDriverOutput();
            note("pnp: the device the plan pulled out is plugged in again");
            replug();
        }
    }
}

// For capture, this counts the frames the host callback got. For render, it counts the frames that
// arrived at the device's first sink, read under the device lock, and 0 when there is no audio
// model or sink.
uint64_t ScenarioRun::framesMoved(Stream& stream)
{
    if (stream.capture) {
        return stream.received.load();
    }
    auto lock = port().lockDevice();
    sim::StreamingEndpoints* endpoints = session_.deviceEndpoints();
    sim::IsoSink* sink = endpoints != nullptr ? endpoints->firstSink() : nullptr;
    return sink != nullptr ? sink->framesArrived() : 0;
}

void ScenarioRun::sample(Stream& stream, LONGLONG now)
{
    // A paused or unwanted stream is not sampled, so no gap grows while it is paused.
    if (!stream.wanted || stream.paused) {
        return;
    }
    const uint64_t frames = framesMoved(stream);
    const bool moved = frames != stream.lastFrames;
    stream.lastFrames = frames;
    // A gap that ends on movement is closed here and lands in the latest report. Its frames are
    // its length times the rate: from 2.000 s to 2.015 s at 48000 Hz gives 720.
    if (moved) {
        if (stream.gap) {
            AudioGap& gap = *stream.gap;
            gap.to = seconds(now);
            gap.resumed = true;
            gap.resumedAtFrame = frames;
            gap.frames = static_cast<uint64_t>(std::llround((gap.to - gap.from) * stream.rate));
            reports_.back().gaps.push_back(gap);
            stream.gap.reset();
        }
        stream.lastMoved = now;
    } else if (stream.lastMoved >= 0 && !stream.gap && now - stream.lastMoved >= kGapAfter) {
        stream.gap = AudioGap{stream.capture ? "record" : "play", seconds(stream.lastMoved), 0, 0, false, 0, {}};
    }
}

// A gap the stream never came out of is reported too, up to what ended the stream.
void ScenarioRun::endGap(Stream& stream, const char* endedBy)
{
    // Closes a gap that never resumed at the current time, tags it with what ended it and reports
    // it.
    if (!stream.gap) {
        return;
    }
    AudioGap& gap = *stream.gap;
    gap.to = seconds(session_.machine().now());
    gap.frames = static_cast<uint64_t>(std::llround((gap.to - gap.from) * stream.rate));
    gap.endedBy = endedBy;
    reports_.back().gaps.push_back(gap);
    stream.gap.reset();
}

void ScenarioRun::open(Stream& stream)
{
    const char* name = stream.capture ? "record" : "play";
    // wanted is set first, so a stream that cannot open now, because the device is unplugged,
    // still opens on replug or retry.
    stream.wanted = true;
    if (stream.path || unplugged_) {
        return;
    }
    std::vector<host::StreamingSetting> settings;
    {
        // The streaming settings are read from the device under its lock.
        auto lock = port().lockDevice();
        settings = host::streamingSettings(port().device());
    }
    StreamRequest request;
    request.capture = stream.capture;
    std::string error;
    std::optional<WAVEFORMATEXTENSIBLE> format = chooseFormat(
        host::firstEngineFormats(host::describeEngines(session_.functionalDevice(), settings), stream.capture), request,
        &error);
    // With no usable format the stream is no longer wanted and no retry is scheduled.
    if (!format) {
        note(std::string("audio: ") + name + " cannot open: " + error);
        stream.wanted = false;
        return;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (stream.capture) {
        const ULONG blockAlign = format->Format.nBlockAlign;
        // The callback holds the stream by reference and counts whole frames: 1920 bytes at a
        // block align of 4 add 480. The path must be released, as close() does, before the Stream
        // goes away.
        stream.path = makeWaveCapturePath(session_, *format, [&stream, blockAlign](std::span<const uint8_t> chunk) {
            stream.received += chunk.size() / blockAlign;
        }, &status);
    } else {
        // The PCM source is made once and reused each time the render stream reopens.
        if (!stream.source) {
            stream.source = std::make_unique<sim::PcmSource>(streamFormatOf(*format));
        }
        stream.path = makeWaveRenderPath(session_, *format, *stream.source, &status);
    }
    if (NT_SUCCESS(status)) {
        status = stream.path->start();
    }
    // A failed build or start drops the path and schedules a retry, which advanceTo carries out.
    if (!NT_SUCCESS(status)) {
        // As the audio engine does with an endpoint that failed to start, it tries again.
        note(std::string("audio: ") + name + " did not start: NTSTATUS " + statusText(status) + "; tried again in 0.5 s");
        stream.path.reset();
        stream.retryAt = session_.machine().now() + kRetryStartAfter;
        return;
    }
    stream.retryAt.reset();
    stream.rate = format->Format.nSamplesPerSec;
    // The baseline is taken now, so frames counted before this opening are not seen as movement in
    // the first sample.
    stream.lastFrames = framesMoved(stream);
    note(std::string("audio: ") + name + " started, " + formatText(*format));
}

// Closing leaves wanted untouched; that is what lets the hub service and replug reopen the stream.
void ScenarioRun::close(Stream& stream)
{
    if (stream.path) {
        stream.path->stop();
        stream.path.reset();
    }
    stream.paused = false;
}

// With asked, as a script stop, the stream also ends its gap, stops being wanted and drops any
// retry. Without it, as in finish(), only the paths close.
void ScenarioRun::stopStreams(bool asked)
{
    for (Stream* stream : {&play_, &record_}) {
        if (stream->path) {
            note(std::string("audio: ") + (stream->capture ? "record" : "play") + " stopped");
        }
        close(*stream);
        if (asked) {
            endGap(*stream, "the stop");
            stream->wanted = false;
            stream->retryAt.reset();
            stream->lastMoved = -1;
        }
    }
}

void ScenarioRun::pauseStreams(bool pause)
{
    for (Stream* stream : {&play_, &record_}) {
        // A stream with no path, or already in the requested state, is left alone.
        if (!stream->path || stream->paused == pause) {
            continue;
        }
        const NTSTATUS status = pause ? stream->path->pause() : stream->path->resume();
        // A failed pause leaves the stream counted as running.
        stream->paused = pause && NT_SUCCESS(status);
        // A paused stream moves nothing on purpose: no gap is counted meanwhile.
        endGap(*stream, "the pause");
        // Pausing resets lastMoved, so no gap opens until the stream moves again. Resuming dates
        // it from now, so a stream that stays still after resuming opens a gap 10 ms later.
        stream->lastMoved = pause ? -1 : session_.machine().now();
        note(std::string("audio: ") + (stream->capture ? "record" : "play") + (pause ? " paused" : " runs again") +
             (NT_SUCCESS(status) ? "" : ", failed: NTSTATUS " + statusText(status)));
        // A failed resume closes the stream and retries its start after the usual delay.
        if (!pause && !NT_SUCCESS(status)) {
            // The pin could not run again: the engine closes it and starts afresh later.
            close(*stream);
            stream->retryAt = session_.machine().now() + kRetryStartAfter;
        }
    }
}

void ScenarioRun::setControl(const std::string& node, const std::string& value)
{
    NTSTATUS status = STATUS_SUCCESS;
    // The free ::setControl does the work and returns the text describing it; the status is added
    // only when it failed.
    const std::string what = ::setControl(session_, node, value, &status);
    note("control: " + what + (NT_SUCCESS(status) ? "" : ", failed: NTSTATUS " + statusText(status)));
}

void ScenarioRun::unplug()
{
    if (unplugged_) {
        note("pnp: the device is already unplugged");
        return;
    }
    // unplugged_ itself is set when serviceHub sees the loss. This flag only stops the hub service
    // from scheduling an automatic replug.
    unpluggedByScript_ = true;
    port().unplug();
    note("bus: the device is pulled out; its pending requests end at once");
}

void ScenarioRun::replug()
{
    if (!unplugged_) {
        note("pnp: the device is plugged in already");
        return;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // arrived() moves the session to the new port and re-seeds its faults before the driver's
    // output is collected.
    arrived(session_.system().replug(port(), &status));
    collectDriverOutput();  // the start's registrations come before the streams open
    // Clearing replugAt_ cancels a planned replug still pending.
    unplugged_ = false;
    unpluggedByScript_ = false;
    replugAt_.reset();
    note("pnp: the device is enumerated again and started: NTSTATUS " + statusText(status));
    // Wanted streams reopen only when the device started.
    if (NT_SUCCESS(status)) {
        if (play_.wanted) open(play_);
        if (record_.wanted) open(record_);
    }
}

// PnP removes what the hub lost; a cycled port's device comes back and the streams the
// user still wants open again, as the audio engine reopens a returning endpoint.
void ScenarioRun::serviceHub()
{
    // For each port the hub hands to this callback, driver output is flushed and both streams are
    // closed. Their wanted state stays, so they can reopen on return.
    const auto changes = session_.system().serviceHub([this](host::UsbPort&) {
        collectDriverOutput();
        close(play_);
        close(record_);
    });
    for (const host::System::HubChange& change : changes) {
        // A change with an arrived port is a cycled port whose device was enumerated again;
        // otherwise the device is gone.
        const bool cycled = change.arrived != nullptr;
        note(std::string("pnp: the device left") + (cycled ? " (its port was cycled)" : "") +
             "; surprise removal and removal sent");
        collectDriverOutput();
        if (!cycled) {
            unplugged_ = true;
            // A device the plan pulled out comes back a moment later, so a long run keeps
            // meeting faults; one the script pulled out waits for its replug.
            if (!unpluggedByScript_) {
                // Example: a plan-driven removal at 4.000 s is replugged by advanceTo at 4.200 s
                // or at the first slice after it.
                replugAt_ = session_.machine().now() + kPlannedReplugAfter;
            }
            continue;
        }
        arrived(*change.arrived);
        collectDriverOutput();
        note("pnp: it was enumerated again and started: NTSTATUS " + statusText(change.startStatus));
        if (NT_SUCCESS(change.startStatus)) {
            if (play_.wanted) open(play_);
            if (record_.wanted) open(record_);
        }
    }
}

std::string ScenarioRun::activityNote(const DriverActivityLine& line) const
{
    // Activity from before the timeline's 0 s, such as the device's start, has no time on the
    // timeline.
    if (line.first->time < startTime_) {
        return line.text + ", before the timeline";
    }
    std::ostringstream when;
    // Times are relative to the timeline with three decimals: 2.5 s reads "at 2.500 s".
    when << std::fixed << std::setprecision(3) << seconds(line.first->time - startTime_);
    return line.text + ", at " + when.str() + " s";
}

// The driver's debug lines and what it did, in the order it did them.
void ScenarioRun::collectDriverOutput()
{
    // The whole log is read each time; logMark_ is the index of the first line not yet looked at.
    const std::vector<std::string> lines = session_.machine().log().lines();
    const std::vector<platform::DriverActivity> activities = session_.machine().activity().since(activityMark_);
    activityMark_ += activities.size();
    const std::vector<DriverActivityLine> done = driverActivityLines(activities);
    auto nextDone = done.begin();
    std::size_t shown = 0;
    std::size_t more = 0;
    for (std::size_t i = logMark_; i < lines.size(); ++i) {
        for (; nextDone != done.end() && nextDone->first->debugLines <= i; ++nextDone) {
            note(activityNote(*nextDone));
        }
        if (!driverLineWorthShowing(lines[i])) {
            continue;
        }
        if (shown++ < kDriverLinesPerEvent) {
            note("driver: " + withoutAddresses(lines[i]));
        } else {
            ++more;
        }
    }
    // Activities after the last new log line are noted after all the lines.
    for (; nextDone != done.end(); ++nextDone) {
        note(activityNote(*nextDone));
    }
    if (more != 0) {
        note("driver: (" + std::to_string(more) + " more such lines)");
    }
    logMark_ = lines.size();
}

void ScenarioRun::setFaultPlan(const host::FaultPlan& plan)
{
    // The plan is kept so each later arrival gets it as well.
    plan_ = plan;
    port().setFaultPlan(plan);
}

// The device that comes back draws its faults on from the plan, not from its beginning.
void ScenarioRun::arrived(host::UsbPort& port)
{
    // The old port's counts are added to struck_ before the session moves, because the new port
    // counts from zero.
    const host::UsbPort::PlannedFaults before = session_.port().plannedFaults();
    struck_.transferErrors += before.transferErrors;
    struck_.stalls += before.stalls;
    struck_.refusals += before.refusals;
    struck_.hangs += before.hangs;
    struck_.unplugs += before.unplugs;
    session_.movedTo(port);
    if (plan_) {
        host::FaultPlan next = *plan_;
        // The seed is offset by the arrival count, so the first return draws with seed + 1 and the
        // second with seed + 2, each different from the first device's draw and reproducible.
        next.seed += ++arrivals_;
        port.setFaultPlan(next);
    }
}

host::UsbPort::PlannedFaults ScenarioRun::faultsStruck()
{
    // The total is the counts of the ports the device has left plus those of its current port.
    host::UsbPort::PlannedFaults total = struck_;
    const host::UsbPort::PlannedFaults now = port().plannedFaults();
    total.transferErrors += now.transferErrors;
    total.stalls += now.stalls;
    total.refusals += now.refusals;
    total.hangs += now.hangs;
    total.unplugs += now.unplugs;
    return total;
}
