// PCM bytes a player sends or a device should receive: held in memory, or a slice of a
// file read through a small window, so a file of any size costs a bounded amount of
// memory. Each copy reads the file through its own handle, so copies may be read from
// different threads.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <vector>

namespace sim {

class PcmData {
public:
    PcmData() = default;
    PcmData(std::vector<uint8_t> bytes);  // NOLINT: a vector is PCM held in memory
    static PcmData fileSlice(std::filesystem::path path, uint64_t offset, uint64_t size);

    PcmData(const PcmData& other);
    PcmData& operator=(const PcmData& other);
    PcmData(PcmData&&) noexcept = default;
    PcmData& operator=(PcmData&&) noexcept = default;
    ~PcmData();

    uint64_t size() const { return fromFile_ ? fileSize_ : bytes_.size(); }
    bool empty() const { return size() == 0; }
    // Copies the bytes at offset into out; bytes past the end read as zero.
    void read(uint64_t offset, std::span<uint8_t> out) const;
    // The whole content in memory (for tests and small files).
    std::vector<uint8_t> bytes() const;
    bool operator==(const std::vector<uint8_t>& other) const { return bytes() == other; }

private:
    std::vector<uint8_t> bytes_;
    bool fromFile_ = false;
    std::filesystem::path path_;
    uint64_t fileOffset_ = 0;
    uint64_t fileSize_ = 0;
    // The read window, opened on first use.
    mutable std::unique_ptr<std::ifstream> file_;
    mutable std::vector<uint8_t> window_;
    mutable uint64_t windowStart_ = 0;
};

} // namespace sim
