// The events a scenario can use, in one table (scenario_events.cpp): each has a name, the
// arguments it takes, how they are checked and what it does to the run. A new event is
// one more row there; what it does reaches the device, the bus and the driver through
// ScenarioRun. Every argument is checked before the run starts, so a bad one never
// stops a run half-way.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class DriverSession;
class ScenarioRun;

struct ScenarioEvent {
    std::string_view name;
    std::string_view arguments;  // as help shows them, e.g. "NODE VALUE"; empty: none
    std::string_view help;
    std::size_t minArguments = 0;
    std::size_t maxArguments = 0;
    // Each throws UsageError saying what is wrong with the arguments; either may be empty.
    // The first needs only the text; the second the started device (its entities, its
    // topology filter's controls) and touches nothing.
    std::function<void(const std::vector<std::string>&)> check;
    std::function<void(DriverSession&, const std::vector<std::string>&)> checkOnDevice;
    std::function<void(ScenarioRun&, const std::vector<std::string>&)> run;
};

const std::vector<ScenarioEvent>& scenarioEvents();
const ScenarioEvent* findScenarioEvent(std::string_view name);
std::string scenarioEventNames();  // "play, record, ..." for messages
