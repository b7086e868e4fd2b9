// The emulated processor's scheduling core: one dispatcher lock over every dispatcher
// object (as the Windows kernel has), per-thread IRQL, timers, the DPC queue and the clock.
//
// Virtual time: the clock stands still while any attached thread runs. When the last
// attached thread blocks, that thread advances the clock to the earliest timer or wait
// deadline, expires what falls due and runs the DPCs. So waits and delays cost no wall
// time, and a run gives the same result every time.
// Serial virtual time (a schedule seed given): exactly one attached thread runs at a time.
// A thread gives the processor up only where it blocks or yields, and a generator seeded
// from the schedule seed picks the next one among the threads ready to run; so one seed
// gives one interleaving, event for event. Without a seed the attached threads run
// freely on their own host threads (what ThreadSanitizer needs to see); the environment
// variable TRV_FREE_RUNNING=1 keeps them free even where a seed is given, so that runs
// which are serial by default (trv3e scenario) can be watched by ThreadSanitizer too.
// Real time: the clock is the wall clock and a timer thread fires timers and DPCs.
#pragma once
#include <km/wdm.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct _KTHREAD {
    DISPATCHER_HEADER Header;  // signalled when the thread has exited
    void* Emu;  // platform::EmuThread
    NTSTATUS ExitStatus;
};

namespace platform {

struct EmuThread;

struct WaitBlock {
    LIST_ENTRY entry;
    EmuThread* thread;
    DISPATCHER_HEADER* object;
};

struct EmuThread {
    std::string name;
    KIRQL irql = PASSIVE_LEVEL;
    ULONG spinLocksHeld = 0;
    KPRIORITY priority = 8;
    bool attached = false;  // counts for virtual time
    std::uint64_t ordinal = 0;  // attach order: how the serial scheduler names the thread
    _KTHREAD* object = nullptr;
    // Wait state, guarded by the dispatcher lock.
    std::condition_variable cv;
    bool waiting = false;
    bool satisfied = false;
    NTSTATUS waitStatus = STATUS_SUCCESS;
    WAIT_TYPE waitType = WaitAny;
    ULONG waitCount = 0;
    WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
    LONGLONG deadline = -1;  // interrupt time, -1 for none
    // The innermost KeSaveExtendedProcessorState not yet restored (a chain through Prior).
    XSTATE_SAVE* xstateSave = nullptr;
};

EmuThread* currentThread();

// TRV_FREE_RUNNING=1 in the environment: runSerially is ignored and no run replays its
// interleaving from a seed.
bool freeRunningForced();

class Dispatcher {
public:
    explicit Dispatcher(bool virtualTime);
    ~Dispatcher();

    bool virtualTime() const { return virtual_; }
    bool serial() const { return serial_; }
    LONGLONG now() const;

    // From now on (virtual time only, called by the host thread before it starts any
    // other) one attached thread runs at a time, the next drawn from the seed. Nothing
    // changes when freeRunningForced().
    void runSerially(std::uint64_t seed);
    // Serial scheduling. A thread started by an attached one waits here until it is
    // chosen to run; a host thread attaching itself does the same.
    void enter(EmuThread* thread);
    // Offers the processor to the ready threads, the caller among them (KeDelayExecutionThread(0)).
    void yield();
    // What the serial scheduler did: every hand-over (time and thread) folded into one
    // value, and how many there were. Two runs from one seed give the same pair.
    std::pair<std::uint64_t, std::uint64_t> scheduleDigest() const;

    // Threads.
    void attach(EmuThread* thread, const char* name);
    void detach(EmuThread* thread);  // the thread is done acting (host threads)
    // A thread ends: its object is signalled and it stops counting, in one step, so no
    // waiter can see the object signalled while the thread still counts as running.
    void exitThread(EmuThread* thread, DISPATCHER_HEADER* object);
    std::size_t attachedCount() const;

    // Objects.
    // The signal state as one look at it (KeReadState*): read under the dispatcher lock,
    // since every change to it is made there.
    LONG readState(const DISPATCHER_HEADER* object) const;
    void signal(DISPATCHER_HEADER* object, LONG newState, bool onlyIfUnsignalled = false);
    LONG setEvent(PKEVENT event);
    LONG resetEvent(PKEVENT event);
    LONG pulseEvent(PKEVENT event);
    LONG releaseMutex(PKMUTEX mutex);
    LONG releaseSemaphore(PKSEMAPHORE semaphore, LONG adjustment);
    NTSTATUS wait(ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout);

    // Timers and DPCs.
    BOOLEAN setTimer(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc);
    BOOLEAN cancelTimer(PKTIMER timer);
    BOOLEAN queueDpc(PKDPC dpc, PVOID argument1, PVOID argument2);
    BOOLEAN removeDpc(PKDPC dpc);
    void runPendingDpcs();  // on the calling thread, at DISPATCH_LEVEL
    // KeFlushQueuedDpcs: runs what is queued and returns once no DPC routine is running on
    // any thread, so that an object a DPC belongs to may then be freed.
    void flushDpcs();
    // Reports and removes timers and DPCs that live inside [start, start + size) (freed pool).
    void forgetObjectsIn(const void* start, std::size_t size, const char* what);

    // Called when the calling thread lowers its IRQL below DISPATCH_LEVEL.
    void onIrqlLowered();

    LONGLONG absoluteDeadline(const LARGE_INTEGER& timeout) const;  // relative or absolute → interrupt time

    std::string describeWaiters() const;

private:
    void detachLocked(EmuThread* thread, std::unique_lock<std::mutex>& lock);
    bool trySatisfy(EmuThread* thread);
    void wake(EmuThread* thread, NTSTATUS status);
    void unlinkWait(EmuThread* thread);
    void satisfyWaitersOf(DISPATCHER_HEADER* object);
    void advanceClock(std::unique_lock<std::mutex>& lock);  // virtual time, every attached thread blocked
    // Serial: the caller holds the processor and gives it to a ready thread (moving the
    // clock until one is ready); `self` may be chosen again when it is ready itself.
    void handOff(std::unique_lock<std::mutex>& lock);
    void waitForTurn(EmuThread* thread, std::unique_lock<std::mutex>& lock);
    void expireTimers(LONGLONG now);
    void expireWaits(LONGLONG now);
    void insertTimer(PKTIMER timer);
    void timerThreadMain();

    const bool virtual_;
    bool serial_ = false;
    mutable std::mutex lock_;
    std::mt19937_64 scheduleRandom_;
    EmuThread* running_ = nullptr;          // serial: the one thread allowed to run
    std::vector<EmuThread*> attachedInOrder_;  // serial: ready threads are drawn in attach order
    std::uint64_t nextOrdinal_ = 0;
    std::uint64_t scheduleHash_ = 1469598103934665603ull;
    std::uint64_t handOffs_ = 0;
    LONGLONG virtualNow_ = 0;
    std::chrono::steady_clock::time_point realStart_;
    long runnable_ = 0;
    std::set<EmuThread*> attached_;
    std::multimap<LONGLONG, EmuThread*> timedWaits_;
    std::map<std::pair<ULONGLONG, ULONGLONG>, PKTIMER> timers_;
    ULONGLONG timerSequence_ = 0;

    std::mutex dpcLock_;
    LIST_ENTRY dpcQueue_;
    std::size_t dpcsRunning_ = 0;  // dequeued and not yet returned, guarded by dpcLock_
    std::condition_variable dpcsDone_;

    std::thread timerThread_;
    std::condition_variable timerCv_;
    bool stopping_ = false;
};

} // namespace platform
