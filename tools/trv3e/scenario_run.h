// One run of a scenario: the timeline's events in simulated time, with what the driver,
// the bus and PnP did after each and what the audio looked like at the device.
#pragma once
#include <km/wdm.h>
#include <ks/mmreg.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver_activity_text.h"
#include "scenario_script.h"
#include "session.h"
#include "stream_run.h"

namespace sim {
class PcmSource;
}

// Audio stopped moving at the device (render) or at the host (capture) and moved again, or
// did not before the stream was stopped or paused or the run ended: how long, in frames
// at the stream's rate, and where it resumed.
struct AudioGap {
    std::string stream;  // "play" or "record"
    double from = 0;     // seconds
    double to = 0;
    uint64_t frames = 0;
    bool resumed = false;
    uint64_t resumedAtFrame = 0;  // frames the stream had moved when it moved again
    std::string endedBy;          // not resumed: "the stop", "the pause" or "the end of the run"
};

struct ScenarioEventReport {
    double at = 0;
    std::string event;  // "start" for what happened before the first event
    std::vector<std::string> arguments;
    // "driver: ..." (debug output), "event: ...", "subdevice: ...", "connection: ...",
    // "power: ..." (what the driver did), "bus: ...", "pnp: ...", "audio: ...", in order
    std::vector<std::string> notes;
    std::vector<AudioGap> gaps;      // gaps that began before the next event
};

class ScenarioRun {
public:
    explicit ScenarioRun(DriverSession& session);
    ~ScenarioRun();

    // Runs every step at its time, then to the script's end, and stops the streams.
    void run(const ScenarioScript& script);
    const std::vector<ScenarioEventReport>& reports() const { return reports_; }
    // Every stream still wanted at the end moved in the run's last second, unless the device
    // was left unplugged.
    bool audioResumed() const;
    // Stops the streams as the run ends and lets their last transfers come back.
    void finish();

    // ---- what events do ----
    DriverSession& session() { return session_; }
    host::UsbPort& port() { return session_.port(); }
    void note(std::string text);
    void startPlayback() { open(play_); }
    void startRecording() { open(record_); }
    void stopStreams(bool asked);
    void pauseStreams(bool pause);
    void setControl(const std::string& node, const std::string& value);
    void unplug();
    void replug();

    // Faults drawn from the plan on the device, and on the device each time it comes back.
    void setFaultPlan(const host::FaultPlan& plan);
    host::UsbPort::PlannedFaults faultsStruck();

private:
    struct Stream {
        bool capture = false;
        bool wanted = false;
        bool paused = false;
        std::unique_ptr<AudioPath> path;
        std::unique_ptr<sim::PcmSource> source;
        std::atomic<uint64_t> received{0};  // capture: frames the host got
        uint32_t rate = 0;
        uint64_t lastFrames = 0;
        LONGLONG lastMoved = -1;  // -1: not moving since it opened
        std::optional<AudioGap> gap;
        std::optional<LONGLONG> retryAt;  // a start that failed is tried again then
    };

    void open(Stream& stream);
    void close(Stream& stream);
    uint64_t framesMoved(Stream& stream);
    void advanceTo(LONGLONG when);
    void sample(Stream& stream, LONGLONG now);
    void endGap(Stream& stream, const char* endedBy);
    void serviceHub();
    void collectDriverOutput();
    std::string activityNote(const DriverActivityLine& line) const;
    void arrived(host::UsbPort& port);
    double seconds(LONGLONG time) const;

    DriverSession& session_;
    Stream play_;
    Stream record_;
    bool unplugged_ = false;
    bool unpluggedByScript_ = false;
    std::optional<LONGLONG> replugAt_;
    std::vector<ScenarioEventReport> reports_;
    std::size_t logMark_ = 0;
    std::size_t activityMark_ = 0;
    LONGLONG startTime_ = 0;  // the timeline's 0 s
    std::optional<host::FaultPlan> plan_;
    std::uint64_t arrivals_ = 0;
    host::UsbPort::PlannedFaults struck_;
};
