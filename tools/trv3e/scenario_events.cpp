#include "scenario_events.h"

#include <host/usb/usb_port.h>
#include <usb/usbdescriptors.h>

#include "arguments.h"
#include "numbers.h"
#include "scenario_run.h"

namespace {

std::size_t countArgument(const std::vector<std::string>& arguments)
{
    if (arguments.empty()) {
        return 1;
    }
    std::string error;
    const auto count = parseWholeNumber(arguments[0], 1, 1000, &error);
    if (!count) {
        throw UsageError("a count from 1 to 1000, not '" + arguments[0] + "'");
    }
    return static_cast<std::size_t>(*count);
}

// The next N isochronous transfers on the bus, of whichever endpoint, meet the fault.
void injectOnTransfers(ScenarioRun& run, host::IsochronousFault fault, const std::vector<std::string>& arguments,
                       const char* what)
{
    const std::size_t count = countArgument(arguments);
    run.port().isochronous().injectFault(fault, count);
    run.note("bus: the next " + std::to_string(count) + " transfer(s) " + what);
}

void injectOnRequests(ScenarioRun& run, host::ControlFault fault, const std::vector<std::string>& arguments,
                      host::SetupMatcher match, const char* what)
{
    const std::size_t count = countArgument(arguments);
    run.port().injectControlFault(fault, count, std::move(match));
    run.note("bus: the next " + std::to_string(count) + " " + what);
}

const std::vector<ScenarioEvent> kEvents = {
    {"play", "", "play the test signal on the first render endpoint until stop or the end", 0, 0,
     [](ScenarioRun& run, const std::vector<std::string>&) { run.startPlayback(); }},
    {"record", "", "record from the first capture endpoint until stop or the end", 0, 0,
     [](ScenarioRun& run, const std::vector<std::string>&) { run.startRecording(); }},
    {"stop", "", "stop playing and recording", 0, 0,
     [](ScenarioRun& run, const std::vector<std::string>&) { run.stopStreams(true); }},
    {"pause", "", "pause the streams' pins, as an application pausing does", 0, 0,
     [](ScenarioRun& run, const std::vector<std::string>&) { run.pauseStreams(true); }},
    {"resume", "", "run the paused pins again", 0, 0,
     [](ScenarioRun& run, const std::vector<std::string>&) { run.pauseStreams(false); }},
    {"control", "NODE VALUE", "set a topology control as trv3e control NODE --set VALUE does", 2, 2,
     [](ScenarioRun& run, const std::vector<std::string>& arguments) { run.setControl(arguments[0], arguments[1]); }},
    {"transfer-error", "[N]", "the next N transfers of the data endpoint fail (default 1)", 0, 1,
     [](ScenarioRun& run, const std::vector<std::string>& arguments) {
         injectOnTransfers(run, host::IsochronousFault::TransferError, arguments, "fail");
     }},
    {"stall", "[N]", "the next N transfers stall their endpoint, which stays halted until its pipe is reset", 0, 1,
     [](ScenarioRun& run, const std::vector<std::string>& arguments) {
         injectOnTransfers(run, host::IsochronousFault::Stall, arguments, "stall their endpoint");
     }},
    {"refuse", "[N]", "the device refuses the next N alternate-setting selections", 0, 1,
     [](ScenarioRun& run, const std::vector<std::string>& arguments) {
         injectOnRequests(run, host::ControlFault::Stall, arguments,
                          [](const sim::SetupPacket& setup) { return setup.request == USB_REQUEST_SET_INTERFACE; },
                          "alternate-setting selection(s) are refused");
     }},
    {"hang", "[N]", "the next N control requests never complete (the driver's time-out cancels them)", 0, 1,
     [](ScenarioRun& run, const std::vector<std::string>& arguments) {
         injectOnRequests(run, host::ControlFault::NeverComplete, arguments, {}, "control request(s) never complete");
     }},
    {"unplug", "", "pull the device out", 0, 0, [](ScenarioRun& run, const std::vector<std::string>&) { run.unplug(); }},
    {"replug", "", "plug it in again: it is enumerated and started anew", 0, 0,
     [](ScenarioRun& run, const std::vector<std::string>&) { run.replug(); }},
};

} // namespace

const std::vector<ScenarioEvent>& scenarioEvents() { return kEvents; }

const ScenarioEvent* findScenarioEvent(std::string_view name)
{
    for (const ScenarioEvent& event : kEvents) {
        if (event.name == name) {
            return &event;
        }
    }
    return nullptr;
}

std::string scenarioEventNames()
{
    std::string names;
    for (const ScenarioEvent& event : kEvents) {
        names += (names.empty() ? "" : ", ") + std::string(event.name);
    }
    return names;
}
