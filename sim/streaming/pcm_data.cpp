/*
 * Serves byte ranges of PCM either from memory or from a slice of a file. For a file slice, read()
 * keeps one window of up to 1 MiB and refills it whenever the requested offset falls outside it,
 * so only the window is held in memory. The copy constructor copies the description but not the
 * stream or the window, so each copy opens its own handle on its first read. Offsets at or past
 * size() read as zero.
 */
#include "sim/streaming/pcm_data.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {
constexpr uint64_t kWindowBytes = 1 << 20;
}

PcmData::PcmData(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

PcmData PcmData::fileSlice(std::filesystem::path path, uint64_t offset, uint64_t size)
{
    PcmData data;
    data.fromFile_ = true;
    data.path_ = std::move(path);
    data.fileOffset_ = offset;
    data.fileSize_ = size;
    return data;
}

PcmData::PcmData(const PcmData& other)
    : bytes_(other.bytes_), fromFile_(other.fromFile_), path_(other.path_), fileOffset_(other.fileOffset_),
      fileSize_(other.fileSize_)
{
}

PcmData& PcmData::operator=(const PcmData& other)
{
    if (this != &other) {
        *this = PcmData(other);
    }
    return *this;
}

PcmData::~PcmData() = default;

void PcmData::read(uint64_t offset, std::span<uint8_t> out) const
{
    const uint64_t total = size();
    std::size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = offset + done;
        if (at >= total) {
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), 0);
            return;
        }
        if (!fromFile_) {
            const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(out.size() - done, total - at));
            std::memcpy(out.data() + done, bytes_.data() + at, count);
            done += count;
            continue;
        }
        if (at < windowStart_ || at >= windowStart_ + window_.size()) {
            if (!file_) {
                file_ = std::make_unique<std::ifstream>(path_, std::ios::binary);
            }
            windowStart_ = at;
            window_.resize(static_cast<std::size_t>(std::min<uint64_t>(kWindowBytes, total - at)));
            // A read that hit the end of the file leaves the stream failed; clearing it lets this
            // seek and the next read work.
            file_->clear();
            file_->seekg(static_cast<std::streamoff>(fileOffset_ + at));
            file_->read(reinterpret_cast<char*>(window_.data()), static_cast<std::streamsize>(window_.size()));
            // A file cut short since it was opened reads as silence from there on.
            window_.resize(static_cast<std::size_t>(std::max<std::streamsize>(file_->gcount(), 0)));
            if (window_.empty()) {
                std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), 0);
                return;
            }
        }
        const std::size_t inWindow = static_cast<std::size_t>(at - windowStart_);
        const std::size_t count = std::min(out.size() - done, window_.size() - inWindow);
        std::memcpy(out.data() + done, window_.data() + inWindow, count);
        done += count;
    }
}

std::vector<uint8_t> PcmData::bytes() const
{
    if (!fromFile_) {
        return bytes_;
    }
    // The whole slice is read in one call, so memory use here is the slice size, not the window.
    std::vector<uint8_t> all(static_cast<std::size_t>(fileSize_));
    read(0, all);
    return all;
}

} // namespace sim
