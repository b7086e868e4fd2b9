/*
 * Checks before a run that an output option's file can be written, and writes the text there
 * afterwards, with "-" meaning standard output in both cases. Failures become UsageError before
 * the run and RunError after it; each names the option, and file failures add the system's reason.
 */
#include "output.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

// errno is cleared before each open so that a stale value is not reported; when errno is zero the
// text falls back to "write failed".
std::string reason() { return errno != 0 ? std::strerror(errno) : "write failed"; }

} // namespace

void checkOutputWritable(const Arguments& arguments, const std::string& option)
{
    if (!arguments.has(option) || arguments.get(option) == "-") {
        return;
    }
    const std::filesystem::path path = arguments.get(option);
    std::error_code ec;
    if (path.empty() || std::filesystem::is_directory(path, ec)) {
        throw UsageError("--" + option + ": " + path.string() + " is a folder, not a file");
    }
    const bool existed = std::filesystem::exists(path, ec);
    errno = 0;
    // Append mode leaves an existing file's contents untouched, and a file that the probe created
    // is removed again below.
    std::ofstream probe(path, std::ios::app);
    if (!probe) {
        throw UsageError("--" + option + ": cannot write " + path.string() + ": " + reason());
    }
    probe.close();
    if (!existed) {
        std::filesystem::remove(path, ec);
    }
}

void writeOutput(const Arguments& arguments, const std::string& option, const std::string& text)
{
    if (!arguments.has(option)) {
        return;
    }
    const std::string target = arguments.get(option);
    if (target == "-") {
        std::cout << text << std::flush;
        if (!std::cout) {
            throw RunError("--" + option + ": cannot write to standard output");
        }
        return;
    }
    errno = 0;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
        throw RunError("--" + option + ": cannot write " + target + ": " + reason());
    }
}

bool jsonOnStandardOutput(const Arguments& arguments) { return arguments.has("json") && arguments.get("json") == "-"; }
