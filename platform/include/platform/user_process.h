// A user-mode process on the emulated machine: its own handle table (events, files on
// device interfaces), its width (a 32-bit process gets handles and mappings below 4 GB),
// and the views of kernel memory mapped into it. A thread acts inside a process while a
// ProcessScope is alive; the Win32 calls and the kernel's UserMode paths (handle look-ups,
// user mappings, IoIs32bitProcess) use that process. Destroying a process does what
// process exit does on Windows: every handle still open is closed, files included, so a
// driver sees its close requests; a view still mapped then is reported. Before that the
// process's exit event wakes every Win32 wait of its threads with WAIT_FAILED, and the
// destructor waits for the threads made by CreateThread to return.
#pragma once
#include <km/wdm.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "objects.h"

namespace platform {

class UserProcess {
public:
    explicit UserProcess(bool is32bit = false);
    ~UserProcess();
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    bool is32bit() const { return is32bit_; }

    // Object handles (the table takes a reference) and file handles (the handle owns
    // the file object and closing it sends the driver its cleanup and close).
    HANDLE insertObject(void* body);
    HANDLE insertFile(PFILE_OBJECT file);
    void* lookupObject(HANDLE handle, ObjectType type) const;
    PFILE_OBJECT lookupFile(HANDLE handle) const;
    bool closeHandle(HANDLE handle);
    std::size_t openHandles() const;
    void closeAllHandles();

    // A second view of a kernel block; null when the block cannot be shared.
    void* mapView(void* kernelAddress, std::size_t length);
    bool unmapView(void* userAddress);
    std::size_t liveViews() const;

    // Threads made by CreateThread (the process keeps a reference until it ends) and
    // their waits.
    void addThread(PKTHREAD thread);
    PVOID lookupWaitable(HANDLE handle) const;  // an event or a thread object; nullptr otherwise
    PKEVENT exitEvent() { return &exit_; }

    static UserProcess* current();

private:
    friend class ProcessScope;
    struct View {
        void* base;
        std::size_t length;
    };
    bool is32bit_;
    mutable std::mutex mutex_;
    HandleTable objects_;
    std::map<uintptr_t, PFILE_OBJECT> files_;
    std::map<uintptr_t, View> views_;  // key: the address handed out
    uintptr_t nextFile_ = 0x1000;
    KEVENT exit_;
    std::vector<PKTHREAD> threads_;
};

// Makes the calling thread act inside the process until the scope ends.
class ProcessScope {
public:
    explicit ProcessScope(UserProcess& process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    UserProcess* previous_;
};

// Makes the calling thread act outside any process (as the PnP manager's and the system's
// worker threads do) until the scope ends.
class SystemContextScope {
public:
    SystemContextScope();
    ~SystemContextScope();
    SystemContextScope(const SystemContextScope&) = delete;
    SystemContextScope& operator=(const SystemContextScope&) = delete;

private:
    UserProcess* previous_;
};

} // namespace platform
