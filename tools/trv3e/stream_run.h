// What `trv3e play` and `trv3e record` share: the format choice, the audio path (the
// wave filter through the system audio client), the run in simulated time with
// progress, and the report.
#pragma once
#include <km/wdm.h>
#include <ks/mmreg.h>
#include <sim/streaming/stream_format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arguments.h"

class DriverSession;

// The host side of one stream: it starts, stops and says how the positions it saw
// compared with what the device did.
class AudioPath {
public:
    virtual ~AudioPath() = default;
    virtual NTSTATUS start() = 0;
    virtual void stop() = 0;
    virtual std::string name() const = 0;  // "wave" or "usbstream"
    // Position accuracy against the frames the device consumed (render) or produced
    // (capture) by the time each position was read; only the wave path reads positions.
    virtual bool reportsPositions() const { return false; }
    virtual double positionErrorMaxFrames() const { return 0; }
    virtual double positionErrorMeanFrames() const { return 0; }
    virtual uint64_t bufferFaults() const { return 0; }  // underruns (render) or overruns (capture)
    // Pause and run again through the pin's state, as the audio engine does; the wave
    // path only. positionFrames: the client's running count as of its last position read.
    virtual NTSTATUS pause() { return STATUS_NOT_SUPPORTED; }
    virtual NTSTATUS resume() { return STATUS_NOT_SUPPORTED; }
    virtual uint64_t positionFrames() const { return 0; }
};

struct StreamRequest {
    bool capture = false;
    double seconds = 10;
    std::optional<uint32_t> rate;
    std::optional<unsigned> bits;
    std::optional<unsigned> channels;
    std::optional<double> pauseAt;  // seconds into the run
    double pauseForMs = 0;
    double devicePpm = 0;      // --ppm: the device clock's offset from the host's
    bool deviceDrift = false;  // --drift: it wanders slowly around that offset
};

// The request from --seconds, --rate, --bits, --ppm, --drift and --pause-at/--pause-for;
// throws UsageError on a bad value.
StreamRequest streamRequest(const Arguments& arguments, bool capture);

// The engine format that matches the request best (2 channels unless asked otherwise,
// 48 kHz and 16 bits unless asked otherwise); nullopt with *error listing what exists.
std::optional<WAVEFORMATEXTENSIBLE> chooseFormat(const std::vector<WAVEFORMATEXTENSIBLE>& formats,
                                                 const StreamRequest& request, std::string* error);

// The layout the device and the source use for a wave format.
sim::StreamFormat streamFormatOf(const WAVEFORMATEXTENSIBLE& format);

// Something a run does at a given simulated time (seconds from its start), as a user or
// an application would in the middle of a stream.
struct TimedAction {
    double at = 0;
    std::function<void()> act;
};

// Lets `seconds` of simulated time pass, running each action when its time comes and
// printing progress for long runs; returns the wall-clock seconds it took.
double runSimulated(DriverSession& session, double seconds, std::vector<TimedAction> actions = {});

std::string formatText(const WAVEFORMATEXTENSIBLE& format);
