// What a simulated audio function knows beyond its descriptors: the vendor data of our
// make, and for class 2.0 the rates each clock source offers, the rates at which each
// alternate setting is valid and the feature units' memory blocks.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sim/audio/vendor_data.h"

namespace sim {

// What a class 2.0 clock source offers when nothing else is said (a loaded device too).
inline const std::vector<uint32_t> kDefaultClockRates = {44100, 48000, 88200, 96000, 176400, 192000};

struct Uac2Data {
    std::map<uint8_t, std::vector<uint32_t>> clockRates;  // by clock ID; missing: kDefaultClockRates
    // (interface, alternate setting) -> the clock rates at which it is valid; missing: all.
    std::map<std::pair<uint8_t, uint8_t>, std::vector<uint32_t>> validRates;
    // Feature unit ID -> the 4-byte entries of its memory block (master first), each
    // holding 2-bit fields for our own selectors at bits 2(CS-1) mod 32.
    std::map<uint8_t, std::vector<uint32_t>> memoryBlocks;
};

struct AudioModelOptions {
    std::optional<VendorData> vendor;
    Uac2Data uac2;
};

// The field of our own control selector `selector` (0x80 and above) in a memory-block
// entry, as host-programmable.
constexpr uint32_t memoryBlockControl(uint8_t selector) { return 0x3u << ((2u * (selector - 1u)) % 32u); }

} // namespace sim
