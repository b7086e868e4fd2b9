// Readable names for the numbers a USB audio device and the driver's model carry:
// terminal types, entity and node kinds, stream types (also the output types a selector
// offers), interface classes.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

std::string terminalTypeName(uint16_t terminalType);              // "USB streaming", "headphones"
std::string entityKindName(int32_t kind, std::optional<uint16_t> terminalType);  // "input terminal (USB streaming)"
std::string nodeKindName(int32_t kind);                           // "volume", "output type select"
// A node's value in its unit: on/off for switches, dB for levels (1/65536 dB), the input
// of a selector, the kind an output-type selector has selected.
std::string nodeValueText(int32_t nodeKind, int32_t value);
std::string streamTypeName(uint32_t streamType);                  // "headphones"
std::optional<uint32_t> streamTypeFromName(std::string_view name);  // the inverse, also by number
std::string interfaceClassName(unsigned interfaceClass, unsigned subclass);  // "audio streaming"

// The terminal type of every terminal in a configuration descriptor's AudioControl
// interface, by terminal ID.
std::vector<std::pair<int32_t, uint16_t>> terminalTypes(std::span<const uint8_t> configuration);
