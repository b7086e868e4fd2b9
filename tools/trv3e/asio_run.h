// trv3e asio: what a digital audio workstation does with the ASIO driver, in simulated
// time. It installs the driver, finds it among the installed ASIO drivers, creates it
// through COM, and for each buffer size plays the test signal while it records the
// device's input, then reports glitches and the latencies the driver reports against the
// ones measured through the simulated device.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class DriverSession;

struct AsioRunRequest {
    double seconds = 60;               // per buffer size
    std::optional<long> frames;        // only this buffer size
    std::optional<uint32_t> rate;      // default: 48000 in PCM, 2822400 in DSD
    bool dsd = false;
    double devicePpm = 0;
    bool deviceDrift = false;
};

// One buffer size's run. Latencies are in ASIO samples (DSD samples in DSD); measured
// ones are the mean over the run after its first half second, with their spread.
struct AsioRunRow {
    long frames = 0;
    long reportedInput = 0;
    long reportedOutput = 0;
    double measuredInput = 0;
    double measuredOutput = 0;
    bool inputMeasured = false;  // the device records (and the run had input channels)
    double inputSpread = 0;   // max - min over the run
    double outputSpread = 0;
    uint64_t glitches = 0;    // output (the device's check) and input (the host's check)
    uint64_t outputGlitches = 0;
    uint64_t inputGlitches = 0;
    uint64_t switches = 0;
    uint64_t framesPlayed = 0;
    double seconds = 0;         // simulated time the device played
    int64_t streamPoolBytes = 0;  // pool the running streams hold, over what the driver held before createBuffers
    std::string error;        // a step that failed; empty when the run went through
};

struct AsioRunReport {
    std::vector<std::string> installed;  // the ASIO drivers the registry lists
    std::string driverName;
    long inputs = 0, outputs = 0;
    uint32_t rate = 0;
    std::string sampleType;
    std::vector<AsioRunRow> rows;
    std::string error;  // what stopped the run before any buffer size
};

AsioRunReport runAsioHost(DriverSession& session, const AsioRunRequest& request);
