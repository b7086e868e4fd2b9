// The body of a file handle: an open descriptor of the real file and the current
// byte position that reads and writes without an offset use.
#pragma once
#include <filesystem>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace platform {

struct FileObject {
    int descriptor = -1;
    bool canRead = false;
    bool canWrite = false;
    uint64_t position = 0;
    std::filesystem::path path;
    std::mutex mutex;  // serialises position updates
    // Read-ahead, as the cache manager keeps it: a driver that reads a file a byte at a
    // time costs one system call per block, not per byte. Writes through the handle
    // drop it.
    std::vector<uint8_t> readAhead;
    uint64_t readAheadOffset = 0;

    FileObject() = default;
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;
    ~FileObject()
    {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
};

} // namespace platform
