// The wave stream as its port's DMA channel: a cyclic buffer in system memory.
#include "wave/MiniportWaveCyclicStream.h"

// PASSIVE_LEVEL. The new buffer is taken before the old one goes, so a failure leaves the
// stream playable; the swap happens under the position lock that the fills hold.
NTSTATUS CMiniportWaveCyclicStream::AllocateBuffer(ULONG ulBufferSize, PPHYSICAL_ADDRESS)
{
    PAGED_CODE();
    if (ulBufferSize == 0) {
        return STATUS_INVALID_PARAMETER;  // every position is taken modulo this size
    }
    auto pucBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, ulBufferSize, WAVE_BUFFER_TAG));
    if (pucBuffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pucBuffer, ulBufferSize);
    KIRQL kIrql;
    KeAcquireSpinLock(&m_PositionLock, &kIrql);
    PUCHAR pucOld = m_pucBuffer;
    m_pucBuffer = pucBuffer;
    m_ulCompletedPosition = 0;
    m_ulLastPosition = 0;
    m_ulCompletedTotal = 0;
    m_ulCurrentSegment = 0;
    m_ulCaptureWritten = 0;
    m_ulCaptureCarry = 0;
    m_ucResuming = 0;  // the positions start again with the new buffer
    m_ulAllocatedSize = ulBufferSize;
    m_ulBufferSize = ulBufferSize;
    if (m_ulFillPosition >= ulBufferSize) {
        m_ulFillPosition = 0;
    }
    KeReleaseSpinLock(&m_PositionLock, kIrql);
    if (pucOld != nullptr) {
        ExFreePoolWithTag(pucOld, WAVE_BUFFER_TAG);
    }
    return STATUS_SUCCESS;
}

void CMiniportWaveCyclicStream::FreeBuffer()
{
    KIRQL kIrql;
    KeAcquireSpinLock(&m_PositionLock, &kIrql);
    PUCHAR pucOld = m_pucBuffer;
    m_pucBuffer = nullptr;
    m_ulAllocatedSize = 0;
    m_ulBufferSize = 0;
    KeReleaseSpinLock(&m_PositionLock, kIrql);
    if (pucOld != nullptr) {
        ExFreePoolWithTag(pucOld, WAVE_BUFFER_TAG);
    }
}

// Only a smaller size is taken: the buffer itself never grows behind the port's back.
void CMiniportWaveCyclicStream::SetBufferSize(ULONG ulBufferSize)
{
    if (ulBufferSize < m_ulAllocatedSize) {
        m_ulBufferSize = ulBufferSize;
    }
}

PHYSICAL_ADDRESS CMiniportWaveCyclicStream::PhysicalAddress()
{
    PHYSICAL_ADDRESS Address;
    Address.QuadPart = 0;
    return Address;
}

BOOLEAN CMiniportWaveCyclicStream::InsideBuffer(PVOID pvAddress, ULONG ulByteCount) const
{
    auto pucAddress = static_cast<PUCHAR>(pvAddress);
    return m_pucBuffer != nullptr && pucAddress >= m_pucBuffer && ulByteCount <= m_ulAllocatedSize &&
           static_cast<ULONG_PTR>(pucAddress - m_pucBuffer) <= m_ulAllocatedSize - ulByteCount;
}

// DISPATCH_LEVEL (the port's service routine). Into the cyclic buffer.
void CMiniportWaveCyclicStream::CopyTo(PVOID pvDestination, PVOID pvSource, ULONG ulByteCount)
{
    KIRQL kIrql;
    KeAcquireSpinLock(&m_PositionLock, &kIrql);
    if (InsideBuffer(pvDestination, ulByteCount) && pvSource != nullptr) {
        RtlCopyMemory(pvDestination, pvSource, ulByteCount);
    }
    KeReleaseSpinLock(&m_PositionLock, kIrql);
}

// DISPATCH_LEVEL. Out of the cyclic buffer.
void CMiniportWaveCyclicStream::CopyFrom(PVOID pvDestination, PVOID pvSource, ULONG ulByteCount)
{
    KIRQL kIrql;
    KeAcquireSpinLock(&m_PositionLock, &kIrql);
    if (InsideBuffer(pvSource, ulByteCount) && pvDestination != nullptr) {
        RtlCopyMemory(pvDestination, pvSource, ulByteCount);
    }
    KeReleaseSpinLock(&m_PositionLock, kIrql);
}

void CMiniportWaveCyclicStream::Silence(PVOID pvBuffer, ULONG ulByteCount)
{
    KIRQL kIrql;
    KeAcquireSpinLock(&m_PositionLock, &kIrql);
    if (InsideBuffer(pvBuffer, ulByteCount)) {
        RtlFillMemory(pvBuffer, ulByteCount, m_Format.Format.wBitsPerSample == 8 ? 0x80 : 0);
    }
    KeReleaseSpinLock(&m_PositionLock, kIrql);
}
