/*
 * Matches the words after the verb against the verb's table of operands and options, building an
 * Arguments value, and turns option text into range-checked numbers. Operands and options may come
 * in any order. Every mistake throws UsageError, whose message ends with a pointer to the verb's
 * --help.
 */
#include "arguments.h"

#include "numbers.h"

namespace {

const OptionSpec* findOption(const VerbSpec& verb, std::string_view name)
{
    // A linear search that returns the first entry with the exact name, or nullptr when there is
    // none.
    for (const auto& option : verb.options) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

// "--" alone, "-x" and plain words all count as operands.
bool looksLikeOption(std::string_view text) { return text.size() > 2 && text.substr(0, 2) == "--"; }

} // namespace

Arguments parseArguments(const VerbSpec& verb, int argc, char** argv)
{
    Arguments arguments;
    arguments.verb = verb.name;
    const std::string seeHelp = " (trv3e " + std::string(verb.name) + " --help lists the options)";
    // Starts at index 2 because argv[0] is the program and argv[1] is the verb.
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!looksLikeOption(argument)) {
            // Words beyond the required operands are accepted only when the verb sets
            // moreOperands.
            if (arguments.operands.size() < verb.operands.size() || !verb.moreOperands.empty()) {
                arguments.operands.push_back(argument);
                continue;
            }
            throw UsageError("unexpected argument '" + argument + "'" + seeHelp);
        }
        std::string name = argument.substr(2);
        std::optional<std::string> inlineValue;
        // "--rate=48000" splits into name "rate" and value "48000". "--rate=" gives an empty
        // value, which still counts as given.
        if (const auto equals = name.find('='); equals != std::string::npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
        }
        const OptionSpec* option = findOption(verb, name);
        if (option == nullptr) {
            throw UsageError("unknown option --" + name + " for '" + std::string(verb.name) + "'" + seeHelp);
        }
        // A repeated option is refused even when both values are the same.
        if (arguments.has(name)) {
            throw UsageError("--" + name + " is given twice");
        }
        if (option->value.empty()) {
            if (inlineValue) {
                throw UsageError("--" + name + " takes no value");
            }
            arguments.options[name] = "";
        } else if (inlineValue) {
            arguments.options[name] = *inlineValue;
        } else if (i + 1 < argc && !looksLikeOption(argv[i + 1])) {
            arguments.options[name] = argv[++i];
        } else if (!option->valueWhenOmitted.empty()) {
            arguments.options[name] = std::string(option->valueWhenOmitted);
        } else {
            throw UsageError("--" + name + " needs a value (" + std::string(option->value) + "; --" + name +
                             "=VALUE for a value that starts with --)");
        }
    }
    // Names the first missing operand, for example the second operand when only one was given.
    if (arguments.operands.size() < verb.operands.size()) {
        throw UsageError(std::string(verb.name) + " needs " + std::string(verb.operands[arguments.operands.size()]) +
                         seeHelp);
    }
    return arguments;
}

std::optional<int64_t> Arguments::wholeNumber(const std::string& name, int64_t min, int64_t max) const
{
    if (!has(name)) {
        return std::nullopt;
    }
    std::string error;
    auto value = parseWholeNumber(get(name), min, max, &error);
    // The error text comes from parseWholeNumber and is prefixed with the option's name.
    if (!value) {
        throw UsageError("--" + name + ": " + error);
    }
    return value;
}

std::optional<double> Arguments::decimalNumber(const std::string& name, double min, double max) const
{
    if (!has(name)) {
        return std::nullopt;
    }
    std::string error;
    auto value = parseDecimalNumber(get(name), min, max, &error);
    if (!value) {
        throw UsageError("--" + name + ": " + error);
    }
    return value;
}
