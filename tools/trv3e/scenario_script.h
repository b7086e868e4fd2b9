// A scenario file: a timeline in simulated seconds, one event a line.
//
//   # comments and blank lines are ignored
//   length 12            how long the run lasts (default: one second after the last event)
//   0     play           TIME EVENT [ARGUMENTS...], times never going back
//   2.5   transfer-error 3
//
// The events and their arguments are those of scenarioEvents().
#pragma once
#include <filesystem>
#include <string>
#include <vector>

struct ScenarioStep {
    double at = 0;  // seconds from the start
    std::string event;
    std::vector<std::string> arguments;
    int line = 0;
};

struct ScenarioScript {
    std::string name;  // the file's, as messages give it
    std::vector<ScenarioStep> steps;
    double length = 0;
};

class DriverSession;

// Throws UsageError naming the file and line of the first thing it cannot use.
ScenarioScript readScenario(const std::filesystem::path& file);
ScenarioScript parseScenario(const std::string& text, const std::string& name);
// What only the started device can tell: its terminals, units and controls. Throws
// UsageError as readScenario does; nothing reaches the device.
void checkScenarioOnDevice(const ScenarioScript& script, DriverSession& session);
