/*
 * Turns the command-line arguments into a StreamRequest, picks a device PCM format that fits it,
 * converts that format into the simulator's stream layout and advances simulated time while
 * running timed actions. The request's optional fields carry what the user set: chooseFormat
 * treats them as hard constraints and fills the open ones with preferred defaults. runSimulated
 * drives session.machine() in 100 ms slices and cuts a slice short at each action's time, so every
 * action fires exactly on its tick. formatText renders a format for listings and error text.
 */
#include "stream_run.h"

#include <platform/dispatcher.h>
#include <platform/machine.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "session.h"

StreamRequest streamRequest(const Arguments& arguments, bool capture)
{
    StreamRequest request;
    request.capture = capture;
    // A day of simulated time is far beyond any useful run; a microsecond is below a frame.
    request.seconds = arguments.decimalNumber("seconds", 0.001, 86400).value_or(request.seconds);
    // Left unset when absent, so chooseFormat treats the rate as open rather than required;
    // channels is never read here and so always stays open.
    if (auto rate = arguments.wholeNumber("rate", 1, UINT32_MAX)) {
        request.rate = static_cast<uint32_t>(*rate);
    }
    if (auto bits = arguments.wholeNumber("bits", 1, 32)) {
        request.bits = static_cast<unsigned>(*bits);
    }
    // A crystal is seldom worse than a hundred ppm; a thousand is far past any real one.
    request.devicePpm = arguments.decimalNumber("ppm", -1000, 1000).value_or(0);
    request.deviceDrift = arguments.has("drift");
    request.pauseAt = arguments.decimalNumber("pause-at", 0, 86400);
    const std::optional<double> pauseFor = arguments.decimalNumber("pause-for", 0, 3600000);
    // The two pause options must both be given or both be absent.
    if (request.pauseAt.has_value() != pauseFor.has_value()) {
        throw UsageError("--pause-at S and --pause-for MS go together");
    }
    // The pause must start strictly before the end, so --seconds 10 --pause-at 10 is rejected.
    if (request.pauseAt && *request.pauseAt >= request.seconds) {
        std::ostringstream text;
        text << "--pause-at must fall inside the run's " << request.seconds << " s";
        throw UsageError(text.str());
    }
    request.pauseForMs = pauseFor.value_or(0);
    return request;
}

std::optional<WAVEFORMATEXTENSIBLE> chooseFormat(const std::vector<WAVEFORMATEXTENSIBLE>& formats,
                                                 const StreamRequest& request, std::string* error)
{
    // Defaults used only for scoring; they never exclude a format.
    const unsigned channels = request.channels.value_or(2);
    const uint32_t rate = request.rate.value_or(48000);
    const unsigned bits = request.bits.value_or(16);
    const WAVEFORMATEXTENSIBLE* best = nullptr;
    int bestScore = -1;
    for (const auto& format : formats) {
        // Formats with any subformat other than PCM are never chosen, though the error listing
        // still shows them.
        if (!IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
            continue;
        }
        const bool rateOk = format.Format.nSamplesPerSec == rate;
        const bool bitsOk = format.Samples.wValidBitsPerSample == bits;
        const bool channelsOk = format.Format.nChannels == channels;
        // What the user gave must match; what they left open is a preference.
        if ((request.rate && !rateOk) || (request.bits && !bitsOk) || (request.channels && !channelsOk)) {
            continue;
        }
        // Weights make channels outrank rate and bits together (4 > 2+1), and rate outrank bits.
        // For example, with nothing requested, 2 ch 44100 Hz 16 bit scores 4+0+1=5 and beats 1 ch
        // 48000 Hz 16 bit at 0+2+1=3.
        const int score = (channelsOk ? 4 : 0) + (rateOk ? 2 : 0) + (bitsOk ? 1 : 0);
        // Strict comparison keeps the earliest format on a tie.
        if (score > bestScore) {
            best = &format;
            bestScore = score;
        }
    }
    // Checked after the loop, which does nothing on an empty list.
    if (formats.empty()) {
        *error = std::string("the device has no ") + (request.capture ? "capture" : "render") + " endpoint" +
                 (request.capture ? " (--device t1aa has one)" : "");
        return std::nullopt;
    }
    // Every offered format was either not PCM or broke a requested value.
    if (best == nullptr) {
        std::ostringstream text;
        text << "the " << (request.capture ? "capture" : "render") << " endpoint has no PCM format"
             << (request.channels || request.rate || request.bits ? " with" : "");
        if (request.channels) {
            text << " " << *request.channels << " channels";
        }
        if (request.rate) {
            text << " " << *request.rate << " Hz";
        }
        if (request.bits) {
            text << " " << *request.bits << " bits";
        }
        text << "; it offers:";
        for (const auto& format : formats) {
            text << " [" << formatText(format) << "]";
        }
        *error = text.str();
        return std::nullopt;
    }
    return *best;
}

sim::StreamFormat streamFormatOf(const WAVEFORMATEXTENSIBLE& format)
{
    sim::StreamFormat stream;
    stream.channels = format.Format.nChannels;
    // Container size in bytes; 24 valid bits in a 32-bit container give subslotBytes 4 and bits
    // 24.
    stream.subslotBytes = format.Format.wBitsPerSample / 8u;
    // Only the extensible form carries a separate valid-bit count; otherwise the container size is
    // used.
    stream.bits = format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? format.Samples.wValidBitsPerSample
                                                                      : format.Format.wBitsPerSample;
    return stream;
}

double runSimulated(DriverSession& session, double seconds, std::vector<TimedAction> actions)
{
    const auto wallStart = std::chrono::steady_clock::now();
    // Simulated time is counted in 100 ns ticks, 10,000,000 per second, the same unit ticksOf
    // uses.
    const LONGLONG total = static_cast<LONGLONG>(seconds * 10'000'000.0);
    const LONGLONG step = 100 * platform::kMillisecond;
    const bool showProgress = seconds >= 10;
    int lastShown = -1;
    // Stable, so actions sharing a time run in the order they were given.
    std::stable_sort(actions.begin(), actions.end(), [](const TimedAction& a, const TimedAction& b) { return a.at < b.at; });
    auto next = actions.begin();
    auto ticksOf = [](double at) { return static_cast<LONGLONG>(at * 10'000'000.0); };
    for (LONGLONG done = 0; done < total;) {
        // Runs every action due at or before the current tick; actions at or before zero run
        // before the first slice, and those at or past the end never run.
        for (; next != actions.end() && ticksOf(next->at) <= done; ++next) {
            next->act();
        }
        // The last slice is shortened to end exactly on the total: 0.25 s runs as 100, 100 and 50
        // ms.
        LONGLONG now = std::min(step, total - done);
        if (next != actions.end()) {
            // The inner loop left the next action strictly in the future, so this slice is never
            // zero.
            now = std::min(now, ticksOf(next->at) - done);
        }
        session.machine().runFor(now);
        done += now;
        const int second = static_cast<int>(done / 10'000'000);
        // Progress shows every tenth whole second on runs of 10 s or more; lastShown stops a
        // repeat when several slices land in the same second.
        if (showProgress && second != lastShown && second != 0 && second % 10 == 0) {
            std::cerr << "\r  " << second << " of " << static_cast<int>(seconds) << " s" << std::flush;
            lastShown = second;
        }
    }
    // Ends the carriage-return progress line.
    if (showProgress) {
        std::cerr << "\n";
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
}

std::string formatText(const WAVEFORMATEXTENSIBLE& format)
{
    std::ostringstream text;
    // Prints valid over container bits, for example "2 ch 48000 Hz 24/32 bit".
    text << format.Format.nChannels << " ch " << format.Format.nSamplesPerSec << " Hz "
         << format.Samples.wValidBitsPerSample << "/" << format.Format.wBitsPerSample << " bit";
    return text.str();
}
