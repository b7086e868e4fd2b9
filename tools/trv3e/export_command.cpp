// trv3e export PROFILE DIR: a built-in profile's descriptors as a descriptor folder
// (device.bin, config.bin, strings.txt), to edit into a device of one's own and plug in
// with --descriptors DIR.
#include <platform/registry_store.h>
#include <sim/profiles/profiles.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "commands.h"
#include "json_writer.h"
#include "output.h"

namespace {

// Replaces any existing file; the stream state is tested after the flush, so a failure to open or
// to write becomes a RunError.
void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.flush();
    if (!out) {
        throw RunError("cannot write " + path.string());
    }
}

// Copies the descriptor bytes unchanged into a string so that writeFile can send them out in
// binary mode.
std::string bytesOf(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

} // namespace

int runExport(const Arguments& arguments)
{
    // An unknown name is a usage error that points the user to the devices command.
    const sim::Profile* profile = sim::findProfile(arguments.operands[0]);
    if (profile == nullptr) {
        throw UsageError("unknown device profile '" + arguments.operands[0] + "' (trv3e devices lists them)");
    }
    checkOutputWritable(arguments, "json");
    const std::filesystem::path folder = arguments.operands[1];
    std::error_code ec;
    // An existing folder is reused and its three files are overwritten; an existing file at that
    // path is refused.
    if (std::filesystem::exists(folder, ec) && !std::filesystem::is_directory(folder, ec)) {
        throw UsageError(folder.string() + " exists and is not a folder");
    }
    // Creates any missing parent folders as well; a failure is reported with the system's message.
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        throw RunError("cannot create " + folder.string() + ": " + ec.message());
    }
    // The descriptors are taken from a device built from the profile.
    const sim::UsbDevice device = sim::makeDevice(*profile);
    const sim::DescriptorSet& descriptors = device.descriptors();
    writeFile(folder / "device.bin", bytesOf(descriptors.device));
    writeFile(folder / "config.bin", bytesOf(descriptors.configuration));
    // strings.txt holds a comment line, then one "index=text" line per string descriptor, with the
    // text converted to UTF-8.
    std::string strings = "# string descriptor index=text (UTF-8); the device and configuration descriptors name them\n";
    for (const auto& [index, text] : descriptors.strings) {
        strings += std::to_string(index) + "=" + platform::toUtf8(text) + "\n";
    }
    writeFile(folder / "strings.txt", strings);
    if (arguments.has("json")) {
        JsonWriter json;
        json.beginObject().key("profile").value(profile->name).key("folder").value(folder.string());
        json.key("deviceBytes").value(static_cast<uint64_t>(descriptors.device.size()));
        json.key("configBytes").value(static_cast<uint64_t>(descriptors.configuration.size()));
        json.key("strings").value(static_cast<uint64_t>(descriptors.strings.size())).endObject();
        writeOutput(arguments, "json", json.str() + "\n");
        // When the JSON went to standard output, the human summary is skipped so that the output
        // stays plain JSON; otherwise both are produced.
        if (jsonOnStandardOutput(arguments)) {
            return kExitOk;
        }
    }
    std::cout << "wrote " << profile->name << " as " << (folder / "device.bin").string() << " ("
              << descriptors.device.size() << " bytes), " << (folder / "config.bin").string() << " ("
              << descriptors.configuration.size() << " bytes) and " << (folder / "strings.txt").string() << " ("
              << descriptors.strings.size() << " strings)\n"
              << "plug it in with: trv3e start --descriptors " << folder.string() << "\n";
    return kExitOk;
}
