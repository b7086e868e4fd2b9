/*
 * Defines the events a scenario script may use, each as a table entry. An entry holds the name,
 * operand text, help, least and most operand counts, an optional check of the operands alone, an
 * optional check against the started device, and the action run on the ScenarioRun. Fault events
 * arm the simulated USB port for the next N transfers or requests. Device events change a jack or
 * knob and note whether the device can tell the driver, and system events sleep, wake or idle.
 * Lookup is by exact name in table order.
 */
#include "scenario_events.h"

#include <host/report/audio_descriptors.h>
#include <host/usb/usb_port.h>
#include <usb/usbdescriptors.h>

#include <cmath>
#include <set>

#include "arguments.h"
#include "commands.h"
#include "numbers.h"
#include "scenario_run.h"
#include "session.h"

namespace {

std::size_t countArgument(const std::vector<std::string>& arguments)
{
    // No operand means one, so "stall" on its own stalls one transfer.
    if (arguments.empty()) {
        return 1;
    }
    std::string error;
    // Counts run from 1 to 1000; the parser's own message is replaced by this fixed one.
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
    // The count is armed on the port now; which transfers meet it depends on the traffic after
    // this point.
    run.port().isochronous().injectFault(fault, count);
    run.note("bus: the next " + std::to_string(count) + " transfer(s) " + what);
}

void injectOnRequests(ScenarioRun& run, host::ControlFault fault, const std::vector<std::string>& arguments,
                      host::SetupMatcher match, const char* what)
{
    const std::size_t count = countArgument(arguments);
    // The matcher limits which control requests the fault applies to: refuse passes one for
    // SET_INTERFACE, while hang passes an empty one.
    run.port().injectControlFault(fault, count, std::move(match));
    run.note("bus: the next " + std::to_string(count) + " " + what);
}

uint8_t entityArgument(const std::string& text, const char* what)
{
    std::string error;
    // Entity IDs run from 1 to 255, so the cast to uint8_t keeps every accepted value.
    const auto id = parseWholeNumber(text, 1, 255, &error);
    if (!id) {
        throw UsageError(std::string(what) + " ID from 1 to 255, not '" + text + "'");
    }
    return static_cast<uint8_t>(*id);
}

int16_t decibelArgument(const std::string& text)
{
    std::string error;
    const auto db = parseDecimalNumber(text, -127.0, 127.0, &error);
    if (!db) {
        throw UsageError("a level in dB from -127 to 127, not '" + text + "'");
    }
    // Levels are stored in steps of 1/256 dB: -6.5 dB becomes -1664, and 127 dB gives 32512, which
    // fits in int16_t.
    return static_cast<int16_t>(std::lround(*db * 256.0));
}

host::AudioControlEntities entitiesOf(DriverSession& session)
{
    // The device lock is held while the configuration descriptor is read, and the entities are
    // returned by value.
    auto lock = session.port().lockDevice();
    return host::audioControlEntities(session.port().device().descriptors().configuration);
}

std::string idList(const std::set<uint8_t>& ids)
{
    std::string list;
    for (uint8_t id : ids) {
        list += (list.empty() ? "" : ", ") + std::to_string(id);
    }
    // IDs come out in ascending set order, for example "1, 3, 9", or as "none" for an empty set.
    return list.empty() ? "none" : list;
}

void checkTerminal(DriverSession& session, const std::vector<std::string>& arguments)
{
    const uint8_t terminal = entityArgument(arguments[0], "a terminal");
    const std::set<uint8_t> terminals = entitiesOf(session).terminals;
    // An ID that parses but is not on this device fails with the list of IDs the device does have.
    if (!terminals.contains(terminal)) {
        throw UsageError("the device has no terminal " + arguments[0] + "; its terminals: " + idList(terminals));
    }
}

void checkKnob(DriverSession& session, const std::vector<std::string>& arguments)
{
    const uint8_t unit = entityArgument(arguments[0], "a feature unit");
    const std::set<uint8_t> units = entitiesOf(session).featureUnits;
    if (!units.contains(unit)) {
        throw UsageError("the device has no feature unit " + arguments[0] + "; its feature units: " + idList(units));
    }
}

// The device's own events reach the driver through its status endpoint; a device
// without one changes and tells nobody, which the report says rather than leave the
// driver's silence unexplained.
std::string toldText(DriverSession& session)
{
    // Looked up afresh on every call, from the descriptors of the device now on the port.
    return entitiesOf(session).statusEndpoint ? "; it sends a status report"
                                              : "; it has no status endpoint to tell the driver on";
}

void jackEvent(ScenarioRun& run, const std::vector<std::string>& arguments, bool plugged)
{
    // The operand is parsed again here, after the syntax check has already accepted it.
    const uint8_t terminal = entityArgument(arguments[0], "a terminal");
    auto& system = run.session().system();
    // The jack changes on the device at once; the note then records whether a status report can
    // carry the change to the driver.
    plugged ? system.plugJack(run.port(), terminal) : system.pullJack(run.port(), terminal);
    run.note(std::string("device: a jack of terminal ") + arguments[0] + (plugged ? " is plugged in" : " is pulled out") +
             toldText(run.session()));
}

void knobEvent(ScenarioRun& run, const std::vector<std::string>& arguments)
{
    const uint8_t unit = entityArgument(arguments[0], "a feature unit");
    // The second operand is converted to the knob's level here, just as it was checked during the
    // syntax check.
    run.session().system().turnKnob(run.port(), unit, decibelArgument(arguments[1]));
    run.note("device: the volume knob of unit " + arguments[0] + " is turned to " + arguments[1] + " dB" +
             toldText(run.session()));
}

// Only validates; the parsed count is discarded.
void checkCount(const std::vector<std::string>& arguments) { countArgument(arguments); }

using EventArguments = std::vector<std::string>;

// Entries with no checks use {}; the sixth slot takes only the operands, while the seventh also
// takes the session.
const std::vector<ScenarioEvent> kEvents = {
    {"play", "", "play the test signal on the first render endpoint until stop or the end", 0, 0, {}, {},
     [](ScenarioRun& run, const EventArguments&) { run.startPlayback(); }},
    {"record", "", "record from the first capture endpoint until stop or the end", 0, 0, {}, {},
     [](ScenarioRun& run, const EventArguments&) { run.startRecording(); }},
    {"stop", "", "stop playing and recording", 0, 0, {}, {},
     [](ScenarioRun& run, const EventArguments&) { run.stopStreams(true); }},
    {"pause", "", "pause the streams' pins, as an application pausing does", 0, 0, {}, {},
     [](ScenarioRun& run, const EventArguments&) { run.pauseStreams(true); }},
    {"resume", "", "run the paused pins again", 0, 0, {}, {},
     [](ScenarioRun& run, const EventArguments&) { run.pauseStreams(false); }},
    {"control", "NODE VALUE", "set a topology control as trv3e control NODE --set VALUE does", 2, 2, {},
     [](DriverSession& session, const EventArguments& arguments) { checkControl(session, arguments[0], arguments[1], "control"); },
     [](ScenarioRun& run, const EventArguments& arguments) { run.setControl(arguments[0], arguments[1]); }},
    {"transfer-error", "[N]", "the next N transfers of the data endpoint fail (default 1)", 0, 1, checkCount, {},
     [](ScenarioRun& run, const EventArguments& arguments) {
         injectOnTransfers(run, host::IsochronousFault::TransferError, arguments, "fail");
     }},
    {"stall", "[N]", "the next N transfers stall their endpoint, which stays halted until its pipe is reset", 0, 1,
     checkCount, {},
     [](ScenarioRun& run, const EventArguments& arguments) {
         injectOnTransfers(run, host::IsochronousFault::Stall, arguments, "stall their endpoint");
     }},
    {"refuse", "[N]", "the device refuses the next N alternate-setting selections", 0, 1, checkCount, {},
     [](ScenarioRun& run, const EventArguments& arguments) {
         // The refused requests are answered with a stall.
         injectOnRequests(run, host::ControlFault::Stall, arguments,
                          [](const sim::SetupPacket& setup) { return setup.request == USB_REQUEST_SET_INTERFACE; },
                          "alternate-setting selection(s) are refused");
     }},
    {"hang", "[N]", "the next N control requests never complete (the driver's time-out cancels them)", 0, 1, checkCount,
     {},
     [](ScenarioRun& run, const EventArguments& arguments) {
         injectOnRequests(run, host::ControlFault::NeverComplete, arguments, {}, "control request(s) never complete");
     }},
    {"unplug", "", "pull the device out", 0, 0, {}, {}, [](ScenarioRun& run, const EventArguments&) { run.unplug(); }},
    {"replug", "", "plug it in again: it is enumerated and started anew", 0, 0, {}, {},
     [](ScenarioRun& run, const EventArguments&) { run.replug(); }},
    {"jack-pull", "TERMINAL", "pull the jack of a terminal on the device", 1, 1,
     [](const EventArguments& arguments) { entityArgument(arguments[0], "a terminal"); }, checkTerminal,
     [](ScenarioRun& run, const EventArguments& arguments) { jackEvent(run, arguments, false); }},
    {"jack-plug", "TERMINAL", "plug the jack of a terminal on the device", 1, 1,
     [](const EventArguments& arguments) { entityArgument(arguments[0], "a terminal"); }, checkTerminal,
     [](ScenarioRun& run, const EventArguments& arguments) { jackEvent(run, arguments, true); }},
    {"knob", "UNIT DB", "turn the device's volume knob: the feature unit's volume changes on the device", 2, 2,
     [](const EventArguments& arguments) {
         entityArgument(arguments[0], "a feature unit");
         decibelArgument(arguments[1]);
     },
     checkKnob, knobEvent},
    {"sleep", "", "the system sleeps: the device is sent to D3", 0, 0, {}, {},
     [](ScenarioRun& run, const EventArguments&) {
         run.note("system: the system goes to sleep and asks the device for D3");
         // The note is made before the system call, so it comes ahead of any note that the call
         // adds.
         run.session().system().sleep();
     }},
    {"wake", "", "the system wakes: the device is sent back to D0", 0, 0, {}, {},
     [](ScenarioRun& run, const EventArguments&) {
         run.note("system: the system wakes and asks the device for D0");
         run.session().system().wake();
     }},
    {"idle", "", "every application lets go of the device, which may then suspend itself", 0, 0, {}, {},
     [](ScenarioRun& run, const EventArguments&) {
         // Only stops the streams and makes a note; nothing here suspends the device.
         run.stopStreams(true);
         run.note("system: nobody uses the device; with selective suspend on it suspends itself once idle");
     }},
};

} // namespace

// The table is a namespace-scope constant, and callers get a reference to it.
const std::vector<ScenarioEvent>& scenarioEvents() { return kEvents; }

const ScenarioEvent* findScenarioEvent(std::string_view name)
{
    for (const ScenarioEvent& event : kEvents) {
        // Uses exact, case-sensitive comparison; an unknown name gives nullptr.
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
        // Names are comma-separated in table order, starting with "play, record, stop".
        names += (names.empty() ? "" : ", ") + std::string(event.name);
    }
    return names;
}
