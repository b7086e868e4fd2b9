/*
 * Models one user process: its object and file handle tables, the kernel threads it started, and
 * user-space views of kernel pool memory. Object handles live in objects_. File handles come from
 * a separate counter that starts at kFirstFileHandle and grows by 4 under mutex_. A thread-local
 * pointer names the process the current thread acts for; ProcessScope sets it and
 * SystemContextScope clears it, and both restore the previous value, so they nest. Destruction
 * signals exit_, waits for every added thread, closes all handles, then reports and unmaps any
 * views still mapped.
 */
#include <platform/io_manager.h>
#include <platform/machine.h>
#include <platform/objects.h>
#include <platform/pool.h>
#include <platform/user_process.h>
#include <platform/verifier.h>

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace platform {

namespace {

// The process the calling thread is acting for, or nullptr in system context. Only the scope
// classes at the end of this file change it.
thread_local UserProcess* t_currentProcess = nullptr;

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// File handles take a range of their own so they never meet the object handles.
constexpr uintptr_t kFirstFileHandle = 0x40000000;

} // namespace

UserProcess::UserProcess(bool is32bit) : is32bit_(is32bit), nextFile_(kFirstFileHandle)
{
    KeInitializeEvent(&exit_, NotificationEvent, FALSE);
}

// exit_ is set first so threads that wait on it can return before the waits below. The list is
// swapped out under the lock so the waits run without holding mutex_.
UserProcess::~UserProcess()
{
    KeSetEvent(&exit_, 0, FALSE);
    std::vector<PKTHREAD> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (PKTHREAD thread : threads) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        dereferenceObject(thread);
    }
    // Handles are closed only after every thread has ended, so no thread can still be using them.
    closeAllHandles();
    std::lock_guard lock(mutex_);
    if (!views_.empty()) {
        verifierReport("user-mapping", "%zu view(s) of kernel memory still mapped when the process ended",
                       views_.size());
        for (auto& [address, view] : views_) {
            munmap(view.base, view.length);
        }
    }
}

UserProcess* UserProcess::current() { return t_currentProcess; }

void UserProcess::addThread(PKTHREAD thread)
{
    // The process takes its own reference on each thread and releases it in the destructor after
    // waiting for that thread.
    referenceObject(thread);
    std::lock_guard lock(mutex_);
    threads_.push_back(thread);
}

PVOID UserProcess::lookupWaitable(HANDLE handle) const
{
    // An event is tried first and then a thread; a handle to any other object type gives nullptr.
    void* event = objects_.lookup(handle, ObjectType::Event);
    return event != nullptr ? event : objects_.lookup(handle, ObjectType::Thread);
}

HANDLE UserProcess::insertObject(void* body) { return objects_.insert(body); }

HANDLE UserProcess::insertFile(PFILE_OBJECT file)
{
    std::lock_guard lock(mutex_);
    uintptr_t value = nextFile_;
    // Values go 0x40000000, 0x40000004 and so on, and are never reused after a close.
    nextFile_ += 4;
    files_.emplace(value, file);
    return reinterpret_cast<HANDLE>(value);
}

void* UserProcess::lookupObject(HANDLE handle, ObjectType type) const { return objects_.lookup(handle, type); }

PFILE_OBJECT UserProcess::lookupFile(HANDLE handle) const
{
    std::lock_guard lock(mutex_);
    auto it = files_.find(reinterpret_cast<uintptr_t>(handle));
    return it == files_.end() ? nullptr : it->second;
}

bool UserProcess::closeHandle(HANDLE handle)
{
    PFILE_OBJECT file = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(reinterpret_cast<uintptr_t>(handle));
        // The entry is removed under the lock before the close, so a second CloseHandle on the
        // same value finds nothing. closeFile then runs outside mutex_, with this process current.
        if (it != files_.end()) {
            file = it->second;
            files_.erase(it);
        }
    }
    if (file != nullptr) {
        // The driver's close runs in this process, as it does on Windows.
        ProcessScope scope(*this);
        Machine::current().io().closeFile(file);
        return true;
    }
    // A value that is not a file handle is passed on to the object table.
    return objects_.close(handle);
}

std::size_t UserProcess::openHandles() const
{
    std::lock_guard lock(mutex_);
    return files_.size() + objects_.size();
}

void UserProcess::closeAllHandles()
{
    std::vector<uintptr_t> files;
    {
        std::lock_guard lock(mutex_);
        // The values are copied out first because closeHandle takes mutex_ itself.
        for (const auto& [value, file] : files_) {
            files.push_back(value);
        }
    }
    for (uintptr_t value : files) {
        closeHandle(reinterpret_cast<HANDLE>(value));
    }
    objects_.closeAll();
}

void* UserProcess::mapView(void* kernelAddress, std::size_t length)
{
    int fd = -1;
    std::size_t offset = 0;
    // Memory without a shared backing file cannot be mapped into the process, so the call returns
    // nullptr.
    if (!Machine::current().pool().sharedBacking(kernelAddress, length, &fd, &offset)) {
        return nullptr;
    }
    // mmap needs a page-aligned offset, so the map starts at the page holding the address. With
    // 4096-byte pages, offset 5000 and length 100 give pageOffset 904, file offset 4096 and
    // mapLength 4096, and the caller gets base + 904.
    std::size_t pageOffset = offset % pageSize();
    std::size_t mapLength = (pageOffset + length + pageSize() - 1) / pageSize() * pageSize();
    // A 32-bit process only sees addresses below 4 GB.
    int flags = MAP_SHARED | (is32bit_ ? MAP_32BIT : 0);
    void* base = mmap(nullptr, mapLength, PROT_READ | PROT_WRITE, flags, fd, static_cast<off_t>(offset - pageOffset));
    if (base == MAP_FAILED) {
        return nullptr;
    }
    void* address = static_cast<unsigned char*>(base) + pageOffset;
    std::lock_guard lock(mutex_);
    // Views are keyed by the address returned to the caller, not the page base, so unmapView must
    // get exactly what mapView returned.
    views_.emplace(reinterpret_cast<uintptr_t>(address), View{base, mapLength});
    return address;
}

bool UserProcess::unmapView(void* userAddress)
{
    View view{};
    {
        std::lock_guard lock(mutex_);
        auto it = views_.find(reinterpret_cast<uintptr_t>(userAddress));
        if (it == views_.end()) {
            return false;
        }
        view = it->second;
        views_.erase(it);
    }
    munmap(view.base, view.length);
    return true;
}

std::size_t UserProcess::liveViews() const
{
    std::lock_guard lock(mutex_);
    return views_.size();
}

ProcessScope::ProcessScope(UserProcess& process) : previous_(t_currentProcess) { t_currentProcess = &process; }
ProcessScope::~ProcessScope() { t_currentProcess = previous_; }

SystemContextScope::SystemContextScope() : previous_(t_currentProcess) { t_currentProcess = nullptr; }
SystemContextScope::~SystemContextScope() { t_currentProcess = previous_; }

} // namespace platform
