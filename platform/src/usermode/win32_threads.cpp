// Win32 threads, waits and critical sections of a user process. A thread made by
// CreateThread is an emulated thread acting inside its creator's process, so virtual time
// counts it like any other; its handle is the thread object, signalled when it ends.
#include <um/mmsystem.h>
#include <um/windows.h>

#include <platform/dispatcher.h>
#include <platform/machine.h>
#include <platform/objects.h>
#include <platform/threads.h>
#include <platform/user_process.h>

#include <mutex>
#include <thread>

namespace {

// Carries the creator's process, routine and parameter to the new thread; CreateThread allocates
// it and userThreadMain frees it.
struct UserThreadStart {
    platform::UserProcess* process;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

VOID userThreadMain(PVOID context)
{
    // The fields are copied out and the record freed before the routine runs; the routine's return
    // value is discarded.
    auto* start = static_cast<UserThreadStart*>(context);
    platform::UserProcess* process = start->process;
    LPTHREAD_START_ROUTINE routine = start->routine;
    LPVOID parameter = start->parameter;
    delete start;
    // The scope is held for the routine's whole run, so each call it makes is made within the
    // creator's process.
    platform::ProcessScope scope(*process);
    routine(parameter);
}

// Win32 priorities in the normal priority class and the kernel priorities they become.
constexpr KPRIORITY kNormalClassBase = 8;
constexpr KPRIORITY kTimeCriticalPriority = 15;

// A thread's dispatcher header reads nonzero once signalled, which happens when the thread ends.
bool threadEnded(_KTHREAD* thread) { return platform::Machine::current().dispatcher().readState(&thread->Header) != 0; }

} // namespace

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD,
                    LPDWORD lpThreadId)
{
    platform::UserProcess* process = platform::UserProcess::current();
    if (process == nullptr || lpStartAddress == nullptr) {
        SetLastError(process == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Stack size, creation flags and security attributes are ignored.
    auto* start = new UserThreadStart{process, lpStartAddress, lpParameter};
    _KTHREAD* thread = platform::startSystemThread("user thread", userThreadMain, start);
    process->addThread(thread);
    HANDLE handle = process->insertObject(thread);
    platform::dereferenceObject(thread);  // the handle holds the caller's reference now
    // The id is the handle's value cut to 32 bits, so id and handle are the same number.
    if (lpThreadId != nullptr) {
        *lpThreadId = static_cast<DWORD>(reinterpret_cast<uintptr_t>(handle));
    }
    return handle;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority)
{
    platform::UserProcess* process = platform::UserProcess::current();
    auto* thread = process == nullptr ? nullptr
                                      : static_cast<_KTHREAD*>(process->lookupObject(hThread, platform::ObjectType::Thread));
    // Accepted values are THREAD_PRIORITY_LOWEST through HIGHEST (-2 to 2) and TIME_CRITICAL; any
    // other, such as IDLE, fails with ERROR_INVALID_PARAMETER.
    bool known = nPriority == THREAD_PRIORITY_TIME_CRITICAL ||
                 (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST);
    if (thread == nullptr || !known) {
        SetLastError(thread == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (threadEnded(thread)) {
        return TRUE;  // an ended thread keeps no priority
    }
    // BELOW_NORMAL (-1) becomes kernel priority 7, HIGHEST (2) becomes 10, TIME_CRITICAL becomes
    // 15.
    KPRIORITY priority = nPriority == THREAD_PRIORITY_TIME_CRITICAL ? kTimeCriticalPriority
                                                                    : kNormalClassBase + nPriority;
    KeSetPriorityThread(thread, priority);
    return TRUE;
}

int GetThreadPriority(HANDLE hThread)
{
    platform::UserProcess* process = platform::UserProcess::current();
    auto* thread = process == nullptr ? nullptr
                                      : static_cast<_KTHREAD*>(process->lookupObject(hThread, platform::ObjectType::Thread));
    if (thread == nullptr || threadEnded(thread)) {
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    KPRIORITY priority = KeQueryPriorityThread(thread);
    // The inverse of SetThreadPriority: 7 reads back as -1, and 15 or more as
    // THREAD_PRIORITY_TIME_CRITICAL.
    return priority >= kTimeCriticalPriority ? THREAD_PRIORITY_TIME_CRITICAL : priority - kNormalClassBase;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    platform::UserProcess* process = platform::UserProcess::current();
    // nCount must stay below MAXIMUM_WAIT_OBJECTS because one slot is kept for the exit event; any
    // unknown handle fails the whole wait.
    if (process == nullptr || lpHandles == nullptr || nCount == 0 || nCount >= MAXIMUM_WAIT_OBJECTS) {
        SetLastError(process == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The process's exit event comes last: a process that ends wakes every wait in it.
    PVOID objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; ++i) {
        objects[i] = process->lookupWaitable(lpHandles[i]);
        if (objects[i] == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    objects[nCount] = process->exitEvent();
    LARGE_INTEGER timeout;
    // A negative interval in 100-nanosecond units is relative: 250 ms gives -2,500,000; INFINITE
    // passes no timeout, so the wait has no limit.
    timeout.QuadPart = -static_cast<LONGLONG>(dwMilliseconds) * 10000;
    PLARGE_INTEGER wait = dwMilliseconds == INFINITE ? nullptr : &timeout;
    if (bWaitAll) {
        // All of them, or the exit: wait for each in turn; the exit ends the wait.
        for (DWORD i = 0; i < nCount; ++i) {
            PVOID pair[2] = {objects[i], objects[nCount]};
            // Each object gets the full timeout, so the whole wait can last up to nCount times
            // dwMilliseconds; STATUS_WAIT_1, the exit event, fails the wait.
            NTSTATUS status = KeWaitForMultipleObjects(2, pair, WaitAny, UserRequest, UserMode, FALSE, wait, nullptr);
            if (status == STATUS_TIMEOUT) {
                return WAIT_TIMEOUT;
            }
            if (status != STATUS_WAIT_0) {
                return WAIT_FAILED;
            }
        }
        return WAIT_OBJECT_0;
    }
    NTSTATUS status = KeWaitForMultipleObjects(nCount + 1, objects, WaitAny, UserRequest, UserMode, FALSE, wait, nullptr);
    if (status == STATUS_TIMEOUT) {
        return WAIT_TIMEOUT;
    }
    // With three handles, the second signalled gives index 1 and WAIT_OBJECT_0 + 1; index 3 is the
    // exit event and gives WAIT_FAILED.
    DWORD which = static_cast<DWORD>(status - STATUS_WAIT_0);
    return which < nCount ? WAIT_OBJECT_0 + which : WAIT_FAILED;
}

VOID Sleep(DWORD dwMilliseconds)
{
    LARGE_INTEGER interval;
    // The same relative 100-nanosecond interval as the waits; Sleep(0) passes zero.
    interval.QuadPart = -static_cast<LONGLONG>(dwMilliseconds) * 10000;
    KeDelayExecutionThread(UserMode, FALSE, &interval);
}

DWORD timeGetTime(VOID)
{
    // Dividing undoes the millisecond scaling the waits use; the cast keeps the low 32 bits, so
    // the count wraps.
    return static_cast<DWORD>(platform::Machine::current().now() / 10000);
}

VOID InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // A heap recursive_mutex, so the owning thread can enter again; DeleteCriticalSection frees
    // it.
    lpCriticalSection->LockObject = new std::recursive_mutex;
    lpCriticalSection->RecursionCount = 0;
}

VOID EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    static_cast<std::recursive_mutex*>(lpCriticalSection->LockObject)->lock();
    // RecursionCount changes only while the mutex is held: raised after lock, lowered before
    // unlock.
    ++lpCriticalSection->RecursionCount;
}

VOID LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    --lpCriticalSection->RecursionCount;
    static_cast<std::recursive_mutex*>(lpCriticalSection->LockObject)->unlock();
}

VOID DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // The section must not be held or entered after this.
    delete static_cast<std::recursive_mutex*>(lpCriticalSection->LockObject);
    lpCriticalSection->LockObject = nullptr;
}

} // extern "C"
