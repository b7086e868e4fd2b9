// trv3e: shows a person what the driver does on a simulated device.
//   trv3e devices [--json]
//   trv3e start [--device PROFILE | --descriptors DIR] [--state DIR] [--ini FILE] [--json FILE] [--realtime]
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"

namespace {

// Printed to stderr, with exit code 2, on each usage error below.
const char* kUsage =
    "usage: trv3e devices [--json]\n"
    "       trv3e start [--device PROFILE | --descriptors DIR] [--state DIR] [--ini FILE] [--json FILE] [--realtime]\n"
    "       trv3e play [--device PROFILE | --descriptors DIR] [--seconds S] [--rate HZ] [--bits N] [--input FILE.wav]\n"
    "                  [--wav FILE] [--json FILE] [--state DIR] [--ini FILE] [--realtime]\n"
    "       trv3e record [--device PROFILE | --descriptors DIR] [--seconds S] [--rate HZ] [--bits N] [--source FILE.wav]\n"
    "                  [--wav FILE] [--json FILE] [--state DIR] [--ini FILE] [--realtime]\n"
    "       trv3e topology [--device PROFILE | --descriptors DIR] [--dot FILE] [--json FILE] [--state DIR] [--ini FILE]\n"
    "       trv3e control NODE [--get | --set VALUE] [--channel C] [--device PROFILE | --descriptors DIR] [--json FILE]\n"
    "                     [--state DIR] [--ini FILE]\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    // Each verb gives parseArguments its own value options (first list) and flags (second list).
    // An error it returns is printed, and the program exits with 2.
    Arguments arguments;
    arguments.verb = argv[1];
    std::optional<std::string> error;
    if (arguments.verb == "devices") {
        error = parseArguments(argc, argv, {}, {"json"}, &arguments);
    } else if (arguments.verb == "start") {
        error = parseArguments(argc, argv, {"device", "descriptors", "state", "ini", "json"}, {"realtime"}, &arguments);
    } else if (arguments.verb == "topology") {
        error = parseArguments(argc, argv, {"device", "descriptors", "state", "ini", "json", "dot"}, {"realtime"},
                               &arguments);
    } else if (arguments.verb == "control") {
        // NODE comes first; the options follow it.
        if (argc < 3 || std::string(argv[2]).rfind("--", 0) == 0) {
            std::cerr << "trv3e: control needs a NODE (an index or a name such as volume or mute)\n" << kUsage;
            return 2;
        }
        arguments.options["node"] = argv[2];
        // Removes NODE from a copy of argv so parseArguments sees only the verb and the options.
        std::vector<char*> rest(argv, argv + argc);
        rest.erase(rest.begin() + 2);
        error = parseArguments(static_cast<int>(rest.size()), rest.data(),
                               {"device", "descriptors", "state", "ini", "json", "set", "channel"}, {"get", "realtime"},
                               &arguments);
        // Set again after parsing, so node holds argv[2] whatever parseArguments did to options.
        arguments.options["node"] = argv[2];
    } else if (arguments.verb == "play" || arguments.verb == "record") {
        // play takes --input and record takes --source, chosen by the verb; all other options are
        // shared.
        error = parseArguments(argc, argv,
                               {"device", "descriptors", "state", "ini", "json", "seconds", "rate", "bits", "wav",
                                arguments.verb == "play" ? "input" : "source"},
                               {"realtime"}, &arguments);
    } else {
        std::cerr << "trv3e: unknown verb '" << arguments.verb << "'\n" << kUsage;
        return 2;
    }
    if (error) {
        std::cerr << "trv3e: " << *error << "\n";
        return 2;
    }
    // --device and --descriptors exclude each other for every verb.
    if (arguments.has("device") && arguments.has("descriptors")) {
        std::cerr << "trv3e: give either --device or --descriptors, not both\n";
        return 2;
    }
    if (arguments.verb == "devices") {
        return runDevices(arguments);
    }
    if (arguments.verb == "play") {
        return runPlay(arguments);
    }
    if (arguments.verb == "record") {
        return runRecord(arguments);
    }
    if (arguments.verb == "topology") {
        return runTopology(arguments);
    }
    if (arguments.verb == "control") {
        return runControl(arguments);
    }
    // Only start gets here, because an unknown verb already returned.
    return runStart(arguments);
}
