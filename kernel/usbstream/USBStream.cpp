// CUSBStream: transfer circulation, client arbitration, open/close/start/stop.
#include "usbstream/USBStream.h"

#include <usb/usbdlib.h>
#include <usb/usbioctl.h>

CUSBStream::CUSBStream(PUNKNOWN pUnknownOuter, UCHAR ucInterfaceNumber, ULONG ulStagingTag)
    : CCyclicControl(pUnknownOuter), m_ucInterfaceNumber(ucInterfaceNumber), m_ulStagingTag(ulStagingTag)
{
    // The stream mutex and the list head are set up here; m_SendLock, the context table lock and
    // m_CaptureLock that follow are spin locks, so they can be taken at DISPATCH_LEVEL, where
    // completions run.
    KeInitializeMutex(&m_StreamLock, 0);
    InitializeListHead(&m_AltSettingMap);
    KeInitializeSpinLock(&m_SendLock);
    KeInitializeSpinLock(&m_DataContexts.Lock);
    KeInitializeSpinLock(&m_CaptureLock);
}

// PASSIVE_LEVEL. The concrete class's destructor has already stopped and closed the
// stream (ShutdownStream).
CUSBStream::~CUSBStream()
{
    // Frees each AltSettingFormat node that AddFormat created, until the map is empty.
    while (!IsListEmpty(&m_AltSettingMap)) {
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&m_AltSettingMap), AltSettingFormat, Entry), USBSTREAM_TAG);
    }
    ShutdownCyclicControl();
    if (m_pInterfaceInfo != nullptr) {
        ExFreePoolWithTag(m_pInterfaceInfo, USBSTREAM_TAG);
        m_pInterfaceInfo = nullptr;
    }
}

// PASSIVE_LEVEL. A stream destroyed while open or running (its owner gone without
// stopping it) must stop its transfers while the class that completes them still exists:
// a completion arriving during a base destructor would call a class operation that is
// gone. So every concrete class calls this first. The worker ends before the transfers
// are stopped, so that no recovery restarts them; then the stream waits for every
// transfer in flight and gives back what it built. The interface is left to the device's
// reset. Clients still registered go with the stream (DropClients). The callback object
// goes last: the drained completions still report to it.
VOID CUSBStream::ShutdownStream()
{
    PAGED_CODE();
    EndCyclicThread();
    // Only a running stream is stopped. StopStream waits on the idle event, so when the next test
    // runs every transfer has completed and the state is OPEN.
    if (m_lState == USBSTREAM_RUNNING) {
        StopStream();
    }
    if (m_lState == USBSTREAM_OPEN) {
        // Contexts go back to the lookaside lists before DeletePools deletes those lists; in the
        // other order they would be freed into deleted lists.
        FreeUrbContexts();
        DeletePools();
        InterlockedExchange(&m_lState, USBSTREAM_CLOSED);
    }
    DropClients();
    ShutdownCyclicControl();
}

// PASSIVE_LEVEL, transfers drained. A client registers without a reference on the stream,
// so nothing else will unregister the clients left when the stream goes: their records
// and callback registrations are freed here, and the stream's teardown never waits for
// owners that cannot reach it any more. Every client is on the registered or the
// acquired list; a running one is on the running list too.
VOID CUSBStream::DropClients()
{
    PAGED_CODE();
    KIRQL kIrql;
    KeAcquireSpinLock(&m_ListLock, &kIrql);
    // Running entries are only unlinked and made self-referencing. Every running client is also on
    // the registered or acquired list and is freed from there below.
    while (!IsListEmpty(&m_RunningClients)) {
        InitializeListHead(RemoveHeadList(&m_RunningClients));
    }
    KeReleaseSpinLock(&m_ListLock, kIrql);
    // ExUnregisterCallback and the free run outside the spin lock, so the lock is taken again for
    // each client. Registered clients are drained before acquired ones.
    for (;;) {
        KeAcquireSpinLock(&m_ListLock, &kIrql);
        PStreamClient pClient = HeadOf(&m_RegisteredClients, CLIENT_OFFSET(RegisteredEntry));
        if (pClient != nullptr) {
            RemoveEntryList(&pClient->RegisteredEntry);
        } else {
            pClient = HeadOf(&m_AcquiredClients, CLIENT_OFFSET(AcquiredEntry));
            if (pClient != nullptr) {
                RemoveEntryList(&pClient->AcquiredEntry);
            }
        }
        KeReleaseSpinLock(&m_ListLock, kIrql);
        if (pClient == nullptr) {
            break;
        }
        DbgPrint("USBStream: client of key %u dropped with the stream\n", pClient->ulKey);
        ExUnregisterCallback(pClient->pvRegistration);
        ExFreePoolWithTag(pClient, USBSTREAM_TAG);
    }
    // Both pointers may name records just freed above, so they are cleared.
    m_pCurrentClient = nullptr;
    m_pOpenClient = nullptr;
}

// A SendStreamUrb that builds nothing fails, so that a caller submitting until the
// contexts run out (the worker, a restart) stops instead of calling it forever.
NTSTATUS CUSBStream::CheckSendable() const
{
    // A device found gone is reported before the state check, so callers can tell a removed device
    // from a stopped stream.
    if (ReadUCharAcquire(&m_ucDeviceGone)) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (ReadAcquire(&m_lState) != USBSTREAM_RUNNING || m_pInterfaceInfo == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (ppvObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // IUnknown is answered with the IStreamEngine pointer. Every success takes a reference through
    // NonDelegatingAddRef, which the caller releases; an unknown interface nulls the output.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IStreamEngine)) {
        *ppvObject = static_cast<IStreamEngine*>(this);
    } else if (IsEqualGUID(riid, IID_IUSBStream)) {
        *ppvObject = static_cast<IUSBStream*>(this);
    } else if (IsEqualGUID(riid, IID_IUSBStreamDrm)) {
        *ppvObject = static_cast<IUSBStreamDrm*>(this);
    } else {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL.
NTSTATUS CUSBStream::AddFormat(PCWAVEFORMATEXTENSIBLE pFormat, UCHAR ucAlternateSetting)
{
    PAGED_CODE();
    if (pFormat == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The node is allocated before the format lists change, so running out of memory leaves both
    // the lists and m_AltSettingMap unchanged. A failure of AddFormatToLists frees the node again.
    PAltSettingFormat pNode = static_cast<PAltSettingFormat>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AltSettingFormat), USBSTREAM_TAG));
    if (pNode == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS ntStatus = AddFormatToLists(pFormat);
    if (!NT_SUCCESS(ntStatus)) {
        ExFreePoolWithTag(pNode, USBSTREAM_TAG);
        return ntStatus;
    }
    pNode->ucAlternateSetting = ucAlternateSetting;
    RtlCopyMemory(&pNode->Format, pFormat, sizeof(WAVEFORMATEXTENSIBLE));
    // Nodes are appended in call order. FindAlternateSetting returns the first match, so when two
    // alternate settings carry a matching format the earlier AddFormat wins.
    InsertTailList(&m_AltSettingMap, &pNode->Entry);
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL.
VOID CUSBStream::RemoveFormats(PFNFORMATFILTER pfnPicks)
{
    PAGED_CODE();
    // The same filter prunes the format lists and then the map, so both drop the same formats.
    RemoveFormatsFromLists(pfnPicks);
    PLIST_ENTRY pEntry = m_AltSettingMap.Flink;
    while (pEntry != &m_AltSettingMap) {
        PAltSettingFormat pNode = CONTAINING_RECORD(pEntry, AltSettingFormat, Entry);
        // The next entry is read before the current node may be freed.
        pEntry = pEntry->Flink;
        if (pfnPicks(&pNode->Format)) {
            RemoveEntryList(&pNode->Entry);
            ExFreePoolWithTag(pNode, USBSTREAM_TAG);
        }
    }
}

NTSTATUS CUSBStream::FindAlternateSetting(PCWAVEFORMATEX pFormat, PUCHAR pucAlternateSetting)
{
    // A linear search in insertion order. STATUS_INVALID_PARAMETER means no alternate setting
    // carries a matching format, and OpenStream passes that status on.
    for (PLIST_ENTRY pEntry = m_AltSettingMap.Flink; pEntry != &m_AltSettingMap; pEntry = pEntry->Flink) {
        PAltSettingFormat pNode = CONTAINING_RECORD(pEntry, AltSettingFormat, Entry);
        if (FormatMatches(&pNode->Format, pFormat)) {
            *pucAlternateSetting = pNode->ucAlternateSetting;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

PUSB_ENDPOINT_DESCRIPTOR CUSBStream::FindDataEndpoint(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting)
{
    PUSB_CONFIGURATION_DESCRIPTOR pConfig = pUsbDevice->GetConfigurationDescriptor();
    if (pConfig == nullptr) {
        return nullptr;
    }
    // Class 1, subclass 2 restricts the match to an audio-class AudioStreaming interface with this
    // number and alternate setting; the protocol is not checked (-1).
    PUSB_INTERFACE_DESCRIPTOR pInterface =
        USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, m_ucInterfaceNumber, ucAlternateSetting, 1, 2, -1);
    if (pInterface == nullptr) {
        return nullptr;
    }
    // The walk is bounded by wTotalLength and stops at the next interface descriptor, so only the
    // endpoints of this alternate setting are seen.
    PUCHAR pucEnd = reinterpret_cast<PUCHAR>(pConfig) + pConfig->wTotalLength;
    PUCHAR pucAt = reinterpret_cast<PUCHAR>(pInterface) + pInterface->bLength;
    // A descriptor shorter than 2 bytes ends the walk, because advancing by its bLength would
    // never move on or would misread the header.
    while (pucAt + 2 <= pucEnd && pucAt[0] >= 2 && pucAt[1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
        if (pucAt[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && pucAt[0] >= 7) {
            PUSB_ENDPOINT_DESCRIPTOR pEndpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(pucAt);
            // The transfer type in bits 1..0 must be isochronous and the usage type in bits 5..4
            // must be 0 (data). Feedback endpoints are skipped, so the first isochronous data
            // endpoint is returned.
            if ((pEndpoint->bmAttributes & 0x03) == USB_ENDPOINT_TYPE_ISOCHRONOUS &&
                ((pEndpoint->bmAttributes >> 4) & 0x03) == 0) {
                return pEndpoint;
            }
        }
        pucAt += pucAt[0];
    }
    return nullptr;
}

// Packets per 1 ms frame of the data endpoint. bInterval outside 1..4 on a high-speed
// device is treated as 4 (one packet per frame): the slowest service the schedule knows.
ULONG CUSBStream::ComputePacketsPerFrame(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting)
{
    PUSB_ENDPOINT_DESCRIPTOR pEndpoint = FindDataEndpoint(pUsbDevice, ucAlternateSetting);
    // A full-speed device, or an alternate setting with no data endpoint, gives one packet per
    // frame.
    if (pEndpoint == nullptr || !pUsbDevice->IsHighSpeed()) {
        return 1;
    }
    UCHAR ucInterval = pEndpoint->bInterval;
    if (ucInterval < 1 || ucInterval > 4) {
        ucInterval = 4;
    }
    // On high speed, bInterval sets a period of 2^(bInterval-1) microframes. So bInterval 1 gives
    // 8 >> 0 = 8 packets per frame, 2 gives 4, 3 gives 2, and 4 gives 1.
    return 8u >> (ucInterval - 1);
}

// ---- notifications ----
VOID CUSBStream::Notify(PStreamClient pClient, ULONG ulCode, ULONG ulValue1, ULONG ulValue2, PVOID pvBuffer)
{
    StreamNotification Notification;
    // The record is zeroed first, so union members the code does not set arrive as zero.
    RtlZeroMemory(&Notification, sizeof(Notification));
    Notification.pClient = pClient;
    Notification.ulCode = ulCode;
    if (ulCode == STREAM_NOTIFY_BYTES_MOVED) {
        Notification.ulBytesMoved = ulValue1;
    } else if (ulCode == STREAM_NOTIFY_CLIENT_CHANGE) {
        Notification.Change.ulFramesPerUrb = ulValue1;
        Notification.Change.ulUrbsInFlight = ulValue2;
    } else {
        Notification.Data.pvBuffer = pvBuffer;
        Notification.Data.ulByteCount = ulValue1;
    }
    // ExNotifyCallback calls every callback registered on the object with this same record, which
    // is why each callback compares pClient with its own client.
    if (m_pCyclicCallback != nullptr) {
        ExNotifyCallback(m_pCyclicCallback, &Notification, nullptr);
    }
}

VOID CUSBStream::NotifyClientChange(PStreamClient pClient, BOOLEAN bRestarted)
{
    if (pClient != nullptr) {
        // The restart flag rides in bit 31 of the frame count. For example, 4 frames per URB with
        // a restart sends 0x80000004, and the receiver masks bit 31 off to get 4.
        Notify(pClient, STREAM_NOTIFY_CLIENT_CHANGE, pClient->ulFramesPerUrb | (bRestarted ? STREAM_CHANGE_RESTARTED : 0),
               pClient->ulUrbsInFlight, nullptr);
    }
}

// ---- contexts ----
// DISPATCH_LEVEL or below.
PUrbContext CUSBStream::TakeContextFrom(PUrbContextTable pTable, ULONG ulLimit)
{
    PUrbContext pContext = nullptr;
    KIRQL kIrql;
    KeAcquireSpinLock(&pTable->Lock, &kIrql);
    // Only the first ulLimit slots are scanned, capped at USBSTREAM_MAX_URBS. The lowest free slot
    // is returned, or null when every scanned slot is busy.
    for (ULONG i = 0; i < ulLimit && i < USBSTREAM_MAX_URBS; ++i) {
        if (pTable->apFree[i] != nullptr &&
            InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&pTable->apBusy[i]), pTable->apFree[i],
                                              nullptr) == nullptr) {
            pContext = pTable->apFree[i];
            pTable->apFree[i] = nullptr;
            break;
        }
    }
    KeReleaseSpinLock(&pTable->Lock, kIrql);
    return pContext;
}

VOID CUSBStream::ReturnContextTo(PUrbContextTable pTable, PUrbContext pContext)
{
    KIRQL kIrql;
    KeAcquireSpinLock(&pTable->Lock, &kIrql);
    // The context goes back to its own slot, the ulIndex that BuildContexts gave it. The free slot
    // is set before the busy slot is cleared, both under the table lock.
    pTable->apFree[pContext->ulIndex] = pContext;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pTable->apBusy[pContext->ulIndex]), nullptr);
    // The IRP is reset for its next submission with the same status that BuildContexts gives a
    // fresh one.
    IoReuseIrp(pContext->pIrp, STATUS_NOT_SUPPORTED);
    KeReleaseSpinLock(&pTable->Lock, kIrql);
}

// From the pools OpenStream sized; on failure the contexts built so far stay in the table
// for FreeContexts.
NTSTATUS CUSBStream::BuildContexts(PUSBDEVICE pUsbDevice, PUrbContextTable pTable)
{
    // All USBSTREAM_MAX_URBS contexts are built whatever m_ulUrbsInFlight is; how many of them
    // circulate is limited only when contexts are taken.
    for (ULONG i = 0; i < USBSTREAM_MAX_URBS; ++i) {
        PUrbContext pContext = static_cast<PUrbContext>(ExAllocateFromNPagedLookasideList(&m_ContextPool));
        if (pContext == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(pContext, sizeof(UrbContext));
        pContext->ulIndex = i;
        pContext->pStream = this;
        // The context is recorded in apAll before its parts are allocated. FreeContexts therefore
        // finds a partly built context and frees only the parts that are non-null.
        pTable->apAll[i] = pContext;
        pTable->apFree[i] = pContext;
        pContext->pvBuffer = ExAllocateFromNPagedLookasideList(&m_BufferPool);
        pContext->pUrb = static_cast<PURB>(ExAllocateFromNPagedLookasideList(&m_UrbPool));
        pContext->pIrp = pUsbDevice->AllocateIrp();
        if (pContext->pvBuffer == nullptr || pContext->pUrb == nullptr || pContext->pIrp == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // This matches the status that IoReuseIrp sets in ReturnContextTo, so every idle IRP looks
        // alike.
        pContext->pIrp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

// Gives every context of the table back for good. pUsbDevice may be null (device gone).
VOID CUSBStream::FreeContexts(PUSBDEVICE pUsbDevice, PUrbContextTable pTable)
{
    // Slots that were never built are skipped, so this also handles a table that BuildContexts
    // filled only part way.
    for (ULONG i = 0; i < USBSTREAM_MAX_URBS; ++i) {
        PUrbContext pContext = pTable->apAll[i];
        if (pContext == nullptr) {
            continue;
        }
        if (pContext->pvBuffer != nullptr) {
            ExFreeToNPagedLookasideList(&m_BufferPool, pContext->pvBuffer);
        }
        if (pContext->pUrb != nullptr) {
            ExFreeToNPagedLookasideList(&m_UrbPool, pContext->pUrb);
        }
        if (pContext->pIrp != nullptr) {
            // IRPs from the device's AllocateIrp go back through the device while it is reachable;
            // otherwise IoFreeIrp frees them directly.
            if (pUsbDevice != nullptr) {
                pUsbDevice->FreeIrp(pContext->pIrp);
            } else {
                IoFreeIrp(pContext->pIrp);
            }
        }
        ExFreeToNPagedLookasideList(&m_ContextPool, pContext);
        // All three slots are cleared, so a later take finds nothing here and a second
        // FreeContexts does nothing.
        pTable->apAll[i] = nullptr;
        pTable->apFree[i] = nullptr;
        pTable->apBusy[i] = nullptr;
    }
}

// The common tail of every SendStreamUrb: hand the URB down with the completion routine.
NTSTATUS CUSBStream::SubmitContext(PUSBDEVICE pUsbDevice, PUrbContext pContext, PIO_COMPLETION_ROUTINE pfnCompletion)
{
    // The next stack location belongs to the lower driver: an internal device control that carries
    // the URB in Argument1.
    PIO_STACK_LOCATION pStack = IoGetNextIrpStackLocation(pContext->pIrp);
    pStack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    pStack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    pStack->Parameters.Others.Argument1 = pContext->pUrb;
    // The completion routine is set for success, error and cancel. Every submitted context
    // therefore reaches CompleteStreamUrb, which always decrements m_lOutstanding.
    IoSetCompletionRoutine(pContext->pIrp, pfnCompletion, pContext, TRUE, TRUE, TRUE);
    // The counter is raised before the call, so a fast completion cannot take it below zero. The
    // first transfer after an idle spell clears the event that StopStream and BeginRecovery wait
    // on.
    if (InterlockedIncrement(&m_lOutstanding) == 1) {
        KeClearEvent(&m_IdleEvent);
    }
    return pUsbDevice->CallLowerDriver(pContext->pIrp);
}

// DISPATCH_LEVEL.
NTSTATUS CUSBStream::UrbCompletionRoutine(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pvContext)
{
    PUrbContext pContext = static_cast<PUrbContext>(pvContext);
    // Dispatches to the virtual CompleteStreamUrb of the stream recorded in the context by
    // BuildContexts.
    return pContext->pStream->CompleteStreamUrb(pDeviceObject, pIrp, pContext);
}

VOID CUSBStream::FinishCompletion()
{
    // The last completion to finish signals m_IdleEvent; with no transfers left, the stream can be
    // stopped, recovered or torn down.
    if (InterlockedDecrement(&m_lOutstanding) == 0) {
        KeSetEvent(&m_IdleEvent, IO_NO_INCREMENT, FALSE);
    }
}

VOID CUSBStream::RaiseRecovery()
{
    // Only the change into the error state sets m_WorkEvent, so a burst of failing completions
    // wakes the thread once. The exchange also overwrites a pending submission.
    if (InterlockedExchange(&m_lRecoveryFlag, USBSTREAM_RECOVERY_ERROR) != USBSTREAM_RECOVERY_ERROR) {
        KeSetEvent(&m_WorkEvent, IO_NO_INCREMENT, FALSE);
    }
}

// DISPATCH_LEVEL. The completion routine stays short: the next transfers are built by the
// cyclic thread at PASSIVE_LEVEL. Only the first good completion since the thread's last
// pass signals it (flag 0 to 1), so a burst of completions costs one wake-up, and the
// thread then refills every free context at once. An error outranks a pending submission:
// the thread recovers instead, and no completion resubmits until recovery is done.
NTSTATUS CUSBStream::CompleteStreamUrb(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUrbContext pContext)
{
    NTSTATUS ntStatus = pIrp->IoStatus.Status;
    USBD_STATUS UrbStatus = GetTransferStatus(pContext->pUrb->UrbIsochronousTransfer);
    // Either of these statuses from the bus driver marks the device gone, which CheckSendable,
    // BeginRecovery and CloseStream read.
    if (ntStatus == STATUS_DEVICE_NOT_CONNECTED || ntStatus == STATUS_NO_SUCH_DEVICE) {
        WriteUCharRelease(&m_ucDeviceGone, 1);
    }
    // The context is returned before the thread is woken, so the thread finds it free when it
    // refills.
    ReturnContext(pContext);
    // Cancelled completions, and those of a stream that is stopping or stopped, only return their
    // context. They neither wake the thread for a refill nor raise recovery.
    if (ReadAcquire(&m_lState) == USBSTREAM_RUNNING && ntStatus != STATUS_CANCELLED) {
        if (!NT_SUCCESS(ntStatus) || USBD_ERROR(UrbStatus)) {
            RaiseRecovery();
        } else if (InterlockedCompareExchange(&m_lRecoveryFlag, USBSTREAM_RECOVERY_PENDING, USBSTREAM_RECOVERY_IDLE) ==
                   USBSTREAM_RECOVERY_IDLE) {
            KeSetEvent(&m_WorkEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    // This runs last, after this routine's last use of the context, so a waiter on the idle event
    // proceeds only once the completion is done.
    FinishCompletion();
    // The IRP belongs to the stream and is reused, so the I/O manager must not complete it any
    // further.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- alternate settings ----
UCHAR CUSBStream::GetDataEndpointAddress() const
{
    // Returns 0 when no interface is selected or the data pipe index lies past the selected pipes.
    if (m_pInterfaceInfo == nullptr || m_ucDataPipeIndex >= m_pInterfaceInfo->NumberOfPipes) {
        return 0;
    }
    return m_pInterfaceInfo->Pipes[m_ucDataPipeIndex].EndpointAddress;
}

// SET_CUR of the endpoint's sampling-frequency control, 3 bytes little-endian. PASSIVE_LEVEL.
NTSTATUS CUSBStream::SendSampleRate(PUSBDEVICE pUsbDevice, ULONG ulRate)
{
    PURB pUrb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) + 4, USBSTREAM_TAG));
    if (pUrb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pUrb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) + 4);
    PUCHAR pucRate = reinterpret_cast<PUCHAR>(pUrb) + sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    // The rate is a 24-bit little-endian value: 48000 is 0x00BB80 and goes out as 0x80, 0xBB,
    // 0x00.
    pucRate[0] = static_cast<UCHAR>(ulRate);
    pucRate[1] = static_cast<UCHAR>(ulRate >> 8);
    pucRate[2] = static_cast<UCHAR>(ulRate >> 16);
    // A class request to an endpoint: request 0x01 (SET_CUR), wValue 0x0100 selects the
    // sampling-frequency control, wIndex is the data endpoint's address, and 3 bytes go out.
    UsbBuildVendorRequest(pUrb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0, 0x01, 0x0100, GetDataEndpointAddress(), pucRate, nullptr, 3,
                          nullptr);
    // SubmitUrb returns only after the request is done, so the URB and its payload are freed right
    // after.
    NTSTATUS ntStatus = pUsbDevice->SubmitUrb(pUrb);
    ExFreePoolWithTag(pUrb, USBSTREAM_TAG);
    return ntStatus;
}

VOID CUSBStream::OnInterfaceSelected(PUSBDEVICE pUsbDevice, PStreamClient pClient)
{
    // A null client (a select of alternate setting 0) sends no rate.
    if (pClient != nullptr) {
        SendSampleRate(pUsbDevice, pClient->Format.Format.nSamplesPerSec);  // the result is ignored
    }
}

// PASSIVE_LEVEL. Render takes the last OUT pipe, capture the last IN pipe; the class then
// does its own part (OnInterfaceSelected).
NTSTATUS CUSBStream::SelectAlternateSetting(UCHAR ucAlternateSetting, PStreamClient pClient)
{
    PAGED_CODE();
    PUSBDEVICE pUsbDevice = nullptr;
    // GetUsbDevice returns a referenced device, and every exit below releases it.
    NTSTATUS ntStatus = GetUsbDevice(&pUsbDevice);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // The old pipe description is dropped before anything can fail. After any failure the stream
    // has no selected interface, and CheckSendable refuses to send.
    if (m_pInterfaceInfo != nullptr) {
        ExFreePoolWithTag(m_pInterfaceInfo, USBSTREAM_TAG);
        m_pInterfaceInfo = nullptr;
    }
    PUSB_CONFIGURATION_DESCRIPTOR pConfig = pUsbDevice->GetConfigurationDescriptor();
    PUSB_INTERFACE_DESCRIPTOR pInterface =
        pConfig == nullptr ? nullptr
                           : USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, m_ucInterfaceNumber, ucAlternateSetting,
                                                                 -1, -1, -1);
    if (pInterface == nullptr) {
        pUsbDevice->Release();
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ulPipes = pInterface->bNumEndpoints;
    // An alternate setting without endpoints still gets a request sized for one pipe.
    ULONG ulUrbSize = static_cast<ULONG>(GET_SELECT_INTERFACE_REQUEST_SIZE(ulPipes == 0 ? 1 : ulPipes));
    PURB pUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, ulUrbSize, USBSTREAM_TAG));
    if (pUrb == nullptr) {
        pUsbDevice->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pUrb, ulUrbSize);
    UsbBuildSelectInterfaceRequest(pUrb, ulUrbSize, pUsbDevice->GetConfigurationHandle(), m_ucInterfaceNumber,
                                   ucAlternateSetting);
    ntStatus = pUsbDevice->SubmitUrb(pUrb);
    if (NT_SUCCESS(ntStatus)) {
        PUSBD_INTERFACE_INFORMATION pInfo = &pUrb->UrbSelectInterface.Interface;
        m_pInterfaceInfo = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPoolNx, pInfo->Length, USBSTREAM_TAG));
        if (m_pInterfaceInfo == nullptr) {
            ExFreePoolWithTag(pUrb, USBSTREAM_TAG);
            pUsbDevice->Release();
            // Without a copy the pipes cannot be used, so a nonzero setting is backed out to
            // alternate setting 0. That nested call takes this branch no further, because its
            // setting is 0.
            if (ucAlternateSetting != 0) {
                SelectAlternateSetting(0, nullptr);
            }
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(m_pInterfaceInfo, pInfo, pInfo->Length);
        m_ucDataPipeIndex = 0;
        BOOLEAN bWantIn = IsCaptureStream();
        // The last pipe whose direction bit (0x80 means IN) matches the stream wins. When none
        // matches, pipe 0 stays selected.
        for (ULONG i = 0; i < m_pInterfaceInfo->NumberOfPipes; ++i) {
            BOOLEAN bIn = (m_pInterfaceInfo->Pipes[i].EndpointAddress & 0x80) != 0;
            if (bIn == bWantIn) {
                m_ucDataPipeIndex = static_cast<UCHAR>(i);
            }
        }
        OnInterfaceSelected(pUsbDevice, pClient);
        // A nonzero setting is reported to the device object as streaming, and setting 0 as the
        // end of streaming, only after a successful select.
        if (ucAlternateSetting != 0) {
            pUsbDevice->BeginStreaming();
        } else {
            pUsbDevice->EndStreaming();
        }
    }
    ExFreePoolWithTag(pUrb, USBSTREAM_TAG);
    pUsbDevice->Release();
    return ntStatus;
}

NTSTATUS CUSBStream::AbortStreamPipes()
{
    PAGED_CODE();
    // Only the data pipe that SelectAlternateSetting chose is aborted.
    return AbortPipe(m_ucDataPipeIndex);
}

// A pipe request (ABORT_PIPE, SYNC_RESET_PIPE_AND_CLEAR_STALL) for one pipe of the
// selected interface. PASSIVE_LEVEL.
NTSTATUS CUSBStream::PipeRequest(UCHAR ucPipeIndex, USHORT usFunction)
{
    PAGED_CODE();
    // This is checked before the device is taken, so this path has no reference to release.
    if (m_pInterfaceInfo == nullptr || ucPipeIndex >= m_pInterfaceInfo->NumberOfPipes) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PUSBDEVICE pUsbDevice = nullptr;
    NTSTATUS ntStatus = GetUsbDevice(&pUsbDevice);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    PURB pUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_URB_PIPE_REQUEST), USBSTREAM_TAG));
    if (pUrb == nullptr) {
        pUsbDevice->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pUrb, sizeof(_URB_PIPE_REQUEST));
    pUrb->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    pUrb->UrbHeader.Function = usFunction;
    // usFunction decides what the bus driver does to the pipe. The request completes inside
    // SubmitUrb, so the URB is freed at once.
    pUrb->UrbPipeRequest.PipeHandle = m_pInterfaceInfo->Pipes[ucPipeIndex].PipeHandle;
    ntStatus = pUsbDevice->SubmitUrb(pUrb);
    ExFreePoolWithTag(pUrb, USBSTREAM_TAG);
    pUsbDevice->Release();
    return ntStatus;
}

// The platform offers no content forwarding to the lower device yet; refusing is honest.
// Protected content is passed on to the USB stack below us, naming the data pipe when
// the stream has one selected. PASSIVE_LEVEL.
NTSTATUS CUSBStream::SetContentId(ULONG ulContentId, PVOID pDrmRights)
{
    PAGED_CODE();
    PUSBDEVICE pUsbDevice = nullptr;
    NTSTATUS ntStatus = GetUsbDevice(&pUsbDevice);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    DRMFORWARD Forward;
    RtlZeroMemory(&Forward, sizeof(Forward));
    Forward.DeviceObject = pUsbDevice->GetLowerDevice();
    pUsbDevice->Release();
    // Forward names the lower device object. FileObject and Context carry the data pipe handle
    // only when a pipe is selected; otherwise both stay null from the zeroing.
    if (m_pInterfaceInfo != nullptr && m_ucDataPipeIndex < m_pInterfaceInfo->NumberOfPipes) {
        USBD_PIPE_HANDLE hPipe = m_pInterfaceInfo->Pipes[m_ucDataPipeIndex].PipeHandle;
        Forward.FileObject = static_cast<PFILE_OBJECT>(hPipe);
        Forward.Context = hPipe;
    }
    return PcForwardContentToDeviceObject(ulContentId, nullptr, &Forward);
}

// ---- open, close, start, stop ----
// PASSIVE_LEVEL, stream lock held by the caller (client operations) or taken here.
NTSTATUS CUSBStream::OpenStream(PStreamClient pClient, PULONG pulFrame)
{
    PAGED_CODE();
    if (pClient == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // CheckFormat gets a copy, so nothing it changes reaches the client's stored format.
    WAVEFORMATEXTENSIBLE Format = pClient->Format;
    NTSTATUS ntStatus = CheckFormat(&Format.Format);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    UCHAR ucAlternateSetting = 0;
    // The alternate setting is looked up with the client's own format, not the checked copy.
    ntStatus = FindAlternateSetting(&pClient->Format.Format, &ucAlternateSetting);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    PUSBDEVICE pUsbDevice = nullptr;
    ntStatus = GetUsbDevice(&pUsbDevice);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // More than the ten contexts cannot circulate; a client asking for more gets ten.
    ULONG ulFramesPerUrb = pClient->ulFramesPerUrb == 0 ? 1 : pClient->ulFramesPerUrb;
    ULONG ulUrbs = pClient->ulUrbsInFlight == 0 ? 1 : pClient->ulUrbsInFlight;
    // Capture keeps at least ten frames in flight. For example, 3 frames per URB with 2 URBs is 6
    // frames, which becomes (10 + 2) / 3 = 4 URBs, or 12 frames.
    if (IsCaptureStream() && ulFramesPerUrb * ulUrbs < 10) {
        ulUrbs = (10 + ulFramesPerUrb - 1) / ulFramesPerUrb;
    }
    if (ulUrbs > USBSTREAM_MAX_URBS) {
        ulUrbs = USBSTREAM_MAX_URBS;
    }
    // The count is written back so the client sees the count it got; NotifyClientChange reports
    // this value. A zero frames-per-URB is raised to 1 only in the stream.
    pClient->ulUrbsInFlight = ulUrbs;

    // Only a closed stream opens. The exchange from CLOSED to OPEN fails while the stream is open
    // or running, and the caller gets STATUS_INSUFFICIENT_RESOURCES with nothing changed.
    if (InterlockedCompareExchange(&m_lState, USBSTREAM_OPEN, USBSTREAM_CLOSED) != USBSTREAM_CLOSED) {
        pUsbDevice->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_ulFramesPerUrb = ulFramesPerUrb;
    m_ulUrbsInFlight = ulUrbs;
    RtlCopyMemory(&m_CurrentWaveFormat, &pClient->Format, sizeof(WAVEFORMATEXTENSIBLE));
    ULONG ulBlockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    // The staging buffer holds 1/25 s (40 ms), rounded up to whole blocks. For example, 48 kHz
    // stereo 16-bit gives 192000 / 25 = 7680 bytes, or 1920 frames.
    ULONG ulStaging = m_CurrentWaveFormat.Format.nAvgBytesPerSec / 25;
    // A zero nBlockAlign leaves the size unrounded.
    if (ulBlockAlign != 0) {
        ulStaging = (ulStaging + ulBlockAlign - 1) / ulBlockAlign * ulBlockAlign;
    }
    m_ulStagingSize = ulStaging;
    m_ulPacketsPerFrame = ComputePacketsPerFrame(pUsbDevice, ucAlternateSetting);
    m_ulSampleRate = m_CurrentWaveFormat.Format.nSamplesPerSec;
    m_lRateAccumulator = 0;
    ULONG ulBufferSize = 0;
    ntStatus = ComputeStreamShape(pUsbDevice, ucAlternateSetting, &ulBufferSize);

    if (NT_SUCCESS(ntStatus)) {
        // The URB has one isochronous packet per packet slot. For example, 8 packets per frame and
        // 4 frames per URB give a 32-packet URB, sized by GET_ISO_URB_SIZE.
        ULONG ulPackets = m_ulPacketsPerFrame * m_ulFramesPerUrb;
        m_ulUrbSize = static_cast<ULONG>(GET_ISO_URB_SIZE(ulPackets));
        ExInitializeNPagedLookasideList(&m_UrbPool, nullptr, nullptr, 0, m_ulUrbSize, USBSTREAM_URB_TAG, 0);
        ExInitializeNPagedLookasideList(&m_ContextPool, nullptr, nullptr, 0, sizeof(UrbContext), USBSTREAM_URB_TAG, 0);
        ExInitializeNPagedLookasideList(&m_BufferPool, nullptr, nullptr, 0, ulBufferSize, USBSTREAM_URB_TAG, 0);
        // The flag is set as soon as the lists exist, so DeletePools deletes them on any later
        // failure.
        m_bPoolsInitialized = TRUE;
        ntStatus = BuildContexts(pUsbDevice, &m_DataContexts);
    }
    if (NT_SUCCESS(ntStatus)) {
        m_pucStaging = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, m_ulStagingSize, m_ulStagingTag));
        if (m_pucStaging == nullptr) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(m_pucStaging, m_ulStagingSize);
        }
    }
    if (NT_SUCCESS(ntStatus)) {
        // A hook for the concrete class, which runs after the contexts and staging buffer exist
        // but before the interface is selected.
        ntStatus = OnOpeningStream(pUsbDevice);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = SelectAlternateSetting(ucAlternateSetting, pClient);
    }
    // Any failure undoes what was built: contexts before pools, then the state returns to CLOSED
    // so a later open can claim it.
    if (!NT_SUCCESS(ntStatus)) {
        FreeUrbContexts();
        DeletePools();
        InterlockedExchange(&m_lState, USBSTREAM_CLOSED);
        pUsbDevice->Release();
        return ntStatus;
    }
    // The staging indices and the outstanding count start from zero before the concrete class's
    // OnStreamOpened runs.
    m_ulStagingRead = 0;
    m_ulStagingWrite = 0;
    InterlockedExchange(&m_lOutstanding, 0);
    OnStreamOpened();
    ULONG ulFrame = 0;
    // The current bus frame goes back to the caller, which bases the start frame on it; RunFor
    // starts five frames later.
    pUsbDevice->GetBusFrame(&ulFrame);
    if (pulFrame != nullptr) {
        *pulFrame = ulFrame;
    }
    pUsbDevice->Release();
    return STATUS_SUCCESS;
}

// Gives every context back for good.
NTSTATUS CUSBStream::FreeUrbContexts()
{
    PUSBDEVICE pUsbDevice = nullptr;
    // A failed GetUsbDevice leaves the pointer null, so FreeContexts frees the IRPs with
    // IoFreeIrp.
    GetUsbDevice(&pUsbDevice);
    FreeContexts(pUsbDevice, &m_DataContexts);
    if (pUsbDevice != nullptr) {
        pUsbDevice->Release();
    }
    return STATUS_SUCCESS;
}

VOID CUSBStream::DeletePools()
{
    // The lookaside lists are deleted only while marked initialized, and the staging buffer has
    // its own test. This makes the call fit any point of a partial open.
    if (m_bPoolsInitialized) {
        ExDeleteNPagedLookasideList(&m_UrbPool);
        ExDeleteNPagedLookasideList(&m_ContextPool);
        ExDeleteNPagedLookasideList(&m_BufferPool);
        m_bPoolsInitialized = FALSE;
    }
    if (m_pucStaging != nullptr) {
        ExFreePoolWithTag(m_pucStaging, m_ulStagingTag);
        m_pucStaging = nullptr;
    }
}

NTSTATUS CUSBStream::CloseStream()
{
    PAGED_CODE();
    // Only an open stream that is not running closes; callers stop a running stream first.
    if (m_lState != USBSTREAM_OPEN) {
        return STATUS_INVALID_PARAMETER;
    }
    // Selecting alternate setting 0 gives back the bandwidth. Its status is kept and returned
    // last, after everything else is freed.
    NTSTATUS ntStatus = SelectAlternateSetting(0, nullptr);
    FreeUrbContexts();
    InterlockedExchange(&m_lState, USBSTREAM_CLOSED);
    DeletePools();
    if (m_pInterfaceInfo != nullptr) {
        ExFreePoolWithTag(m_pInterfaceInfo, USBSTREAM_TAG);
        m_pInterfaceInfo = nullptr;
    }
    // A failed zero-bandwidth select still reports success when the device is marked gone.
    return (NT_SUCCESS(ntStatus) || ReadUCharAcquire(&m_ucDeviceGone)) ? STATUS_SUCCESS : ntStatus;
}

NTSTATUS CUSBStream::StartStream(ULONG ulStartFrame, BOOLEAN bExplicitStart)
{
    PAGED_CODE();
    if (m_lState != USBSTREAM_OPEN) {
        return STATUS_UNSUCCESSFUL;
    }
    // The start frame and explicit-start flag are stored for the transfers built next.
    m_ulNextStartFrame = ulStartFrame;
    m_ucExplicitStart = bExplicitStart ? 1 : 0;
    // The recovery flag and work event are reset before the state turns RUNNING, so no wake-up
    // from an earlier run is acted on.
    InterlockedExchange(&m_lRecoveryFlag, USBSTREAM_RECOVERY_IDLE);
    KeClearEvent(&m_WorkEvent);
    // RUNNING is set before submitting because CheckSendable refuses every other state. The old
    // state is kept for undoing a failed start.
    LONG lPrevious = InterlockedExchange(&m_lState, USBSTREAM_RUNNING);
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG i = 0; i < m_ulUrbsInFlight; ++i) {
        ntStatus = SendStreamUrb();
        // STATUS_BUFFER_TOO_SMALL ends the submissions early but counts as a successful start.
        if (ntStatus == STATUS_BUFFER_TOO_SMALL) {
            ntStatus = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(ntStatus)) {
            break;
        }
    }
    if (!NT_SUCCESS(ntStatus)) {
        // On failure the old state returns, so completions no longer act on the stream. The wait
        // then lets transfers already sent finish before the caller closes.
        InterlockedExchange(&m_lState, lPrevious);
        KeWaitForSingleObject(&m_IdleEvent, Executive, KernelMode, FALSE, nullptr);
        return ntStatus;
    }
    return STATUS_SUCCESS;  // a pending transfer is a started one
}

NTSTATUS CUSBStream::StopStream()
{
    PAGED_CODE();
    // Only RUNNING moves to OPEN. From then on, completions stop waking the thread, and the wait
    // returns once the last one has finished.
    if (InterlockedCompareExchange(&m_lState, USBSTREAM_OPEN, USBSTREAM_RUNNING) != USBSTREAM_RUNNING) {
        return STATUS_UNSUCCESSFUL;
    }
    KeWaitForSingleObject(&m_IdleEvent, Executive, KernelMode, FALSE, nullptr);
    // The result of a successful stop is whatever the concrete class's NotifyStreamStopped
    // returns.
    return NotifyStreamStopped();
}

// ---- client arbitration ----
PStreamClient CUSBStream::FindClient(PLIST_ENTRY pHead, SIZE_T cbEntryOffset, PVOID pvClient)
{
    for (PLIST_ENTRY pAt = pHead->Flink; pAt != pHead; pAt = pAt->Flink) {
        // cbEntryOffset is the offset of the list entry inside StreamClient, so one walk serves
        // all three lists. Clients are matched by their callback registration handle.
        PStreamClient pClient = reinterpret_cast<PStreamClient>(reinterpret_cast<PUCHAR>(pAt) - cbEntryOffset);
        if (pClient->pvRegistration == pvClient) {
            return pClient;
        }
    }
    return nullptr;
}

PStreamClient CUSBStream::HeadOf(PLIST_ENTRY pHead, SIZE_T cbEntryOffset)
{
    // Returns null on an empty list; otherwise the first client. The arbitration treats the head
    // of each list as the client that owns the stream at that stage.
    return IsListEmpty(pHead) ? nullptr
                              : reinterpret_cast<PStreamClient>(reinterpret_cast<PUCHAR>(pHead->Flink) - cbEntryOffset);
}

PStreamClient CUSBStream::UnlinkClient(PLIST_ENTRY pList, SIZE_T cbEntryOffset, PVOID pvClient, BOOLEAN bStoppedOnly,
                                       PStreamClient* ppHead)
{
    KIRQL kIrql;
    KeAcquireSpinLock(&m_ListLock, &kIrql);
    PStreamClient pClient = FindClient(pList, cbEntryOffset, pvClient);
    // With bStoppedOnly, a client still marked running stays linked and is reported as not found.
    if (pClient != nullptr && bStoppedOnly && pClient->ulRunning) {
        pClient = nullptr;
    }
    if (pClient != nullptr) {
        RemoveEntryList(reinterpret_cast<PLIST_ENTRY>(reinterpret_cast<PUCHAR>(pClient) + cbEntryOffset));
    }
    // The new head is read under the same lock as the unlink, so it reflects the list exactly as
    // it was left.
    if (ppHead != nullptr) {
        *ppHead = HeadOf(pList, cbEntryOffset);
    }
    KeReleaseSpinLock(&m_ListLock, kIrql);
    return pClient;
}

NTSTATUS CUSBStream::LinkClientOrdered(PLIST_ENTRY pFrom, SIZE_T cbFromOffset, PLIST_ENTRY pTo, SIZE_T cbToOffset,
                                       PVOID pvClient, PStreamClient* ppClient, PStreamClient* ppHead)
{
    KIRQL kIrql;
    KeAcquireSpinLock(&m_ListLock, &kIrql);
    PStreamClient pClient = FindClient(pFrom, cbFromOffset, pvClient);
    // A client not found on pFrom leaves pTo unchanged, but the head is still reported. The client
    // is not taken off pFrom here.
    NTSTATUS ntStatus =
        pClient == nullptr
            ? STATUS_INVALID_PARAMETER
            : InsertOrdered(pTo, reinterpret_cast<PLIST_ENTRY>(reinterpret_cast<PUCHAR>(pClient) + cbToOffset), pClient,
                            cbToOffset);
    *ppHead = HeadOf(pTo, cbToOffset);
    KeReleaseSpinLock(&m_ListLock, kIrql);
    *ppClient = pClient;
    return ntStatus;
}

NTSTATUS CUSBStream::RegisterClient(ULONG ulKey, PWAVEFORMATEXTENSIBLE pFormat, ULONG ulFramesPerUrb,
                                    ULONG ulUrbsInFlight, PCALLBACK_FUNCTION pfnCallback, PVOID pvContext,
                                    PStreamClient* ppClient)
{
    PAGED_CODE();
    // A null format, callback or result pointer is refused before the stream lock is taken.
    if (pFormat == nullptr || pfnCallback == nullptr || ppClient == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppClient = nullptr;
    AcquireStreamLock();
    // CheckFormat works on a copy, so the record keeps the format exactly as given.
    WAVEFORMATEXTENSIBLE Check = *pFormat;
    NTSTATUS ntStatus = CheckFormat(&Check.Format);
    if (!NT_SUCCESS(ntStatus)) {
        ReleaseStreamLock();
        return ntStatus;
    }
    PStreamClient pClient =
        static_cast<PStreamClient>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(StreamClient), USBSTREAM_TAG));
    if (pClient == nullptr) {
        ReleaseStreamLock();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pClient, sizeof(StreamClient));
    pClient->ulKey = ulKey;
    pClient->ulFramesPerUrb = ulFramesPerUrb;
    pClient->ulUrbsInFlight = ulUrbsInFlight;
    RtlCopyMemory(&pClient->Format, pFormat, sizeof(WAVEFORMATEXTENSIBLE));
    // Each client gets its own registration on the stream's callback object; that handle also
    // names the client in every later call.
    pClient->pvRegistration = ExRegisterCallback(m_pCyclicCallback, pfnCallback, pvContext);
    if (pClient->pvRegistration == nullptr) {
        ExFreePoolWithTag(pClient, USBSTREAM_TAG);
        ReleaseStreamLock();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KIRQL kIrql;
    KeAcquireSpinLock(&m_ListLock, &kIrql);
    // A new client joins only the registered list; AcquireClient moves it on.
    InsertTailList(&m_RegisteredClients, &pClient->RegisteredEntry);
    KeReleaseSpinLock(&m_ListLock, kIrql);
    ReleaseStreamLock();
    *ppClient = pClient;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream::UnregisterClient(PVOID pvClient)
{
    PAGED_CODE();
    AcquireStreamLock();
    // Only a client on the registered list can be unregistered; an acquired one gives
    // STATUS_UNSUCCESSFUL.
    PStreamClient pClient = UnlinkClient(&m_RegisteredClients, CLIENT_OFFSET(RegisteredEntry), pvClient, FALSE, nullptr);
    if (pClient == nullptr) {
        ReleaseStreamLock();
        return STATUS_UNSUCCESSFUL;
    }
    // The registration is removed before the record it names is freed.
    ExUnregisterCallback(pClient->pvRegistration);
    ExFreePoolWithTag(pClient, USBSTREAM_TAG);
    ReleaseStreamLock();
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream::AcquireClient(PVOID pvClient, PULONG pulFramesPerUrb, PULONG pulFrame)
{
    PAGED_CODE();
    AcquireStreamLock();
    PStreamClient pClient = nullptr;
    PStreamClient pHead = nullptr;
    // The client enters the acquired list where InsertOrdered places it, while still on the
    // registered list. The head of the acquired list is the client the stream is open for.
    NTSTATUS ntStatus = LinkClientOrdered(&m_RegisteredClients, CLIENT_OFFSET(RegisteredEntry), &m_AcquiredClients,
                                          CLIENT_OFFSET(AcquiredEntry), pvClient, &pClient, &pHead);
    KIRQL kIrql;
    if (!NT_SUCCESS(ntStatus)) {
        ReleaseStreamLock();
        return ntStatus;
    }
    ULONG ulFrame = 0;
    // A new head takes the stream: a running or open stream is stopped and closed, then opened
    // with the head's format, which need not be the caller's.
    if (pHead != m_pOpenClient) {
        if (m_pOpenClient != nullptr) {
            if (m_lState == USBSTREAM_RUNNING) {
                StopStream();
            }
            CloseStream();
        }
        ntStatus = OpenStream(pHead, &ulFrame);
        // On failure the caller is only registered again, and no client has the stream open.
        if (!NT_SUCCESS(ntStatus)) {
            KeAcquireSpinLock(&m_ListLock, &kIrql);
            RemoveEntryList(&pClient->AcquiredEntry);
            KeReleaseSpinLock(&m_ListLock, kIrql);
            m_pOpenClient = nullptr;
            ReleaseStreamLock();
            return ntStatus;
        }
        m_pOpenClient = pHead;
        RtlCopyMemory(&m_CurrentWaveFormat, &pHead->Format, sizeof(WAVEFORMATEXTENSIBLE));
    } else {
        // With the head unchanged, the stream stays as it is and only the current bus frame is
        // reported.
        PUSBDEVICE pUsbDevice = nullptr;
        if (NT_SUCCESS(GetUsbDevice(&pUsbDevice))) {
            pUsbDevice->GetBusFrame(&ulFrame);
            pUsbDevice->Release();
        }
    }
    if (pulFramesPerUrb != nullptr) {
        *pulFramesPerUrb = m_pOpenClient->ulFramesPerUrb;
    }
    if (pulFrame != nullptr) {
        *pulFrame = ulFrame;
    }
    KeAcquireSpinLock(&m_ListLock, &kIrql);
    // Only now does the client leave the registered list. The entry is made self-referencing so
    // that it no longer points into that list.
    RemoveEntryList(&pClient->RegisteredEntry);
    InitializeListHead(&pClient->RegisteredEntry);
    KeReleaseSpinLock(&m_ListLock, kIrql);
    ReleaseStreamLock();
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream::StartClient(PVOID pvClient, ULONG ulStartFrame, PULONG pulFramesPerUrb)
{
    PAGED_CODE();
    AcquireStreamLock();
    // A client can start only after some client has opened the stream.
    if (m_lState == USBSTREAM_CLOSED) {
        ReleaseStreamLock();
        return STATUS_INVALID_DEVICE_STATE;
    }
    PStreamClient pClient = nullptr;
    PStreamClient pHead = nullptr;
    // The head of the running list is the current client, whose format the stream runs with.
    NTSTATUS ntStatus = LinkClientOrdered(&m_AcquiredClients, CLIENT_OFFSET(AcquiredEntry), &m_RunningClients,
                                          CLIENT_OFFSET(RunningEntry), pvClient, &pClient, &pHead);
    if (!NT_SUCCESS(ntStatus)) {
        ReleaseStreamLock();
        return ntStatus;
    }
    // With the head unchanged, the caller just joins the running list, and the current client gets
    // a change notice without the restart bit.
    if (pHead == m_pCurrentClient) {
        NotifyClientChange(pHead, FALSE);
        pClient->ulRunning = 1;
    } else {
        PStreamClient pPrevious = m_pCurrentClient;
        m_pCurrentClient = pHead;
        pClient->ulRunning = 1;
        // The stream only ever runs with the format it was opened for: when it is open
        // for another client (a higher key that acquired it but has not started), it is
        // reopened for the one that runs, so the schedule and the buffers agree.
        if (pHead != m_pOpenClient) {
            ntStatus = RunFor(pHead);
        } else {
            // The stream is already open for the head, so only the running format is refreshed
            // before the start.
            RtlCopyMemory(&m_CurrentWaveFormat, &pHead->Format, sizeof(WAVEFORMATEXTENSIBLE));
            // The restart bit is set when no client ran before, that is, when the stream starts
            // from idle.
            NotifyClientChange(pHead, pPrevious == nullptr);
            ntStatus = StartStream(ulStartFrame, TRUE);
        }
        // A failure undoes the start: the stream is closed if it was left open, and the caller
        // leaves the running list and is no longer marked running.
        if (!NT_SUCCESS(ntStatus)) {
            if (m_lState == USBSTREAM_OPEN) {
                CloseStream();
            }
            m_pOpenClient = nullptr;
            KIRQL kIrql;
            KeAcquireSpinLock(&m_ListLock, &kIrql);
            RemoveEntryList(&pClient->RunningEntry);
            KeReleaseSpinLock(&m_ListLock, kIrql);
            pClient->ulRunning = 0;
            m_pCurrentClient = nullptr;
            // The client that ran before gets its stream back, or hears that it lost it.
            if (pPrevious != nullptr && pPrevious != pClient) {
                NTSTATUS ntBack = RunFor(pPrevious);
                if (NT_SUCCESS(ntBack)) {
                    m_pCurrentClient = pPrevious;
                } else {
                    // DropRunningClient takes the previous client off the running list, stops and
                    // closes the stream, and leaves no client owning it.
                    DropRunningClient(pPrevious, ntBack);
                }
            }
            ReleaseStreamLock();
            return ntStatus;
        }
    }
    if (pulFramesPerUrb != nullptr) {
        *pulFramesPerUrb = m_pCurrentClient->ulFramesPerUrb;
    }
    ReleaseStreamLock();
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream::StopClient(PVOID pvClient)
{
    PAGED_CODE();
    AcquireStreamLock();
    PStreamClient pHead = nullptr;
    // Any client on the running list may stop. pHead is the list's head after the removal.
    PStreamClient pClient = UnlinkClient(&m_RunningClients, CLIENT_OFFSET(RunningEntry), pvClient, FALSE, &pHead);
    if (pClient == nullptr) {
        ReleaseStreamLock();
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // When the last running client is gone, the stream stops but stays open for the acquired head.
    if (pHead == nullptr) {
        StopStream();
        pClient->ulRunning = 0;
        m_pCurrentClient = nullptr;
    } else if (pHead == m_pCurrentClient) {
        pClient->ulRunning = 0;
    } else {
        // The client that took the stream over leaves: the next one's format comes back.
        // From here on the head is also the open client, so releasing the departing
        // client later leaves nothing pointing at it.
        StopStream();
        pClient->ulRunning = 0;
        ntStatus = RunFor(pHead);
        if (NT_SUCCESS(ntStatus)) {
            m_pCurrentClient = pHead;
        } else {
            DropRunningClient(pHead, ntStatus);
        }
    }
    ReleaseStreamLock();
    return ntStatus;
}

NTSTATUS CUSBStream::ReleaseClient(PVOID pvClient)
{
    PAGED_CODE();
    AcquireStreamLock();
    PStreamClient pHead = nullptr;
    // A client still running is not released: StopClient comes first.
    PStreamClient pClient = UnlinkClient(&m_AcquiredClients, CLIENT_OFFSET(AcquiredEntry), pvClient, TRUE, &pHead);
    if (pClient == nullptr) {
        ReleaseStreamLock();
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // When no acquired client is left, the stream is stopped and closed, and no client owns it.
    if (pHead == nullptr) {
        if (m_lState == USBSTREAM_RUNNING) {
            StopStream();
        }
        ntStatus = CloseStream();
        m_pOpenClient = nullptr;
        m_pCurrentClient = nullptr;
    } else if (pHead != m_pOpenClient) {
        if (m_lState == USBSTREAM_OPEN && m_pCurrentClient != nullptr && m_pCurrentClient->ulRunning) {
            // A client still marked running waited on a stream taken by the one leaving.
            ntStatus = RunFor(m_pCurrentClient);
            if (!NT_SUCCESS(ntStatus)) {
                DropRunningClient(m_pCurrentClient, ntStatus);
            }
        } else if (m_lState == USBSTREAM_OPEN) {
            CloseStream();
            m_pOpenClient = pHead;
            ntStatus = OpenStream(pHead, nullptr);
            if (NT_SUCCESS(ntStatus)) {
                RtlCopyMemory(&m_CurrentWaveFormat, &pHead->Format, sizeof(WAVEFORMATEXTENSIBLE));
            } else {
                m_pOpenClient = nullptr;
            }
        } else if (m_pOpenClient == pClient) {
            m_pOpenClient = pHead;
        }
    }
    KIRQL kIrql;
    KeAcquireSpinLock(&m_ListLock, &kIrql);
    // Released clients return to the registered list and can be acquired or unregistered again.
    InsertTailList(&m_RegisteredClients, &pClient->RegisteredEntry);
    KeReleaseSpinLock(&m_ListLock, kIrql);
    ReleaseStreamLock();
    return ntStatus;
}

NTSTATUS CUSBStream::RunFor(PStreamClient pClient)
{
    PAGED_CODE();
    // The stream is taken down from whatever state it is in, then opened and started for pClient.
    if (m_lState == USBSTREAM_RUNNING) {
        StopStream();
    }
    if (m_lState == USBSTREAM_OPEN) {
        CloseStream();
    }
    m_pOpenClient = nullptr;
    ULONG ulFrame = 0;
    NTSTATUS ntStatus = OpenStream(pClient, &ulFrame);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    m_pOpenClient = pClient;
    RtlCopyMemory(&m_CurrentWaveFormat, &pClient->Format, sizeof(WAVEFORMATEXTENSIBLE));
    NotifyClientChange(pClient, TRUE);
    // The start frame lies five frames past the one OpenStream read, a frame the bus has not yet
    // reached.
    ntStatus = StartStream(ulFrame + 5, TRUE);
    if (!NT_SUCCESS(ntStatus)) {
        // A failed start leaves the stream closed with no open client.
        CloseStream();
        m_pOpenClient = nullptr;
    }
    return ntStatus;
}

VOID CUSBStream::DropRunningClient(PStreamClient pClient, NTSTATUS ntStatus)
{
    PAGED_CODE();
    DbgPrint("USBStream: client %p lost the stream (%x)\n", pClient, ntStatus);
    KIRQL kIrql;
    KeAcquireSpinLock(&m_ListLock, &kIrql);
    RemoveEntryList(&pClient->RunningEntry);
    // The entry is reinitialized after removal, so it never points into the running list again.
    InitializeListHead(&pClient->RunningEntry);
    KeReleaseSpinLock(&m_ListLock, kIrql);
    pClient->ulRunning = 0;
    if (m_pCurrentClient == pClient) {
        m_pCurrentClient = nullptr;
    }
    // The stream is stopped and closed, and no client keeps it afterwards.
    if (m_lState == USBSTREAM_RUNNING) {
        StopStream();
    }
    if (m_lState == USBSTREAM_OPEN) {
        CloseStream();
    }
    m_pOpenClient = nullptr;
}

// ---- the cyclic thread and recovery ----
VOID CUSBStream::CyclicThreadRoutine()
{
    PVOID apvObjects[2] = {&m_WorkEvent, &m_ExitEvent};
    for (;;) {
        // Wait 0 is m_WorkEvent (refill or recover), and wait 1 is m_ExitEvent. Both are handled
        // with the stream lock held, which orders this thread with client operations.
        NTSTATUS ntWait = KeWaitForMultipleObjects(2, apvObjects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        AcquireStreamLock();
        if (ntWait == STATUS_WAIT_0 && m_lState == USBSTREAM_RUNNING) {
            // PENDING returns to IDLE before the refill, so a completion during the refill wakes
            // the thread again instead of being lost.
            if (InterlockedCompareExchange(&m_lRecoveryFlag, USBSTREAM_RECOVERY_IDLE, USBSTREAM_RECOVERY_PENDING) ==
                USBSTREAM_RECOVERY_PENDING) {
                // Submits until SendStreamUrb fails or the stream leaves RUNNING, filling the free
                // contexts in one pass.
                while (m_lState == USBSTREAM_RUNNING && NT_SUCCESS(SendStreamUrb())) {
                }
            } else if (ReadAcquire(&m_lRecoveryFlag) == USBSTREAM_RECOVERY_ERROR && m_lState == USBSTREAM_RUNNING) {
                // A device found gone during recovery ends the thread: the exit event is set and
                // is seen on the next wait.
                if (RecoverFromError() == STATUS_DEVICE_NOT_CONNECTED) {
                    KeSetEvent(&m_ExitEvent, IO_NO_INCREMENT, FALSE);
                }
            }
        }
        ReleaseStreamLock();
        // The exit check comes after the lock is released, so the thread never leaves while
        // holding it.
        if (ntWait != STATUS_WAIT_0) {
            break;
        }
    }
    // m_ExitedEvent tells the waiter that the routine is done; 8 is the priority boost given to
    // that waiter.
    KeSetEvent(&m_ExitedEvent, 8, FALSE);
}

// The opening every recovery shares: all transfers back, the flag cleared, the device
// still there. On success *ppUsbDevice holds a reference the caller releases; a device
// found gone is STATUS_DEVICE_NOT_CONNECTED with nothing held.
NTSTATUS CUSBStream::BeginRecovery(PUSBDEVICE* ppUsbDevice)
{
    PAGED_CODE();
    PUSBDEVICE pUsbDevice = nullptr;
    NTSTATUS ntStatus = GetUsbDevice(&pUsbDevice);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // Waits for every transfer to complete. Errors they raise are then discarded, because the flag
    // is cleared after the wait.
    KeWaitForSingleObject(&m_IdleEvent, Executive, KernelMode, FALSE, nullptr);
    InterlockedExchange(&m_lRecoveryFlag, USBSTREAM_RECOVERY_IDLE);
    // A nonzero CheckConnection result marks the device gone. The flag is rewritten either way, so
    // an earlier mark is cleared when the device answers.
    WriteUCharRelease(&m_ucDeviceGone, pUsbDevice->CheckConnection(0) ? 1 : 0);
    if (ReadUCharNoFence(&m_ucDeviceGone)) {
        pUsbDevice->Release();
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    *ppUsbDevice = pUsbDevice;
    return STATUS_SUCCESS;
}

// Class 1.0 render and every capture stream: wait for all transfers, check the device,
// zero bandwidth, tell the clients, and start again on the current format.
NTSTATUS CUSBStream::RecoverFromError()
{
    PAGED_CODE();
    PUSBDEVICE pUsbDevice = nullptr;
    NTSTATUS ntStatus = BeginRecovery(&pUsbDevice);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ntStatus = STATUS_UNSUCCESSFUL;
    // Up to 50 tries, each after a 100 ms delay (-1,000,000 in 100 ns units, negative for
    // relative), so recovery gives up after about 5 s.
    for (ULONG ulAttempt = 0; ulAttempt < 50; ++ulAttempt) {
        LARGE_INTEGER liDelay;
        liDelay.QuadPart = -100 * 10000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &liDelay);
        ntStatus = SelectZeroBandwidth();
        if (NT_SUCCESS(ntStatus)) {
            break;
        }
    }
    if (!NT_SUCCESS(ntStatus)) {
        // When zero bandwidth cannot be selected, the port is cycled and recovery ends with the
        // failure.
        pUsbDevice->CyclePort();
        if (IsCaptureStream()) {
            DbgPrint("%s Capture ReCyclicPort lCount == %d\n", "CUSBStream::RecoverFromError", 50);
        } else {
            DbgPrint("Render ReCyclicPort lCount == %d\n", 50);
        }
        pUsbDevice->Release();
        return ntStatus;
    }
    // Clients hear of the restart, with the restart bit set, before any transfer is sent.
    NotifyClientChange(m_pCurrentClient, TRUE);
    ntStatus = RestartStream();
    if (IsCaptureStream()) {
        DbgPrint("%s Capture RecoverStart = %x\n", "CUSBStream::RecoverFromError", ntStatus);
    } else {
        DbgPrint("Render RecoverStart = %x\n", ntStatus);
    }
    if (!NT_SUCCESS(ntStatus)) {
        // A failed restart also cycles the port.
        pUsbDevice->CyclePort();
        if (IsCaptureStream()) {
            DbgPrint("%s Capture ReCyclicPort\n", "CUSBStream::RecoverFromError");
        } else {
            DbgPrint("Render ReCyclicPort\n");
        }
    }
    pUsbDevice->Release();
    return ntStatus;
}

NTSTATUS CUSBStream::RestartStream()
{
    PAGED_CODE();
    // With no current client, there is no client to pass to SelectAlternateSetting.
    if (m_pCurrentClient == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PUSBDEVICE pUsbDevice = nullptr;
    NTSTATUS ntStatus = GetUsbDevice(&pUsbDevice);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    UCHAR ucAlternateSetting = 0;
    // The alternate setting comes from the running format in m_CurrentWaveFormat, not from the
    // client record.
    ntStatus = FindAlternateSetting(&m_CurrentWaveFormat.Format, &ucAlternateSetting);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = SelectAlternateSetting(ucAlternateSetting, m_pCurrentClient);
    }
    if (!NT_SUCCESS(ntStatus)) {
        pUsbDevice->Release();
        return ntStatus;
    }
    m_lRateAccumulator = 0;
    m_ulStagingRead = 0;
    m_ulStagingWrite = 0;
    // RecoverFromError calls this only after BeginRecovery has waited for every transfer, so the
    // outstanding count starts again from zero.
    InterlockedExchange(&m_lOutstanding, 0);
    KeClearEvent(&m_WorkEvent);
    ULONG ulFrame = 0;
    pUsbDevice->GetBusFrame(&ulFrame);
    // The first transfer is scheduled two frames after the current bus frame.
    m_ulNextStartFrame = ulFrame + 2;
    InterlockedExchange(&m_lRecoveryFlag, USBSTREAM_RECOVERY_IDLE);
    pUsbDevice->Release();
    for (ULONG i = 0; i < m_ulUrbsInFlight; ++i) {
        ntStatus = SendStreamUrb();
        // As in StartStream, STATUS_BUFFER_TOO_SMALL ends the submissions and counts as success.
        if (ntStatus == STATUS_BUFFER_TOO_SMALL) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
    }
    return STATUS_SUCCESS;
}
