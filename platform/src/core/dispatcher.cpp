/*
 * Emulates the kernel dispatcher. It tracks the signal state of events, mutexes, semaphores and
 * timers, along with the threads waiting on them, pending timers and queued DPCs. Time comes from
 * a clock that is either real (steady_clock in 100 ns units) or virtual. In virtual mode the clock
 * moves only when no attached thread can run: it jumps to the earliest timer or timed wait, and if
 * nothing is due and no DPC is queued it reports a deadlock and aborts. After runSerially, one
 * attached thread at a time holds running_, and a seeded generator picks the next one. lock_
 * guards objects and waits, dpcLock_ guards the DPC queue, and when both are held lock_ is taken
 * first.
 */
#include <platform/dispatcher.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace platform {

namespace {

// Type codes stored in DISPATCHER_HEADER::Type. isSignalled and acquire switch on them, and the Ke
// initializers write the same numbers.
enum : UCHAR {
    kNotificationEvent = 0,
    kSynchronizationEvent = 1,
    kMutant = 2,
    kSemaphore = 5,
    kThread = 6,
    kNotificationTimer = 8,
    kSynchronizationTimer = 9,
};

// EmuThread bound to the calling OS thread. It stays null until setCurrentThread runs or
// currentThread installs the per-thread fallback.
thread_local EmuThread* tCurrent = nullptr;

// 100 ns units between 1601-01-01 and the machine's boot in virtual time (2026-01-01).
constexpr LONGLONG kBootSystemTime = 134114688000000000LL;

// A mutex owned by the asking thread counts as available even at a count of 0 or below, which lets
// the owner acquire it again recursively. Every other type is signalled only while SignalState is
// positive.
bool isSignalled(DISPATCHER_HEADER* object, EmuThread* thread)
{
    if (object->Type == kMutant) {
        auto* mutex = reinterpret_cast<PKMUTEX>(object);
        return object->SignalState > 0 || mutex->OwnerThread == thread->object;
    }
    return object->SignalState > 0;
}

// Consumes the signal on behalf of a satisfied wait. Synchronization events and timers drop to 0,
// a semaphore loses one count, and a mutex loses one count and records its owner. Notification
// events, notification timers and thread objects fall to default and stay signalled, so every
// waiter passes. Example: a semaphore at 2 drops to 1 after one wait, leaving room for one more
// waiter.
void acquire(DISPATCHER_HEADER* object, EmuThread* thread)
{
    switch (object->Type) {
    case kSynchronizationEvent:
    case kSynchronizationTimer:
        object->SignalState = 0;
        break;
    case kSemaphore:
        object->SignalState--;
        break;
    case kMutant: {
        auto* mutex = reinterpret_cast<PKMUTEX>(object);
        object->SignalState--;
        mutex->OwnerThread = thread->object;
        break;
    }
    default:
        break;
    }
}

} // namespace

EmuThread* currentThread()
{
    // The fallback is thread_local, so each unattached OS thread gets its own IRQL and wait state.
    if (tCurrent == nullptr) {
        // A thread the machine has not seen: it may call the kernel API but does not
        // count for virtual time until it is attached.
        static thread_local EmuThread unattached;
        unattached.name = "unattached";
        tCurrent = &unattached;
    }
    return tCurrent;
}

void setCurrentThread(EmuThread* thread) { tCurrent = thread; }

// The environment is read once per process. Only the exact value "1" counts, and it makes
// runSerially return without switching to serial mode.
bool freeRunningForced()
{
    static const bool forced = [] {
        const char* value = std::getenv("TRV_FREE_RUNNING");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return forced;
}

// Only real-time mode needs the background timer thread. In virtual mode, waiting threads advance
// the clock themselves. The DPC queue is initialized before that thread starts because expiring
// timers may queue DPCs.
Dispatcher::Dispatcher(bool virtualTime) : virtual_(virtualTime), realStart_(std::chrono::steady_clock::now())
{
    InitializeListHead(&dpcQueue_);
    if (!virtual_) {
        timerThread_ = std::thread([this] { timerThreadMain(); });
    }
}

Dispatcher::~Dispatcher()
{
    {
        // The flag is set under lock_ so the timer thread cannot check it and then start waiting
        // after the notification has already been sent.
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    timerCv_.notify_all();
    if (timerThread_.joinable()) {
        timerThread_.join();
    }
}

// Virtual time is read with an acquire load, so readers without lock_ see what advanceClock
// published. Real time counts 100 ns units since construction: 2.5 ms elapsed gives 2,500,000 ns /
// 100 = 25,000.
LONGLONG Dispatcher::now() const
{
    if (virtual_) {
        return __atomic_load_n(&virtualNow_, __ATOMIC_ACQUIRE);
    }
    auto elapsed = std::chrono::steady_clock::now() - realStart_;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
}

// A negative timeout is an interval relative to now; a positive one is an absolute system time,
// shifted by the boot time. Example: -100000 (10 ms) at now() = 5000 gives a deadline of 105000.
// An absolute time before boot clamps to 0, which is already due at the next clock check.
LONGLONG Dispatcher::absoluteDeadline(const LARGE_INTEGER& timeout) const
{
    if (timeout.QuadPart < 0) {
        return now() - timeout.QuadPart;
    }
    // Absolute system time: convert through the boot time.
    LONGLONG interrupt = timeout.QuadPart - kBootSystemTime;
    return interrupt < 0 ? 0 : interrupt;
}

// The thread becomes runnable at once. In serial mode it also takes the next ordinal, joins the
// schedule order, and becomes running_ only if nobody holds the processor.
void Dispatcher::attach(EmuThread* thread, const char* name)
{
    std::lock_guard lock(lock_);
    thread->name = name;
    thread->attached = true;
    attached_.insert(thread);
    runnable_++;
    if (serial_) {
        thread->ordinal = nextOrdinal_++;
        attachedInOrder_.push_back(thread);
        if (running_ == nullptr) {
            running_ = thread;
        }
    }
}

// Takes effect once, only with virtual time, and not when free running is forced. The caller keeps
// the processor if it is attached. Every other attached thread gets an ordinal in the order
// attached_ yields them. The same seed reproduces the same sequence of random draws.
void Dispatcher::runSerially(std::uint64_t seed)
{
    std::lock_guard lock(lock_);
    if (!virtual_ || serial_ || freeRunningForced()) {
        return;
    }
    serial_ = true;
    scheduleRandom_.seed(seed);
    EmuThread* self = currentThread();
    std::vector<EmuThread*> others;
    for (EmuThread* thread : attached_) {
        if (thread != self) {
            others.push_back(thread);
        }
    }
    // The caller keeps running; threads already attached line up behind it.
    if (self->attached) {
        self->ordinal = nextOrdinal_++;
        attachedInOrder_.push_back(self);
        running_ = self;
    }
    for (EmuThread* thread : others) {
        thread->ordinal = nextOrdinal_++;
        attachedInOrder_.push_back(thread);
    }
}

// Blocks an attached thread in serial mode until running_ names it; otherwise returns at once.
void Dispatcher::enter(EmuThread* thread)
{
    std::unique_lock lock(lock_);
    if (serial_ && thread->attached) {
        waitForTurn(thread, lock);
    }
}

// The loop absorbs spurious wake-ups. lock_ is released while the thread sleeps.
void Dispatcher::waitForTurn(EmuThread* thread, std::unique_lock<std::mutex>& lock)
{
    while (running_ != thread) {
        thread->cv.wait(lock);
    }
}

// Outside serial mode, or for a thread that does not hold the processor, this is a plain OS yield.
// The running thread is not waiting, so handOff can pick it again; it then waits until running_
// names it.
void Dispatcher::yield()
{
    EmuThread* thread = currentThread();
    std::unique_lock lock(lock_);
    if (!serial_ || !thread->attached || running_ != thread) {
        lock.unlock();
        std::this_thread::yield();
        return;
    }
    handOff(lock);
    waitForTurn(thread, lock);
}

// Candidates are attached threads that are not blocked in a wait. If every thread waits, the clock
// advances until a timeout, timer or DPC readies one. The caller holds lock_ through the passed
// lock.
void Dispatcher::handOff(std::unique_lock<std::mutex>& lock)
{
    std::vector<EmuThread*> ready;
    for (;;) {
        ready.clear();
        for (EmuThread* candidate : attachedInOrder_) {
            if (!candidate->waiting) {
                ready.push_back(candidate);
            }
        }
        if (!ready.empty()) {
            break;
        }
        advanceClock(lock);
    }
    // No number is drawn for a single candidate, so the generator advances only on real choices.
    // Example: three ready threads and a draw of 10 pick index 10 % 3 = 1.
    EmuThread* next = ready[ready.size() == 1 ? 0 : scheduleRandom_() % ready.size()];
    // Folds the virtual time and the chosen ordinal into scheduleHash_. Two runs with the same
    // seed can then be compared through scheduleDigest together with handOffs_.
    for (std::uint64_t part : {static_cast<std::uint64_t>(virtualNow_), next->ordinal}) {
        scheduleHash_ = (scheduleHash_ ^ part) * 1099511628211ull;
    }
    handOffs_++;
    running_ = next;
    next->cv.notify_one();
}

std::pair<std::uint64_t, std::uint64_t> Dispatcher::scheduleDigest() const
{
    std::lock_guard lock(lock_);
    return {scheduleHash_, handOffs_};
}

void Dispatcher::detach(EmuThread* thread)
{
    std::unique_lock lock(lock_);
    detachLocked(thread, lock);
}

// The thread object is signalled and its waiters are woken before the thread detaches. A thread
// waiting for this one is therefore already ready when the exiting thread hands off the processor.
void Dispatcher::exitThread(EmuThread* thread, DISPATCHER_HEADER* object)
{
    std::unique_lock lock(lock_);
    object->SignalState = 1;
    satisfyWaitersOf(object);
    detachLocked(thread, lock);
}

void Dispatcher::detachLocked(EmuThread* thread, std::unique_lock<std::mutex>& lock)
{
    // Detaching twice does nothing, so runnable_ is decremented only once per attach.
    if (!thread->attached) {
        return;
    }
    thread->attached = false;
    attached_.erase(thread);
    runnable_--;
    if (serial_) {
        std::erase(attachedInOrder_, thread);
        if (running_ == thread) {
            // It keeps the processor (running DPCs, if the clock must move) until it has
            // handed it to one of the others; it can no longer be chosen itself.
            if (attachedInOrder_.empty()) {
                running_ = nullptr;
            } else {
                handOff(lock);
            }
        }
        return;
    }
    // The departing thread may have been the last one running: keep the world moving
    // until somebody else can act.
    while (virtual_ && runnable_ == 0 && !attached_.empty()) {
        advanceClock(lock);
    }
}

std::size_t Dispatcher::attachedCount() const
{
    std::lock_guard lock(lock_);
    return attached_.size();
}

// Checking and acquiring happen together under lock_. WaitAny takes the first signalled object in
// array order and returns STATUS_WAIT_0 plus its index, e.g. STATUS_WAIT_0 + 1 when only the
// second is set. WaitAll acquires nothing unless every object is signalled. A wait on zero objects
// is never satisfied here and ends only by timeout.
bool Dispatcher::trySatisfy(EmuThread* thread)
{
    if (thread->waitCount == 0) {
        return false;
    }
    if (thread->waitType == WaitAny) {
        for (ULONG i = 0; i < thread->waitCount; ++i) {
            DISPATCHER_HEADER* object = thread->blocks[i].object;
            if (isSignalled(object, thread)) {
                acquire(object, thread);
                thread->waitStatus = static_cast<NTSTATUS>(STATUS_WAIT_0 + i);
                return true;
            }
        }
        return false;
    }
    for (ULONG i = 0; i < thread->waitCount; ++i) {
        if (!isSignalled(thread->blocks[i].object, thread)) {
            return false;
        }
    }
    for (ULONG i = 0; i < thread->waitCount; ++i) {
        acquire(thread->blocks[i].object, thread);
    }
    thread->waitStatus = STATUS_WAIT_0;
    return true;
}

// Removes every wait block from its object's list and the thread's entry from timedWaits_. Several
// threads can share one deadline, so the matching entry is found by thread inside equal_range.
void Dispatcher::unlinkWait(EmuThread* thread)
{
    if (!thread->waiting) {
        return;
    }
    for (ULONG i = 0; i < thread->waitCount; ++i) {
        RemoveEntryList(&thread->blocks[i].entry);
    }
    if (thread->deadline >= 0) {
        auto range = timedWaits_.equal_range(thread->deadline);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == thread) {
                timedWaits_.erase(it);
                break;
            }
        }
    }
    thread->waiting = false;
}

// Ends a wait with the given status. The thread counts as runnable again only if it is attached,
// matching the decrement in wait. satisfied is the flag the waiting loops test.
void Dispatcher::wake(EmuThread* thread, NTSTATUS status)
{
    unlinkWait(thread);
    thread->waitStatus = status;
    thread->satisfied = true;
    if (thread->attached) {
        runnable_++;
    }
    thread->cv.notify_one();
}

// Visits waiters in the order they were queued, and only while the object stays signalled.
// Example: a semaphore at 1 with two waiters lets the first acquire it (count 0), and the loop
// stops before the second. The caller holds lock_.
void Dispatcher::satisfyWaitersOf(DISPATCHER_HEADER* object)
{
    PLIST_ENTRY entry = object->WaitListHead.Flink;
    while (entry != &object->WaitListHead && object->SignalState > 0) {
        auto* block = CONTAINING_RECORD(entry, WaitBlock, entry);
        entry = entry->Flink;
        EmuThread* thread = block->thread;
        if (thread->waiting && trySatisfy(thread)) {
            NTSTATUS status = thread->waitStatus;
            // wake() unlinks this thread's blocks; the iterator already moved on, but
            // another block of the same thread may be next: restart from the head.
            wake(thread, status);
            entry = object->WaitListHead.Flink;
        }
    }
}

LONG Dispatcher::readState(const DISPATCHER_HEADER* object) const
{
    std::lock_guard lock(lock_);
    return object->SignalState;
}

void Dispatcher::signal(DISPATCHER_HEADER* object, LONG newState, bool onlyIfUnsignalled)
{
    std::lock_guard lock(lock_);
    // With onlyIfUnsignalled, an object that is already signalled keeps its state and no waiters
    // are checked.
    if (onlyIfUnsignalled && object->SignalState > 0) {
        return;
    }
    object->SignalState = newState;
    satisfyWaitersOf(object);
}

LONG Dispatcher::setEvent(PKEVENT event)
{
    std::lock_guard lock(lock_);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    satisfyWaitersOf(&event->Header);
    return previous;
}

// Clearing can only make waits block, so no waiters are examined.
LONG Dispatcher::resetEvent(PKEVENT event)
{
    std::lock_guard lock(lock_);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

// Waiters that can be satisfied now are released before the state drops back to 0, so later waits
// block.
LONG Dispatcher::pulseEvent(PKEVENT event)
{
    std::lock_guard lock(lock_);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    satisfyWaitersOf(&event->Header);
    event->Header.SignalState = 0;
    return previous;
}

LONG Dispatcher::releaseMutex(PKMUTEX mutex)
{
    std::lock_guard lock(lock_);
    EmuThread* thread = currentThread();
    LONG previous = mutex->Header.SignalState;
    // Only the owner may release, and only while the mutex is held, i.e. its count is 0 or below.
    if (mutex->OwnerThread != thread->object || mutex->Header.SignalState > 0) {
        verifierReport("mutex", "KeReleaseMutex on %p by a thread (%s) that does not own it", static_cast<void*>(mutex),
                       thread->name.c_str());
        return previous;
    }
    // Each release adds one; the mutex is free only back at 1. Example: two acquisitions take it
    // from 1 to -1, the first release leaves 0 and still owned, and the second reaches 1, clears
    // the owner and checks waiters.
    mutex->Header.SignalState++;
    if (mutex->Header.SignalState == 1) {
        mutex->OwnerThread = nullptr;
        satisfyWaitersOf(&mutex->Header);
    }
    return previous;
}

LONG Dispatcher::releaseSemaphore(PKSEMAPHORE semaphore, LONG adjustment)
{
    std::lock_guard lock(lock_);
    LONG previous = semaphore->Header.SignalState;
    // Non-positive adjustments and any that would pass Limit leave the count unchanged. Example:
    // Limit 3, count 2, adjustment 2 gives 4 > 3, which is reported and rejected.
    if (adjustment <= 0 || previous + adjustment > semaphore->Limit) {
        verifierReport("semaphore", "KeReleaseSemaphore on %p beyond its limit %d", static_cast<void*>(semaphore),
                       semaphore->Limit);
        return previous;
    }
    semaphore->Header.SignalState += adjustment;
    satisfyWaitersOf(&semaphore->Header);
    return previous;
}

// An object that is already signalled never blocks, and a zero timeout returns STATUS_TIMEOUT
// without queueing. Otherwise one block per object is linked, the deadline (or -1 for none) is
// registered, and the thread stops counting as runnable. How it then waits depends on the mode:
// serial hand-offs, virtual clock advancing, or real timed sleeps.
NTSTATUS Dispatcher::wait(ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout)
{
    EmuThread* thread = currentThread();
    bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (thread->irql >= DISPATCH_LEVEL && !poll) {
        verifierReport("irql", "wait with a time-out other than zero at IRQL %u (thread %s)", thread->irql,
                       thread->name.c_str());
    }
    if (count > MAXIMUM_WAIT_OBJECTS) {
        verifierReport("wait", "wait on %u objects", count);
        return STATUS_INVALID_PARAMETER;
    }

    std::unique_lock lock(lock_);
    thread->waitType = type;
    thread->waitCount = count;
    for (ULONG i = 0; i < count; ++i) {
        thread->blocks[i].thread = thread;
        thread->blocks[i].object = static_cast<DISPATCHER_HEADER*>(objects[i]);
    }
    if (trySatisfy(thread)) {
        return thread->waitStatus;
    }
    if (poll) {
        return STATUS_TIMEOUT;
    }

    for (ULONG i = 0; i < count; ++i) {
        InsertTailList(&thread->blocks[i].object->WaitListHead, &thread->blocks[i].entry);
    }
    thread->deadline = timeout != nullptr ? absoluteDeadline(*timeout) : -1;
    if (thread->deadline >= 0) {
        timedWaits_.emplace(thread->deadline, thread);
    }
    thread->waiting = true;
    thread->satisfied = false;
    if (thread->attached) {
        runnable_--;
    }

    if (serial_ && thread->attached) {
        // Being woken is not enough: a satisfied thread still waits for the processor. While it
        // holds the processor unsatisfied, it passes it on.
        while (!thread->satisfied || running_ != thread) {
            if (running_ == thread) {
                handOff(lock);
            } else {
                thread->cv.wait(lock);
            }
        }
        thread->deadline = -1;
        return thread->waitStatus;
    }
    while (!thread->satisfied) {
        if (virtual_) {
            // The last runnable thread in virtual time must move the clock itself, or everyone
            // would sleep forever.
            if (runnable_ == 0) {
                advanceClock(lock);
            } else {
                thread->cv.wait(lock);
            }
            continue;
        }
        if (thread->deadline >= 0) {
            // Turns the deadline in 100 ns units back into a steady_clock time point.
            auto realDeadline = realStart_ + std::chrono::nanoseconds(thread->deadline * 100);
            thread->cv.wait_until(lock, realDeadline);
            // wait_until can return early or spuriously, so the timeout is declared only once
            // now() has reached the deadline and nobody satisfied the wait.
            if (!thread->satisfied && now() >= thread->deadline) {
                wake(thread, STATUS_TIMEOUT);
            }
        } else {
            thread->cv.wait(lock);
        }
    }
    thread->deadline = -1;
    return thread->waitStatus;
}

// Jumps virtual time to the earlier of the first timer due time and the first timed-wait deadline,
// never backwards. Timers expire before waits, so a wait on a timer due at the same instant is
// satisfied rather than timed out. With nothing due and no DPC queued, no thread can ever run
// again.
void Dispatcher::advanceClock(std::unique_lock<std::mutex>& lock)
{
    LONGLONG next = -1;
    if (!timers_.empty()) {
        next = static_cast<LONGLONG>(timers_.begin()->first.first);
    }
    if (!timedWaits_.empty() && (next < 0 || timedWaits_.begin()->first < next)) {
        next = timedWaits_.begin()->first;
    }
    bool dpcsPending;
    {
        std::lock_guard dpcGuard(dpcLock_);
        dpcsPending = !IsListEmpty(&dpcQueue_);
    }
    if (next < 0 && !dpcsPending) {
        std::string waiters = describeWaiters();
        verifierReport("deadlock", "every thread waits without a time-out and no timer is set:\n%s", waiters.c_str());
        std::fprintf(stderr, "fatal: the emulated machine deadlocked\n");
        std::abort();
    }
    if (next > virtualNow_) {
        __atomic_store_n(&virtualNow_, next, __ATOMIC_RELEASE);
    }
    expireTimers(virtualNow_);
    expireWaits(virtualNow_);

    std::lock_guard dpcGuard(dpcLock_);
    dpcsPending = !IsListEmpty(&dpcQueue_);
    if (dpcsPending) {
        // This thread plays the processor that runs the DPCs; it counts as running meanwhile
        // so nobody else moves the clock under them.
        runnable_++;
        // Both locks are dropped so DPC routines can call back into the dispatcher. They are
        // retaken lock_ first to keep the lock order.
        dpcLock_.unlock();
        lock.unlock();
        runPendingDpcs();
        lock.lock();
        dpcLock_.lock();
        runnable_--;
    }
}

// Timers fire in (due time, sequence) order, so ties fire in the order they were set. A periodic
// timer's Period in ms becomes 100 ns units through × 10000. If the next due time has already
// passed, it restarts from now instead of firing repeatedly to catch up. Example: period 5 and due
// 1000 at now 60000 gives 51000 ≤ 60000, so it is rescheduled at 110000.
void Dispatcher::expireTimers(LONGLONG now)
{
    while (!timers_.empty() && static_cast<LONGLONG>(timers_.begin()->first.first) <= now) {
        PKTIMER timer = timers_.begin()->second;
        timers_.erase(timers_.begin());
        timer->Header.Inserted = FALSE;
        timer->Header.SignalState = 1;
        satisfyWaitersOf(&timer->Header);
        if (timer->Dpc != nullptr) {
            queueDpc(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now)), nullptr);
        }
        if (timer->Period > 0) {
            timer->DueTime.QuadPart += static_cast<ULONGLONG>(timer->Period) * 10000ull;
            if (static_cast<LONGLONG>(timer->DueTime.QuadPart) <= now) {
                timer->DueTime.QuadPart = static_cast<ULONGLONG>(now) + static_cast<ULONGLONG>(timer->Period) * 10000ull;
            }
            insertTimer(timer);
        }
    }
}

// wake erases the front entry of timedWaits_ through unlinkWait, so each pass makes progress.
void Dispatcher::expireWaits(LONGLONG now)
{
    while (!timedWaits_.empty() && timedWaits_.begin()->first <= now) {
        EmuThread* thread = timedWaits_.begin()->second;
        wake(thread, STATUS_TIMEOUT);
    }
}

// A fresh sequence on each insertion keeps keys unique among timers with equal due times, and lets
// erase find exactly this timer.
void Dispatcher::insertTimer(PKTIMER timer)
{
    timer->Sequence = ++timerSequence_;
    timer->Header.Inserted = TRUE;
    timers_.emplace(std::make_pair(timer->DueTime.QuadPart, timer->Sequence), timer);
}

// Returns whether the timer was already set. Its old key is removed before the new due time is
// computed, and its signal state is cleared. The notification makes the real-time timer thread
// recompute how long to sleep.
BOOLEAN Dispatcher::setTimer(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc)
{
    {
        std::lock_guard lock(lock_);
        BOOLEAN wasInserted = timer->Header.Inserted;
        if (wasInserted) {
            timers_.erase(std::make_pair(timer->DueTime.QuadPart, timer->Sequence));
        }
        timer->Header.SignalState = 0;
        timer->Dpc = dpc;
        timer->Period = period;
        timer->DueTime.QuadPart = static_cast<ULONGLONG>(absoluteDeadline(dueTime));
        insertTimer(timer);
        if (!virtual_) {
            timerCv_.notify_all();
        }
        return wasInserted;
    }
}

// Returns FALSE when the timer is not set. The signal state is left as it is.
BOOLEAN Dispatcher::cancelTimer(PKTIMER timer)
{
    std::lock_guard lock(lock_);
    if (!timer->Header.Inserted) {
        return FALSE;
    }
    timers_.erase(std::make_pair(timer->DueTime.QuadPart, timer->Sequence));
    timer->Header.Inserted = FALSE;
    return TRUE;
}

// A non-null DpcData marks a DPC as queued. A second insertion returns FALSE and keeps the first
// arguments.
BOOLEAN Dispatcher::queueDpc(PKDPC dpc, PVOID argument1, PVOID argument2)
{
    std::lock_guard dpcGuard(dpcLock_);
    if (dpc->DpcData != nullptr) {
        return FALSE;
    }
    dpc->DpcData = &dpcQueue_;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    InsertTailList(&dpcQueue_, &dpc->DpcListEntry);
    return TRUE;
}

BOOLEAN Dispatcher::removeDpc(PKDPC dpc)
{
    std::lock_guard dpcGuard(dpcLock_);
    if (dpc->DpcData == nullptr) {
        return FALSE;
    }
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->DpcData = nullptr;
    return TRUE;
}

// Takes one DPC at a time under dpcLock_ but calls the routine without it, so routines may queue
// more DPCs, which this same loop then picks up. Each routine runs at DISPATCH_LEVEL, and the
// caller's IRQL is restored at the end. dpcsRunning_ counts routines in flight for flushDpcs.
void Dispatcher::runPendingDpcs()
{
    EmuThread* thread = currentThread();
    if (thread->irql >= DISPATCH_LEVEL) {
        return;  // they run when this thread lowers its IRQL
    }
    KIRQL previous = thread->irql;
    for (;;) {
        PKDPC dpc;
        PKDEFERRED_ROUTINE routine;
        PVOID context;
        PVOID argument1;
        PVOID argument2;
        {
            std::lock_guard dpcGuard(dpcLock_);
            if (IsListEmpty(&dpcQueue_)) {
                break;
            }
            dpc = CONTAINING_RECORD(RemoveHeadList(&dpcQueue_), KDPC, DpcListEntry);
            // Cleared before the call so the routine can queue itself again.
            dpc->DpcData = nullptr;
            routine = dpc->DeferredRoutine;
            context = dpc->DeferredContext;
            argument1 = dpc->SystemArgument1;
            argument2 = dpc->SystemArgument2;
            dpcsRunning_++;
        }
        thread->irql = DISPATCH_LEVEL;
        ULONG locksBefore = thread->spinLocksHeld;
        routine(dpc, context, argument1, argument2);
        // A routine must return at DISPATCH_LEVEL holding the same number of spin locks it started
        // with.
        if (thread->irql != DISPATCH_LEVEL || thread->spinLocksHeld != locksBefore) {
            verifierReport("irql", "DPC routine %p returned at IRQL %u holding %u spin locks",
                           reinterpret_cast<void*>(routine), thread->irql, thread->spinLocksHeld - locksBefore);
        }
        {
            std::lock_guard dpcGuard(dpcLock_);
            if (--dpcsRunning_ == 0) {
                dpcsDone_.notify_all();
            }
        }
    }
    thread->irql = previous;
}

// Runs whatever this thread can, then waits for routines still running elsewhere. It repeats
// because those routines may have queued more.
void Dispatcher::flushDpcs()
{
    for (;;) {
        runPendingDpcs();
        std::unique_lock dpcGuard(dpcLock_);
        // A routine running on another thread returns without waiting (it cannot wait at
        // DISPATCH_LEVEL), so this wait ends whatever the clock does.
        dpcsDone_.wait(dpcGuard, [this] { return dpcsRunning_ == 0; });
        if (IsListEmpty(&dpcQueue_)) {
            return;
        }
    }
}

void Dispatcher::onIrqlLowered()
{
    bool pending;
    {
        std::lock_guard dpcGuard(dpcLock_);
        pending = !IsListEmpty(&dpcQueue_);
    }
    if (pending) {
        runPendingDpcs();
    }
}

// Used for memory in [start, start + size) that is about to be freed. Timers and queued DPCs
// stored there are removed and each is reported. The two locks are taken one after the other, not
// nested.
void Dispatcher::forgetObjectsIn(const void* start, std::size_t size, const char* what)
{
    auto inside = [&](const void* p) {
        auto address = reinterpret_cast<uintptr_t>(p);
        auto begin = reinterpret_cast<uintptr_t>(start);
        return address >= begin && address < begin + size;
    };
    {
        std::lock_guard lock(lock_);
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (inside(it->second)) {
                verifierReport("timer", "%s freed with timer %p still set", what, static_cast<void*>(it->second));
                it->second->Header.Inserted = FALSE;
                it = timers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::lock_guard dpcGuard(dpcLock_);
    for (PLIST_ENTRY entry = dpcQueue_.Flink; entry != &dpcQueue_;) {
        PKDPC dpc = CONTAINING_RECORD(entry, KDPC, DpcListEntry);
        entry = entry->Flink;
        if (inside(dpc)) {
            verifierReport("dpc", "%s freed with DPC %p still queued", what, static_cast<void*>(dpc));
            RemoveEntryList(&dpc->DpcListEntry);
        }
    }
}

// Text for the deadlock report. advanceClock calls it with lock_ held.
std::string Dispatcher::describeWaiters() const
{
    std::ostringstream out;
    for (EmuThread* thread : attached_) {
        out << "  thread '" << thread->name << "' " << (thread->waiting ? "waits on" : "runs");
        if (thread->waiting) {
            for (ULONG i = 0; i < thread->waitCount; ++i) {
                out << ' ' << static_cast<const void*>(thread->blocks[i].object);
            }
            if (thread->deadline >= 0) {
                out << " until " << thread->deadline;
            }
        }
        out << '\n';
    }
    return out.str();
}

// Runs only in real-time mode. It sleeps until the earliest due time or until setTimer or the
// destructor notifies it, then re-checks from the top. Timers expire under lock_, but DPCs run
// without it, since routines may call back into the dispatcher. Its own EmuThread gives those
// routines an IRQL and a thread state.
void Dispatcher::timerThreadMain()
{
    EmuThread self;
    self.name = "timer";
    setCurrentThread(&self);
    std::unique_lock lock(lock_);
    while (!stopping_) {
        if (timers_.empty()) {
            timerCv_.wait(lock);
            continue;
        }
        LONGLONG due = static_cast<LONGLONG>(timers_.begin()->first.first);
        if (now() < due) {
            timerCv_.wait_until(lock, realStart_ + std::chrono::nanoseconds(due * 100));
            continue;
        }
        expireTimers(now());
        lock.unlock();
        runPendingDpcs();
        lock.lock();
    }
}

} // namespace platform
