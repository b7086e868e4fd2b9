// The serial scheduler: one emulated thread at a time, the next drawn from the schedule
// seed wherever a thread blocks or yields, so one seed gives one interleaving.
#include <gtest/gtest.h>
#include <platform/dispatcher.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <mutex>
#include <vector>

namespace {

// Checks that the serial scheduler runs three emulated threads one at a time in an order fixed by
// the seed. Each thread takes 30 steps and logs its id under a host mutex, counting any step that
// began while another was inside one. Between steps it yields or sleeps, which gives the scheduler
// its switching points. runThreeThreads builds a fresh Machine for each seed, waits for all three
// done events, and returns the order, the scheduler digest and the overlap count, so repeated and
// varied seeds can be compared.
struct Shared {
    std::mutex mutex;
    std::vector<int> order;  // which thread took each step
    // Raised on entry to a step and lowered at its end; any value above zero at entry means two
    // threads overlapped.
    int running = 0;         // threads inside a step at once
    int overlaps = 0;
    KEVENT done[3];
};

struct Worker {
    Shared* shared;
    int id;
};

VOID stepper(PVOID context)
{
    auto* worker = static_cast<Worker*>(context);
    Shared& shared = *worker->shared;
    for (int step = 0; step < 30; ++step) {
        {
            std::lock_guard lock(shared.mutex);
            // Counts one overlap when another thread was already inside a step at entry, then
            // marks this thread as inside.
            shared.overlaps += shared.running++ != 0;
            shared.order.push_back(worker->id);
        }
        LARGE_INTEGER pause;
        // The sleep comes when (step + id) is a multiple of 7: thread 0 sleeps at steps 0, 7, 14
        // and so on, and thread 1 at steps 6, 13 and so on.
        pause.QuadPart = (step + worker->id) % 7 == 0 ? -10000 : 0;  // mostly yield, sometimes sleep 1 ms
        {
            std::lock_guard lock(shared.mutex);
            shared.running--;
        }
        // The delay comes after the host mutex is released, so a switch never leaves another
        // thread blocked on that lock.
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    KeSetEvent(&shared.done[worker->id], IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

struct ScheduleRun {
    std::vector<int> order;
    std::pair<std::uint64_t, std::uint64_t> digest;
    int overlaps = 0;
};

ScheduleRun runThreeThreads(std::uint64_t seed)
{
    platform::Machine machine;
    // Serial mode is chosen before any thread exists, so every scheduling decision comes from the
    // seed.
    machine.dispatcher().runSerially(seed);
    Shared shared;
    Worker workers[3];
    PVOID objects[3];
    for (int i = 0; i < 3; ++i) {
        KeInitializeEvent(&shared.done[i], NotificationEvent, FALSE);
        workers[i] = {&shared, i};
        HANDLE handle = nullptr;
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, stepper, &workers[i]),
                  STATUS_SUCCESS);
        ZwClose(handle);
        objects[i] = &shared.done[i];
    }
    // No time-out: all three threads must finish their 30 steps, which makes 90 entries in the
    // order.
    KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
    machine.runFor(platform::kMillisecond);  // the threads finish exiting
    // The digest sums up the scheduler's choices; two runs with the same seed must match in it as
    // well as in the order.
    return {shared.order, machine.dispatcher().scheduleDigest(), shared.overlaps};
}

TEST(SerialSchedule, OneSeedGivesOneInterleavingAndThreadsNeverOverlap)
{
    const ScheduleRun first = runThreeThreads(5);
    ASSERT_EQ(first.order.size(), 90u);
    EXPECT_EQ(first.overlaps, 0) << "one thread at a time";
    const ScheduleRun again = runThreeThreads(5);
    EXPECT_EQ(again.order, first.order);
    EXPECT_EQ(again.digest, first.digest);
    bool anotherOrder = false;
    // Seeds 6 through 9 are tried until one gives a different interleaving.
    for (std::uint64_t seed = 6; seed < 10 && !anotherOrder; ++seed) {
        anotherOrder = runThreeThreads(seed).order != first.order;
    }
    EXPECT_TRUE(anotherOrder) << "the seed chooses the interleaving";
    // Any verifier report during these runs fails the test and shows its kind and message.
    for (const auto& report : platform::Verifier::instance().takeReports()) {
        ADD_FAILURE() << "verifier: " << report.kind << ": " << report.message;
    }
}

} // namespace
