// CUSBStream20Render: class 2.0 playback. The class 1.0 render stream moves the data; this
// one sets the clock entity's rate on open, keeps the feedback pipe and its contexts, and
// schedules packets at the rate the device reports.
#include "usbstream/USBStream20.h"

#include <usb/usbdlib.h>

#define UAC2_REQUEST_CUR 0x01
#define UAC2_VALUE_VALID_ALT_SETTINGS 0x0200
#define UAC2_VALID_ALT_SETTINGS_SIZE 5  // bControlSize, then a bitmap of up to 32 settings
#define FEEDBACK_WINDOW_HZ 1000          // measured rates further from nominal are not believed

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

// The schedule follows the measured rate, which the feedback window lets run up to
// FEEDBACK_WINDOW_HZ above nominal: with the accumulator's carry a packet then holds at
// most (nominal + window) / packets-per-second + 1 frames. The nominal rate's one spare
// frame is not enough for that at full speed (44.1 kHz measured 45.1 kHz needs 46 of
// the 45 frames a packet would have room for), so every packet gets room for the
// fastest rate. Feedback URBs take their buffers from the same pool: one value of up to
// 4 bytes per frame must fit as well.
NTSTATUS CUSBStream20Render::ComputeStreamShape(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting, PULONG pulBufferSize)
{
    NTSTATUS ntStatus = CUSBStream10Render::ComputeStreamShape(pUsbDevice, ucAlternateSetting, pulBufferSize);
    ULONG ulPacketsPerSecond = m_ulPacketsPerFrame * 1000;
    if (NT_SUCCESS(ntStatus) && ulPacketsPerSecond != 0) {
        ULONG ulFramesPerPacket = (m_CurrentWaveFormat.Format.nSamplesPerSec + FEEDBACK_WINDOW_HZ) / ulPacketsPerSecond + 1;
        ULONG ulFastest = ulFramesPerPacket * m_CurrentWaveFormat.Format.nBlockAlign * m_ulFramesPerUrb * m_ulPacketsPerFrame;
        *pulBufferSize = ulFastest > *pulBufferSize ? ulFastest : *pulBufferSize;
    }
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

// The cyclic thread, stream lock held. A data or a feedback error lands here alike: both
// pipes start afresh, then the data URBs (each taking its feedback URB along) go out.
NTSTATUS CUSBStream20Render::RecoverFromError()
{
    PAGED_CODE();
    PUSBDEVICE pUsbDevice = nullptr;
    NTSTATUS ntStatus = BeginRecovery(&pUsbDevice);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ntStatus = ResetPipe(m_ucDataPipeIndex);
    if (NT_SUCCESS(ntStatus) && m_pInterfaceInfo->NumberOfPipes >= 2 && HasFeedbackPipe()) {
        ntStatus = ResetPipe(m_ucFeedbackPipeIndex);
    }
    ULONG ulFrame = 0;
    pUsbDevice->GetBusFrame(&ulFrame);
    m_ulNextStartFrame = ulFrame + 2;
    pUsbDevice->Release();
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    for (ULONG i = 0; i < 3; ++i) {
        ntStatus = SendStreamUrb();
        if (ntStatus == STATUS_BUFFER_TOO_SMALL) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(ntStatus)) {
            break;
        }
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

// ---- feedback ----
#define FEEDBACK_VALUE_HIGH_SPEED 4   // 16.16 samples per packet
#define FEEDBACK_VALUE_FULL_SPEED 3   // 10.14, sent as 24 bits

// Values common devices send for 44.1 kHz-family rates (and 500 Hz either side), which
// are a few Hz off; each is replaced by the exact value of that rate.
typedef struct _FeedbackCorrection {
    ULONG ulValueSize;
    ULONG ulReceived;
    ULONG ulExact;
} FeedbackCorrection;

static const FeedbackCorrection g_FeedbackCorrections[] = {
    {4, 0x58380, 0x58334},   {4, 0x57380, 0x57334},   {4, 0x59380, 0x59334},
    {4, 0xB0640, 0xB0667},   {4, 0xAF640, 0xAF667},   {4, 0xB1640, 0xB1667},
    {4, 0x160C60, 0x160CCD}, {4, 0x15FC60, 0x15FCCD}, {4, 0x161C60, 0x161CCD},
    {3, 0x2C1900, 0x2C199A}, {3, 0x2B9900, 0x2B99A0}, {3, 0x2C9900, 0x2C99A0},
    {3, 0x583300, 0x583338}, {3, 0x57B300, 0x57B338}, {3, 0x58B300, 0x58B338},
    {3, 0xB06600, 0xB06668}, {3, 0xAFE600, 0xAFE668}, {3, 0xB0E600, 0xB0E668},
};

static ULONG ExactFeedbackValue(ULONG ulValueSize, ULONG ulValue)
{
    for (const FeedbackCorrection& Row : g_FeedbackCorrections) {
        if (Row.ulValueSize == ulValueSize && Row.ulReceived == ulValue) {
            return Row.ulExact;
        }
    }
    return ulValue;
}

VOID CUSBStream20Render::ApplyFeedback(const _URB_ISOCH_TRANSFER& Iso, const UCHAR* pucValues, ULONG ulValueSize)
{
    ULONG ulPacketsPerSecond = m_ulPacketsPerFrame * 1000;
    LONG lNominal = static_cast<LONG>(m_CurrentWaveFormat.Format.nSamplesPerSec);
    LONGLONG llSum = 0;
    LONG lKept = 0;
    for (ULONG i = 0; i < Iso.NumberOfPackets; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& Packet = Iso.IsoPacket[i];
        // A packet that brought no whole value (an idle or failing feedback endpoint) says
        // nothing about the rate.
        if (USBD_ERROR(Packet.Status) || Packet.Length < ulValueSize || Packet.Offset + ulValueSize > Iso.TransferBufferLength) {
            continue;
        }
        const UCHAR* pucValue = pucValues + Packet.Offset;
        ULONG ulValue = pucValue[0] | (pucValue[1] << 8) | (static_cast<ULONG>(pucValue[2]) << 16);
        if (ulValueSize == FEEDBACK_VALUE_HIGH_SPEED) {
            ulValue |= static_cast<ULONG>(pucValue[3]) << 24;
        } else {
            ulValue <<= 2;  // 10.14 to 16.16
        }
        ulValue = ExactFeedbackValue(ulValueSize, ulValue);
        ULONGLONG ullRate = static_cast<ULONGLONG>(ulValue >> 16) * ulPacketsPerSecond +
                            ((static_cast<ULONGLONG>(ulValue & 0xFFFF) * ulPacketsPerSecond) >> 16);
        LONGLONG llOff = static_cast<LONGLONG>(ullRate) - lNominal;
        if (llOff >= -FEEDBACK_WINDOW_HZ && llOff <= FEEDBACK_WINDOW_HZ) {
            llSum += static_cast<LONGLONG>(ullRate);
            lKept++;
        }
    }
    if (lKept == 0) {
        return;
    }
    LONG lAverage = static_cast<LONG>(llSum / lKept);
    LONG lOff = lAverage - lNominal;
    // A rate exactly half a millisecond's worth of frames off nominal per URB is pushed as
    // far again, so that the device's buffer recovers within the next URBs.
    LONG lStep = m_ulFramesPerUrb != 0 ? 500 / static_cast<LONG>(m_ulFramesPerUrb) : 0;
    if (lStep != 0 && (lOff == lStep || lOff == -lStep)) {
        lAverage += lOff;
    }
    SetCurrentRate(static_cast<ULONG>(lAverage));
}

// Under the send lock, the stream running. One feedback URB per data URB, one value per
// frame of the data URB; without a free feedback context the data URB goes on alone.
NTSTATUS CUSBStream20Render::BeforeDataUrb(PUSBDEVICE pUsbDevice)
{
    if (!HasFeedbackPipe() || m_pInterfaceInfo->NumberOfPipes < 2) {
        return STATUS_SUCCESS;
    }
    PUrbContext pContext = TakeContextFrom(&m_FeedbackContexts, USBSTREAM_MAX_URBS);
    if (pContext == nullptr) {
        return STATUS_SUCCESS;
    }
    ULONG ulValueSize = pUsbDevice->IsHighSpeed() ? FEEDBACK_VALUE_HIGH_SPEED : FEEDBACK_VALUE_FULL_SPEED;
    ULONG ulPackets = m_ulFramesPerUrb;
    RtlZeroMemory(pContext->pvBuffer, ulPackets * ulValueSize);
    _URB_ISOCH_TRANSFER& Iso = PrepareIsochUrb(pContext, m_ucFeedbackPipeIndex,
                                               USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP);
    for (ULONG i = 0; i < ulPackets; ++i) {
        Iso.IsoPacket[i].Offset = i * ulValueSize;
        Iso.IsoPacket[i].Length = ulValueSize;
    }
    Iso.TransferBufferLength = ulPackets * ulValueSize;
    Iso.NumberOfPackets = ulPackets;
    Iso.StartFrame = 0;
    pContext->ulByteCount = ulPackets * ulValueSize;
    return SubmitContext(pUsbDevice, pContext, FeedbackCompletionRoutine);
}

// DISPATCH_LEVEL.
NTSTATUS CUSBStream20Render::FeedbackCompletionRoutine(PDEVICE_OBJECT, PIRP pIrp, PVOID pvContext)
{
    PUrbContext pContext = static_cast<PUrbContext>(pvContext);
    return static_cast<CUSBStream20Render*>(pContext->pStream)->CompleteFeedbackUrb(pIrp, pContext);
}

NTSTATUS CUSBStream20Render::CompleteFeedbackUrb(PIRP pIrp, PUrbContext pContext)
{
    NTSTATUS ntStatus = pIrp->IoStatus.Status;
    const _URB_ISOCH_TRANSFER& Iso = pContext->pUrb->UrbIsochronousTransfer;
    if (ReadAcquire(&m_lState) == USBSTREAM_RUNNING && ntStatus != STATUS_CANCELLED) {
        if (!NT_SUCCESS(ntStatus) || USBD_ERROR(Iso.Hdr.Status)) {
            RaiseRecovery();
            DbgPrint("FeedbackUrb URB Status = %x ntStatus = %x\n", Iso.Hdr.Status, ntStatus);
        } else if (m_ulFramesPerUrb != 0) {
            ApplyFeedback(Iso, static_cast<const UCHAR*>(pContext->pvBuffer), pContext->ulByteCount / m_ulFramesPerUrb);
        }
    }
    // The context goes back before the count falls: at zero the stream may free it.
    ReturnContextTo(&m_FeedbackContexts, pContext);
    FinishCompletion();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- capture ----
// Out of line like every stream constructor: the zeroed pool block from operator new must
// not be optimised away against an inlined constructor.
CUSBStream20Capture::CUSBStream20Capture(PUNKNOWN pUnknownOuter, UCHAR ucInterfaceNumber, UCHAR ucTerminalId,
                                         ULONG ulClockId, PAUDIOGRAPH pGraph)
    : CUSBStream10Capture(pUnknownOuter, ucInterfaceNumber, USBSTREAM20_TAG), m_ucTerminalId(ucTerminalId),
      m_ulClockId(ulClockId), m_pGraph(pGraph)
{
}

CUSBStream20Capture::~CUSBStream20Capture()
{
    ShutdownCyclicControl();
}

// PASSIVE_LEVEL, inside OpenStream: the clock must run at the format's rate before the
// interface is selected.
NTSTATUS CUSBStream20Capture::OnOpeningStream(PUSBDEVICE)
{
    PAGED_CODE();
    return Uac2SetClockFrequency(m_pGraph, m_ulClockId, m_CurrentWaveFormat.Format.nSamplesPerSec);
}

BOOLEAN CUSBStream20Capture::IsAlternateSettingValid(UCHAR ucAlternateSetting)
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

// DISPATCH_LEVEL. Exactly the bytes of this URB reach the client, from where the URB's
// first packet went into the ring; a URB that brought nothing delivers nothing.
VOID CUSBStream20Capture::GatherData(PURB pUrb, PUCHAR pucBuffer)
{
    _URB_ISOCH_TRANSFER& Iso = pUrb->UrbIsochronousTransfer;
    ULONG ulBlockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    if (m_pucStaging == nullptr || m_ulStagingSize == 0 || ulBlockAlign == 0 || m_ulPacketsPerFrame == 0) {
        return;
    }
    ULONG ulSilence = (m_CurrentWaveFormat.Format.nSamplesPerSec / m_ulPacketsPerFrame / 1000 + 1) * ulBlockAlign;
    KIRQL kIrql;
    KeAcquireSpinLock(&m_CaptureLock, &kIrql);
    ULONG ulStart = m_ulStagingWrite;
    ULONG ulBytes = 0;
    for (ULONG i = 0; i < Iso.NumberOfPackets; ++i) {
        ulBytes += StagePacket(Iso.IsoPacket[i], pucBuffer, ulSilence);
    }
    // More than a ring's worth in one URB: only the last ring's worth is still there.
    if (ulBytes > m_ulStagingSize) {
        ulStart = m_ulStagingWrite;
        ulBytes = m_ulStagingSize;
    }
    if (ulBytes != 0) {
        DeliverFromRing(ulStart, ulBytes);
    }
    KeReleaseSpinLock(&m_CaptureLock, kIrql);
}
