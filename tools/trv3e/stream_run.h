// What `trv3e play` and `trv3e record` share: the format choice, the audio path (the
// wave filter through the system audio client), the run in simulated time with
// progress, and the report.
#pragma once
#include <km/wdm.h>
#include <ks/mmreg.h>
#include <sim/streaming/stream_format.h>

#include <cstdint>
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
};

struct StreamRequest {
    bool capture = false;
    double seconds = 10;
    std::optional<uint32_t> rate;
    std::optional<unsigned> bits;
    std::optional<unsigned> channels;
};

// The request from --seconds, --rate and --bits; nullopt with *error on a bad value.
std::optional<StreamRequest> streamRequest(const Arguments& arguments, bool capture, std::string* error);

// The engine format that matches the request best (2 channels unless asked otherwise,
// 48 kHz and 16 bits unless asked otherwise); nullopt with *error listing what exists.
std::optional<WAVEFORMATEXTENSIBLE> chooseFormat(const std::vector<WAVEFORMATEXTENSIBLE>& formats,
                                                 const StreamRequest& request, std::string* error);

// The layout the device and the source use for a wave format.
sim::StreamFormat streamFormatOf(const WAVEFORMATEXTENSIBLE& format);

// Lets `seconds` of simulated time pass, printing progress for long runs; returns the
// wall-clock seconds it took.
double runSimulated(DriverSession& session, double seconds);

std::string formatText(const WAVEFORMATEXTENSIBLE& format);
