/*
 * Holds the single table of trv3e verbs, each with its operands, summary, options and handler, and
 * renders help from it. Verbs that start the driver share one set of session options appended
 * after their own. play and record share a stream option list that differs only by direction.
 * findVerb looks a name up in the table, and verbHelp and generalHelp print it with the left
 * column padded to 22 characters.
 */
#include "verbs.h"

#include <sstream>

#include "commands.h"

namespace {

// Options every verb that starts the driver shares.
const OptionSpec kDevice{"device", "PROFILE", "built-in device to plug in (default: t1aa; trv3e devices lists them)"};
const OptionSpec kDescriptors{"descriptors", "DIR", "plug a device served from a descriptor folder instead"};
const OptionSpec kState{"state", "DIR", "state folder: registry.reg and SystemRoot (default: ./trv3e-state)"};
const OptionSpec kIni{"ini", "FILE", "settings file the driver imports at start (copied to SystemRoot as TRV-3E.INI)"};
// The fourth field marks a value that may be left out, so help prints this option as --json
// [FILE].
const OptionSpec kJson{"json", "FILE", "write the report as JSON to FILE, or to standard output for - or no FILE", "-"};
const OptionSpec kRealtime{"realtime", "", "run on the wall clock instead of simulated time"};
const OptionSpec kHelp{"help", "", "show this help"};

// Puts the verb's own options first and the shared session options after them, ending with --help;
// help lists options in this order.
std::vector<OptionSpec> withSession(std::vector<OptionSpec> own)
{
    own.insert(own.end(), {kDevice, kDescriptors, kState, kIni, kJson, kRealtime, kHelp});
    return own;
}

// The capture flag swaps --input for --source and changes what --wav keeps; otherwise the two
// lists match until the render-only options below.
std::vector<OptionSpec> streamOptions(bool capture)
{
    std::vector<OptionSpec> options = withSession({
        {"seconds", "S", "how long to stream, in simulated seconds (default: 10)"},
        {"rate", "HZ", "sample rate (default: the file's, else 48000 when the endpoint has it)"},
        {"bits", "N", "valid bits per sample (default: the file's, else 16 when the endpoint has it)"},
        capture ? OptionSpec{"source", "FILE.wav", "the device sends this file's PCM instead of the test signal"}
                : OptionSpec{"input", "FILE.wav", "play this file's PCM instead of the test signal"},
        {"wav", "FILE", capture ? "keep what the host received as a WAV file" : "keep what the device received as a WAV file"},
        {"ppm", "N", "the device clock's offset from the host's, in ppm, -1000 to 1000 (default: 0)"},
        {"drift", "", "let the device clock wander slowly around that offset"},
    });
    // Mute and pause options exist only for play, and since they are appended after withSession
    // they appear after --help in play's option list.
    if (!capture) {
        options.insert(options.end(), {
            {"mute-at", "S", "mute the playback path through the topology filter at S simulated seconds"},
            {"unmute-at", "S", "unmute it again at S seconds (needs --mute-at; default: muted to the end)"},
            {"pause-at", "S", "pause the wave pin after S seconds of playing (with --pause-for)"},
            {"pause-for", "MS", "how long the pause lasts, in simulated milliseconds"},
        });
    }
    return options;
}

// Table order is the order of general help and of findVerb's search. Fields run name, required
// operands, summary, options, handler and, for ioctl, extra operand text. devices and export list
// only --json and --help, and panel builds its own list without --json.
const std::vector<VerbSpec> kVerbs = {
    {"devices", {}, "list the built-in device profiles", {kJson, kHelp}, runDevices},
    {"start", {}, "plug the device in, load the driver, start it and report what it built", withSession({}), runStart},
    {"play", {}, "play the test signal or a WAV file through the driver and check what the device received",
     streamOptions(false), runPlay},
    {"record", {}, "record from the first capture endpoint and check what the host received", streamOptions(true),
     runRecord},
    {"topology", {}, "print the topology and wave filters as Windows sees them",
     withSession({{"dot", "FILE", "also write the filters as a Graphviz graph"}}), runTopology},
    {"control", {"NODE"}, "read or set a topology node's control (NODE: a name such as volume or mute, or an index)",
     withSession({{"get", "", "read the value (the default)"},
                  {"set", "VALUE", "set the value: dB for levels, on/off for switches, a kind name for output-type"},
                  {"list", "", "show the node's range or its valid values"},
                  {"channel", "C", "only this channel (default: every channel)"}}),
     runControl},
    {"ioctl", {}, "send one private low-latency request by name as a user process would, and decode the answer",
     withSession({{"list", "", "list the request names with their codes"},
                  {"32bit", "", "send it from a 32-bit process (4-byte handles and addresses)"}}),
     runIoctl, "[NAME [ARGS...]]"},
    {"asio", {}, "run the ASIO driver as an audio workstation does: every buffer size it offers, glitches and latencies",
     withSession({{"seconds", "S", "how long each buffer size plays, in simulated seconds (default: 60)"},
                  {"frames", "N", "only this buffer size, in samples"},
                  {"rate", "HZ", "sample rate (default: 48000, or 2822400 with --dsd)"},
                  {"dsd", "", "play DSD instead of PCM"},
                  {"ppm", "N", "the device clock's offset from the host's, in ppm, -1000 to 1000 (default: 0)"},
                  {"drift", "", "let the device clock wander slowly around that offset"}}),
     runAsio},
    {"panel", {}, "open the ASIO driver's control panel as a host does and keep a picture of it",
     {kDevice, kDescriptors, kState, kIni, kRealtime, {"png", "FILE", "write the open panel as a PNG image"}, kHelp},
     runPanel},
    {"scenario", {"FILE"}, "run a scripted timeline of events in simulated time and report what the driver did",
     withSession({{"seed", "N", "schedule threads and draw faults from this seed (alone: a random fault plan)"},
                  {"faults", "PLAN", "fault probabilities per transfer or request, e.g. error=0.001,stall=0.0005,refuse=0.1,hang=0.01,unplug=0"}}),
     runScenario},
    {"export", {"PROFILE", "DIR"}, "write a built-in profile's descriptors as a descriptor folder to start from",
     {kJson, kHelp}, runExport},
};

} // namespace

// kVerbs lives for the whole program, so this reference and the pointers findVerb returns stay
// valid.
const std::vector<VerbSpec>& verbTable() { return kVerbs; }

// Linear search comparing whole names; the first equal entry wins and an unknown name gives
// nullptr.
const VerbSpec* findVerb(std::string_view name)
{
    for (const auto& verb : kVerbs) {
        if (verb.name == name) {
            return &verb;
        }
    }
    return nullptr;
}

// The usage line shows the required operands, then the extra operand text if any, then [options];
// each option follows on its own line.
std::string verbHelp(const VerbSpec& verb)
{
    std::ostringstream text;
    text << "usage: trv3e " << verb.name;
    for (auto operand : verb.operands) {
        text << " " << operand;
    }
    if (!verb.moreOperands.empty()) {
        text << " " << verb.moreOperands;
    }
    text << " [options]\n  " << verb.summary << "\noptions:\n";
    for (const auto& option : verb.options) {
        std::string left = "--" + std::string(option.name);
        // A value name is shown plain when the option needs it and in brackets when it may be left
        // out, as in --json [FILE]; switches such as --realtime show none.
        if (!option.value.empty()) {
            left += option.valueWhenOmitted.empty() ? " " + std::string(option.value)
                                                    : " [" + std::string(option.value) + "]";
        }
        // Pads the left part to 22 characters so the help texts line up: --device PROFILE is 16
        // characters and gets 6 spaces, and a left part of 22 or more gets a single space.
        text << "  " << left << std::string(left.size() < 22 ? 22 - left.size() : 1, ' ') << option.help << "\n";
    }
    return text.str();
}

std::string generalHelp()
{
    std::ostringstream text;
    text << "usage: trv3e VERB [options]   (trv3e VERB --help shows a verb's options)\n\nverbs:\n";
    for (const auto& verb : kVerbs) {
        std::string left = std::string(verb.name);
        for (auto operand : verb.operands) {
            left += " " + std::string(operand);
        }
        if (!verb.moreOperands.empty()) {
            left += " " + std::string(verb.moreOperands);
        }
        // Same 22-column padding as verbHelp: control NODE (12 characters) gets 10 spaces, and
        // ioctl [NAME [ARGS...]] is exactly 22, so it gets one.
        text << "  " << left << std::string(left.size() < 22 ? 22 - left.size() : 1, ' ') << verb.summary << "\n";
    }
    // help is not an entry in kVerbs, so its line is written out with the padding already applied.
    text << "  help                  show this help\n"
            "\nexit codes: 0 success, 1 the run failed (the device did not start, a check failed,\n"
            "a file could not be written), 2 bad usage (unknown verb or option, a bad value).\n";
    return text.str();
}
