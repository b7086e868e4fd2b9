/*
 * Turns scenario text into a ScenarioScript line by line, checking everything that needs no
 * device: times, their order, event names, argument counts and each event's text check. Checks
 * that need the started device are left to checkScenarioOnDevice. Every error is a UsageError
 * prefixed with the name and line, such as "a.scn:4: ...". readScenario reads a whole file and
 * passes its path as the name.
 */
#include "scenario_script.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "arguments.h"
#include "numbers.h"
#include "scenario_events.h"

namespace {

// 24 hours, in seconds; the bound for every time and for the length.
constexpr double kLongestScenario = 24 * 3600.0;

double timeOf(const std::string& text, const std::string& where)
{
    std::string error;
    // A failed parse replaces the parser's own message with one that gives the allowed range.
    const auto seconds = parseDecimalNumber(text, 0, kLongestScenario, &error);
    if (!seconds) {
        throw UsageError(where + ": a time in seconds from 0 to 86400, not '" + text + "'");
    }
    return *seconds;
}

// Runs a check and puts the file and line before what it found wrong.
template <typename Check>
void checkedAt(const std::string& where, Check check)
{
    try {
        check();
    } catch (const UsageError& error) {
        throw UsageError(where + ": " + error.what());
    }
}

} // namespace

ScenarioScript parseScenario(const std::string& text, const std::string& name)
{
    ScenarioScript script;
    script.name = name;
    std::istringstream lines(text);
    std::string line;
    bool lengthGiven = false;
    // number counts every line, blank and comment ones included, so messages match the file.
    for (int number = 1; std::getline(lines, line); ++number) {
        // Everything from the first '#' on is dropped; an argument cannot contain '#'.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string word; words >> word;) {
            tokens.push_back(word);
        }
        if (tokens.empty()) {
            continue;
        }
        const std::string where = name + ":" + std::to_string(number);
        // length may come anywhere in the file, even after events; the last one given wins.
        if (tokens[0] == "length") {
            if (tokens.size() != 2) {
                throw UsageError(where + ": length takes one time in seconds");
            }
            script.length = timeOf(tokens[1], where);
            lengthGiven = true;
            continue;
        }
        ScenarioStep step;
        step.line = number;
        step.at = timeOf(tokens[0], where);
        // Equal times are allowed and run in file order; only a strictly earlier time is rejected.
        if (!script.steps.empty() && step.at < script.steps.back().at) {
            throw UsageError(where + ": " + tokens[0] + " s comes before the event above it");
        }
        if (tokens.size() < 2) {
            throw UsageError(where + ": an event is missing after the time");
        }
        step.event = tokens[1];
        step.arguments.assign(tokens.begin() + 2, tokens.end());
        const ScenarioEvent* event = findScenarioEvent(step.event);
        if (event == nullptr) {
            throw UsageError(where + ": unknown event '" + step.event + "'; events: " + scenarioEventNames());
        }
        // The count is checked before the event's own check, which can then rely on it.
        if (step.arguments.size() < event->minArguments || step.arguments.size() > event->maxArguments) {
            throw UsageError(where + ": " + step.event + " takes " +
                             (event->arguments.empty() ? std::string("no arguments") : std::string(event->arguments)));
        }
        if (event->check) {
            checkedAt(where, [&] { event->check(step.arguments); });
        }
        script.steps.push_back(std::move(step));
    }
    // A file with only a length, or only comments, is rejected.
    if (script.steps.empty()) {
        throw UsageError(name + ": no events");
    }
    const double last = script.steps.back().at;
    if (!lengthGiven) {
        // Example: the last event at 2.5 gives a length of 3.5. A length equal to the last event's
        // time is accepted.
        script.length = last + 1;
    } else if (script.length < last) {
        throw UsageError(name + ": length " + std::to_string(script.length) + " s ends before the last event");
    }
    return script;
}

// No null check is made: the steps must come from parseScenario, which rejected unknown events.
void checkScenarioOnDevice(const ScenarioScript& script, DriverSession& session)
{
    for (const ScenarioStep& step : script.steps) {
        const ScenarioEvent* event = findScenarioEvent(step.event);
        if (event->checkOnDevice) {
            checkedAt(script.name + ":" + std::to_string(step.line),
                      [&] { event->checkOnDevice(session, step.arguments); });
        }
    }
}

ScenarioScript readScenario(const std::filesystem::path& file)
{
    std::error_code ec;
    // A folder gets its own message instead of "cannot read". If the check itself fails, opening
    // the file decides.
    if (std::filesystem::is_directory(file, ec)) {
        throw UsageError("the scenario file " + file.string() + " is a folder, not a file");
    }
    std::ifstream in(file);
    if (!in) {
        throw UsageError("cannot read the scenario file '" + file.string() + "'");
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseScenario(text.str(), file.string());
}
