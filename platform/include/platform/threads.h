// System threads and the system work queue.
#pragma once
#include <km/wdm.h>

#include <deque>
#include <mutex>

namespace platform {

// Creates an attached emulated thread running routine(context) at PASSIVE_LEVEL.
// Returns the referenced thread object (dereference when done with it).
_KTHREAD* startSystemThread(const char* name, PKSTART_ROUTINE routine, PVOID context);

// The system worker thread: runs queued work items at PASSIVE_LEVEL, in order.
class WorkQueue {
public:
    WorkQueue();
    ~WorkQueue();
    void queue(PWORKER_THREAD_ROUTINE routine, PVOID parameter);
    void shutdown();  // runs what is queued, then stops the worker

private:
    static VOID workerMain(PVOID context);
    struct Item {
        PWORKER_THREAD_ROUTINE routine;
        PVOID parameter;
    };
    std::mutex mutex_;
    std::deque<Item> items_;
    KEVENT wake_;
    _KTHREAD* worker_ = nullptr;
    bool stopping_ = false;
};

} // namespace platform
