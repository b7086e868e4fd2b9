/*
 * Serialises processes on a state folder with an exclusive flock on its lock file, polling without
 * blocking every 50 ms until the patience runs out. Once held, the file gets a note with the
 * process ID and holder text that a waiting process quotes in its error. The destructor clears the
 * note before unlocking and closing.
 */
#include "host/state/state_folder_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace host {
namespace {

std::string readHolder(int fd)
{
    char buffer[256] = {};
    // Reads at most 255 bytes so the buffer stays NUL-terminated. A failed read yields an empty
    // text, and trailing newlines and NULs are trimmed.
    const ssize_t got = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
    std::string text(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

} // namespace

std::unique_ptr<StateFolderLock> StateFolderLock::acquire(const std::filesystem::path& folder, std::string_view holder,
                                                          std::chrono::milliseconds patience, std::string* error)
{
    const std::filesystem::path path = folder / "lock";
    // O_CREAT lets the first run create the file. O_CLOEXEC keeps a launched child from inheriting
    // the descriptor and with it the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means another process holds the lock and EINTR only interrupted the call;
        // both retry, and any other error fails at once.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = "cannot lock " + path.string() + ": " + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        // The deadline is checked only after an attempt, so a patience of zero still tries once.
        if (std::chrono::steady_clock::now() >= deadline) {
            const std::string who = readHolder(fd);
            char waited[32];
            // Patience is shown in seconds with one decimal, e.g. 2500 ms as "2.5".
            std::snprintf(waited, sizeof(waited), "%.1f", static_cast<double>(patience.count()) / 1000.0);
            *error = "the state folder " + folder.string() + " is in use by " +
                     (who.empty() ? std::string("another process") : who) + "; waited " + waited +
                     " s (give another --state to run beside it)";
            ::close(fd);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string record = "process " + std::to_string(::getpid()) + " (" + std::string(holder) + ")\n";
    // Truncating first keeps a shorter note from leaving the tail of an earlier, longer one.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
        // The lock holds without the note; a waiting process then names no holder.
    }
    return std::unique_ptr<StateFolderLock>(new StateFolderLock(fd));
}

StateFolderLock::~StateFolderLock()
{
    // The note is cleared while the lock is still held, so no waiter reads a note naming a process
    // that has let go.
    if (::ftruncate(fd_, 0) != 0) {
        // The next holder overwrites the note anyway.
    }
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

} // namespace host
