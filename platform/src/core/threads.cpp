/*
 * Runs emulated kernel threads on host pthreads and provides the Ps, Ex and Ob entry points built
 * on them. startSystemThread pairs an EmuThread with a reference-counted _KTHREAD object and
 * registers it with the machine's dispatcher. It then hands the pair to a detached pthread, whose
 * trampoline enters the dispatcher, runs the routine and finishes the thread, which signals the
 * object so waiters wake. ThreadAttachment does the same registration for a host thread that
 * already exists. WorkQueue lazily starts one system worker that drains queued items in order, and
 * shutdown waits on that worker's thread object.
 */
#include <platform/dispatcher.h>
#include <platform/machine.h>
#include <platform/threads.h>
#include <platform/user_process.h>
#include <platform/verifier.h>

#include <pthread.h>

namespace platform {

// Called with the EmuThread when a host thread starts running as it, and with nullptr just before
// that EmuThread is deleted.
void setCurrentThread(EmuThread* thread);

namespace {

// Heap hand-off from startSystemThread to threadTrampoline; the trampoline copies the three fields
// and deletes it, and the creator deletes it only when pthread_create fails.
struct ThreadStart {
    EmuThread* emu;
    PKSTART_ROUTINE routine;
    PVOID context;
};

// Ends the calling emulated thread: its object is signalled, it stops counting for
// virtual time, and the thread's own reference on its object is dropped.
void finishThread(EmuThread* emu, NTSTATUS status)
{
    // Leaving with a raised IRQL or a held spin lock is reported but does not stop the exit.
    if (emu->irql != PASSIVE_LEVEL || emu->spinLocksHeld != 0) {
        verifierReport("irql", "system thread '%s' exits at IRQL %u", emu->name.c_str(), emu->irql);
    }
    _KTHREAD* object = emu->object;
    // Stored before exitThread, so a waiter woken by the signalled header already sees the final
    // status.
    object->ExitStatus = status;
    Machine& machine = Machine::current();
    machine.dispatcher().exitThread(emu, &object->Header);
    // Order matters: the current-thread pointer is cleared before the EmuThread is deleted, and
    // the thread's own reference is dropped only after exitThread has used the object's header.
    setCurrentThread(nullptr);
    dereferenceObject(object);
    delete emu;
}

// Entry point of each started pthread: binds the host thread to its EmuThread and enters the
// dispatcher before the driver routine runs; a routine that returns finishes with STATUS_SUCCESS,
// while PsTerminateSystemThread finishes the thread itself and never comes back here.
void* threadTrampoline(void* argument)
{
    auto* start = static_cast<ThreadStart*>(argument);
    EmuThread* emu = start->emu;
    PKSTART_ROUTINE routine = start->routine;
    PVOID context = start->context;
    // Freed before the routine runs, so a routine that leaves through PsTerminateSystemThread does
    // not leak it.
    delete start;
    setCurrentThread(emu);
    Machine::current().dispatcher().enter(emu);
    routine(context);
    finishThread(emu, STATUS_SUCCESS);
    return nullptr;
}

// Builds an unsignalled thread header with an empty wait list and STATUS_PENDING as exit status,
// and links the object and the EmuThread both ways; the reference from createObject goes to the
// caller.
_KTHREAD* newThreadObject(EmuThread* emu)
{
    auto* object = createObject<_KTHREAD>(ObjectType::Thread, 0);
    object->Header.Type = 6;
    // Zero means not signalled, so waits on the thread object block until the thread ends.
    object->Header.SignalState = 0;
    object->Header.Inserted = FALSE;
    InitializeListHead(&object->Header.WaitListHead);
    object->Emu = emu;
    object->ExitStatus = STATUS_PENDING;
    emu->object = object;
    return object;
}

} // namespace

// Returns the thread object with one reference for the caller, who must drop it; the second
// reference is released by finishThread when the thread ends. The dispatcher learns of the thread
// through attach before the pthread exists.
_KTHREAD* startSystemThread(const char* name, PKSTART_ROUTINE routine, PVOID context)
{
    auto* emu = new EmuThread;
    _KTHREAD* object = newThreadObject(emu);  // this reference belongs to the thread itself
    referenceObject(object);                  // and this one to the caller
    Machine::current().dispatcher().attach(emu, name);
    auto* start = new ThreadStart{emu, routine, context};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Detached because nothing joins the pthread; callers wait on the returned thread object
    // instead.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t handle;
    int error = pthread_create(&handle, &attributes, threadTrampoline, start);
    pthread_attr_destroy(&attributes);
    // If the host thread cannot be created, the thread is finished at once with
    // STATUS_INSUFFICIENT_RESOURCES and its object is still returned, with the caller's reference
    // intact.
    if (error != 0) {
        delete start;
        verifierReport("thread", "could not start system thread '%s'", name);
        finishThread(emu, STATUS_INSUFFICIENT_RESOURCES);
        return object;
    }
    return object;
}

// ---- host threads ----
ThreadAttachment::ThreadAttachment(const char* name)
{
    // Makes the calling host thread an emulated thread for the attachment's lifetime; unlike
    // startSystemThread it keeps only the one reference from newThreadObject, which the destructor
    // drops, and it enters the dispatcher directly on this thread.
    auto* emu = new EmuThread;
    newThreadObject(emu);
    setCurrentThread(emu);
    Machine::current().dispatcher().attach(emu, name);
    Machine::current().dispatcher().enter(emu);
    thread_ = emu;
}

// Mirrors finishThread without the IRQL check or an exit status: signals the object through the
// dispatcher, unbinds the host thread, drops the only reference and frees the EmuThread.
ThreadAttachment::~ThreadAttachment()
{
    auto* emu = static_cast<EmuThread*>(thread_);
    Machine::current().dispatcher().exitThread(emu, &emu->object->Header);
    setCurrentThread(nullptr);
    dereferenceObject(emu->object);
    delete emu;
}

// ---- work queue ----
WorkQueue::WorkQueue() { KeInitializeEvent(&wake_, SynchronizationEvent, FALSE); }

// Stops the worker unless shutdown already ran; a second shutdown returns at once.
WorkQueue::~WorkQueue() { shutdown(); }

// Appends under mutex_ and, for the first item only, starts the worker; startSystemThread runs
// outside the lock because the new worker takes mutex_ itself, and the claimed marker keeps a
// concurrent queue call from starting a second worker.
void WorkQueue::queue(PWORKER_THREAD_ROUTINE routine, PVOID parameter)
{
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        // Items queued after shutdown began are refused and reported, so the worker only has to
        // drain what was already there.
        if (stopping_) {
            verifierReport("work-item", "work item queued while the machine shuts down");
            return;
        }
        items_.push_back({routine, parameter});
        if (worker_ == nullptr) {
            start = true;
            worker_ = reinterpret_cast<_KTHREAD*>(1);  // claimed
        }
    }
    if (start) {
        _KTHREAD* worker = startSystemThread("system worker", &WorkQueue::workerMain, this);
        std::lock_guard lock(mutex_);
        worker_ = worker;
    }
    // A SynchronizationEvent wakes one waiter and resets; set while the worker is busy, it stays
    // signalled, so the worker's next wait returns at once and it rechecks the queue.
    KeSetEvent(&wake_, 0, FALSE);
}

// Takes one item at a time under the lock and runs it unlocked, so routines may queue more work;
// it sleeps on wake_ only when the queue is empty and returns only when the queue is empty and
// stopping_ is set, so items queued before shutdown still run.
VOID WorkQueue::workerMain(PVOID context)
{
    auto* self = static_cast<WorkQueue*>(context);
    for (;;) {
        Item item{};
        bool have = false;
        bool stop = false;
        {
            std::lock_guard lock(self->mutex_);
            if (!self->items_.empty()) {
                item = self->items_.front();
                self->items_.pop_front();
                have = true;
            } else {
                stop = self->stopping_;
            }
        }
        if (have) {
            item.routine(item.parameter);
            // An item that returns with the IRQL raised is reported and the loop goes on.
            if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
                verifierReport("irql", "work item %p returned at IRQL %u", reinterpret_cast<void*>(item.routine),
                               KeGetCurrentIrql());
            }
            continue;
        }
        if (stop) {
            return;
        }
        KeWaitForSingleObject(&self->wake_, Executive, KernelMode, FALSE, nullptr);
    }
}

// Sets stopping_ once; later calls return at once. It wakes the worker, blocks until the worker's
// thread object is signalled, then drops the reference startSystemThread returned; with no worker
// ever started there is nothing to wait for.
void WorkQueue::shutdown()
{
    _KTHREAD* worker;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        worker = worker_;
    }
    if (worker != nullptr) {
        KeSetEvent(&wake_, 0, FALSE);
        KeWaitForSingleObject(worker, Executive, KernelMode, FALSE, nullptr);
        dereferenceObject(worker);
    }
}

} // namespace platform

using platform::Machine;

extern "C" {

// Every thread gets the same name; the reference from startSystemThread is dropped once the handle
// is inserted, so the handle keeps the object alive until ZwClose. Flags, attributes and the
// process handle are ignored.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID ClientId,
                              PKSTART_ROUTINE StartRoutine, PVOID StartContext)
{
    PAGED_CODE();
    _KTHREAD* object = platform::startSystemThread("system thread", StartRoutine, StartContext);
    *ThreadHandle = Machine::current().handles().insert(object);
    if (ClientId != nullptr) {
        // Same process id as PsGetCurrentProcessId returns; the thread id is the thread object
        // pointer.
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
        ClientId->UniqueThread = object;
    }
    platform::dereferenceObject(object);
    return STATUS_SUCCESS;
}

// Only an attached thread with a thread object may end itself; anything else aborts the host
// process after the report. After finishing, pthread_exit ensures control never returns into the
// driver.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    platform::EmuThread* emu = platform::currentThread();
    if (!emu->attached || emu->object == nullptr) {
        platform::verifierReport("thread", "PsTerminateSystemThread outside a system thread");
        std::abort();
    }
    platform::finishThread(emu, ExitStatus);
    pthread_exit(nullptr);
}

PETHREAD PsGetCurrentThread(VOID) { return KeGetCurrentThread(); }
// Uses the thread object pointer as the id, matching the ClientId that PsCreateSystemThread fills
// in.
HANDLE PsGetCurrentThreadId(VOID) { return KeGetCurrentThread(); }
HANDLE PsGetCurrentProcessId(VOID) { return reinterpret_cast<HANDLE>(4); }
PEPROCESS PsGetCurrentProcess(VOID) { return nullptr; }

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE)
{
    Machine::current().workQueue().queue(WorkItem->WorkerRoutine, WorkItem->Parameter);
}

// Distinct non-null values used only as tags: ObReferenceObjectByHandle compares the caller's
// ObjectType against them to choose which object kind to look up.
static POBJECT_TYPE g_eventType = reinterpret_cast<POBJECT_TYPE>(1);
static POBJECT_TYPE g_threadType = reinterpret_cast<POBJECT_TYPE>(2);
static POBJECT_TYPE g_fileType = reinterpret_cast<POBJECT_TYPE>(3);
POBJECT_TYPE* ExEventObjectType = &g_eventType;
POBJECT_TYPE* PsThreadType = &g_threadType;
POBJECT_TYPE* IoFileObjectType = &g_fileType;

// On success *Object holds the body with one extra reference that the caller releases with
// ObfDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID* Object, PVOID)
{
    // A handle from user mode names an object in the calling process's table only.
    platform::UserProcess* process = platform::UserProcess::current();
    if (AccessMode == UserMode && process != nullptr) {
        platform::ObjectType wanted = ObjectType == g_eventType    ? platform::ObjectType::Event
                                      : ObjectType == g_threadType ? platform::ObjectType::Thread
                                                                   : platform::ObjectType::Other;
        void* body = process->lookupObject(Handle, wanted);
        *Object = body;
        if (body == nullptr) {
            bool exists = false;
            // The handle is looked up again under each kind to tell failures apart: found under
            // another kind means a type mismatch, found under none means a bad handle.
            for (auto type : {platform::ObjectType::Event, platform::ObjectType::Thread, platform::ObjectType::Other}) {
                exists = exists || process->lookupObject(Handle, type) != nullptr;
            }
            return exists ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_INVALID_HANDLE;
        }
        platform::referenceObject(body);
        return STATUS_SUCCESS;
    }
    // Kernel callers use the machine's handle table; a type pointer other than the three tags
    // looks up Other.
    platform::ObjectType wanted = platform::ObjectType::Other;
    if (ObjectType == g_eventType) {
        wanted = platform::ObjectType::Event;
    } else if (ObjectType == g_threadType) {
        wanted = platform::ObjectType::Thread;
    } else if (ObjectType == g_fileType) {
        wanted = platform::ObjectType::File;
    }
    void* body = nullptr;
    if (ObjectType == nullptr) {
        // A null ObjectType tries these kinds in this fixed order and takes the first hit, so it
        // can fail only with STATUS_INVALID_HANDLE; a named type that finds nothing gives
        // STATUS_OBJECT_TYPE_MISMATCH even for an unknown handle.
        for (auto type : {platform::ObjectType::Thread, platform::ObjectType::Event, platform::ObjectType::File,
                          platform::ObjectType::Key, platform::ObjectType::Other}) {
            if ((body = Machine::current().handles().lookup(Handle, type)) != nullptr) {
                break;
            }
        }
    } else {
        body = Machine::current().handles().lookup(Handle, wanted);
    }
    if (body == nullptr) {
        *Object = nullptr;
        return ObjectType == nullptr ? STATUS_INVALID_HANDLE : STATUS_OBJECT_TYPE_MISMATCH;
    }
    platform::referenceObject(body);
    *Object = body;
    return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID Object) { return platform::referenceObject(Object); }
LONG_PTR ObfDereferenceObject(PVOID Object) { return platform::dereferenceObject(Object); }

NTSTATUS ZwClose(HANDLE Handle)
{
    return Machine::current().handles().close(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

} // extern "C"
