// trv3e: shows a person what the driver does on a simulated device. Every failure ends
// in one line on standard error and a documented exit code (see `trv3e help`).
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <string>

#include "arguments.h"
#include "verbs.h"

namespace {

int fail(int code, const std::string& message)
{
    std::cout.flush();
    std::cerr << "trv3e: " << message << "\n";
    return code;
}

int run(int argc, char** argv)
{
    const std::string verbName = argc >= 2 ? argv[1] : "";
    if (verbName.empty() || verbName == "help" || verbName == "--help" || verbName == "-h") {
        if (argc >= 3 && verbName == "help") {
            if (const VerbSpec* verb = findVerb(argv[2])) {
                std::cout << verbHelp(*verb);
                return kExitOk;
            }
            throw UsageError("unknown verb '" + std::string(argv[2]) + "' (trv3e help lists them)");
        }
        (verbName.empty() ? std::cerr : std::cout) << generalHelp();
        return verbName.empty() ? kExitUsage : kExitOk;
    }
    const VerbSpec* verb = findVerb(verbName);
    if (verb == nullptr) {
        throw UsageError("unknown verb '" + verbName + "' (trv3e help lists them)");
    }
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::cout << verbHelp(*verb);
            return kExitOk;
        }
    }
    const Arguments arguments = parseArguments(*verb, argc, argv);
    if (arguments.has("device") && arguments.has("descriptors")) {
        throw UsageError("give either --device or --descriptors, not both");
    }
    return verb->run(arguments);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const UsageError& error) {
        return fail(kExitUsage, error.what());
    } catch (const RunError& error) {
        return fail(kExitFailed, error.what());
    } catch (const std::filesystem::filesystem_error& error) {
        // The library's text already names the operation, the path and the reason.
        return fail(kExitFailed, error.what());
    } catch (const std::bad_alloc&) {
        return fail(kExitFailed, "out of memory");
    } catch (const std::exception& error) {
        return fail(kExitFailed, error.what());
    }
}
