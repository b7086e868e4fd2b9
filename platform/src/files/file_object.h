// The body of a file handle: an open descriptor of the real file and the current
// byte position that reads and writes without an offset use.
#pragma once
#include <filesystem>
#include <mutex>

#include <unistd.h>

namespace platform {

struct FileObject {
    int descriptor = -1;
    bool canRead = false;
    bool canWrite = false;
    uint64_t position = 0;
    std::filesystem::path path;
    std::mutex mutex;  // serialises position updates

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
