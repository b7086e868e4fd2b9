// Appends little-endian fields to a byte vector, as USB descriptors lay them out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim {

class ByteWriter {
public:
    void u8(uint8_t value) { bytes_.push_back(value); }
    // Stores the low byte first, so u16(0x1234) appends 0x34 and then 0x12.
    void u16(uint16_t value)
    {
        u8(static_cast<uint8_t>(value));
        u8(static_cast<uint8_t>(value >> 8));
    }
    // Appends the low three bytes of value, low byte first, and drops bits 24 and up.
    void u24(uint32_t value)
    {
        u16(static_cast<uint16_t>(value));
        u8(static_cast<uint8_t>(value >> 16));
    }
    void u32(uint32_t value)
    {
        u16(static_cast<uint16_t>(value));
        u16(static_cast<uint16_t>(value >> 16));
    }
    void bytes(std::span<const uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }

    std::size_t size() const { return bytes_.size(); }
    // The patch methods overwrite bytes already appended, such as a length field filled in once
    // size() is known. at() throws std::out_of_range for a position not yet written.
    void patchU8(std::size_t at, uint8_t value) { bytes_.at(at) = value; }
    void patchU16(std::size_t at, uint16_t value)
    {
        bytes_.at(at) = static_cast<uint8_t>(value);
        bytes_.at(at + 1) = static_cast<uint8_t>(value >> 8);
    }

    const std::vector<uint8_t>& view() const { return bytes_; }
    // Moves the buffer out, which leaves the writer's vector in a valid but unspecified state.
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// Reads what u16 writes, low byte first. The span index is unchecked, so at + 1 must be inside
// bytes.
inline uint16_t readU16(std::span<const uint8_t> bytes, std::size_t at)
{
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

} // namespace sim
