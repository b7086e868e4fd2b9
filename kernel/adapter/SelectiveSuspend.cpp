// USB selective suspend of the adapter: a periodic idle timer submits the hub's idle
// notification when nothing uses the device, the hub's idle callback moves the device to
// D2, and every request that reaches the driver cancels the idle request and waits,
// bounded, until the device is back in D0.
#include "UsbAudioAdapter.h"

#include <usb/usbioctl.h>

#define IDLE_PERIOD_MS 5000
#define DEVICE_READY_WAIT_100NS (-500LL * 10000)  // 500 ms per event

typedef struct _IDLE_WORK_CONTEXT {
    CUSBAudioAdapter* pAdapter;
    PIO_WORKITEM pWorkItem;
} IDLE_WORK_CONTEXT, *PIDLE_WORK_CONTEXT;

typedef struct _IDLE_POWER_CONTEXT {
    CUSBAudioAdapter* pAdapter;
    PKEVENT pEvent;
} IDLE_POWER_CONTEXT, *PIDLE_POWER_CONTEXT;

VOID CUSBAudioAdapter::InitializeIdleState()
{
    KeInitializeSpinLock(&m_IdleLock);
    KeInitializeDpc(&m_IdleDpc, IdleTimerDpc, this);
    KeInitializeTimerEx(&m_IdleTimer, NotificationTimer);
    KeInitializeEvent(&m_IdleIrpGoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_D0DoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_IdleWorkEvent, NotificationEvent, TRUE);
}

VOID CUSBAudioAdapter::StartIdleTimer()
{
    LARGE_INTEGER liDue;
    liDue.QuadPart = -static_cast<LONGLONG>(IDLE_PERIOD_MS) * 10000;
    KeSetTimerEx(&m_IdleTimer, liDue, IDLE_PERIOD_MS, &m_IdleDpc);
}

// Destruction: no timer, no queued work, no idle IRP and no D0 request of the idle logic
// may outlive the adapter. An idle request still outstanding is cancelled here; a removed
// device's hub would never complete it otherwise.
VOID CUSBAudioAdapter::ShutdownIdleState()
{
    PAGED_CODE();
    m_bIdleShutdown = TRUE;
    for (int iPass = 0; iPass < 2; iPass++) {
        KeCancelTimer(&m_IdleTimer);
        KeFlushQueuedDpcs();
        KeWaitForSingleObject(&m_IdleWorkEvent, Executive, KernelMode, FALSE, nullptr);
        CancelIdleRequest(TRUE);
        KeWaitForSingleObject(&m_IdleIrpGoneEvent, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(&m_D0DoneEvent, Executive, KernelMode, FALSE, nullptr);
    }
}

// DISPATCH_LEVEL: only decides whether work is worth queueing.
VOID CUSBAudioAdapter::IdleTimerDpc(PKDPC, PVOID pvContext, PVOID, PVOID)
{
    auto pThis = static_cast<CUSBAudioAdapter*>(pvContext);
    auto pContext = static_cast<PIDLE_WORK_CONTEXT>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(IDLE_WORK_CONTEXT), POOLTAG_USBD));
    if (pContext == nullptr) {
        return;
    }
    KeClearEvent(&pThis->m_IdleWorkEvent);
    if (pThis->IsIdle() && !pThis->m_bIdleShutdown) {
        pContext->pAdapter = pThis;
        pContext->pWorkItem = IoAllocateWorkItem(pThis->m_pDeviceObject);
        if (pContext->pWorkItem != nullptr) {
            IoQueueWorkItem(pContext->pWorkItem, IdleWorkRoutine, DelayedWorkQueue, pContext);
            return;
        }
    }
    ExFreePoolWithTag(pContext, POOLTAG_USBD);
    KeSetEvent(&pThis->m_IdleWorkEvent, IO_NO_INCREMENT, FALSE);
}

VOID CUSBAudioAdapter::IdleWorkRoutine(PDEVICE_OBJECT, PVOID pvContext)
{
    PAGED_CODE();
    auto pContext = static_cast<PIDLE_WORK_CONTEXT>(pvContext);
    CUSBAudioAdapter* pThis = pContext->pAdapter;
    if (pThis->IsIdle() && !pThis->m_bIdleShutdown) {
        pThis->SubmitIdleRequest();
    }
    IoFreeWorkItem(pContext->pWorkItem);
    ExFreePoolWithTag(pContext, POOLTAG_USBD);
    KeSetEvent(&pThis->m_IdleWorkEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS CUSBAudioAdapter::SubmitIdleRequest()
{
    PAGED_CODE();
    if (!IsInWorkingState()) {
        return STATUS_POWER_STATE_INVALID;
    }
    KIRQL kIrql;
    KeAcquireSpinLock(&m_IdleLock, &kIrql);
    if (InterlockedExchange(&m_lIdleBusy, 1) != 0) {
        KeReleaseSpinLock(&m_IdleLock, kIrql);
        return STATUS_DEVICE_BUSY;
    }
    KeClearEvent(&m_IdleIrpGoneEvent);
    auto pInfo = static_cast<PUSB_IDLE_CALLBACK_INFO>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_IDLE_CALLBACK_INFO), POOLTAG_USBD));
    PIRP pIrp = IoAllocateIrp(static_cast<CCHAR>(m_pLowerDeviceObject->StackSize + 1), FALSE);
    if (pInfo == nullptr || pIrp == nullptr) {
        KeSetEvent(&m_IdleIrpGoneEvent, IO_NO_INCREMENT, FALSE);
        InterlockedExchange(&m_lIdleBusy, 0);
        KeReleaseSpinLock(&m_IdleLock, kIrql);
        if (pInfo != nullptr) {
            ExFreePoolWithTag(pInfo, POOLTAG_USBD);
        }
        if (pIrp != nullptr) {
            IoFreeIrp(pIrp);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pInfo->IdleCallback = IdleCallback;
    pInfo->IdleContext = this;
    IoSetNextIrpStackLocation(pIrp);  // the first location is ours
    PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(pIrp);
    pNext->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    pNext->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    pNext->Parameters.DeviceIoControl.Type3InputBuffer = pInfo;
    pNext->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    IoSetCompletionRoutine(pIrp, IdleIrpCompletion, this, TRUE, TRUE, TRUE);
    m_pIdleCallbackInfo = pInfo;
    m_pIdleIrp = pIrp;
    m_lIdleIrpReferences = 2;
    KeReleaseSpinLock(&m_IdleLock, kIrql);

    // A request may have arrived while the IRP was built.
    if (!IsIdle() || !IsInWorkingState()) {
        KeAcquireSpinLock(&m_IdleLock, &kIrql);
        m_pIdleIrp = nullptr;
        m_pIdleCallbackInfo = nullptr;
        KeSetEvent(&m_IdleIrpGoneEvent, IO_NO_INCREMENT, FALSE);
        InterlockedExchange(&m_lIdleBusy, 0);
        KeReleaseSpinLock(&m_IdleLock, kIrql);
        ExFreePoolWithTag(pInfo, POOLTAG_USBD);
        IoFreeIrp(pIrp);
        return STATUS_UNSUCCESSFUL;
    }
    // While the request is outstanding no further requests are made.
    KeCancelTimer(&m_IdleTimer);
    DbgPrint("Selective suspend: idle request sent\n");
    return IoCallDriver(m_pLowerDeviceObject, pIrp);
}

// The hub is ready to suspend the port: the device goes to D2 first.
VOID CUSBAudioAdapter::IdleCallback(PVOID pvContext)
{
    PAGED_CODE();
    auto pThis = static_cast<CUSBAudioAdapter*>(pvContext);
    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, FALSE);
    auto pContext = static_cast<PIDLE_POWER_CONTEXT>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(IDLE_POWER_CONTEXT), POOLTAG_USBD));
    if (pContext == nullptr) {
        return;
    }
    pContext->pAdapter = pThis;
    pContext->pEvent = &Event;
    POWER_STATE State;
    State.DeviceState = PowerDeviceD2;
    NTSTATUS ntStatus =
        PoRequestPowerIrp(pThis->m_pPhysicalDeviceObject, IRP_MN_SET_POWER, State, IdlePowerDone, pContext, nullptr);
    if (ntStatus == STATUS_PENDING) {
        KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, nullptr);
    } else {
        ExFreePoolWithTag(pContext, POOLTAG_USBD);
    }
}

VOID CUSBAudioAdapter::IdlePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID pvContext, PIO_STATUS_BLOCK)
{
    auto pContext = static_cast<PIDLE_POWER_CONTEXT>(pvContext);
    KeSetEvent(pContext->pEvent, IO_NO_INCREMENT, FALSE);
    ExFreePoolWithTag(pContext, POOLTAG_USBD);
}

VOID CUSBAudioAdapter::WakePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID pvContext, PIO_STATUS_BLOCK)
{
    KeSetEvent(&static_cast<CUSBAudioAdapter*>(pvContext)->m_D0DoneEvent, IO_NO_INCREMENT, FALSE);
}

// Up to DISPATCH_LEVEL. The request ended: cancelled by a request that needs the device,
// or failed by the hub after a wake; a suspended device is brought back to D0.
NTSTATUS CUSBAudioAdapter::IdleIrpCompletion(PDEVICE_OBJECT, PIRP pIrp, PVOID pvContext)
{
    auto pThis = static_cast<CUSBAudioAdapter*>(pvContext);
    NTSTATUS ntStatus = pIrp->IoStatus.Status;
    if (!NT_SUCCESS(ntStatus) && ntStatus != STATUS_NOT_SUPPORTED && !pThis->IsInWorkingState()) {
        KeClearEvent(&pThis->m_D0DoneEvent);
        POWER_STATE State;
        State.DeviceState = PowerDeviceD0;
        if (!NT_SUCCESS(PoRequestPowerIrp(pThis->m_pPhysicalDeviceObject, IRP_MN_SET_POWER, State, WakePowerDone,
                                          pThis, nullptr))) {
            KeSetEvent(&pThis->m_D0DoneEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    KIRQL kIrql;
    KeAcquireSpinLock(&pThis->m_IdleLock, &kIrql);
    PUSB_IDLE_CALLBACK_INFO pInfo = pThis->m_pIdleCallbackInfo;
    pThis->m_pIdleCallbackInfo = nullptr;
    PIRP pStored = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pThis->m_pIdleIrp),
                                                                nullptr));
    InterlockedExchange(&pThis->m_lIdleBusy, 0);
    KeReleaseSpinLock(&pThis->m_IdleLock, kIrql);
    if (pInfo != nullptr) {
        ExFreePoolWithTag(pInfo, POOLTAG_USBD);
    }
    // The timer restarts before the IRP is declared gone, so that the destructor, which
    // waits for that, finds the timer set and cancels it.
    if (pThis->m_bSelectiveSuspendEnabled && !pThis->m_bIdleShutdown) {
        pThis->StartIdleTimer();
    }
    if (pStored != nullptr) {
        IoFreeIrp(pIrp);
        KeSetEvent(&pThis->m_IdleIrpGoneEvent, IO_NO_INCREMENT, FALSE);
    } else {
        pThis->DropIdleIrpReference(pIrp);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID CUSBAudioAdapter::DropIdleIrpReference(PIRP pIrp)
{
    if (InterlockedDecrement(&m_lIdleIrpReferences) == 0) {
        IoFreeIrp(pIrp);
        KeSetEvent(&m_IdleIrpGoneEvent, IO_NO_INCREMENT, FALSE);
    }
}

// Only a device that is no longer idle loses its idle request (the caller has raised the
// activity count); the destructor takes it regardless.
VOID CUSBAudioAdapter::CancelIdleRequest(BOOLEAN bEvenWhenIdle)
{
    KIRQL kIrql;
    KeAcquireSpinLock(&m_IdleLock, &kIrql);
    PIRP pIrp = nullptr;
    if (bEvenWhenIdle || !IsIdle()) {
        pIrp = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pIdleIrp), nullptr));
    }
    KeReleaseSpinLock(&m_IdleLock, kIrql);
    if (pIrp != nullptr) {
        IoCancelIrp(pIrp);
        DropIdleIrpReference(pIrp);
    }
}

// Never fails: after a second at most the request goes on, back in D0 or not.
NTSTATUS CUSBAudioAdapter::WaitDeviceReady()
{
    PAGED_CODE();
    InterlockedIncrement(&m_lActivityCount);
    CancelIdleRequest(FALSE);
    LARGE_INTEGER liTimeout;
    liTimeout.QuadPart = DEVICE_READY_WAIT_100NS;
    KeWaitForSingleObject(&m_IdleIrpGoneEvent, Executive, KernelMode, FALSE, &liTimeout);
    liTimeout.QuadPart = DEVICE_READY_WAIT_100NS;
    KeWaitForSingleObject(&m_D0DoneEvent, Executive, KernelMode, FALSE, &liTimeout);
    InterlockedDecrement(&m_lActivityCount);
    return STATUS_SUCCESS;
}
