// Splits a configuration descriptor into its descriptors, each tagged with the
// interface and alternate setting it belongs to, so tests can pick one by meaning.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace simtest {

struct Descriptor {
    std::size_t offset = 0;
    uint8_t type = 0;
    uint8_t subtype = 0;  // byte 2, meaningful for class-specific descriptors
    int interfaceNumber = -1;
    int alternateSetting = -1;
    std::span<const uint8_t> bytes;

    uint8_t at(std::size_t i) const { return bytes[i]; }
    uint16_t u16(std::size_t i) const { return static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)); }
    uint32_t u24(std::size_t i) const { return u16(i) | (uint32_t{bytes[i + 2]} << 16); }
    uint32_t u32(std::size_t i) const { return u16(i) | (uint32_t{u16(i + 2)} << 16); }
};

inline std::vector<Descriptor> walk(std::span<const uint8_t> configuration)
{
    std::vector<Descriptor> out;
    int interfaceNumber = -1;
    int alternate = -1;
    for (std::size_t offset = 0; offset + 2 <= configuration.size() && configuration[offset] >= 2;) {
        const std::size_t length = configuration[offset];
        if (offset + length > configuration.size()) {
            break;
        }
        auto bytes = configuration.subspan(offset, length);
        if (bytes[1] == 4 && length >= 4) {
            interfaceNumber = bytes[2];
            alternate = bytes[3];
        }
        out.push_back({offset, bytes[1], length > 2 ? bytes[2] : uint8_t{0}, interfaceNumber, alternate, bytes});
        offset += length;
    }
    return out;
}

// All descriptors of a type (and subtype, when given) in one alternate setting.
inline std::vector<Descriptor> select(const std::vector<Descriptor>& all, int interfaceNumber, int alternate,
                                      uint8_t type, int subtype = -1)
{
    std::vector<Descriptor> out;
    for (const Descriptor& d : all) {
        if (d.interfaceNumber == interfaceNumber && d.alternateSetting == alternate && d.type == type &&
            (subtype < 0 || d.subtype == subtype)) {
            out.push_back(d);
        }
    }
    return out;
}

} // namespace simtest
