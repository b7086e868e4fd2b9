// Status polling of the class 1.0 and 2.0 variants: one system thread per HAL keeps a
// transfer pending on the AudioControl interface's interrupt pipe (and, on class 2.0, on
// its bulk IN pipe) and turns every report into a status change: the entity refreshes,
// a terminal has the engines register their subdevices again, anything else reaches the
// topology miniport as a HalNotification.
#include "AudioHal.h"

#include <usb/usbdlib.h>
#include <usb/usbioctl.h>

#define STATUS_THREAD_PRIORITY 16
#define UAC1_STATUS_WORD_SIZE 2
#define UAC2_STATUS_MESSAGE_SIZE 6
#define UAC2_SECOND_PIPE_BUFFER 512
#define UAC2_ATTRIBUTE_CUR 1
#define UAC2_TE_CONNECTOR_SELECTOR 2

// One pending transfer of the status thread: its IRP, URB, data and completion event.
typedef struct _STATUS_TRANSFER {
    KEVENT Done;
    PIRP pIrp;
    USBD_PIPE_HANDLE hPipe;
    ULONG cbData;
    BOOLEAN bSent;
    _URB_BULK_OR_INTERRUPT_TRANSFER Urb;
    UCHAR aucData[UAC2_SECOND_PIPE_BUFFER];
} STATUS_TRANSFER, *PSTATUS_TRANSFER;

static NTSTATUS StatusTransferDone(PDEVICE_OBJECT, PIRP, PVOID pvContext)
{
    KeSetEvent(static_cast<PKEVENT>(pvContext), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static NTSTATUS ArmStatusTransfer(PUSBDEVICE pUsbDevice, PSTATUS_TRANSFER pTransfer)
{
    PAGED_CODE();
    IoReuseIrp(pTransfer->pIrp, STATUS_NOT_SUPPORTED);
    IoSetNextIrpStackLocation(pTransfer->pIrp);  // the first location is ours
    RtlZeroMemory(&pTransfer->Urb, sizeof(pTransfer->Urb));
    UsbBuildInterruptOrBulkTransferRequest(reinterpret_cast<PURB>(&pTransfer->Urb), sizeof(pTransfer->Urb),
                                           pTransfer->hPipe, pTransfer->aucData, nullptr, pTransfer->cbData,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(pTransfer->pIrp);
    pNext->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    pNext->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    pNext->Parameters.Others.Argument1 = &pTransfer->Urb;
    IoSetCompletionRoutine(pTransfer->pIrp, StatusTransferDone, &pTransfer->Done, TRUE, TRUE, TRUE);
    KeClearEvent(&pTransfer->Done);
    pTransfer->bSent = TRUE;
    return pUsbDevice->CallLowerDriver(pTransfer->pIrp);
}

NTSTATUS CAudioHalVariant::Start()
{
    PAGED_CODE();
    if (!PollsInterruptPipe() || m_pStatusThread != nullptr) {
        return STATUS_SUCCESS;
    }
    PUSBDEVICE pUsbDevice = nullptr;
    NTSTATUS ntStatus = m_pAdapter->QueryInterface(IID_IUSBDevice, reinterpret_cast<PVOID*>(&pUsbDevice));
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ntStatus = SelectStatusInterface(pUsbDevice);
    pUsbDevice->Release();
    if (!NT_SUCCESS(ntStatus) || m_pStatusInterface == nullptr) {
        return ntStatus;
    }
    ChooseStatusPipes();
    if (m_ucStatusPipeIndex == 0xFF) {
        ReleaseStatusInterface();
        return STATUS_SUCCESS;
    }
    KeClearEvent(&m_StopEvent);
    KeClearEvent(&m_ThreadExitedEvent);
    HANDLE hThread = nullptr;
    ntStatus = PsCreateSystemThread(&hThread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, StatusThreadStart, this);
    if (!NT_SUCCESS(ntStatus)) {
        ReleaseStatusInterface();
        return ntStatus;
    }
    ObReferenceObjectByHandle(hThread, THREAD_ALL_ACCESS, nullptr, KernelMode, reinterpret_cast<PVOID*>(&m_pStatusThread),
                              nullptr);
    KeSetPriorityThread(m_pStatusThread, STATUS_THREAD_PRIORITY);
    ZwClose(hThread);
    return STATUS_SUCCESS;
}

// Returns at once when no thread runs. A thread that ended by itself (a failed transfer,
// the device gone) has already signalled its exit, so this never blocks on a dead device.
NTSTATUS CAudioHalVariant::Stop()
{
    PAGED_CODE();
    if (m_pStatusThread == nullptr) {
        return STATUS_SUCCESS;
    }
    KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&m_ThreadExitedEvent, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(m_pStatusThread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(m_pStatusThread);
    m_pStatusThread = nullptr;
    ReleaseStatusInterface();
    KeClearEvent(&m_StopEvent);
    KeClearEvent(&m_ThreadExitedEvent);
    return STATUS_SUCCESS;
}

// Selects alternate setting 0 of the AudioControl interface and keeps the answer. An
// interface without endpoints is left alone: there is nothing to poll.
NTSTATUS CAudioHalVariant::SelectStatusInterface(PUSBDEVICE pUsbDevice)
{
    PAGED_CODE();
    PUSB_CONFIGURATION_DESCRIPTOR pConfiguration = pUsbDevice->GetConfigurationDescriptor();
    PUSB_INTERFACE_DESCRIPTOR pControl =
        pConfiguration == nullptr ? nullptr
                                  : USBD_ParseConfigurationDescriptorEx(pConfiguration, pConfiguration,
                                                                        pUsbDevice->GetControlInterfaceNumber(), 0, -1,
                                                                        -1, -1);
    if (pControl == nullptr || pControl->bNumEndpoints == 0) {
        return STATUS_SUCCESS;
    }
    ULONG cbUrb = static_cast<ULONG>(GET_SELECT_INTERFACE_REQUEST_SIZE(pControl->bNumEndpoints));
    auto pUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, cbUrb, 'URB '));
    if (pUrb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pUrb, cbUrb);
    UsbBuildSelectInterfaceRequest(pUrb, cbUrb, pUsbDevice->GetConfigurationHandle(), pControl->bInterfaceNumber, 0);
    NTSTATUS ntStatus = pUsbDevice->SubmitUrb(pUrb);
    if (NT_SUCCESS(ntStatus)) {
        PUSBD_INTERFACE_INFORMATION pInfo = &pUrb->UrbSelectInterface.Interface;
        m_pStatusInterface =
            static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, pInfo->Length, m_ulTag));
        if (m_pStatusInterface == nullptr) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlCopyMemory(m_pStatusInterface, pInfo, pInfo->Length);
        }
    }
    ExFreePoolWithTag(pUrb, 'URB ');
    return ntStatus;
}

// Class 1.0: the first interrupt IN pipe that carries 2-byte status words. Class 2.0: the
// first interrupt IN pipe of 6-byte messages and the first bulk IN pipe; a second pipe of
// either kind ends the search.
VOID CAudioHalVariant::ChooseStatusPipes()
{
    PAGED_CODE();
    const USHORT usStatusSize = IsClass2() ? UAC2_STATUS_MESSAGE_SIZE : UAC1_STATUS_WORD_SIZE;
    for (ULONG ulIdx = 0; ulIdx < m_pStatusInterface->NumberOfPipes; ulIdx++) {
        const USBD_PIPE_INFORMATION& Pipe = m_pStatusInterface->Pipes[ulIdx];
        if (!(Pipe.EndpointAddress & 0x80)) {
            continue;
        }
        if (Pipe.PipeType == UsbdPipeTypeInterrupt && Pipe.MaximumPacketSize == usStatusSize) {
            if (m_ucStatusPipeIndex != 0xFF) {
                break;
            }
            m_ucStatusPipeIndex = static_cast<UCHAR>(ulIdx);
            if (!IsClass2()) {
                break;
            }
        } else if (IsClass2() && Pipe.PipeType == UsbdPipeTypeBulk) {
            if (m_ucSecondStatusPipeIndex != 0xFF) {
                break;
            }
            m_ucSecondStatusPipeIndex = static_cast<UCHAR>(ulIdx);
        }
    }
}

VOID CAudioHalVariant::ReleaseStatusInterface()
{
    if (m_pStatusInterface != nullptr) {
        ExFreePoolWithTag(m_pStatusInterface, m_ulTag);
        m_pStatusInterface = nullptr;
    }
    m_ucStatusPipeIndex = 0xFF;
    m_ucSecondStatusPipeIndex = 0xFF;
}

VOID CAudioHalVariant::StatusThreadStart(PVOID pvContext)
{
    static_cast<CAudioHalVariant*>(pvContext)->StatusThreadRoutine();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The thread's transfers: [0] the status pipe, [1] the class 2.0 bulk pipe when there is
// one (kept armed only; its data is not used).
VOID CAudioHalVariant::StatusThreadRoutine()
{
    PAGED_CODE();
    PUSBDEVICE pUsbDevice = nullptr;
    const ULONG ulTransfers = m_ucSecondStatusPipeIndex != 0xFF ? 2 : 1;
    auto pTransfers = static_cast<PSTATUS_TRANSFER>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(STATUS_TRANSFER) * ulTransfers, m_ulTag));
    BOOLEAN bReady = pTransfers != nullptr &&
                     NT_SUCCESS(m_pAdapter->QueryInterface(IID_IUSBDevice, reinterpret_cast<PVOID*>(&pUsbDevice)));
    if (pTransfers != nullptr) {
        RtlZeroMemory(pTransfers, sizeof(STATUS_TRANSFER) * ulTransfers);
        for (ULONG ulIdx = 0; ulIdx < ulTransfers; ulIdx++) {
            KeInitializeEvent(&pTransfers[ulIdx].Done, NotificationEvent, TRUE);
            pTransfers[ulIdx].pIrp = bReady ? pUsbDevice->AllocateIrp() : nullptr;
            bReady = bReady && pTransfers[ulIdx].pIrp != nullptr;
        }
        pTransfers[0].hPipe = m_pStatusInterface->Pipes[m_ucStatusPipeIndex].PipeHandle;
        pTransfers[0].cbData = IsClass2() ? UAC2_STATUS_MESSAGE_SIZE : UAC1_STATUS_WORD_SIZE;
        if (ulTransfers == 2) {
            pTransfers[1].hPipe = m_pStatusInterface->Pipes[m_ucSecondStatusPipeIndex].PipeHandle;
            pTransfers[1].cbData = UAC2_SECOND_PIPE_BUFFER;
        }
    }

    if (bReady) {
        NTSTATUS ntSend = ArmStatusTransfer(pUsbDevice, &pTransfers[0]);
        if (ulTransfers == 2) {
            ArmStatusTransfer(pUsbDevice, &pTransfers[1]);
        }
        if (NT_SUCCESS(ntSend)) {
            // What changed while nobody listened: every entity once.
            ULONG ulEntities = GetAudioEntityCount();
            for (ULONG ulId = 0; ulId < ulEntities; ulId++) {
                HandleStatusChange(static_cast<LONG>(ulId), 0, 0);
            }
        }
        PVOID apvObjects[3] = {&pTransfers[0].Done, &m_StopEvent, ulTransfers == 2 ? &pTransfers[1].Done : nullptr};
        for (;;) {
            NTSTATUS ntWait = KeWaitForMultipleObjects(ulTransfers + 1, apvObjects, WaitAny, Executive, KernelMode,
                                                       FALSE, nullptr, nullptr);
            if (ntWait == STATUS_WAIT_1) {
                break;
            }
            PSTATUS_TRANSFER pDone = ntWait == STATUS_WAIT_0 ? &pTransfers[0] : &pTransfers[1];
            if (!NT_SUCCESS(pDone->pIrp->IoStatus.Status)) {
                break;
            }
            if (pDone == &pTransfers[0]) {
                HandleStatusReport(pDone->aucData, pDone->Urb.TransferBufferLength);
            }
            if (!NT_SUCCESS(ArmStatusTransfer(pUsbDevice, pDone))) {
                break;
            }
        }
        // Whatever is still pending is cancelled and waited for before the IRPs go.
        for (ULONG ulIdx = 0; ulIdx < ulTransfers; ulIdx++) {
            IoCancelIrp(pTransfers[ulIdx].pIrp);
        }
    }
    if (pTransfers != nullptr) {
        for (ULONG ulIdx = 0; ulIdx < ulTransfers; ulIdx++) {
            if (pTransfers[ulIdx].pIrp != nullptr) {
                KeWaitForSingleObject(&pTransfers[ulIdx].Done, Executive, KernelMode, FALSE, nullptr);
                pUsbDevice->FreeIrp(pTransfers[ulIdx].pIrp);
            }
        }
        ExFreePoolWithTag(pTransfers, m_ulTag);
    }
    if (pUsbDevice != nullptr) {
        pUsbDevice->Release();
    }
    KeSetEvent(&m_ThreadExitedEvent, IO_NO_INCREMENT, FALSE);
}

// Short reports, reports of another originator type, of another interface or about
// another request than CUR are not ours to act on.
VOID CAudioHalVariant::HandleStatusReport(const UCHAR* pucReport, ULONG cbReport)
{
    PAGED_CODE();
    if (!IsClass2()) {
        if (cbReport >= UAC1_STATUS_WORD_SIZE && (pucReport[0] & 0x0F) == 0) {
            HandleStatusChange(pucReport[1], 0, 0);
        }
        return;
    }
    if (cbReport < UAC2_STATUS_MESSAGE_SIZE) {
        return;
    }
    const UCHAR ucInfo = pucReport[0];
    const UCHAR ucAttribute = pucReport[1];
    const USHORT usValue = static_cast<USHORT>(pucReport[2] | pucReport[3] << 8);
    const USHORT usIndex = static_cast<USHORT>(pucReport[4] | pucReport[5] << 8);
    if ((ucInfo & 3) == 0 && ucAttribute == UAC2_ATTRIBUTE_CUR && (usIndex & 0xFF) == m_ucControlInterface) {
        HandleStatusChange(usIndex >> 8, usValue >> 8, usValue & 0xFF);
    }
}

// A terminal's own answer (no node for a terminal) does not decide its re-registration:
// the engines read the jacks themselves.
NTSTATUS CAudioHalVariant::HandleStatusChange(LONG lEntityId, ULONG ulControlSelector, ULONG ulChannel)
{
    PAGED_CODE();
    PAUDIOELEMENT pEntity = nullptr;
    NTSTATUS ntStatus = FindEntity(lEntityId, &pEntity);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    LONG lKind = pEntity->GetKind();
    LONG lNodeId = 0;
    ntStatus = pEntity->HandleInterrupt(ulControlSelector, ulChannel, &lNodeId);
    if (lKind == ENTITY_KIND_INPUT_TERMINAL || lKind == ENTITY_KIND_OUTPUT_TERMINAL) {
        if (IsClass2() && ulControlSelector != UAC2_TE_CONNECTOR_SELECTOR) {
            return ntStatus;
        }
        ntStatus = STATUS_SUCCESS;
        for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < GetStreamEngineCount(); ulIdx++) {
            auto pEngine = static_cast<PSTREAMENGINE>(m_pStreamEngines->GetItem(ulIdx));
            ntStatus = pEngine->RegisterSubdevices(m_pDeviceObject, nullptr, static_cast<IAudioHal*>(this));
        }
        return ntStatus;
    }
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    NotifyControlChanged(lNodeId);
    return STATUS_SUCCESS;
}
