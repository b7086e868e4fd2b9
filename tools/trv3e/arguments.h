// Command-line arguments: a verb, then --name [value] options.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>

struct Arguments {
    std::string verb;
    std::map<std::string, std::string> options;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = "") const
    {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
};

// Parses argv; valueOptions names the options that take a value. On error, returns the
// message to print.
std::optional<std::string> parseArguments(int argc, char** argv, const std::set<std::string>& valueOptions,
                                          const std::set<std::string>& flagOptions, Arguments* arguments);
