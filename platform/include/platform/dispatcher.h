// The emulated processor's scheduling core: one dispatcher lock over every dispatcher
// object (as the Windows kernel has), per-thread IRQL, timers, the DPC queue and the clock.
//
// Virtual time: the clock stands still while any attached thread runs. When the last
// attached thread blocks, that thread advances the clock to the earliest timer or wait
// deadline, expires what falls due and runs the DPCs. So waits and delays cost no wall
// time, and a run gives the same result every time.
// Real time: the clock is the wall clock and a timer thread fires timers and DPCs.
#pragma once
#include <km/wdm.h>

#include <condition_variable>
#include <map>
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

class Dispatcher {
public:
    explicit Dispatcher(bool virtualTime);
    ~Dispatcher();

    bool virtualTime() const { return virtual_; }
    LONGLONG now() const;

    // Threads.
    void attach(EmuThread* thread, const char* name);
    void detach(EmuThread* thread);  // the thread is done acting (host threads)
    // A thread ends: its object is signalled and it stops counting, in one step, so no
    // waiter can see the object signalled while the thread still counts as running.
    void exitThread(EmuThread* thread, DISPATCHER_HEADER* object);
    std::size_t attachedCount() const;

    // Objects.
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
    void expireTimers(LONGLONG now);
    void expireWaits(LONGLONG now);
    void insertTimer(PKTIMER timer);
    void timerThreadMain();

    const bool virtual_;
    mutable std::mutex lock_;
    LONGLONG virtualNow_ = 0;
    std::chrono::steady_clock::time_point realStart_;
    long runnable_ = 0;
    std::set<EmuThread*> attached_;
    std::multimap<LONGLONG, EmuThread*> timedWaits_;
    std::map<std::pair<ULONGLONG, ULONGLONG>, PKTIMER> timers_;
    ULONGLONG timerSequence_ = 0;

    std::mutex dpcLock_;
    LIST_ENTRY dpcQueue_;

    std::thread timerThread_;
    std::condition_variable timerCv_;
    bool stopping_ = false;
};

} // namespace platform
