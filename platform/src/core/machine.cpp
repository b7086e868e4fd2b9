/*
 * Builds and tears down the single emulated machine that the kernel API entry points reach through
 * Machine::current(), which aborts when none exists. The constructor registers the instance in a
 * file-level pointer, creates the subsystems in a fixed order and attaches the calling host thread
 * to the dispatcher as a thread object. The destructor first reports leftover threads, handles,
 * IRPs, pool blocks and timer-resolution requests, then flushes the registry and releases the
 * subsystems in order. State lives under stateDir when one is given; otherwise it lives under a
 * per-instance temporary directory that is removed at shutdown.
 */
#include <platform/callbacks.h>
#include <platform/dispatcher.h>
#include <platform/driver_activity.h>
#include <platform/io_manager.h>
#include <platform/machine.h>
#include <platform/pool.h>
#include <platform/registry_store.h>
#include <platform/threads.h>
#include <platform/verifier.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace platform {

void setCurrentThread(EmuThread* thread);
// timerResolutionRequests and its reset are defined in pool.cpp beside ExSetTimerResolution, which
// keeps the count they read and clear.
LONG timerResolutionRequests();
void resetTimerResolutionRequests();

namespace {
Machine* gMachine = nullptr;
}

Machine::Machine(MachineOptions options) : options_(std::move(options))
{
    // Only one machine may exist at a time, because every API call finds it through gMachine.
    if (gMachine != nullptr) {
        std::fprintf(stderr, "fatal: a second emulated machine was created while one exists\n");
        std::abort();
    }
    gMachine = this;
    log_.setEcho(options_.echoDebugOutput);
    activity_ = std::make_unique<DriverActivityLog>();
    pool_ = std::make_unique<PoolTracker>();
    dispatcher_ = std::make_unique<Dispatcher>(options_.timeMode == TimeMode::Virtual);
    std::filesystem::path registryFile;
    if (!options_.stateDir.empty()) {
        std::filesystem::create_directories(options_.stateDir / "SystemRoot");
        registryFile = options_.stateDir / "registry.reg";
    } else {
        // With no state directory, the root is a temporary folder named from the process id and
        // this object's address, so machines in different processes do not share files.
        tempRoot_ = std::filesystem::temp_directory_path() /
                    ("trv3e-machine-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(tempRoot_ / "SystemRoot");
    }
    // registryFile stays empty when there is no state directory.
    registry_ = std::make_unique<RegistryStore>(registryFile);
    callbacks_ = std::make_unique<CallbackDirectory>();
    io_ = std::make_unique<IoManager>();
    workQueue_ = std::make_unique<WorkQueue>();

    // The thread that builds the machine is its first attached thread (the host's).
    auto* host = new EmuThread;
    // The host thread gets a kernel thread object whose Emu field points back to it.
    // setCurrentThread makes it current before the dispatcher attaches it.
    auto* object = createObject<_KTHREAD>(ObjectType::Thread, 0);
    object->Header.Type = 6;
    object->Header.SignalState = 0;
    InitializeListHead(&object->Header.WaitListHead);
    object->Emu = host;
    host->object = object;
    setCurrentThread(host);
    dispatcher_->attach(host, "host");
    hostThread_ = host;
}

Machine::~Machine()
{
    workQueue_->shutdown();
    // The host thread counts as one attached thread, so a count of 3 reports 2 threads still
    // running.
    if (dispatcher_->attachedCount() > 1) {
        verifierReport("thread", "%zu emulated thread(s) still running when the machine shuts down",
                       dispatcher_->attachedCount() - 1);
    }
    // Handles are closed before the IRP and pool leak reports, so objects kept alive only by a
    // handle are released before anything is counted.
    handles_.closeAll();
    io_->reportLeakedIrps("when the machine shut down");
    pool_->reportLeaks("when the machine shut down");
    if (timerResolutionRequests() != 0) {
        verifierReport("timer-resolution", "%d timer-resolution request(s) never released", timerResolutionRequests());
        resetTimerResolutionRequests();
    }
    registry_->flush();

    // The host thread is detached and cleared as current before io, callbacks and the work queue
    // are destroyed. Its object is dereferenced before the EmuThread is deleted, and the
    // dispatcher is reset only after both.
    auto* host = static_cast<EmuThread*>(hostThread_);
    dispatcher_->detach(host);
    setCurrentThread(nullptr);
    io_.reset();
    callbacks_.reset();
    workQueue_.reset();
    dereferenceObject(host->object);
    delete host;
    dispatcher_.reset();
    registry_.reset();
    if (!tempRoot_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(tempRoot_, ignored);
    }
    // Cleared last so that Machine::tryCurrent still finds this machine during the steps above,
    // for example in PoolTracker::free.
    gMachine = nullptr;
}

Machine& Machine::current()
{
    if (gMachine == nullptr) {
        std::fprintf(stderr, "fatal: the kernel API was called with no emulated machine\n");
        std::abort();
    }
    return *gMachine;
}

Machine* Machine::tryCurrent() { return gMachine; }

std::filesystem::path Machine::systemRoot() const
{
    // Same folder the constructor created, under either stateDir or tempRoot_.
    return (options_.stateDir.empty() ? tempRoot_ : options_.stateDir) / "SystemRoot";
}

LONGLONG Machine::now() const { return dispatcher_->now(); }

void Machine::runFor(LONGLONG duration)
{
    LARGE_INTEGER interval;
    // A negative interval is relative, so runFor(100) waits 100 units of the dispatcher's clock
    // from now.
    interval.QuadPart = -duration;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void Machine::checkPoolLeaks(const char* when) { pool_->reportLeaks(when); }

} // namespace platform
