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

uint8_t entityArgument(const std::string& text, const char* what)
{
    std::string error;
    const auto id = parseWholeNumber(text, 1, 255, &error);
    if (!id) {
        throw UsageError(std::string(what) + " ID from 1 to 255, not '" + text + "'");
    }
    return static_cast<uint8_t>(*id);
}

// The device's own events reach the driver through its interrupt endpoint.
void jackEvent(ScenarioRun& run, const std::vector<std::string>& arguments, bool plugged)
{
    const uint8_t terminal = entityArgument(arguments[0], "a terminal");
    auto& system = run.session().system();
    plugged ? system.plugJack(run.port(), terminal) : system.pullJack(run.port(), terminal);
    run.note(std::string("device: a jack of terminal ") + arguments[0] + (plugged ? " is plugged in" : " is pulled out"));
}

void knobEvent(ScenarioRun& run, const std::vector<std::string>& arguments)
{
    const uint8_t unit = entityArgument(arguments[0], "a feature unit");
    std::string error;
    const auto db = parseDecimalNumber(arguments[1], -127.0, 127.0, &error);
    if (!db) {
        throw UsageError("a level in dB from -127 to 127, not '" + arguments[1] + "'");
    }
    run.session().system().turnKnob(run.port(), unit, static_cast<int16_t>(*db * 256.0));
    run.note("device: the volume knob of unit " + arguments[0] + " is turned to " + arguments[1] + " dB");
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
    {"jack-pull", "TERMINAL", "pull the jack of a terminal on the device", 1, 1,
     [](ScenarioRun& run, const std::vector<std::string>& arguments) { jackEvent(run, arguments, false); }},
    {"jack-plug", "TERMINAL", "plug the jack of a terminal on the device", 1, 1,
     [](ScenarioRun& run, const std::vector<std::string>& arguments) { jackEvent(run, arguments, true); }},
    {"knob", "UNIT DB", "turn the device's volume knob: the feature unit's volume changes on the device", 2, 2,
     knobEvent},
    {"sleep", "", "the system sleeps: the device is sent to D3", 0, 0,
     [](ScenarioRun& run, const std::vector<std::string>&) {
         run.session().system().sleep();
         run.note("power: the system sleeps; the device is in D3");
     }},
    {"wake", "", "the system wakes: the device is sent back to D0", 0, 0,
     [](ScenarioRun& run, const std::vector<std::string>&) {
         run.session().system().wake();
         run.note("power: the system wakes; the device is in D0");
     }},
    {"idle", "", "every application lets go of the device, which may then suspend itself", 0, 0,
     [](ScenarioRun& run, const std::vector<std::string>&) {
         run.stopStreams(true);
         run.note("power: nobody uses the device; with selective suspend on it is suspended when idle");
     }},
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
