// CCyclicControl: callback object and worker thread of a USB stream.
#include "usbstream/CyclicControl.h"

#include <ntstrsafe.h>

CCyclicControl::CCyclicControl(PUNKNOWN pUnknownOuter) : CStreamEngine(pUnknownOuter)
{
    // The idle event starts signaled and stays set until reset, because it is a notification
    // event; the work event is a synchronization event, so each set releases one waiter and clears
    // itself.
    KeInitializeEvent(&m_IdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_ExitEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ExitedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_WorkEvent, SynchronizationEvent, FALSE);
}

CCyclicControl::~CCyclicControl()
{
    // Both shutdown steps check their pointer first, so this does nothing more when the derived
    // stream has already shut down.
    ShutdownCyclicControl();
}

// PASSIVE_LEVEL.
NTSTATUS CCyclicControl::InitCyclicControl(BOOLEAN bCapture, PUNKNOWN pDeviceObject)
{
    PAGED_CODE();
    NTSTATUS ntStatus = Init(bCapture);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    WCHAR wszName[98];
    // The name carries this object's address, so each instance creates its own callback object
    // rather than opening another instance's.
    ntStatus = RtlStringCbPrintfW(wszName, sizeof(wszName), u"\\Callback\\CyclicControlAddr%p", this);
    if (NT_SUCCESS(ntStatus)) {
        UNICODE_STRING usName;
        RtlInitUnicodeString(&usName, wszName);
        OBJECT_ATTRIBUTES ObjectAttributes;
        InitializeObjectAttributes(&ObjectAttributes, &usName, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
        ntStatus = ExCreateCallback(&m_pCyclicCallback, &ObjectAttributes, TRUE, TRUE);
    }
    if (!NT_SUCCESS(ntStatus)) {
        m_pCyclicCallback = nullptr;
        return ntStatus;
    }
    HANDLE hThread = nullptr;
    ntStatus = PsCreateSystemThread(&hThread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadStart, this);
    if (!NT_SUCCESS(ntStatus)) {
        // Thread creation failed: the callback object is dropped again, so a failed init leaves
        // neither a thread nor a callback behind.
        ObDereferenceObject(m_pCyclicCallback);
        m_pCyclicCallback = nullptr;
        return ntStatus;
    }
    ObReferenceObjectByHandle(hThread, THREAD_ALL_ACCESS, nullptr, KernelMode, reinterpret_cast<PVOID*>(&m_pThread),
                              nullptr);
    KeSetPriorityThread(m_pThread, 31);
    KeSetPriorityThread(m_pThread, 24);
    ZwClose(hThread);
    m_pDeviceObject = pDeviceObject;
    // The device-gone flag is cleared only after the thread, callback object and device object are
    // all in place.
    WriteUCharRelease(&m_ucDeviceGone, 0);
    return STATUS_SUCCESS;
}

VOID CCyclicControl::ThreadStart(PVOID pvContext)
{
    static_cast<CCyclicControl*>(pvContext)->CyclicThreadRoutine();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// PASSIVE_LEVEL. Idempotent: the derived stream calls it first so that the thread never
// runs into a half-destroyed object; the thread reference is released once it has ended.
VOID CCyclicControl::EndCyclicThread()
{
    if (m_pThread != nullptr) {
        KeSetEvent(&m_ExitEvent, IO_NO_INCREMENT, FALSE);
        // ExitedEvent only says the routine has reached its end; the thread object is signaled
        // once PsTerminateSystemThread has run, and only then is the reference dropped.
        KeWaitForSingleObject(&m_ExitedEvent, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(m_pThread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(m_pThread);
        m_pThread = nullptr;
    }
}

// PASSIVE_LEVEL. Idempotent.
VOID CCyclicControl::ShutdownCyclicControl()
{
    EndCyclicThread();
    if (m_pCyclicCallback != nullptr) {
        ObDereferenceObject(m_pCyclicCallback);
        m_pCyclicCallback = nullptr;
    }
}

NTSTATUS CCyclicControl::GetUsbDevice(PUSBDEVICE* ppUsbDevice)
{
    *ppUsbDevice = nullptr;
    // The out pointer is cleared first, so a caller reading it on the no-device path sees null.
    if (m_pDeviceObject == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    return m_pDeviceObject->QueryInterface(IID_IUSBDevice, reinterpret_cast<PVOID*>(ppUsbDevice));
}

BOOLEAN CCyclicControl::IsCyclicThreadRunning()
{
    if (m_pThread == nullptr) {
        return FALSE;
    }
    LARGE_INTEGER liNow;
    liNow.QuadPart = 0;
    // A zero timeout only polls: the thread object becomes signaled when the thread terminates, so
    // STATUS_TIMEOUT means it is still running.
    return KeWaitForSingleObject(m_pThread, Executive, KernelMode, FALSE, &liNow) == STATUS_TIMEOUT;
}
