// The emulated processor: virtual time, waits and their time-outs, timers and DPCs at
// DISPATCH_LEVEL, mutex ownership, system threads.
#include <km/wdm.h>
#include <platform/io_manager.h>
#include <platform/threads.h>

#include <atomic>

#include "support/machine_fixture.h"

namespace {

// Tests the emulated dispatcher in virtual time. Waits that nobody satisfies end at their time-out
// at once. Periodic timers fire their DPCs at DISPATCH_LEVEL on schedule. Mutexes are recursive
// only for their owner. System threads advance the same clock as the test thread. Multi-object
// waits report which object satisfied them, and work items queued at DISPATCH_LEVEL run later at
// PASSIVE_LEVEL. Test and emulated code share state through small structs handed over as context
// pointers, and the test drives time with waits or machine().runFor.
class Dispatcher : public MachineTest {
protected:
    static LARGE_INTEGER relativeMs(LONGLONG ms)
    {
        // Converts milliseconds into a relative interval: a negative count of 100 ns units, so
        // 5000 ms becomes -50,000,000.
        LARGE_INTEGER value;
        value.QuadPart = -ms * 10000;
        return value;
    }
    // The machine clock counts 100 ns ticks, so dividing by 10,000 gives milliseconds; for
    // example, 270,000 ticks reads as 27.0.
    double nowMs() { return static_cast<double>(machine().now()) / 10000.0; }
};

TEST_F(Dispatcher, AWaitThatNobodySatisfiesTimesOutInVirtualTimeAtOnce)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = relativeMs(5000);
    // Nothing sets the event, so the wait ends at its time-out; the virtual clock jumps a whole 5
    // s without any real waiting.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_DOUBLE_EQ(nowMs(), 5000.0);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_DOUBLE_EQ(nowMs(), 5000.0);  // a poll moves no time
}

struct TimerProbe {
    KTIMER timer;
    KDPC dpc;
    std::vector<double> firedAtMs;
    KIRQL irql = PASSIVE_LEVEL;
    // The firing count at which the DPC cancels its own timer; 0 never matches after a push_back,
    // so the timer is never cancelled.
    int stopAfter = 0;
};

VOID probeDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* probe = static_cast<TimerProbe*>(context);
    probe->firedAtMs.push_back(static_cast<double>(KeQueryInterruptTime()) / 10000.0);
    probe->irql = KeGetCurrentIrql();
    // The size is compared after the push_back, so with stopAfter 3 the timer is cancelled during
    // the third firing.
    if (static_cast<int>(probe->firedAtMs.size()) == probe->stopAfter) {
        KeCancelTimer(&probe->timer);
    }
}

TEST_F(Dispatcher, PeriodicTimersRunTheirDpcAtDispatchLevelOnTime)
{
    TimerProbe probe;
    probe.stopAfter = 3;
    KeInitializeTimerEx(&probe.timer, NotificationTimer);
    KeInitializeDpc(&probe.dpc, probeDpc, &probe);
    LARGE_INTEGER due = relativeMs(10);
    // Due after 10 ms and then every 5 ms, so the firings come at 10, 15 and 20 ms; the cancel at
    // the third firing leaves the rest of the 100 ms run empty.
    KeSetTimerEx(&probe.timer, due, 5, &probe.dpc);
    machine().runFor(100 * platform::kMillisecond);
    EXPECT_EQ(probe.firedAtMs, (std::vector<double>{10, 15, 20}));
    EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
    // Once the DPCs have run, the test thread is back at PASSIVE_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(Dispatcher, MutexesAreRecursiveForTheirOwnerOnly)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The same owner acquires the mutex a second time without blocking, which raises its recursion
    // count to two.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    KeReleaseMutex(&mutex, FALSE);
    // A held mutex reads as zero or below; one of the two acquisitions is still outstanding.
    EXPECT_LE(KeReadStateMutex(&mutex), 0);  // still held once
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    // A third release, by a thread that no longer owns the mutex, must give exactly one "mutex"
    // report.
    KeReleaseMutex(&mutex, FALSE);  // not the owner any more
    auto reports = platform::Verifier::instance().takeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "mutex");
}

struct Worker {
    KEVENT go;
    KEVENT done;
    std::atomic<int> steps{0};
    KPRIORITY priority = 0;
};

VOID workerMain(PVOID context)
{
    auto* worker = static_cast<Worker*>(context);
    // The worker sets its priority from inside itself and stores the read-back value for the test
    // to check after the thread has exited.
    KeSetPriorityThread(KeGetCurrentThread(), 24);
    worker->priority = KeQueryPriorityThread(KeGetCurrentThread());
    KeWaitForSingleObject(&worker->go, Executive, KernelMode, FALSE, nullptr);
    LARGE_INTEGER delay;
    // A 20 ms sleep after `go`, which puts the end of the work at 7 + 20 = 27 ms.
    delay.QuadPart = -20 * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    worker->steps++;
    KeSetEvent(&worker->done, 0, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(Dispatcher, SystemThreadsShareVirtualTimeAndSignalTheirObjectOnExit)
{
    Worker worker;
    KeInitializeEvent(&worker.go, SynchronizationEvent, FALSE);
    KeInitializeEvent(&worker.done, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    ASSERT_TRUE(NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, workerMain, &worker)));
    PVOID thread = nullptr;
    ASSERT_TRUE(NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr)));
    ZwClose(handle);

    // 7 ms pass while the worker is blocked on `go`. The worker then sleeps 20 ms, so `done` is
    // set at 27 ms, as checked below.
    machine().runFor(7 * platform::kMillisecond);  // the worker waits on go meanwhile
    KeSetEvent(&worker.go, 0, FALSE);
    KeWaitForSingleObject(&worker.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_DOUBLE_EQ(nowMs(), 27.0);
    // The thread object becomes signalled when the thread terminates, so this wait returns success
    // instead of blocking.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(worker.steps.load(), 1);
    EXPECT_EQ(worker.priority, 24);
}

TEST_F(Dispatcher, WaitAnyReportsTheSignalledObjectAndWaitAllNeedsEvery)
{
    KEVENT a;
    KEVENT b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    // `a` starts clear and auto-resets; `b` starts set and stays set.
    KeInitializeEvent(&b, NotificationEvent, TRUE);
    PVOID objects[] = {&a, &b};
    LARGE_INTEGER timeout = relativeMs(1);
    // Only `b`, at index 1, is set, so WaitAny returns STATUS_WAIT_1 at once.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr),
              STATUS_WAIT_1);
    // `a` is still clear, so WaitAll cannot be satisfied and ends at its 1 ms time-out.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr),
              STATUS_TIMEOUT);
    KeSetEvent(&a, 0, FALSE);
    // With both events set, WaitAll succeeds and reports index 0.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr),
              STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&a), 0);  // a synchronization event is consumed by the wait
    EXPECT_EQ(KeReadStateEvent(&b), 1);
}

VOID workItemRoutine(PDEVICE_OBJECT, PVOID context)
{
    auto* irql = static_cast<KIRQL*>(context);
    *irql = KeGetCurrentIrql();
}

TEST_F(Dispatcher, WorkItemsRunAtPassiveLevelOnTheWorkerThread)
{
    PDRIVER_OBJECT driver = machine().io().createDriver(u"\\Driver\\Probe", [](PDRIVER_OBJECT, PUNICODE_STRING) {
        return STATUS_SUCCESS;
    });
    PDEVICE_OBJECT device = nullptr;
    ASSERT_TRUE(NT_SUCCESS(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device)));
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    // HIGH_LEVEL is a sentinel: if the routine never ran, the check below fails.
    KIRQL irql = HIGH_LEVEL;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from a DPC-like context
    // The item is only queued here; it cannot run until the test lowers IRQL and lets time pass.
    IoQueueWorkItem(item, workItemRoutine, DelayedWorkQueue, &irql);
    KeLowerIrql(old);
    // Running the machine for 1 ms gives the worker thread its chance to call workItemRoutine.
    machine().runFor(platform::kMillisecond);
    EXPECT_EQ(irql, PASSIVE_LEVEL);
    IoFreeWorkItem(item);
    IoDeleteDevice(device);
    // Teardown runs in reverse order of creation: the work item, then the device, then the driver.
    machine().io().unloadDriver(driver);
}

} // namespace
