// trv3e scenario end to end: scripts it refuses, every fault kind at every phase of a
// stream on a class 1.0 and a class 2.0 device, and random fault plans that replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <platform/dispatcher.h>

#include "cli/cli_runner.h"

namespace {

// "T LINE\n", or nothing for an empty line.
std::string lineAt(double t, const std::string& line) { return line.empty() ? "" : std::to_string(t) + " " + line + "\n"; }

CliRun runScenario(const ScratchFolder& scratch, const std::string& script, const std::string& options)
{
    std::ofstream(scratch.path() / "run.scn") << script;
    return runCli("scenario run.scn --state state " + options, scratch.path());
}

// Every line is checked before anything runs, against the device too: nothing reaches
// standard output, and the one line on standard error names the file and line.
TEST(Scenario, ScriptsItCannotUseAreRefusedWithTheirLineBeforeTheRun)
{
    struct Bad {
        const char* script;
        const char* named;
    };
    const Bad cases[] = {
        {"0 play\n1 knob 99 -3\n", "run.scn:2: the device has no feature unit 99; its feature units: "},
        {"0 play\n1 knob 2 loud\n", "run.scn:2: a level in dB from -127 to 127, not 'loud'"},
        {"0 play\n2 jack-pull 42\n", "run.scn:2: the device has no terminal 42; its terminals: "},
        {"0 play\n1 stop\n2 control nonsense 1\n", "run.scn:3: no control is named 'nonsense'"},
        {"0 control 1 loud\n", "run.scn:1: control: 'loud' is not a number"},
        {"0 play\n3 stall 0\n", "run.scn:2: a count from 1 to 1000, not '0'"},
        {"0 play\n1 juggle\n", "run.scn:2: unknown event 'juggle'; events: play, record"},
        {"1 play\n0.5 stop\n", "run.scn:2: 0.5 s comes before the event above it"},
        {"# only a comment\n2\n", "run.scn:2: an event is missing after the time"},
        {"0 control volume\n", "run.scn:1: control takes NODE VALUE"},
        {"0 play now\n", "run.scn:1: play takes no arguments"},
        {"0 transfer-error many\n", "run.scn:1: a count from 1 to 1000, not 'many'"},
        {"length 1\n0 play\n2 stop\n", "run.scn: length 1"},
        {"-1 play\n", "run.scn:1: a time in seconds"},
        {"\n", "run.scn: no events"},
    };
    for (const Bad& c : cases) {
        ScratchFolder scratch;
        const CliRun run = runScenario(scratch, c.script, "");
        SCOPED_TRACE(c.script);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "") << "nothing ran";
    }
}

// Each fault kind, and a system sleep, meets a stream at each phase of its life. Whatever
// happens, the driver ends with nothing leaked, no thread left running and no IRP lost
// (the verifier says so at shutdown), and the audio plays again by the end unless the
// application was told its stream could not start.
TEST(Scenario, EveryFaultAtEveryPhaseEndsCleanAndTheAudioResumes)
{
    struct Fault {
        const char* name;
        const char* lines;  // at time T; "+" lines follow half a second later
        const char* after;
    };
    const Fault faults[] = {
        {"transfer-error", "transfer-error 2", ""},
        {"stall", "stall", ""},
        {"refuse", "refuse 3", ""},
        {"hang", "hang 2", ""},
        {"unplug", "unplug", "replug"},
        {"sleep", "sleep", "wake"},
    };
    struct Phase {
        const char* name;
        std::string (*script)(const std::string& fault, const std::string& after);
    };
    const Phase phases[] = {
        {"opening", [](const std::string& f, const std::string& a) { return lineAt(0, f) + "0 play\n" + lineAt(0.5, a); }},
        {"running", [](const std::string& f, const std::string& a) { return "0 play\n" + lineAt(1, f) + lineAt(1.5, a); }},
        {"pausing",
         [](const std::string& f, const std::string& a) { return "0 play\n" + lineAt(1, f) + "1 pause\n" + lineAt(1.5, a) + "1.6 resume\n"; }},
        {"stopping",
         [](const std::string& f, const std::string& a) { return "0 play\n" + lineAt(1, f) + "1 stop\n" + lineAt(1.5, a) + "1.7 play\n"; }},
        {"recovering",
         [](const std::string& f, const std::string& a) { return "0 play\n1 transfer-error\n" + lineAt(1.004, f) + lineAt(1.5, a); }},
    };
    for (const char* profile : {"headphone-amp", "t1aa"}) {
        for (const Fault& fault : faults) {
            for (const Phase& phase : phases) {
                ScratchFolder scratch;
                const std::string script = "length 4\n" + phase.script(fault.lines, fault.after);
                const CliRun run = runScenario(scratch, script, std::string("--device ") + profile);
                SCOPED_TRACE(std::string(profile) + ", " + fault.name + " while " + phase.name + ":\n" + script);
                EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
                EXPECT_NE(run.out.find("audio resumed where it should: yes"), std::string::npos) << run.out;
                EXPECT_EQ(run.out.find("verifier:"), std::string::npos) << run.out;
            }
        }
    }
}

// What the report shows around a recovery and an unplug on the class 1.0 device.
TEST(Scenario, TheReportShowsTheRecoveryAndWhereTheAudioResumed)
{
    ScratchFolder scratch;
    const CliRun run = runScenario(scratch, "length 3\n0 play\n1 transfer-error\n1.5 unplug\n2 replug\n", "--device headphone-amp");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::size_t error = run.out.find("transfer-error");
    const std::size_t unplug = run.out.find("unplug", error);
    ASSERT_NE(unplug, std::string::npos) << run.out;
    const std::string recovery = run.out.substr(error, unplug - error);
    EXPECT_NE(recovery.find("driver: Render RecoverStart = 0"), std::string::npos) << recovery;
    EXPECT_NE(recovery.find("gap (play)"), std::string::npos) << "zero bandwidth and restart cost the audio a moment";
    const std::string rest = run.out.substr(unplug);
    EXPECT_NE(rest.find("pnp: the device left; surprise removal and removal sent"), std::string::npos) << rest;
    EXPECT_NE(rest.find("pnp: the device is enumerated again and started: NTSTATUS 0x00000000"), std::string::npos) << rest;
    EXPECT_NE(rest.find("resumed at frame"), std::string::npos) << rest;
}

// The driver's answers to the device's own changes, as a client of its filters sees them,
// under the event that caused them: a knob turned is a control-change event on the volume
// node; a jack pulled and plugged unregisters and registers the wave filter again (class
// 1.0: the terminal's report; class 2.0: the connector control's). Power states show too,
// and a stream left silent says so.
TEST(Scenario, TheReportShowsTheDriversNotificationsReregistrationsAndPowerStates)
{
    // The text between the line of an event and the next event's line.
    auto under = [](const std::string& out, const std::string& event) {
        const std::size_t at = out.find(" s  " + event + "\n");
        if (at == std::string::npos) {
            return std::string();
        }
        const std::size_t next = out.find(" s  ", at + 4);
        return out.substr(at, next == std::string::npos ? std::string::npos : next - at);
    };
    struct Case {
        const char* profile;
        const char* script;
        std::vector<std::pair<const char*, const char*>> expected;  // event, what shows under it
    };
    const Case cases[] = {
        {"knob-amp",
         "length 5\n0 play\n1 knob 2 -20\n1.5 jack-pull 3\n2 jack-plug 3\n2.5 sleep\n3 wake\n4 unplug\n",
         {{"knob 2 -20", "event: KSEVENT_CONTROL_CHANGE on node 0 (KSNODETYPE_VOLUME) of GlobalTopo, at 1.0"},
          {"jack-pull 3", "subdevice: HPOut00Wave unregistered, at 1.5"},
          {"jack-plug 3", "subdevice: HPOut00Wave registered, at 2.0"},
          {"sleep", "power: the device is sent to D3, at 2.500 s"},
          {"wake", "power: the device is sent to D0, at 3.000 s"},
          {"unplug", "subdevice: GlobalTopo unregistered as the device is removed"},
          {"end", "the end of the run"}}},
        {"t1aa",
         "length 2\n0 play\n0.5 jack-pull 5\n1 jack-plug 5\n",
         {{"jack-pull 5", "connection: GlobalTopo pin 0 -> MicIn00Wave pin 1 unregistered, at 0.5"},
          {"jack-plug 5", "subdevice: MicIn00Wave registered, at 1.0"}}},
        {"headphone-amp",
         "length 2\n0 play\n1 knob 2 -20\n",
         {{"knob 2 -20", "it has no status endpoint to tell the driver on"}}},
    };
    for (const Case& c : cases) {
        ScratchFolder scratch;
        const CliRun run = runScenario(scratch, c.script, std::string("--device ") + c.profile + " --json out.json");
        SCOPED_TRACE(std::string(c.profile) + ":\n" + c.script + run.out);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::ifstream file(scratch.path() / "out.json");
        const std::string json((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        for (const auto& [event, shown] : c.expected) {
            EXPECT_NE(under(run.out, event).find(shown), std::string::npos) << event << ": " << shown;
            EXPECT_NE(json.find(shown), std::string::npos) << "the JSON report carries it too: " << shown;
        }
    }
}

// Seeds of random fault plans over a minute of playback, alternating a class 1.0 and a
// class 2.0 device. TRV_SOAK_SEEDS sets how many (20 by default; scripts/test.sh runs 200); the
// first one runs twice and must replay event for event.
TEST(Scenario, RandomFaultPlansEndCleanAndReplayFromTheirSeed)
{
    const char* configured = std::getenv("TRV_SOAK_SEEDS");
    const int seeds = configured != nullptr ? std::atoi(configured) : 20;
    const std::string minute = "length 60\n0 play\n";
    for (int seed = 1; seed <= seeds; ++seed) {
        ScratchFolder scratch;
        const std::string options =
            std::string("--seed ") + std::to_string(seed) + " --device " + (seed % 2 != 0 ? "headphone-amp" : "t1aa") + " --json out.json";
        const CliRun run = runScenario(scratch, minute, options);
        SCOPED_TRACE("replay with seed " + std::to_string(seed) + ": trv3e scenario " + options);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("fault plan: seed=" + std::to_string(seed) + " "), std::string::npos) << run.out;
        // A free-running machine (the ThreadSanitizer run) interleaves its threads as the
        // host schedules them, so only the serial scheduler promises a replay.
        if (seed == 1 && !platform::freeRunningForced()) {
            std::ifstream first(scratch.path() / "out.json");
            const std::string report((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
            ScratchFolder fresh;
            const CliRun again = runScenario(fresh, minute, options);
            std::ifstream second(fresh.path() / "out.json");
            const std::string replay((std::istreambuf_iterator<char>(second)), std::istreambuf_iterator<char>());
            EXPECT_FALSE(report.empty());
            EXPECT_EQ(replay, report) << "the same seed replays the same run";
        }
    }
}

} // namespace
