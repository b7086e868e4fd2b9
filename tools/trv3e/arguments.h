// Command-line arguments: a verb, an optional operand (control's NODE, export's PROFILE
// and DIR), then --name [value] options from the verb's table. Bad input throws
// UsageError; main turns it into one line and exit code 2.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The user asked for something the program cannot do as asked: exit code 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The run itself failed (the device did not start, a file could not be written): exit 1.
class RunError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum ExitCode : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

struct OptionSpec {
    std::string_view name;
    std::string_view value;  // what the value is ("HZ", "FILE"); empty for a flag
    std::string_view help;   // one line, with the default where there is one
    std::string_view valueWhenOmitted = {};  // set: the value may be left out (--json alone means "-")
};

struct Arguments;

struct VerbSpec {
    std::string_view name;
    std::vector<std::string_view> operands;  // required positional words, in order
    std::string_view summary;
    std::vector<OptionSpec> options;
    int (*run)(const Arguments&);
    // Set: words after the required operands are operands too (shown so in help, e.g.
    // "[NAME [ARGS...]]"); the verb checks them itself.
    std::string_view moreOperands = {};
};

struct Arguments {
    std::string verb;
    std::vector<std::string> operands;
    std::map<std::string, std::string> options;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = "") const
    {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
    // The option as a number in [min, max]; nullopt when it was not given. Throws
    // UsageError naming the option and the accepted range.
    std::optional<int64_t> wholeNumber(const std::string& name, int64_t min, int64_t max) const;
    std::optional<double> decimalNumber(const std::string& name, double min, double max) const;
};

// Parses argv[2..] against the verb's table; throws UsageError.
Arguments parseArguments(const VerbSpec& verb, int argc, char** argv);
