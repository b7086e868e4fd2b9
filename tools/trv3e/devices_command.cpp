// trv3e devices [--json]: the built-in device profiles.
#include <sim/profiles/profiles.h>

#include <iomanip>
#include <iostream>

#include "commands.h"
#include "json_writer.h"
#include "output.h"

namespace {
// Any class other than Uac2 prints as "1.0".
const char* classText(sim::AudioClass audioClass) { return audioClass == sim::AudioClass::Uac2 ? "2.0" : "1.0"; }
} // namespace

int runDevices(const Arguments& arguments)
{
    const auto& profiles = sim::builtInProfiles();
    checkOutputWritable(arguments, "json");
    if (arguments.has("json")) {
        JsonWriter json;
        json.beginArray();
        for (const auto& profile : profiles) {
            json.beginObject().key("name").value(profile.name).key("class").value(classText(profile.audioClass));
            // "default" is true only for the profile whose name equals sim::kDefaultProfileName.
            json.key("exercises").value(profile.exercises).key("default").value(profile.name == sim::kDefaultProfileName);
            json.endObject();
        }
        json.endArray();
        writeOutput(arguments, "json", json.str() + "\n");
        return kExitOk;
    }
    for (const auto& profile : profiles) {
        // The name is left-aligned in a 20-column field; setw pads but never truncates, so a
        // longer name pushes the rest of the line to the right.
        std::cout << std::left << std::setw(20) << profile.name << " class " << classText(profile.audioClass) << "  "
                  << profile.exercises << (profile.name == sim::kDefaultProfileName ? "  (default)" : "") << "\n";
    }
    return 0;
}
