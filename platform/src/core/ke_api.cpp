// Kernel dispatcher API on top of platform::Dispatcher.
#include <platform/dispatcher.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <thread>
#include <xmmintrin.h>

using platform::currentThread;
using platform::Machine;

namespace {

// Each Ke routine below reaches the current machine's dispatcher through this; only KeLowerIrql
// first checks that a machine exists.
platform::Dispatcher& dispatcher() { return Machine::current().dispatcher(); }

// Starting state shared by all dispatcher objects: an empty wait list, not inserted, and the given
// type and signal state.
void initHeader(DISPATCHER_HEADER* header, UCHAR type, LONG state)
{
    header->Type = type;
    header->Signalling = 0;
    header->Size = 0;
    header->Inserted = FALSE;
    header->SignalState = state;
    InitializeListHead(&header->WaitListHead);
}

} // namespace

extern "C" {

KIRQL KeGetCurrentIrql(VOID) { return currentThread()->irql; }

// A raise to a lower level is reported but still applied.
VOID KfRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    platform::EmuThread* thread = currentThread();
    if (NewIrql < thread->irql) {
        platform::verifierReport("irql", "KeRaiseIrql to %u below the current IRQL %u", NewIrql, thread->irql);
    }
    *OldIrql = thread->irql;
    thread->irql = NewIrql;
}

// Dropping below DISPATCH_LEVEL is when DPCs deferred by runPendingDpcs get to run. The tryCurrent
// check lets threads without a machine change their IRQL.
VOID KeLowerIrql(KIRQL NewIrql)
{
    platform::EmuThread* thread = currentThread();
    if (NewIrql > thread->irql) {
        platform::verifierReport("irql", "KeLowerIrql to %u above the current IRQL %u", NewIrql, thread->irql);
    }
    thread->irql = NewIrql;
    if (NewIrql < DISPATCH_LEVEL && Machine::tryCurrent() != nullptr) {
        dispatcher().onIrqlLowered();
    }
}

KIRQL KeRaiseIrqlToDpcLevel(VOID)
{
    KIRQL old;
    KfRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID PlatformAssertFailed(PCSTR Expression, PCSTR File, ULONG Line)
{
    platform::verifierReport("assert", "ASSERT(%s) failed at %s:%u", Expression, File, Line);
}

// Pageable code is reported when it runs above APC_LEVEL.
VOID PlatformCheckPagedCode(PCSTR Function)
{
    KIRQL irql = currentThread()->irql;
    if (irql > APC_LEVEL) {
        platform::verifierReport("irql", "pageable code %s runs at IRQL %u", Function, irql);
    }
}

// ---- spin locks: the lock word holds the owning thread ----
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

// The lock word holds the owner's EmuThread address. A second acquisition by the owner would spin
// forever, so it is reported and aborted. Under contention the thread yields between
// compare-exchange attempts; the acquire ordering pairs with the release store in
// KeReleaseSpinLockFromDpcLevel.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    platform::EmuThread* thread = currentThread();
    if (thread->irql < DISPATCH_LEVEL) {
        platform::verifierReport("irql", "KeAcquireSpinLockAtDpcLevel at IRQL %u", thread->irql);
    }
    auto self = reinterpret_cast<ULONG_PTR>(thread);
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == self) {
        platform::verifierReport("spinlock", "spin lock %p acquired twice by thread %s", static_cast<void*>(SpinLock),
                                 thread->name.c_str());
        std::abort();
    }
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(SpinLock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            break;
        }
        std::this_thread::yield();
    }
    thread->spinLocksHeld++;
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    platform::EmuThread* thread = currentThread();
    // A release by a thread that does not hold the lock is reported and leaves the lock word
    // untouched.
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) != reinterpret_cast<ULONG_PTR>(thread)) {
        platform::verifierReport("spinlock", "spin lock %p released by a thread that does not hold it",
                                 static_cast<void*>(SpinLock));
        return;
    }
    thread->spinLocksHeld--;
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    KIRQL old = KeRaiseIrqlToDpcLevel();
    KeAcquireSpinLockAtDpcLevel(SpinLock);
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    KeReleaseSpinLockFromDpcLevel(SpinLock);
    KeLowerIrql(NewIrql);
}

// TRUE means the lock is free.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0; }

// ---- events, mutexes, semaphores ----
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    // 0 and 1 match the dispatcher's notification and synchronization event codes, so only
    // synchronization events are reset when a wait acquires them.
    initHeader(&Event->Header, Type == NotificationEvent ? 0 : 1, State ? 1 : 0);
}
LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) { return dispatcher().setEvent(Event); }
LONG KeResetEvent(PRKEVENT Event) { return dispatcher().resetEvent(Event); }
VOID KeClearEvent(PRKEVENT Event) { dispatcher().resetEvent(Event); }
LONG KeReadStateEvent(PRKEVENT Event) { return dispatcher().readState(&Event->Header); }
LONG KePulseEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) { return dispatcher().pulseEvent(Event); }

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG)
{
    // Type 2 is the mutant code, and a state of 1 means free; each acquisition subtracts one.
    initHeader(&Mutex->Header, 2, 1);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
}
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) { return dispatcher().releaseMutex(Mutex); }
LONG KeReadStateMutex(PRKMUTEX Mutex) { return dispatcher().readState(&Mutex->Header); }

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    // Type 5 is the semaphore code. Count is the initial state, and Limit is checked only when
    // releasing.
    initHeader(&Semaphore->Header, 5, Count);
    Semaphore->Limit = Limit;
}
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN)
{
    return dispatcher().releaseSemaphore(Semaphore, Adjustment);
}
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) { return dispatcher().readState(&Semaphore->Header); }

// A single-object wait is WaitAny over one object, so success is STATUS_WAIT_0.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout)
{
    PVOID objects[1] = {Object};
    return dispatcher().wait(1, objects, WaitAny, Timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK)
{
    return dispatcher().wait(Count, Object, WaitType, Timeout);
}

// A zero interval only yields. Otherwise the wait covers zero objects, so it can end only by
// timeout, and that timeout counts as success. As with other time-outs, a positive Interval is an
// absolute system time.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval)
{
    if (Interval == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Interval->QuadPart == 0) {
        dispatcher().yield();
        return STATUS_SUCCESS;
    }
    NTSTATUS status = dispatcher().wait(0, nullptr, WaitAny, Interval);
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    // A busy wait on hardware; here the time passes as a delay so virtual time moves on.
    LARGE_INTEGER interval;
    // Example: 50 µs becomes -500, a relative interval of 500 × 100 ns.
    interval.QuadPart = -static_cast<LONGLONG>(MicroSeconds) * 10;
    KIRQL irql = currentThread()->irql;
    if (irql >= DISPATCH_LEVEL) {
        // A stall at DISPATCH_LEVEL may not block: it only spends time in real mode.
        if (!dispatcher().virtualTime()) {
            std::this_thread::sleep_for(std::chrono::microseconds(MicroSeconds));
        }
        return;
    }
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// ---- timers and DPCs ----
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    // Type 8 or 9 decides whether a wait resets the timer; a state of 0 means it starts
    // unsignalled.
    initHeader(&Timer->Header, Type == NotificationTimer ? 8 : 9, 0);
    Timer->DueTime.QuadPart = 0;
    Timer->Sequence = 0;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
}
VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return dispatcher().setTimer(Timer, DueTime, 0, Dpc); }
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    return dispatcher().setTimer(Timer, DueTime, Period, Dpc);
}
BOOLEAN KeCancelTimer(PKTIMER Timer) { return dispatcher().cancelTimer(Timer); }
BOOLEAN KeReadStateTimer(PKTIMER Timer) { return dispatcher().readState(&Timer->Header) > 0; }

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    Dpc->Type = 19;
    Dpc->Importance = 1;
    Dpc->Number = 0;
    // Queued state is tracked by DpcData, not by these links.
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    BOOLEAN queued = dispatcher().queueDpc(Dpc, SystemArgument1, SystemArgument2);
    // Below DISPATCH_LEVEL the processor takes the DPC interrupt at once.
    if (queued && currentThread()->irql < DISPATCH_LEVEL) {
        dispatcher().runPendingDpcs();
    }
    return queued;
}
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) { return dispatcher().removeDpc(Dpc); }
VOID KeFlushQueuedDpcs(VOID)
{
    // Waiting for DPCs on other threads is only allowed at APC_LEVEL or below, which PAGED_CODE
    // checks.
    PAGED_CODE();
    dispatcher().flushDpcs();
}

// ---- time ----
ULONGLONG KeQueryInterruptTime(VOID) { return static_cast<ULONGLONG>(Machine::current().now()); }
// The offset equals the dispatcher's kBootSystemTime, so system time here and absolute timer
// deadlines there use the same mapping.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = 134114688000000000LL + Machine::current().now(); }
ULONG KeQueryTimeIncrement(VOID) { return 156250; }
// Interrupt time divided by the KeQueryTimeIncrement value. Example: 312500 gives 2 ticks.
VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount) { CurrentCount->QuadPart = Machine::current().now() / 156250; }
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency != nullptr) {
        // 10,000,000 per second means the counter counts 100 ns units, the same value
        // KeQueryInterruptTime returns.
        PerformanceFrequency->QuadPart = 10000000;
    }
    LARGE_INTEGER value;
    value.QuadPart = Machine::current().now();
    return value;
}

// ---- threads ----
PKTHREAD KeGetCurrentThread(VOID) { return currentThread()->object; }
// Priority lives on the EmuThread behind Thread->Emu. The dispatcher's handOff picks threads
// without regard to it.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    auto* emu = static_cast<platform::EmuThread*>(Thread->Emu);
    KPRIORITY old = emu->priority;
    emu->priority = Priority;
    return old;
}
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) { return static_cast<platform::EmuThread*>(Thread->Emu)->priority; }
LONG KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment)
{
    auto* emu = static_cast<platform::EmuThread*>(Thread->Emu);
    LONG old = emu->priority;
    // The new priority is 8 plus Increment, e.g. 10 for an increment of 2.
    emu->priority = 8 + Increment;
    return old;
}

// The machine exposes a single processor, numbered 0.
ULONG KeGetCurrentProcessorNumber(VOID) { return 0; }
ULONG KeQueryActiveProcessorCount(PULONG_PTR ActiveProcessors)
{
    if (ActiveProcessors != nullptr) {
        *ActiveProcessors = 1;
    }
    return 1;
}

// Pushes this save onto the thread's chain through Prior, recording IRQL and MXCSR. Restores must
// therefore come in reverse order of saves.
NTSTATUS KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave)
{
    platform::EmuThread* thread = currentThread();
    XStateSave->Mask = Mask;
    XStateSave->Irql = thread->irql;
    XStateSave->Mxcsr = _mm_getcsr();
    XStateSave->Prior = thread->xstateSave;
    XStateSave->Thread = thread;
    thread->xstateSave = XStateSave;
    return STATUS_SUCCESS;
}

VOID KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave)
{
    platform::EmuThread* thread = currentThread();
    // Only the innermost save of the calling thread can be restored. An IRQL mismatch is reported,
    // but the restore still happens.
    if (XStateSave->Thread != thread || thread->xstateSave != XStateSave) {
        platform::verifierReport("xstate", "KeRestoreExtendedProcessorState of a save that is not this thread's "
                                           "innermost one");
        return;
    }
    if (XStateSave->Irql != thread->irql) {
        platform::verifierReport("xstate", "extended state saved at IRQL %u is restored at IRQL %u", XStateSave->Irql,
                                 thread->irql);
    }
    _mm_setcsr(XStateSave->Mxcsr);
    thread->xstateSave = XStateSave->Prior;
}

// At DISPATCH_LEVEL or above, ORs together the masks of all active saves and reports the bits of
// Mask they do not cover. Example: Mask 0x6 with saves covering 0x2 reports 0x4.
VOID PlatformNoteExtendedStateUse(ULONG64 Mask)
{
    platform::EmuThread* thread = currentThread();
    if (thread->irql < DISPATCH_LEVEL) {
        return;
    }
    ULONG64 saved = 0;
    for (const XSTATE_SAVE* save = thread->xstateSave; save != nullptr; save = save->Prior) {
        saved |= save->Mask;
    }
    if ((Mask & ~saved) != 0) {
        platform::verifierReport("xstate", "extended processor state 0x%llx used at IRQL %u without "
                                           "KeSaveExtendedProcessorState",
                                 static_cast<unsigned long long>(Mask & ~saved), thread->irql);
    }
}

// Only MXCSR is saved and restored.
NTSTATUS KeSaveFloatingPointState(PKFLOATING_SAVE FloatSave)
{
    FloatSave->Mxcsr = _mm_getcsr();
    return STATUS_SUCCESS;
}
NTSTATUS KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave)
{
    _mm_setcsr(FloatSave->Mxcsr);
    return STATUS_SUCCESS;
}

} // extern "C"
