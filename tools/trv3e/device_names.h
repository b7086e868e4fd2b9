// Readable names for the numbers a USB audio device and the driver's filters carry: stream
// types (also the output types a selector offers) and interface classes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

std::string streamTypeName(uint32_t streamType);                  // "headphones"
std::optional<uint32_t> streamTypeFromName(std::string_view name);  // the inverse, also by number
std::string interfaceClassName(unsigned interfaceClass, unsigned subclass);  // "audio streaming"
