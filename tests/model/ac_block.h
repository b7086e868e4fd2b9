// Hand-made class 1.0 AudioControl blocks, for cases the descriptor builder refuses to
// write: processing units, wrong lengths, units with ten inputs, foreign descriptors
// inside the block.
#pragma once
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace trvtest::ac {

using Bytes = std::vector<uint8_t>;

// Byte runs one after the other, in a vector sized once. (Growing a short vector with
// insert makes GCC 12 at -O3 warn falsely that the reallocation copies out of bounds.)
inline Bytes concat(std::initializer_list<std::span<const uint8_t>> parts)
{
    std::size_t size = 0;
    for (std::span<const uint8_t> part : parts) size += part.size();
    Bytes out(size);
    auto at = out.begin();
    for (std::span<const uint8_t> part : parts) at = std::copy(part.begin(), part.end(), at);
    return out;
}

inline Bytes controlInterface(uint8_t protocol = 0x00) { return {9, 0x04, 0, 0, 0, 0x01, 0x01, protocol, 0}; }
inline Bytes header() { return {9, 0x24, 0x01, 0x00, 0x01, 0, 0, 1, 1}; }
inline Bytes inputTerminal(uint8_t id, uint16_t type = 0x0101)
{
    return {12, 0x24, 0x02, id, uint8_t(type), uint8_t(type >> 8), 0, 2, 0x03, 0x00, 0, 0};
}
inline Bytes outputTerminal(uint8_t id, uint8_t source, uint16_t type = 0x0301)
{
    return {9, 0x24, 0x03, id, uint8_t(type), uint8_t(type >> 8), 0, source, 0};
}
// One-byte bmaControls entries: entry 0 the master.
inline Bytes featureUnit(uint8_t id, uint8_t source, std::initializer_list<uint8_t> controls)
{
    return concat({Bytes{uint8_t(7 + controls.size()), 0x24, 0x06, id, source, 1}, Bytes(controls), Bytes{0}});
}
inline Bytes selectorUnit(uint8_t id, const std::vector<uint8_t>& sources)
{
    return concat({Bytes{uint8_t(6 + sources.size()), 0x24, 0x05, id, uint8_t(sources.size())}, sources, Bytes{0}});
}
inline Bytes mixerUnit(uint8_t id, const std::vector<uint8_t>& sources)
{
    return concat({Bytes{uint8_t(11 + sources.size()), 0x24, 0x04, id, uint8_t(sources.size())}, sources,
                   Bytes{2, 0x03, 0x00, 0, 0x00, 0}});
}
inline Bytes processingUnit(uint8_t id, uint8_t source)
{
    return {13, 0x24, 0x07, id, 0x01, 0x00, 1, source, 2, 0x03, 0x00, 0, 1};
}
inline Bytes extensionUnit(uint8_t id, uint8_t source) { return {13, 0x24, 0x08, id, 0x01, 0x00, 1, source, 2, 0x03, 0x00, 0, 1}; }
inline Bytes endpoint() { return {7, 0x05, 0x81, 0x03, 6, 0, 4}; }

inline Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out = concat({out, part});
    return out;
}
// The interface and header followed by the given descriptors.
inline Bytes block(std::initializer_list<Bytes> descriptors)
{
    return concat({controlInterface(), header(), join(descriptors)});
}

} // namespace trvtest::ac
