// Hand-made class 1.0 AudioControl blocks, for cases the descriptor builder refuses to
// write: processing units, wrong lengths, units with ten inputs, foreign descriptors
// inside the block.
#pragma once
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace trvtest::ac {

using Bytes = std::vector<uint8_t>;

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
// A descriptor sized once: GCC 12 at -O3 reports a false out-of-bounds copy in
// std::vector::insert's reallocation path when small vectors grow element by element.
inline Bytes descriptor(std::initializer_list<uint8_t> head, const Bytes& middle, std::initializer_list<uint8_t> tail)
{
    Bytes out(head.size() + middle.size() + tail.size());
    auto at = std::copy(head.begin(), head.end(), out.begin());
    at = std::copy(middle.begin(), middle.end(), at);
    std::copy(tail.begin(), tail.end(), at);
    return out;
}
// One-byte bmaControls entries: entry 0 the master.
inline Bytes featureUnit(uint8_t id, uint8_t source, std::initializer_list<uint8_t> controls)
{
    return descriptor({uint8_t(7 + controls.size()), 0x24, 0x06, id, source, 1}, Bytes(controls), {0});
}
inline Bytes selectorUnit(uint8_t id, const std::vector<uint8_t>& sources)
{
    return descriptor({uint8_t(6 + sources.size()), 0x24, 0x05, id, uint8_t(sources.size())}, sources, {0});
}
inline Bytes mixerUnit(uint8_t id, const std::vector<uint8_t>& sources)
{
    return descriptor({uint8_t(11 + sources.size()), 0x24, 0x04, id, uint8_t(sources.size())}, sources,
                      {2, 0x03, 0x00, 0, 0x00, 0});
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
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
// The interface and header followed by the given descriptors.
inline Bytes block(std::initializer_list<Bytes> descriptors)
{
    Bytes out = join({controlInterface(), header()});
    for (const Bytes& d : descriptors) out.insert(out.end(), d.begin(), d.end());
    return out;
}

} // namespace trvtest::ac
