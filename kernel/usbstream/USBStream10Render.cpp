// CUSBStream10Render: class 1.0 playback with a packet schedule that follows the rate exactly.
#include "usbstream/USBStream10.h"

NTSTATUS CUSBStream10Render::ComputeStreamShape(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting, PULONG pulBufferSize)
{
    ULONG ulRate = m_CurrentWaveFormat.Format.nSamplesPerSec;
    m_ulSamplesPerPacket = ulRate / (m_ulPacketsPerFrame * 1000);
    // One spare sample frame per packet for the packets that carry one more.
    *pulBufferSize = (ulRate / 1000 / m_ulPacketsPerFrame + 1) * m_CurrentWaveFormat.Format.nBlockAlign * m_ulFramesPerUrb *
                     m_ulPacketsPerFrame;
    return STATUS_SUCCESS;
}

// The accumulator carries the fraction of a sample frame from packet to packet and from
// URB to URB, so the packets sum to the rate exactly with integer arithmetic.
ULONG CUSBStream10Render::SchedulePackets(PUSBD_ISO_PACKET_DESCRIPTOR pPackets, ULONG ulPackets, ULONG ulRate)
{
    LONG lPacketsPerSecond = static_cast<LONG>(m_ulPacketsPerFrame * 1000);
    LONG lBase = static_cast<LONG>(m_ulSamplesPerPacket);
    LONG lRemainder = static_cast<LONG>(ulRate) - lBase * lPacketsPerSecond;
    ULONG ulBlockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    ULONG ulBytes = 0;
    for (ULONG i = 0; i < ulPackets; ++i) {
        m_lRateAccumulator += lRemainder;
        LONG lExtra = m_lRateAccumulator / lPacketsPerSecond;
        m_lRateAccumulator %= lPacketsPerSecond;
        ULONG ulLength = static_cast<ULONG>(lBase + lExtra) * ulBlockAlign;
        pPackets[i].Offset = ulBytes;
        pPackets[i].Length = ulLength;
        pPackets[i].Status = 0;
        ulBytes += ulLength;
    }
    return ulBytes;
}

// The packets follow the schedule; the current client fills the buffer and may lower
// the byte count, the processing pass runs over what it filled.
ULONG CUSBStream10Render::LayOutDataUrb(PUrbContext pContext, _URB_ISOCH_TRANSFER& Iso, ULONG ulPackets)
{
    ULONG ulBytes = SchedulePackets(Iso.IsoPacket, ulPackets, GetScheduleRate());
    StreamNotification Fill;
    RtlZeroMemory(&Fill, sizeof(Fill));
    Fill.pClient = m_pCurrentClient;
    Fill.ulCode = STREAM_NOTIFY_RENDER_FILL;
    Fill.Data.pvBuffer = pContext->pvBuffer;
    Fill.Data.ulByteCount = ulBytes;
    ExNotifyCallback(m_pCyclicCallback, &Fill, nullptr);
    ULONG ulFilled = Fill.Data.ulByteCount < ulBytes ? Fill.Data.ulByteCount : ulBytes;
    m_Processor.Process(&m_CurrentWaveFormat, this, pContext->pvBuffer, ulFilled);
    return ulBytes;
}

USBD_STATUS CUSBStream10Render::GetTransferStatus(const _URB_ISOCH_TRANSFER& Iso)
{
    for (ULONG i = 0; i < Iso.NumberOfPackets; ++i) {
        if (USBD_ERROR(Iso.IsoPacket[i].Status)) {
            return Iso.IsoPacket[i].Status;
        }
    }
    return Iso.Hdr.Status;
}

// DISPATCH_LEVEL.
NTSTATUS CUSBStream10Render::CompleteStreamUrb(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUrbContext pContext)
{
    NTSTATUS ntStatus = pIrp->IoStatus.Status;
    if (ReadAcquire(&m_lState) == USBSTREAM_RUNNING) {
        if (ntStatus == STATUS_DEVICE_NOT_CONNECTED || ntStatus == STATUS_NO_SUCH_DEVICE) {
            WriteUCharRelease(&m_ucDeviceGone, 1);
        }
        Notify(m_pCurrentClient, STREAM_NOTIFY_BYTES_MOVED, pContext->ulByteCount, 0, nullptr);
        if (ntStatus == STATUS_CANCELLED) {
            ReturnContext(pContext);
        } else {
            USBD_STATUS UrbStatus = GetTransferStatus(pContext->pUrb->UrbIsochronousTransfer);
            ReturnContext(pContext);
            if (!NT_SUCCESS(ntStatus) || USBD_ERROR(UrbStatus)) {
                RaiseRecovery();
                TraceTransferError(ntStatus, UrbStatus);
            } else if (ReadAcquire(&m_lRecoveryFlag) == USBSTREAM_RECOVERY_IDLE) {
                SendStreamUrb();
            }
        }
    } else {
        Notify(m_pCurrentClient, STREAM_NOTIFY_BYTES_MOVED, pContext->ulByteCount, 0, nullptr);
        ReturnContext(pContext);
    }
    FinishCompletion();
    return STATUS_MORE_PROCESSING_REQUIRED;
}
