// CUSBStream20Render: class 2.0 playback. The class 1.0 render stream moves the data; this
// one sets the clock entity's rate on open, keeps the feedback pipe and its contexts, and
// schedules packets at the rate the device reports.
#include "usbstream/USBStream20.h"

#include <usb/usbdlib.h>

#define UAC2_REQUEST_CUR 0x01
#define UAC2_VALUE_VALID_ALT_SETTINGS 0x0200
#define UAC2_VALID_ALT_SETTINGS_SIZE 5  // bControlSize, then a bitmap of up to 32 settings

NTSTATUS Uac2SetClockFrequency(PAUDIOGRAPH pGraph, ULONG ulClockId, ULONG ulFrequency)
{
    PAGED_CODE();
    if (pGraph == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PAUDIOELEMENT pEntity = nullptr;
    NTSTATUS ntStatus = pGraph->FindEntity(static_cast<LONG>(ulClockId), &pEntity);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    PCLOCKSOURCE pClock = nullptr;
    ntStatus = pEntity->QueryInterface(IID_IClockSource, reinterpret_cast<PVOID*>(&pClock));
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ntStatus = pClock->SetFrequency(ulFrequency);
    pClock->Release();
    return ntStatus;
}

BOOLEAN Uac2IsAlternateSettingValid(PUSBDEVICE pUsbDevice, UCHAR ucInterfaceNumber, UCHAR ucAlternateSetting)
{
    PAGED_CODE();
    if (ucAlternateSetting == 0) {
        return TRUE;
    }
    // The bitmap byte that holds the setting must lie inside the reply.
    ULONG ulByte = 1 + ucAlternateSetting / 8;
    if (ulByte >= UAC2_VALID_ALT_SETTINGS_SIZE) {
        return FALSE;
    }
    ULONG ulUrbSize = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) + UAC2_VALID_ALT_SETTINGS_SIZE;
    PURB pUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, ulUrbSize, USBSTREAM_TAG));
    if (pUrb == nullptr) {
        return FALSE;
    }
    RtlZeroMemory(pUrb, ulUrbSize);
    PUCHAR pucReply = reinterpret_cast<PUCHAR>(pUrb) + sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    UsbBuildVendorRequest(pUrb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, UAC2_REQUEST_CUR,
                          UAC2_VALUE_VALID_ALT_SETTINGS, ucInterfaceNumber, pucReply, nullptr,
                          UAC2_VALID_ALT_SETTINGS_SIZE, nullptr);
    NTSTATUS ntStatus = pUsbDevice->SubmitUrb(pUrb);
    BOOLEAN bValid = NT_SUCCESS(ntStatus) && pucReply[0] * 8u >= ucAlternateSetting &&
                     (pucReply[ulByte] & (1u << (ucAlternateSetting % 8))) != 0;
    ExFreePoolWithTag(pUrb, USBSTREAM_TAG);
    return bValid;
}

CUSBStream20Render::CUSBStream20Render(PUNKNOWN pUnknownOuter, UCHAR ucInterfaceNumber, UCHAR ucTerminalId,
                                       ULONG ulClockId, PAUDIOGRAPH pGraph)
    : CUSBStream10Render(pUnknownOuter, ucInterfaceNumber, USBSTREAM20_TAG), m_ucTerminalId(ucTerminalId),
      m_ulClockId(ulClockId), m_pGraph(pGraph), m_ucFeedbackPipeIndex(USBSTREAM_NO_PIPE), m_ulCurrentRate(0)
{
    KeInitializeSpinLock(&m_FeedbackContexts.Lock);
}

// PASSIVE_LEVEL. Its FreeUrbContexts gives the feedback contexts back with the data ones.
CUSBStream20Render::~CUSBStream20Render()
{
    ShutdownStream();
}

// Feedback URBs take their buffers from the same pool as the data URBs: one value of up
// to 4 bytes per frame must fit as well.
NTSTATUS CUSBStream20Render::ComputeStreamShape(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting, PULONG pulBufferSize)
{
    NTSTATUS ntStatus = CUSBStream10Render::ComputeStreamShape(pUsbDevice, ucAlternateSetting, pulBufferSize);
    if (NT_SUCCESS(ntStatus) && *pulBufferSize < m_ulFramesPerUrb * 4) {
        *pulBufferSize = m_ulFramesPerUrb * 4;
    }
    return ntStatus;
}

// PASSIVE_LEVEL, inside OpenStream: the schedule starts at the nominal rate, and the clock
// must run at that rate before the interface is selected.
NTSTATUS CUSBStream20Render::OnOpeningStream(PUSBDEVICE pUsbDevice)
{
    PAGED_CODE();
    SetCurrentRate(m_CurrentWaveFormat.Format.nSamplesPerSec);
    NTSTATUS ntStatus = BuildContexts(pUsbDevice, &m_FeedbackContexts);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    return Uac2SetClockFrequency(m_pGraph, m_ulClockId, m_CurrentWaveFormat.Format.nSamplesPerSec);
}

// The clock entity carries the rate, so no endpoint request follows the selection; the
// last IN pipe is the feedback endpoint.
VOID CUSBStream20Render::OnInterfaceSelected(PUSBDEVICE pUsbDevice, PStreamClient pClient)
{
    m_ucFeedbackPipeIndex = USBSTREAM_NO_PIPE;
    for (ULONG i = 0; i < m_pInterfaceInfo->NumberOfPipes; ++i) {
        if ((m_pInterfaceInfo->Pipes[i].EndpointAddress & 0x80) != 0) {
            m_ucFeedbackPipeIndex = static_cast<UCHAR>(i);
        }
    }
}

NTSTATUS CUSBStream20Render::FreeUrbContexts()
{
    PUSBDEVICE pUsbDevice = nullptr;
    GetUsbDevice(&pUsbDevice);
    FreeContexts(pUsbDevice, &m_FeedbackContexts);
    if (pUsbDevice != nullptr) {
        pUsbDevice->Release();
    }
    return CUSBStream10Render::FreeUrbContexts();
}

NTSTATUS CUSBStream20Render::AbortStreamPipes()
{
    PAGED_CODE();
    NTSTATUS ntStatus = CUSBStream10Render::AbortStreamPipes();
    if (NT_SUCCESS(ntStatus) && HasFeedbackPipe()) {
        ntStatus = AbortPipe(m_ucFeedbackPipeIndex);
    }
    return ntStatus;
}

BOOLEAN CUSBStream20Render::IsAlternateSettingValid(UCHAR ucAlternateSetting)
{
    PAGED_CODE();
    PUSBDEVICE pUsbDevice = nullptr;
    if (!NT_SUCCESS(GetUsbDevice(&pUsbDevice))) {
        return ucAlternateSetting == 0;
    }
    BOOLEAN bValid = Uac2IsAlternateSettingValid(pUsbDevice, m_ucInterfaceNumber, ucAlternateSetting);
    pUsbDevice->Release();
    return bValid;
}
