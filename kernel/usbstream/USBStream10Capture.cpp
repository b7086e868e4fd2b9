// CUSBStream10Capture: class 1.0 recording through a 40 ms staging ring.
#include "usbstream/USBStream10.h"

#define USBSTREAM_PACKET_BYTES_MASK 0x07FF  // wMaxPacketSize bits 0-10: bytes per transaction
#define USBSTREAM_MAX_TRANSACTIONS 3        // per microframe; the fourth value is reserved

// Samples per packet is the largest packet the endpoint can send, in frames. On a
// high-speed endpoint wMaxPacketSize bits 11-12 add up to two transactions per
// microframe, each as long as bits 0-10 say; the packet slot holds them all, or such a
// packet would lose its end. The bits are reserved at full speed and mean nothing there.
NTSTATUS CUSBStream10Capture::ComputeStreamShape(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting, PULONG pulBufferSize)
{
    ULONG ulBlockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    if (ulBlockAlign == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PUSB_ENDPOINT_DESCRIPTOR pEndpoint = FindDataEndpoint(pUsbDevice, ucAlternateSetting);
    if (pEndpoint != nullptr) {
        ULONG ulPacketBytes = pEndpoint->wMaxPacketSize & USBSTREAM_PACKET_BYTES_MASK;
        if (pUsbDevice->IsHighSpeed()) {
            ULONG ulTransactions = 1 + ((pEndpoint->wMaxPacketSize >> 11) & 0x3);
            ulPacketBytes *= ulTransactions > USBSTREAM_MAX_TRANSACTIONS ? USBSTREAM_MAX_TRANSACTIONS : ulTransactions;
        }
        m_ulSamplesPerPacket = ulPacketBytes / ulBlockAlign;
    } else {
        m_ulSamplesPerPacket = m_CurrentWaveFormat.Format.nSamplesPerSec / (m_ulPacketsPerFrame * 1000) + 6;
    }
    if (m_ulSamplesPerPacket == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulBufferSize = ulBlockAlign * m_ulFramesPerUrb * m_ulPacketsPerFrame * m_ulSamplesPerPacket;
    return STATUS_SUCCESS;
}

// Every packet gets a slot of the largest packet the endpoint can send.
ULONG CUSBStream10Capture::LayOutDataUrb(PUrbContext, _URB_ISOCH_TRANSFER& Iso, ULONG ulPackets)
{
    ULONG ulSlot = m_CurrentWaveFormat.Format.nBlockAlign * m_ulSamplesPerPacket;
    for (ULONG i = 0; i < ulPackets; ++i) {
        Iso.IsoPacket[i].Offset = i * ulSlot;
    }
    return ulPackets * ulSlot;
}

// An empty packet that completed without error stands for the frames the device did not
// send: it becomes silence, never longer than the packet's slot. A packet longer than its
// slot (a babbling device) is cut to the slot.
ULONG CUSBStream10Capture::StagePacket(const USBD_ISO_PACKET_DESCRIPTOR& Packet, PUCHAR pucBuffer, ULONG ulSilence)
{
    if (USBD_ERROR(Packet.Status)) {
        return 0;
    }
    ULONG ulSlot = m_CurrentWaveFormat.Format.nBlockAlign * m_ulSamplesPerPacket;
    ULONG ulLength = Packet.Length < ulSlot ? Packet.Length : ulSlot;
    PUCHAR pucPacket = pucBuffer + Packet.Offset;
    if (ulLength == 0) {
        ulLength = ulSilence < ulSlot ? ulSilence : ulSlot;
        RtlZeroMemory(pucPacket, ulLength);
    }
    // A packet larger than the whole ring keeps only its last ring's worth.
    if (ulLength > m_ulStagingSize) {
        pucPacket += ulLength - m_ulStagingSize;
        ulLength = m_ulStagingSize;
    }
    ULONG ulFirst = m_ulStagingSize - m_ulStagingWrite;
    if (ulFirst > ulLength) {
        ulFirst = ulLength;
    }
    RtlCopyMemory(m_pucStaging + m_ulStagingWrite, pucPacket, ulFirst);
    RtlCopyMemory(m_pucStaging, pucPacket + ulFirst, ulLength - ulFirst);
    m_ulStagingWrite = (m_ulStagingWrite + ulLength) % m_ulStagingSize;
    return ulLength;
}

VOID CUSBStream10Capture::DeliverFromRing(ULONG ulStart, ULONG ulBytes)
{
    ULONG ulFirst = m_ulStagingSize - ulStart;
    if (ulFirst > ulBytes) {
        ulFirst = ulBytes;
    }
    m_Processor.Process(&m_CurrentWaveFormat, this, m_pucStaging + ulStart, ulFirst);
    Notify(m_pCurrentClient, STREAM_NOTIFY_CAPTURE_DATA, ulFirst, 0, m_pucStaging + ulStart);
    if (ulBytes > ulFirst) {
        m_Processor.Process(&m_CurrentWaveFormat, this, m_pucStaging, ulBytes - ulFirst);
        Notify(m_pCurrentClient, STREAM_NOTIFY_CAPTURE_DATA, ulBytes - ulFirst, 0, m_pucStaging);
    }
    Notify(m_pCurrentClient, STREAM_NOTIFY_BYTES_MOVED, ulBytes, 0, nullptr);
}

// DISPATCH_LEVEL.
VOID CUSBStream10Capture::GatherData(PURB pUrb, PUCHAR pucBuffer)
{
    _URB_ISOCH_TRANSFER& Iso = pUrb->UrbIsochronousTransfer;
    ULONG ulBlockAlign = m_CurrentWaveFormat.Format.nBlockAlign;
    if (m_pucStaging == nullptr || m_ulStagingSize == 0 || ulBlockAlign == 0) {
        return;
    }
    ULONG ulSilence = (m_CurrentWaveFormat.Format.nSamplesPerSec / 1000 + 1) * ulBlockAlign;
    KIRQL kIrql;
    KeAcquireSpinLock(&m_CaptureLock, &kIrql);
    for (ULONG i = 0; i < Iso.NumberOfPackets; ++i) {
        StagePacket(Iso.IsoPacket[i], pucBuffer, ulSilence);
    }
    ULONG ulAvailable = (m_ulStagingWrite + m_ulStagingSize - m_ulStagingRead) % m_ulStagingSize;
    ULONG ulDeliver = ulAvailable / ulBlockAlign * ulBlockAlign;
    if (ulDeliver >= ulBlockAlign) {
        DeliverFromRing(m_ulStagingRead, ulDeliver);
        m_ulStagingRead = (m_ulStagingRead + ulDeliver) % m_ulStagingSize;
    }
    KeReleaseSpinLock(&m_CaptureLock, kIrql);
}

// DISPATCH_LEVEL. Capture completions do not set the device-gone flag.
NTSTATUS CUSBStream10Capture::CompleteStreamUrb(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUrbContext pContext)
{
    NTSTATUS ntStatus = pIrp->IoStatus.Status;
    if (NT_SUCCESS(ntStatus)) {
        GatherData(pContext->pUrb, static_cast<PUCHAR>(pContext->pvBuffer));
    }
    if (ReadAcquire(&m_lState) == USBSTREAM_RUNNING) {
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
        ReturnContext(pContext);
    }
    FinishCompletion();
    return STATUS_MORE_PROCESSING_REQUIRED;
}
