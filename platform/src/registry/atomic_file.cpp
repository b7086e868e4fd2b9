/*
 * Replaces a file in one step. temporarySibling names a new file beside the target, writeAll
 * writes the whole content, and fsync flushes it. rename then swaps it over the target, and a
 * final fsync of the folder makes the new entry durable. Each failure returns false with a message
 * in error, and once the temporary file exists it is removed on failure.
 */
#include "registry/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

std::filesystem::path temporarySibling(const std::filesystem::path& target)
{
    // The process id and a counter that rises with each call give each call in this process a
    // distinct temporary name.
    static std::atomic<uint64_t> counter{0};
    std::filesystem::path temp = target;
    temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    return temp;
}

bool writeAll(int fd, const std::string& content)
{
    std::size_t done = 0;
    // A partial write advances done and loops. EINTR retries without counting any bytes.
    while (done < content.size()) {
        const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

} // namespace

bool replaceFileAtomically(const std::filesystem::path& target, const std::string& content, std::string& error)
{
    std::error_code ec;
    // A bare file name uses the current directory.
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    // Errors from create_directories are not checked here. If the folder is missing, the open
    // below fails and reports it.
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path temp = temporarySibling(target);
    // O_EXCL makes the open fail rather than reuse an existing file of the same name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + temp.filename().string() + ": " + std::strerror(errno);
        return false;
    }
    const bool written = writeAll(fd, content) && ::fsync(fd) == 0;
    // errno is saved before close, which could overwrite it.
    const int writeErrno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        error = "cannot write " + temp.filename().string() + ": " + std::strerror(writeErrno);
        return false;
    }
    // The temporary file lives in the same folder as the target, so rename swaps the content in
    // one step.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        error = std::string("cannot replace: ") + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // The rename is durable once the folder's entry is.
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or flushed does not fail the call, because the rename has
    // already happened.
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

} // namespace platform
