#include "stream_run.h"

#include <platform/dispatcher.h>
#include <platform/machine.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "session.h"

namespace {

constexpr double kMaxDevicePpm = 1000;

template <typename T>
std::optional<T> numberOption(const Arguments& arguments, const std::string& name, std::string* error)
{
    if (!arguments.has(name)) {
        return std::nullopt;
    }
    const std::string text = arguments.get(name);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || value <= 0) {
        *error = "--" + name + " needs a positive number, not '" + text + "'";
        return std::nullopt;
    }
    return static_cast<T>(value);
}

} // namespace

std::optional<StreamRequest> streamRequest(const Arguments& arguments, bool capture, std::string* error)
{
    StreamRequest request;
    request.capture = capture;
    if (auto seconds = numberOption<double>(arguments, "seconds", error)) {
        request.seconds = *seconds;
    }
    request.rate = numberOption<uint32_t>(arguments, "rate", error);
    request.bits = numberOption<unsigned>(arguments, "bits", error);
    if (arguments.has("ppm")) {
        const std::string text = arguments.get("ppm");
        char* end = nullptr;
        request.devicePpm = std::strtod(text.c_str(), &end);
        // A crystal is seldom worse than a hundred ppm; a thousand is far past any real one.
        if (end == text.c_str() || *end != '\0' || !(std::abs(request.devicePpm) <= kMaxDevicePpm)) {
            *error = "--ppm needs a number from -" + std::to_string(static_cast<int>(kMaxDevicePpm)) + " to " +
                     std::to_string(static_cast<int>(kMaxDevicePpm)) + ", not '" + text + "'";
        }
    }
    request.deviceDrift = arguments.has("drift");
    if (!error->empty()) {
        return std::nullopt;
    }
    return request;
}

std::optional<WAVEFORMATEXTENSIBLE> chooseFormat(const std::vector<WAVEFORMATEXTENSIBLE>& formats,
                                                 const StreamRequest& request, std::string* error)
{
    const unsigned channels = request.channels.value_or(2);
    const uint32_t rate = request.rate.value_or(48000);
    const unsigned bits = request.bits.value_or(16);
    const WAVEFORMATEXTENSIBLE* best = nullptr;
    int bestScore = -1;
    for (const auto& format : formats) {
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
        const int score = (channelsOk ? 4 : 0) + (rateOk ? 2 : 0) + (bitsOk ? 1 : 0);
        if (score > bestScore) {
            best = &format;
            bestScore = score;
        }
    }
    if (best == nullptr) {
        std::ostringstream text;
        text << "the " << (request.capture ? "capture" : "render") << " endpoint has no PCM format with";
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
    stream.subslotBytes = format.Format.wBitsPerSample / 8u;
    stream.bits = format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? format.Samples.wValidBitsPerSample
                                                                      : format.Format.wBitsPerSample;
    return stream;
}

double runSimulated(DriverSession& session, double seconds)
{
    const auto wallStart = std::chrono::steady_clock::now();
    const LONGLONG total = static_cast<LONGLONG>(seconds * 10'000'000.0);
    const LONGLONG step = 100 * platform::kMillisecond;
    const bool showProgress = seconds >= 10;
    int lastShown = -1;
    for (LONGLONG done = 0; done < total;) {
        const LONGLONG now = std::min(step, total - done);
        session.machine().runFor(now);
        done += now;
        const int second = static_cast<int>(done / 10'000'000);
        if (showProgress && second != lastShown && second != 0 && second % 10 == 0) {
            std::cerr << "\r  " << second << " of " << static_cast<int>(seconds) << " s" << std::flush;
            lastShown = second;
        }
    }
    if (showProgress) {
        std::cerr << "\n";
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
}

std::string formatText(const WAVEFORMATEXTENSIBLE& format)
{
    std::ostringstream text;
    text << format.Format.nChannels << " ch " << format.Format.nSamplesPerSec << " Hz "
         << format.Samples.wValidBitsPerSample << "/" << format.Format.wBitsPerSample << " bit";
    return text.str();
}
