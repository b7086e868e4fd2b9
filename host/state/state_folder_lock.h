// One process at a time owns a state folder: its registry file is loaded at start and
// written back lazily, so two processes sharing it would overwrite each other's settings.
// The lock is an advisory file lock on <folder>/lock, which the system drops when the
// holder exits in any way (even when killed), so a crashed run never blocks the next.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace host {

class StateFolderLock {
public:
    // Takes the folder's lock, waiting up to `patience` for another holder to finish.
    // `holder` says who takes it (e.g. "trv3e play"); it is what a waiting process
    // reports. On failure returns null and *error names the holding process.
    static std::unique_ptr<StateFolderLock> acquire(const std::filesystem::path& folder, std::string_view holder,
                                                    std::chrono::milliseconds patience, std::string* error);
    ~StateFolderLock();
    StateFolderLock(const StateFolderLock&) = delete;
    StateFolderLock& operator=(const StateFolderLock&) = delete;

private:
    explicit StateFolderLock(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace host
