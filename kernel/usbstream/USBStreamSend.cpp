// CUSBStream: building and submitting the data URBs every stream class sends alike; the
// class lays out the packets (and render fills the buffer) in between.
#include "usbstream/USBStream.h"

_URB_ISOCH_TRANSFER& CUSBStream::PrepareIsochUrb(PUrbContext pContext, UCHAR ucPipeIndex, ULONG ulTransferFlags)
{
    PURB pUrb = pContext->pUrb;
    RtlZeroMemory(pUrb, m_ulUrbSize);
    _URB_ISOCH_TRANSFER& Iso = pUrb->UrbIsochronousTransfer;
    Iso.Hdr.Length = static_cast<USHORT>(m_ulUrbSize);
    Iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    Iso.PipeHandle = m_pInterfaceInfo->Pipes[ucPipeIndex].PipeHandle;
    Iso.TransferFlags = ulTransferFlags;
    Iso.TransferBuffer = pContext->pvBuffer;
    return Iso;
}

// PASSIVE_LEVEL (start, restart, the cyclic thread) or DISPATCH_LEVEL (completions).
NTSTATUS CUSBStream::SendStreamUrb()
{
    KIRQL kIrql;
    KeAcquireSpinLock(&m_SendLock, &kIrql);
    PUSBDEVICE pUsbDevice = nullptr;
    NTSTATUS ntStatus = GetUsbDevice(&pUsbDevice);
    if (!NT_SUCCESS(ntStatus)) {
        KeReleaseSpinLock(&m_SendLock, kIrql);
        return ntStatus;
    }
    ntStatus = CheckSendable();
    if (NT_SUCCESS(ntStatus)) {
        // Only a device found gone stops the data URB; a feedback URB that could not be
        // sent leaves the data URB to go on alone.
        NTSTATUS ntBefore = BeforeDataUrb(pUsbDevice);
        if (ntBefore == STATUS_DEVICE_NOT_CONNECTED || ntBefore == STATUS_NO_SUCH_DEVICE) {
            ntStatus = ntBefore;
        }
    }
    PUrbContext pContext = NT_SUCCESS(ntStatus) ? TakeContext() : nullptr;
    if (pContext == nullptr) {
        pUsbDevice->Release();
        KeReleaseSpinLock(&m_SendLock, kIrql);
        return NT_SUCCESS(ntStatus) ? STATUS_BUFFER_TOO_SMALL : ntStatus;
    }
    ULONG ulPackets = m_ulPacketsPerFrame * m_ulFramesPerUrb;
    ULONG ulFlags = (IsCaptureStream() ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT) |
                    (m_ucExplicitStart ? 0 : USBD_START_ISO_TRANSFER_ASAP);
    _URB_ISOCH_TRANSFER& Iso = PrepareIsochUrb(pContext, m_ucDataPipeIndex, ulFlags);
    ULONG ulBytes = LayOutDataUrb(pContext, Iso, ulPackets);
    Iso.TransferBufferLength = ulBytes;
    Iso.NumberOfPackets = ulPackets;
    pContext->ulByteCount = ulBytes;
    if (m_ucExplicitStart) {
        Iso.StartFrame = m_ulNextStartFrame;
        m_ulNextStartFrame += m_ulFramesPerUrb;
    }
    ntStatus = SubmitContext(pUsbDevice, pContext);
    pUsbDevice->Release();
    KeReleaseSpinLock(&m_SendLock, kIrql);
    return ntStatus;
}
