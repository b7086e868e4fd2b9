// Faults as seeded inputs: a plan gives the probability of each fault kind per transfer
// or request, and dice seeded from its seed decide, transfer by transfer, which one
// strikes. With the serial scheduler the transfers come in one order per seed, so a plan
// and a seed replay the same faults at the same places.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace host {

struct FaultPlan {
    std::uint64_t seed = 0;
    double transferError = 0;    // per isochronous transfer: the transfer fails
    double stall = 0;            // per isochronous transfer: the endpoint halts until its pipe is reset
    double refuseAlternate = 0;  // per SET_INTERFACE: the device stalls it
    double hang = 0;             // per control request: it never completes (until cancelled)
    double unplug = 0;           // per isochronous transfer: the device vanishes

    // "seed=7 error=0.001 stall=0 refuse=0 hang=0 unplug=0", what every run using a plan prints.
    std::string text() const;
    // Parses "error=P,stall=P,refuse=P,hang=P,unplug=P" (any subset, commas or spaces, and
    // optionally seed=N); nullopt with *error naming what is wrong.
    static std::optional<FaultPlan> parse(std::string_view text, std::string* error);
    // A plan of modest random probabilities drawn from the seed, for soak runs.
    static FaultPlan random(std::uint64_t seed);
    bool any() const { return transferError + stall + refuseAlternate + hang + unplug > 0; }
};

// Draws the plan's faults in the order they are asked for.
class FaultDice {
public:
    explicit FaultDice(const FaultPlan& plan) : plan_(plan), random_(plan.seed) {}
    const FaultPlan& plan() const { return plan_; }
    bool roll(double probability);

private:
    FaultPlan plan_;
    std::mutex mutex_;
    std::mt19937_64 random_;
};

} // namespace host
