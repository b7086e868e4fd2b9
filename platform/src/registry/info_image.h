// The Zw query calls build their whole answer first, then hand out as much as fits:
// a buffer smaller than the fixed part gets STATUS_BUFFER_TOO_SMALL and nothing, a buffer
// that holds the fixed part but not all gets STATUS_BUFFER_OVERFLOW and what fits; the
// required size is always reported.
#pragma once
#include <km/ntdef.h>

#include <cstring>
#include <vector>

namespace platform {

class InfoImage {
public:
    explicit InfoImage(std::size_t fixedSize) : fixedSize_(fixedSize), bytes_(fixedSize) {}

    template <typename T>
    void setFixed(const T& header) { std::memcpy(bytes_.data(), &header, fixedSize_ < sizeof(T) ? fixedSize_ : sizeof(T)); }
    void append(const void* data, std::size_t size)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    void padTo(std::size_t alignment)
    {
        while (bytes_.size() % alignment != 0) {
            bytes_.push_back(0);
        }
    }
    std::size_t size() const { return bytes_.size(); }

    NTSTATUS deliver(PVOID buffer, ULONG length, PULONG resultLength) const
    {
        if (resultLength == nullptr || (buffer == nullptr && length != 0)) {
            return STATUS_INVALID_PARAMETER;
        }
        *resultLength = static_cast<ULONG>(bytes_.size());
        if (length < fixedSize_) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::size_t copied = length < bytes_.size() ? length : bytes_.size();
        std::memcpy(buffer, bytes_.data(), copied);
        return copied < bytes_.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }

private:
    std::size_t fixedSize_;
    std::vector<uint8_t> bytes_;
};

} // namespace platform
