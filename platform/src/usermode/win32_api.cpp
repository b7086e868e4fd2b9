// Win32 handles, events and device files for user processes. Device files are opened
// through the I/O manager on a device-interface path, and every control request is an
// IRP with METHOD_BUFFERED copying, as Windows sends it.
#include <um/windows.h>

#include <platform/io_manager.h>
#include <platform/machine.h>
#include <platform/user_process.h>

#include <cstring>
#include <string>

namespace {

// Per-thread last error, read by GetLastError and set by every failing call below.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// Records the error and returns FALSE, so a failure path can be a single return.
BOOL fail(DWORD error)
{
    t_lastError = error;
    return FALSE;
}

// Every call needs a current process; a thread outside any ProcessScope gets ERROR_INVALID_HANDLE.
platform::UserProcess* callingProcess()
{
    platform::UserProcess* process = platform::UserProcess::current();
    if (process == nullptr) {
        t_lastError = ERROR_INVALID_HANDLE;
    }
    return process;
}

// Resolves a handle to an event of the calling process. A missing process or a handle that is not
// an event leaves ERROR_INVALID_HANDLE as the last error.
PKEVENT eventOf(HANDLE handle)
{
    platform::UserProcess* process = callingProcess();
    if (process == nullptr) {
        return nullptr;
    }
    auto* event = static_cast<PKEVENT>(process->lookupObject(handle, platform::ObjectType::Event));
    if (event == nullptr) {
        t_lastError = ERROR_INVALID_HANDLE;
    }
    return event;
}

} // namespace

extern "C" {

DWORD GetLastError(VOID) { return t_lastError; }
VOID SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

// Any status not listed here maps to ERROR_GEN_FAILURE.
ULONG RtlNtStatusToDosError(NTSTATUS Status)
{
    switch (Status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_BUFFER_OVERFLOW: return ERROR_MORE_DATA;
    case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_NO_MATCH: return ERROR_NOT_FOUND;
    case STATUS_NO_SUCH_DEVICE: return ERROR_DEVICE_NOT_CONNECTED;
    case STATUS_PENDING: return ERROR_IO_PENDING;
    default: return ERROR_GEN_FAILURE;
    }
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR)
{
    platform::UserProcess* process = callingProcess();
    if (process == nullptr) {
        return nullptr;
    }
    auto* event = platform::createObject<KEVENT>(platform::ObjectType::Event, 0);
    // A manual-reset event becomes a NotificationEvent that stays signalled until ResetEvent. An
    // auto-reset event becomes a SynchronizationEvent.
    KeInitializeEvent(event, bManualReset ? NotificationEvent : SynchronizationEvent, bInitialState ? TRUE : FALSE);
    HANDLE handle = process->insertObject(event);
    platform::dereferenceObject(event);  // the handle holds the only reference
    return handle;
}

BOOL SetEvent(HANDLE hEvent)
{
    PKEVENT event = eventOf(hEvent);
    if (event == nullptr) {
        return FALSE;
    }
    KeSetEvent(event, 0, FALSE);
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent)
{
    PKEVENT event = eventOf(hEvent);
    if (event == nullptr) {
        return FALSE;
    }
    KeClearEvent(event);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    // A single wait is a one-handle WaitForMultipleObjects, so both share the same timeout
    // handling and return codes.
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

BOOL CloseHandle(HANDLE hObject)
{
    platform::UserProcess* process = callingProcess();
    if (process == nullptr) {
        return FALSE;
    }
    // closeHandle tries the file table first and then the object table; a value found in neither
    // fails with ERROR_INVALID_HANDLE.
    return process->closeHandle(hObject) ? TRUE : fail(ERROR_INVALID_HANDLE);
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)
{
    platform::UserProcess* process = callingProcess();
    if (process == nullptr || lpFileName == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    std::u16string path;
    // Each byte is widened as it is, with no code page, so bytes 0x80 to 0xFF become code points
    // U+0080 to U+00FF.
    for (const char* at = lpFileName; *at != 0; ++at) {
        path += static_cast<char16_t>(static_cast<unsigned char>(*at));
    }
    PFILE_OBJECT file = nullptr;
    // Access, share and creation arguments are ignored; the file is opened by its path alone.
    NTSTATUS status = platform::Machine::current().io().openFile(path, &file);
    if (!NT_SUCCESS(status)) {
        t_lastError = RtlNtStatusToDosError(status);
        return INVALID_HANDLE_VALUE;
    }
    return process->insertFile(file);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED)
{
    platform::UserProcess* process = callingProcess();
    if (process == nullptr) {
        return FALSE;
    }
    PFILE_OBJECT file = process->lookupFile(hDevice);
    if (file == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    // A null buffer is accepted only with a size of 0.
    if ((lpOutBuffer == nullptr && nOutBufferSize != 0) || (lpInBuffer == nullptr && nInBufferSize != 0)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    platform::IoResult result = platform::Machine::current().io().deviceControl(
        file, dwIoControlCode, lpInBuffer, nInBufferSize, nOutBufferSize);
    // Output is copied before the status is checked. Data that comes with a failing status such as
    // STATUS_BUFFER_OVERFLOW (ERROR_MORE_DATA) still reaches the caller, and so does the byte
    // count.
    if (!result.output.empty() && lpOutBuffer != nullptr) {
        std::memcpy(lpOutBuffer, result.output.data(), result.output.size());
    }
    if (lpBytesReturned != nullptr) {
        *lpBytesReturned = static_cast<DWORD>(result.information);
    }
    if (!NT_SUCCESS(result.status)) {
        return fail(RtlNtStatusToDosError(result.status));
    }
    // A successful request clears the last error.
    t_lastError = ERROR_SUCCESS;
    return TRUE;
}

} // extern "C"
