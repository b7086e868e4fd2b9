/*
 * A table binds each fault name to its FaultPlan probability member, so printing and parsing share
 * one list. parse accepts name=value items separated by commas or spaces. random draws a whole
 * plan from a seed. FaultDice makes one draw per asked-for roll from a generator seeded with the
 * plan's seed.
 */
#include "host/usb/fault_plan.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace host {
namespace {

struct Field {
    std::string_view name;
    // A pointer to member lets the same entry read the field in text() and write it in parse().
    double FaultPlan::*probability;
};

constexpr Field kFields[] = {
    {"error", &FaultPlan::transferError}, {"stall", &FaultPlan::stall}, {"refuse", &FaultPlan::refuseAlternate},
    {"hang", &FaultPlan::hang},           {"unplug", &FaultPlan::unplug},
};

std::vector<std::string_view> splitItems(std::string_view text)
{
    std::vector<std::string_view> items;
    std::size_t begin = 0;
    // Running while begin equals the size handles text that ends right at a separator; empty items
    // between adjacent separators are skipped, so "error=0.1, stall=0" yields two items.
    while (begin <= text.size()) {
        std::size_t end = text.find_first_of(", ", begin);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > begin) {
            items.push_back(text.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return items;
}

} // namespace

std::string FaultPlan::text() const
{
    std::string out = "seed=" + std::to_string(seed);
    for (const Field& field : kFields) {
        char number[32];
        // %g prints 0.001 as "0.001" and 0 as "0".
        std::snprintf(number, sizeof number, "%g", this->*field.probability);
        out += " " + std::string(field.name) + "=" + number;
    }
    return out;
}

std::optional<FaultPlan> FaultPlan::parse(std::string_view text, std::string* error)
{
    FaultPlan plan;
    for (std::string_view item : splitItems(text)) {
        const std::size_t equals = item.find('=');
        const std::string_view name = item.substr(0, equals);
        // An item without '=' gets an empty value, which the checks below reject.
        const std::string_view value = equals == std::string_view::npos ? std::string_view{} : item.substr(equals + 1);
        if (name == "seed") {
            auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), plan.seed);
            // A value must be consumed whole, so "7x" or a negative number fails.
            if (value.empty() || failure != std::errc{} || end != value.data() + value.size()) {
                *error = "fault plan: seed needs a whole number, not \"" + std::string(value) + "\"";
                return std::nullopt;
            }
            continue;
        }
        const Field* field = nullptr;
        for (const Field& candidate : kFields) {
            if (candidate.name == name) {
                field = &candidate;
            }
        }
        if (field == nullptr) {
            *error = "fault plan: unknown fault \"" + std::string(name) + "\"; expected error, stall, refuse, hang or unplug";
            return std::nullopt;
        }
        double probability = -1;
        auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), probability);
        // Rejects trailing text ("0.5x") and values outside 0 to 1 ("1.5"). The -1 start also
        // fails the range check if no number is read.
        if (value.empty() || failure != std::errc{} || end != value.data() + value.size() || probability < 0 ||
            probability > 1) {
            *error = "fault plan: " + std::string(name) + " needs a probability from 0 to 1, not \"" + std::string(value) + "\"";
            return std::nullopt;
        }
        // A name given twice keeps its last value.
        plan.*field->probability = probability;
    }
    return plan;
}

FaultPlan FaultPlan::random(std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    // The draws happen in a fixed order, so one seed always gives the same plan.
    std::uniform_real_distribution<double> perTransfer(0, 0.002);
    FaultPlan plan;
    plan.seed = seed;
    plan.transferError = perTransfer(random);
    plan.stall = perTransfer(random) / 2;
    plan.refuseAlternate = std::uniform_real_distribution<double>(0, 0.1)(random);
    plan.hang = std::uniform_real_distribution<double>(0, 0.02)(random);
    // A quarter of the plans may lose the device at some point of the run.
    plan.unplug = random() % 4 == 0 ? perTransfer(random) / 20 : 0;
    return plan;
}

bool FaultDice::roll(double probability)
{
    // A fault with zero probability returns without drawing, so it does not advance the generator
    // or shift later rolls.
    if (probability <= 0) {
        return false;
    }
    // The mutex lets several threads share one generator.
    std::lock_guard lock(mutex_);
    return std::uniform_real_distribution<double>(0, 1)(random_) < probability;
}

} // namespace host
