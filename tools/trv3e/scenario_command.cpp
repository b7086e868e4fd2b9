// trv3e scenario FILE: a scripted timeline in simulated time, optionally under a seeded
// fault plan; the report says, event by event, what the driver did and how the audio fared.
#include <host/usb/fault_plan.h>
#include <platform/dispatcher.h>

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "json_writer.h"
#include "output.h"
#include "scenario_run.h"
#include "scenario_script.h"
#include "session.h"
#include "start_report.h"

namespace {

// Holds everything the text and JSON reports say about one run. runScenario fills it in order: the
// options first, then the run's results, then the schedule and verifier after the session
// finishes.
struct ScenarioOutcome {
    std::string file;
    std::uint64_t seed = 0;
    // Empty when neither --faults nor --seed was given; struck is filled in either way, but the
    // text report prints it only when there is a plan.
    std::optional<host::FaultPlan> plan;
    host::UsbPort::PlannedFaults struck;
    std::vector<ScenarioEventReport> events;
    double length = 0;
    bool audioResumed = true;
    std::vector<std::string> verifier;
    std::pair<std::uint64_t, std::uint64_t> schedule;  // digest and hand-overs of the serial scheduler

    // A run fails when audio did not resume where expected or when the verifier reported anything.
    bool passed() const { return audioResumed && verifier.empty(); }
    std::string replayCommand() const
    {
        // The seed is always included, and the plan's own text is single-quoted so that it passes
        // as one shell word.
        std::string command = "trv3e scenario " + file + " --seed " + std::to_string(seed);
        if (plan) {
            command += " --faults '" + plan->text() + "'";
        }
        return command;
    }
};

std::string gapText(const AudioGap& gap)
{
    std::ostringstream text;
    // Times are printed with three decimals, so 1.5 s reads as 1.500 s.
    text << std::fixed << std::setprecision(3) << "gap (" << gap.stream << "): " << gap.from << " s to " << gap.to
         << " s, " << gap.frames << " frames; ";
    // A resumed gap names the frame at which audio came back; otherwise the text names what
    // endedBy holds.
    if (gap.resumed) {
        text << "resumed at frame " << gap.resumedAtFrame;
    } else {
        text << "not resumed before " << gap.endedBy;
    }
    return text.str();
}

std::string struckText(const host::UsbPort::PlannedFaults& f)
{
    return std::to_string(f.transferErrors) + " transfer errors, " + std::to_string(f.stalls) + " stalls, " +
           std::to_string(f.refusals) + " refused alternate settings, " + std::to_string(f.hangs) +
           " held requests, " + std::to_string(f.unplugs) + " unplugs";
}

void printReport(const ScenarioOutcome& outcome, std::ostream& out)
{
    for (const ScenarioEventReport& event : outcome.events) {
        // Event times are right-aligned in nine columns with three decimals, and notes and gaps
        // are indented beneath them.
        out << std::fixed << std::setprecision(3) << std::setw(9) << event.at << " s  " << event.event;
        for (const std::string& argument : event.arguments) {
            out << " " << argument;
        }
        out << "\n";
        for (const std::string& note : event.notes) {
            out << "             " << note << "\n";
        }
        for (const AudioGap& gap : event.gaps) {
            out << "             " << gapText(gap) << "\n";
        }
    }
    if (outcome.plan) {
        out << "faults the plan struck: " << struckText(outcome.struck) << "\n";
    }
    out << "audio resumed where it should: " << (outcome.audioResumed ? "yes" : "no") << "\n";
    for (const std::string& line : outcome.verifier) {
        out << "verifier: " << line << "\n";
    }
}

std::string reportJson(const ScenarioOutcome& outcome)
{
    JsonWriter json;
    // Keys are written in one fixed order, and the fault plan appears as its text or as "none".
    json.beginObject().key("scenario").value(outcome.file).key("seed").value(outcome.seed);
    json.key("faultPlan");
    if (outcome.plan) {
        json.value(outcome.plan->text());
    } else {
        json.value("none");
    }
    json.key("lengthSeconds").value(outcome.length);
    json.key("events").beginArray();
    for (const ScenarioEventReport& event : outcome.events) {
        json.beginObject().key("at").value(event.at).key("event").value(event.event);
        json.key("arguments").beginArray();
        for (const std::string& argument : event.arguments) json.value(argument);
        json.endArray().key("notes").beginArray();
        for (const std::string& note : event.notes) json.value(note);
        json.endArray().key("gaps").beginArray();
        for (const AudioGap& gap : event.gaps) {
            json.beginObject().key("stream").value(gap.stream).key("fromSeconds").value(gap.from);
            json.key("toSeconds").value(gap.to).key("frames").value(gap.frames);
            json.key("resumed").value(gap.resumed);
            if (gap.resumed) {
                json.key("resumedAtFrame").value(gap.resumedAtFrame);
            } else {
                json.key("endedBy").value(gap.endedBy);
            }
            json.endObject();
        }
        json.endArray().endObject();
    }
    json.endArray();
    const auto& f = outcome.struck;
    json.key("faultsStruck").beginObject().key("transferErrors").value(uint64_t{f.transferErrors});
    json.key("stalls").value(uint64_t{f.stalls}).key("refusedAlternateSettings").value(uint64_t{f.refusals});
    json.key("heldRequests").value(uint64_t{f.hangs}).key("unplugs").value(uint64_t{f.unplugs}).endObject();
    char digest[20];
    // The digest is written as sixteen zero-padded lowercase hex digits, which fit in the
    // twenty-byte buffer along with the terminator.
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(outcome.schedule.first));
    json.key("schedule").beginObject().key("handOffs").value(outcome.schedule.second).key("digest").value(digest).endObject();
    json.key("audioResumed").value(outcome.audioResumed);
    json.key("verifier").beginArray();
    for (const std::string& line : outcome.verifier) json.value(line);
    json.endArray();
    json.key("replay").value(outcome.replayCommand());
    json.endObject();
    // A trailing newline ends the file or the text sent to standard output.
    return json.str() + "\n";
}

} // namespace

int runScenario(const Arguments& arguments)
{
    // This check comes first, so an unwritable --json path fails before the scenario is read or
    // the session is started.
    checkOutputWritable(arguments, "json");
    ScenarioOutcome outcome;
    outcome.file = arguments.operands[0];
    std::optional<std::uint64_t> seed;
    if (arguments.has("seed")) {
        // A seed is a whole number from 0 to UINT32_MAX.
        seed = static_cast<std::uint64_t>(*arguments.wholeNumber("seed", 0, UINT32_MAX));
    }
    if (arguments.has("faults")) {
        std::string error;
        outcome.plan = host::FaultPlan::parse(arguments.get("faults"), &error);
        if (!outcome.plan) {
            throw UsageError("--faults: " + error);
        }
        // --seed replaces the plan's seed unless the --faults text names one; for example, --seed
        // 42 with a plan lacking seed= runs that plan with seed 42.
        if (seed && arguments.get("faults").find("seed=") == std::string::npos) {
            outcome.plan->seed = *seed;
        }
    } else if (seed) {
        // --seed on its own draws a random fault plan from that seed.
        outcome.plan = host::FaultPlan::random(*seed);
    }
    // The reported seed is --seed if given, else the plan's seed, else 0; the session below starts
    // with this value.
    outcome.seed = seed.value_or(outcome.plan ? outcome.plan->seed : 0);
    const ScenarioScript script = readScenario(outcome.file);
    outcome.length = script.length;
    std::unique_ptr<DriverSession> session = startSession(arguments, outcome.seed);
    // Checks the script against the started device before the timeline runs.
    checkScenarioOnDevice(script, *session);

    // Printed before the timeline runs, so a run that never ends still says what it was.
    std::ostream& head = jsonOnStandardOutput(arguments) ? std::cerr : std::cout;
    head << "scenario " << outcome.file << ": " << script.steps.size() << " events over " << script.length
         << " simulated s, "
         << (platform::freeRunningForced() ? "threads running freely" : "schedule seed " + std::to_string(outcome.seed)) << "\n";
    if (outcome.plan) {
        head << "fault plan: " << outcome.plan->text() << "\n";
    }
    head << std::flush;
    {
        // The run lives only in this block, so it is gone before the schedule digest is read and
        // the session finishes.
        ScenarioRun run(*session);
        if (outcome.plan) {
            run.setFaultPlan(*outcome.plan);
        }
        run.run(script);
        // Read before finish is called; finish then completes the run before the fault counts and
        // event reports are taken.
        outcome.audioResumed = run.audioResumed();
        run.finish();
        outcome.struck = run.faultsStruck();
        outcome.events = run.reports();
    }
    outcome.schedule = session->machine().dispatcher().scheduleDigest();
    session->finish(&outcome.verifier);
    // With --json -, the text report stays off standard output, which then carries only the JSON.
    if (!jsonOnStandardOutput(arguments)) {
        printReport(outcome, std::cout);
    }
    // The JSON is written whether or not the run passed.
    writeOutput(arguments, "json", reportJson(outcome));
    if (!outcome.passed()) {
        // A failed run prints its replay command on standard error and returns kExitFailed.
        std::cerr << "replay with seed " << outcome.seed << ": " << outcome.replayCommand() << "\n";
        return kExitFailed;
    }
    return kExitOk;
}
