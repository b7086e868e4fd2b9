#include "arguments.h"

std::optional<std::string> parseArguments(int argc, char** argv, const std::set<std::string>& valueOptions,
                                          const std::set<std::string>& flagOptions, Arguments* arguments)
{
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.rfind("--", 0) != 0) {
            return "unexpected argument '" + argument + "'";
        }
        std::string name = argument.substr(2);
        if (valueOptions.count(name) != 0) {
            if (i + 1 >= argc) {
                return "--" + name + " needs a value";
            }
            arguments->options[name] = argv[++i];
        } else if (flagOptions.count(name) != 0) {
            arguments->options[name] = "";
        } else {
            return "unknown option --" + name + " for '" + arguments->verb + "'";
        }
    }
    return std::nullopt;
}
