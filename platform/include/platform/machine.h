// The one emulated machine: clock and scheduler, pool, objects and handles, registry,
// debug output and the driver's activity, the I/O manager's device tree. The host owns
// it; the kernel API functions reach it through Machine::current().
#pragma once
#include <km/ntdef.h>

#include <filesystem>
#include <memory>

#include "debug_log.h"
#include "objects.h"

namespace platform {

enum class TimeMode {
    Virtual,  // time advances only when every emulated thread waits: deterministic, fast
    Real,     // time is the wall clock: for the demo and real-time pacing
};

struct MachineOptions {
    TimeMode timeMode = TimeMode::Virtual;
    std::filesystem::path stateDir;  // registry file and \SystemRoot\ folder; empty: in memory
    ULONG osVersion = 0x0A000000;    // what RtlIsNtDdiVersionAvailable compares against
    bool echoDebugOutput = false;
};

class Dispatcher;
class PoolTracker;
class RegistryStore;
class IoManager;
class CallbackDirectory;
class WorkQueue;
class DriverActivityLog;

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    static Machine& current();   // reports and aborts when there is none
    static Machine* tryCurrent();

    const MachineOptions& options() const { return options_; }
    void setOsVersion(ULONG version) { options_.osVersion = version; }
    std::filesystem::path systemRoot() const;  // the folder that stands for the SystemRoot directory

    Dispatcher& dispatcher() { return *dispatcher_; }
    PoolTracker& pool() { return *pool_; }
    DebugLog& log() { return log_; }
    DriverActivityLog& activity() { return *activity_; }
    HandleTable& handles() { return handles_; }
    RegistryStore& registry() { return *registry_; }
    IoManager& io() { return *io_; }
    CallbackDirectory& callbacks() { return *callbacks_; }
    WorkQueue& workQueue() { return *workQueue_; }

    // Interrupt time in 100 ns units since the machine booted.
    LONGLONG now() const;
    // Lets duration (100 ns units) pass for the calling thread; other threads, timers,
    // DPCs and the USB bus run meanwhile. In virtual time this returns at once in wall terms.
    void runFor(LONGLONG duration);

    // Reports every pool block still allocated (called after the driver unloads).
    void checkPoolLeaks(const char* when);

private:
    MachineOptions options_;
    DebugLog log_;
    HandleTable handles_;
    std::unique_ptr<DriverActivityLog> activity_;
    std::unique_ptr<PoolTracker> pool_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<RegistryStore> registry_;
    std::unique_ptr<CallbackDirectory> callbacks_;
    std::unique_ptr<IoManager> io_;
    std::unique_ptr<WorkQueue> workQueue_;
    std::filesystem::path tempRoot_;
    void* hostThread_ = nullptr;
};

// Attaches a host thread (not created by PsCreateSystemThread) to the machine's
// scheduler for its lifetime, so virtual time knows it may still act.
class ThreadAttachment {
public:
    explicit ThreadAttachment(const char* name);
    ~ThreadAttachment();
    ThreadAttachment(const ThreadAttachment&) = delete;
    ThreadAttachment& operator=(const ThreadAttachment&) = delete;

private:
    void* thread_;
};

constexpr LONGLONG kMillisecond = 10000;  // in 100 ns units
constexpr LONGLONG kSecond = 10000000;

} // namespace platform
