// The clock sources of a class 2.0 device as a Windows tool sees them: what the
// AudioControl descriptors say of each clock and which AudioStreaming interfaces run on
// it, and the rates the driver offers on those interfaces (the rates the driver took from
// the clock, as its wave filters publish them).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/report/engine_report.h"

namespace host {

struct ClockReport {
    unsigned id = 0;
    std::string kind;              // "external", "internal fixed", "internal variable", "internal programmable"
    bool syncedToStartOfFrame = false;
    std::string frequencyControl;  // "none", "read-only" or "read/write"
    std::vector<unsigned> interfaces;  // AudioStreaming interfaces whose terminal names the clock
    std::vector<uint32_t> rates;       // ascending
};

// Empty for a class 1.0 configuration, which has no clock entities.
std::vector<ClockReport> describeClocks(std::span<const uint8_t> configuration, const std::vector<EngineReport>& engines);

} // namespace host
