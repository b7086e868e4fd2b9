// CMiniportWaveCyclicStream: creation, format, state changes as a USB-stream client,
// the notification callback and the position.
#include "wave/MiniportWaveCyclicStream.h"

CMiniportWaveCyclicStream::CMiniportWaveCyclicStream(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter)
{
    KeInitializeMutex(&m_StateMutex, 0);
    KeInitializeSpinLock(&m_PositionLock);
}

// PASSIVE_LEVEL. Steps down one state at a time so the USB-stream client leaves in order.
CMiniportWaveCyclicStream::~CMiniportWaveCyclicStream()
{
    PAGED_CODE();
    while (m_State > KSSTATE_STOP) {
        SetState(static_cast<KSSTATE>(m_State - 1));
    }
    FreeBuffer();
    if (m_pServiceGroup != nullptr) {
        m_pServiceGroup->Release();
    }
    if (m_pEngine != nullptr) {
        m_pEngine->Release();
    }
    if (m_pMiniport != nullptr) {
        if (m_ucCounted) {
            m_pMiniport->StreamClosed(m_ulPin);
        }
        static_cast<IMiniportWaveCyclic*>(m_pMiniport)->Release();
    }
}

NTSTATUS CMiniportWaveCyclicStream::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (ppvObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMiniportWaveCyclicStream)) {
        *ppvObject = static_cast<IMiniportWaveCyclicStream*>(this);
    } else if (IsEqualGUID(riid, IID_IDmaChannel)) {
        *ppvObject = static_cast<IDmaChannel*>(this);
    } else if (IsEqualGUID(riid, IID_IDrmAudioStream)) {
        *ppvObject = static_cast<IDrmAudioStream*>(this);
    } else {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL. NewStream has already counted the stream in the miniport's open streams;
// the stream gives that back at its destruction whatever happens here.
NTSTATUS CMiniportWaveCyclicStream::Init(CMiniportWaveCyclic* pMiniport, ULONG ulPin, BOOLEAN bCapture,
                                         PKSDATAFORMAT pDataFormat, PSTREAMENGINE pEngine)
{
    PAGED_CODE();
    m_pMiniport = pMiniport;
    static_cast<IMiniportWaveCyclic*>(m_pMiniport)->AddRef();
    m_ulPin = ulPin;
    m_ucCounted = 1;
    m_pEngine = pEngine;
    m_pEngine->AddRef();
    m_ucCapture = bCapture ? 1 : 0;
    m_State = KSSTATE_STOP;
    m_ulNotificationInterval = WAVE_NOTIFICATION_MS;
    m_ulFramesPerUrb = WAVE_FRAMES_PER_URB;

    NTSTATUS ntStatus = PcNewServiceGroup(&m_pServiceGroup, nullptr);
    if (!NT_SUCCESS(ntStatus)) {
        m_pServiceGroup = nullptr;
        return ntStatus;
    }
    ntStatus = m_pMiniport->ExtractFormat(pDataFormat, &m_Format);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = AllocateBuffer(m_Format.Format.nAvgBytesPerSec / 20, nullptr);  // 50 ms
    }
    return ntStatus;
}

// PASSIVE_LEVEL.
NTSTATUS CMiniportWaveCyclicStream::SetFormat(PKSDATAFORMAT pDataFormat)
{
    PAGED_CODE();
    if (m_State == KSSTATE_RUN) {
        return STATUS_UNSUCCESSFUL;
    }
    WAVEFORMATEXTENSIBLE Format;
    NTSTATUS ntStatus = m_pMiniport->ExtractFormat(pDataFormat, &Format);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    if (Format.Format.nSamplesPerSec != m_Format.Format.nSamplesPerSec ||
        Format.Format.nChannels != m_Format.Format.nChannels ||
        Format.Format.wBitsPerSample != m_Format.Format.wBitsPerSample) {
        ntStatus = AllocateBuffer(Format.Format.nAvgBytesPerSec / 20, nullptr);
        if (NT_SUCCESS(ntStatus)) {
            RtlCopyMemory(&m_Format, &Format, sizeof(Format));
            m_ulFillPosition = 0;
        }
    }
    return ntStatus;
}

ULONG CMiniportWaveCyclicStream::SetNotificationFreq(ULONG, PULONG pulFramingSize)
{
    if (pulFramingSize != nullptr) {
        *pulFramingSize = m_Format.Format.wBitsPerSample / 8 *
                          (m_Format.Format.nSamplesPerSec * WAVE_NOTIFICATION_MS / 1000) * m_Format.Format.nChannels;
    }
    return m_ulNotificationInterval;
}

// PASSIVE_LEVEL.
NTSTATUS CMiniportWaveCyclicStream::SetState(KSSTATE NewState)
{
    PAGED_CODE();
    KeWaitForSingleObject(&m_StateMutex, Executive, KernelMode, FALSE, nullptr);
    if (NewState == m_State) {
        KeReleaseMutex(&m_StateMutex, FALSE);
        return STATUS_SUCCESS;
    }
    PUSBSTREAM pUsbStream = nullptr;
    NTSTATUS ntStatus = m_pEngine->QueryInterface(IID_IUSBStream, reinterpret_cast<PVOID*>(&pUsbStream));
    if (!NT_SUCCESS(ntStatus)) {
        KeReleaseMutex(&m_StateMutex, FALSE);
        return ntStatus;
    }
    KIRQL kIrql;
    switch (NewState) {
    case KSSTATE_STOP:
    case KSSTATE_ACQUIRE:
        if (m_State == KSSTATE_RUN) {
            LeaveRun(pUsbStream);  // a port that skips pause still stops the client
        }
        KeAcquireSpinLock(&m_PositionLock, &kIrql);
        ResetPositions();
        m_ulFillPosition = 0;
        m_ucResuming = 0;
        KeReleaseSpinLock(&m_PositionLock, kIrql);
        break;
    case KSSTATE_PAUSE:
        if (m_State == KSSTATE_RUN) {
            LeaveRun(pUsbStream);
        }
        KeAcquireSpinLock(&m_PositionLock, &kIrql);
        if (m_State == KSSTATE_RUN) {
            HoldPositions();
        }
        m_ulLastPosition = m_ulCompletedPosition;
        KeReleaseSpinLock(&m_PositionLock, kIrql);
        break;
    case KSSTATE_RUN:
        ntStatus = EnterRun(pUsbStream);
        break;
    default:
        ntStatus = STATUS_INVALID_PARAMETER;
        break;
    }
    if (NT_SUCCESS(ntStatus)) {
        m_State = NewState;
    }
    pUsbStream->Release();
    KeReleaseMutex(&m_StateMutex, FALSE);
    return ntStatus;
}

// PASSIVE_LEVEL, state mutex held. The stream becomes the wave client (key 2) of its USB
// stream and starts two frames after the current one.
NTSTATUS CMiniportWaveCyclicStream::EnterRun(PUSBSTREAM pUsbStream)
{
    PAGED_CODE();
    if (m_pucBuffer == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    KIRQL kIrql;
    KeAcquireSpinLock(&m_PositionLock, &kIrql);
    m_ulOwnBytesPerMs = m_Format.Format.nAvgBytesPerSec / 1000;
    m_ulOwnThousandths = m_Format.Format.nAvgBytesPerSec % 1000;
    RtlZeroMemory(&m_QueuedForeign, sizeof(m_QueuedForeign));
    RtlZeroMemory(&m_CompletedForeign, sizeof(m_CompletedForeign));
    KeReleaseSpinLock(&m_PositionLock, kIrql);

    PStreamClient pClient = nullptr;
    NTSTATUS ntStatus = pUsbStream->RegisterClient(USBSTREAM_KEY_WAVE, &m_Format, WAVE_FRAMES_PER_URB,
                                                   WAVE_URBS_IN_FLIGHT, NotificationCallback, this, &pClient);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    KeAcquireSpinLock(&m_PositionLock, &kIrql);
    m_pClient = pClient;
    m_pvClientHandle = pClient->pvRegistration;
    KeReleaseSpinLock(&m_PositionLock, kIrql);

    ULONG ulFramesPerUrb = 0;
    ULONG ulFrame = 0;
    ntStatus = pUsbStream->AcquireClient(m_pvClientHandle, &ulFramesPerUrb, &ulFrame);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pUsbStream->StartClient(m_pvClientHandle, ulFrame + 2, &ulFramesPerUrb);
        if (!NT_SUCCESS(ntStatus)) {
            pUsbStream->ReleaseClient(m_pvClientHandle);
        }
    }
    if (!NT_SUCCESS(ntStatus)) {
        ForgetClient(pUsbStream);
        return ntStatus;
    }
    KeAcquireSpinLock(&m_PositionLock, &kIrql);
    m_ullSegmentTime = Now();
    m_ucResuming = 0;  // a later restart of the USB stream for this client starts afresh
    KeReleaseSpinLock(&m_PositionLock, kIrql);
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL, state mutex held.
VOID CMiniportWaveCyclicStream::LeaveRun(PUSBSTREAM pUsbStream)
{
    PAGED_CODE();
    pUsbStream->StopClient(m_pvClientHandle);
    pUsbStream->ReleaseClient(m_pvClientHandle);
    ForgetClient(pUsbStream);
}

// PASSIVE_LEVEL, state mutex held. The client is forgotten before its record is freed, so
// a notification arriving in between finds no client and does nothing.
VOID CMiniportWaveCyclicStream::ForgetClient(PUSBSTREAM pUsbStream)
{
    PAGED_CODE();
    PVOID pvHandle = m_pvClientHandle;
    KIRQL kIrql;
    KeAcquireSpinLock(&m_PositionLock, &kIrql);
    m_pClient = nullptr;
    m_pvClientHandle = nullptr;
    KeReleaseSpinLock(&m_PositionLock, kIrql);
    pUsbStream->UnregisterClient(pvHandle);
}

VOID CMiniportWaveCyclicStream::ResetPositions()
{
    m_ulCompletedPosition = 0;
    m_ulCompletedTotal = 0;
    m_ulLastPosition = 0;
    m_ulCurrentSegment = 0;
    RtlZeroMemory(m_aulSegmentRing, sizeof(m_aulSegmentRing));
    m_ulRingRead = 0;
    m_ulRingWrite = 0;
    m_ulCaptureWritten = 0;
    m_ulCaptureCarry = 0;
}

// Leaving run for pause. The USB stream gives the client up, so the next run restarts it
// with a fresh-start notification; the port must not see the position jump back or the
// audio replayed, so that run carries on from here instead. Every transfer has come back:
// the segment now playing is over, and for render the fill position already stands where
// the next transfer must read (the position counts the drained queue, which the first
// transfers after the pause carry, as after the first start). Until they do, the port
// must keep its writing a queue short of a whole buffer ahead, as it must at any start.
VOID CMiniportWaveCyclicStream::HoldPositions()
{
    if (m_ucCapture) {
        m_ulCompletedTotal += m_ulCurrentSegment;  // render counted it when it completed
    }
    m_ulCurrentSegment = 0;
    m_ulRingRead = m_ulRingWrite;
    m_ucResuming = 1;
}

// Under the position lock.
VOID CMiniportWaveCyclicStream::PushSegment(ULONG ulBytes)
{
    if (m_ulRingRead == m_ulRingWrite) {
        m_ulCurrentSegment = ulBytes;
    }
    m_aulSegmentRing[m_ulRingWrite] = ulBytes;
    m_ulRingWrite = (m_ulRingWrite + 1) % WAVE_SEGMENT_RING;
}

BOOLEAN CMiniportWaveCyclicStream::IsForeign(PStreamClient pClient) const
{
    return pClient != nullptr && pClient->Format.Format.nAvgBytesPerSec != m_Format.Format.nAvgBytesPerSec;
}

// Bytes of a client at another byte rate, as this stream's bytes for the same time. The
// whole milliseconds are converted; what is left of the foreign bytes waits for the next
// report. Under the position lock.
ULONG CMiniportWaveCyclicStream::ConvertForeignBytes(PForeignCount pCount, ULONG ulBytes)
{
    if (m_ulForeignBytesPerMs == 0) {
        return ulBytes;  // below 1000 bytes per second there is no whole-millisecond unit
    }
    LONG lPending = pCount->lRemainder + static_cast<LONG>(ulBytes);
    ULONG ulMilliseconds = lPending > 0 ? static_cast<ULONG>(lPending) / m_ulForeignBytesPerMs : 0;
    ULONG ulThousandths = m_ulForeignThousandths * ulMilliseconds + pCount->ulCarry;
    pCount->lRemainder = lPending - static_cast<LONG>(ulMilliseconds * m_ulForeignBytesPerMs) -
                         static_cast<LONG>(ulThousandths / 1000);
    pCount->ulCarry = ulThousandths % 1000;
    return ulMilliseconds * m_ulOwnBytesPerMs + (ulMilliseconds * m_ulOwnThousandths) / 1000;
}

// 10-microsecond units.
ULONGLONG CMiniportWaveCyclicStream::Now()
{
    LARGE_INTEGER liFrequency;
    LARGE_INTEGER liCounter = KeQueryPerformanceCounter(&liFrequency);
    ULONGLONG ullFrequency = static_cast<ULONGLONG>(liFrequency.QuadPart);
    if (ullFrequency == 0) {
        return 0;
    }
    ULONGLONG ullCounter = static_cast<ULONGLONG>(liCounter.QuadPart);
    return ullCounter / ullFrequency * 100000 + ullCounter % ullFrequency * 100000 / ullFrequency;
}

// Runs at the sender's IRQL (up to DISPATCH_LEVEL); every client of the USB stream hears
// every notification, so each handler checks whose it is.
VOID CMiniportWaveCyclicStream::NotificationCallback(PVOID pvContext, PVOID pvArgument1, PVOID)
{
    auto pThis = static_cast<CMiniportWaveCyclicStream*>(pvContext);
    auto pNotification = static_cast<PStreamNotification>(pvArgument1);
    if (pThis == nullptr || pNotification == nullptr || pThis->m_pClient == nullptr) {
        return;
    }
    switch (pNotification->ulCode) {
    case STREAM_NOTIFY_CLIENT_CHANGE:
        pThis->OnClientChange(pNotification);
        break;
    case STREAM_NOTIFY_RENDER_FILL:
        pThis->OnRenderFill(pNotification);
        break;
    case STREAM_NOTIFY_CAPTURE_DATA:
        pThis->OnCaptureData(pNotification);
        break;
    case STREAM_NOTIFY_BYTES_MOVED:
        pThis->OnBytesMoved(pNotification);
        break;
    default:
        break;
    }
}

// A fresh start for this stream's client restarts the positions. For render the first
// URBs carry the buffer's tail, so the fill starts that many bytes before the end and
// reaches position 0 with the first URB submitted after them.
VOID CMiniportWaveCyclicStream::OnClientChange(PStreamNotification pNotification)
{
    KIRQL kIrql;
    KeAcquireSpinLock(&m_PositionLock, &kIrql);
    if (m_pClient == nullptr || m_ulAllocatedSize == 0) {
        KeReleaseSpinLock(&m_PositionLock, kIrql);
        return;
    }
    ULONG ulFramesPerUrb = pNotification->Change.ulFramesPerUrb & ~STREAM_CHANGE_RESTARTED;
    ULONG ulUrbsInFlight = pNotification->Change.ulUrbsInFlight;
    if (pNotification->pClient == m_pClient && (pNotification->Change.ulFramesPerUrb & STREAM_CHANGE_RESTARTED) &&
        !m_ucResuming) {
        ResetPositions();
        if (m_ucCapture) {
            m_ulFillPosition = 0;
        } else {
            ULONG ulPrimed = (m_Format.Format.nSamplesPerSec / 1000) * m_Format.Format.nBlockAlign * ulFramesPerUrb *
                             ulUrbsInFlight;
            m_ulFillPosition = (m_ulAllocatedSize - ulPrimed % m_ulAllocatedSize) % m_ulAllocatedSize;
        }
    }
    m_ulOwnBytesPerMs = m_Format.Format.nAvgBytesPerSec / 1000;
    m_ulOwnThousandths = m_Format.Format.nAvgBytesPerSec % 1000;
    if (IsForeign(pNotification->pClient)) {
        ULONG ulForeignRate = pNotification->pClient->Format.Format.nAvgBytesPerSec;
        m_ulForeignBytesPerMs = ulForeignRate / 1000;
        m_ulForeignThousandths = ulForeignRate % 1000;
        RtlZeroMemory(&m_QueuedForeign, sizeof(m_QueuedForeign));
        RtlZeroMemory(&m_CompletedForeign, sizeof(m_CompletedForeign));
    }
    m_ulFramesPerUrb = ulFramesPerUrb;
    m_ulUrbsInFlight = ulUrbsInFlight;
    KeReleaseSpinLock(&m_PositionLock, kIrql);
}

VOID CMiniportWaveCyclicStream::OnRenderFill(PStreamNotification pNotification)
{
    KIRQL kIrql;
    KeAcquireSpinLock(&m_PositionLock, &kIrql);
    if (m_pClient == nullptr || !m_pClient->ulRunning || m_pucBuffer == nullptr) {
        KeReleaseSpinLock(&m_PositionLock, kIrql);
        return;
    }
    ULONG ulLength = pNotification->Data.ulByteCount;
    if (IsForeign(pNotification->pClient)) {
        // Another client owns the USB stream at another rate: only the time is counted.
        PushSegment(ConvertForeignBytes(&m_QueuedForeign, ulLength));
    } else if (ulLength < m_ulAllocatedSize) {
        if (pNotification->pClient == m_pClient && pNotification->Data.pvBuffer != nullptr) {
            PUCHAR pucTarget = static_cast<PUCHAR>(pNotification->Data.pvBuffer);
            ULONG ulFirst = WaveMin(ulLength, m_ulAllocatedSize - m_ulFillPosition);
            RtlCopyMemory(pucTarget, m_pucBuffer + m_ulFillPosition, ulFirst);
            RtlCopyMemory(pucTarget + ulFirst, m_pucBuffer, ulLength - ulFirst);
        }
        m_ulFillPosition = (m_ulFillPosition + ulLength) % m_ulAllocatedSize;
        PushSegment(ulLength);
    }
    KeReleaseSpinLock(&m_PositionLock, kIrql);
}

// Recorded data of another client's format is not this pin's audio: the buffer gets
// silence for the time it covers instead, converted to this stream's bytes when the
// client's byte rate differs (whole blocks; the rest waits for the next delivery). What
// is written here is what the next code 1 moves the record position by, so the position
// never passes data that was not written.
VOID CMiniportWaveCyclicStream::OnCaptureData(PStreamNotification pNotification)
{
    KIRQL kIrql;
    KeAcquireSpinLock(&m_PositionLock, &kIrql);
    if (m_pClient == nullptr || !m_pClient->ulRunning || m_pucBuffer == nullptr) {
        KeReleaseSpinLock(&m_PositionLock, kIrql);
        return;
    }
    ULONG ulLength = pNotification->Data.ulByteCount;
    BOOLEAN bOwn = pNotification->pClient == m_pClient && pNotification->Data.pvBuffer != nullptr;
    if (!bOwn && IsForeign(pNotification->pClient)) {
        ULONG ulBlockAlign = m_Format.Format.nBlockAlign != 0 ? m_Format.Format.nBlockAlign : 1;
        ULONG ulConverted = ConvertForeignBytes(&m_QueuedForeign, ulLength) + m_ulCaptureCarry;
        ulLength = ulConverted / ulBlockAlign * ulBlockAlign;
        m_ulCaptureCarry = ulConverted - ulLength;
    }
    if (ulLength < m_ulAllocatedSize) {
        ULONG ulFirst = WaveMin(ulLength, m_ulAllocatedSize - m_ulFillPosition);
        if (bOwn) {
            PUCHAR pucSource = static_cast<PUCHAR>(pNotification->Data.pvBuffer);
            RtlCopyMemory(m_pucBuffer + m_ulFillPosition, pucSource, ulFirst);
            RtlCopyMemory(m_pucBuffer, pucSource + ulFirst, ulLength - ulFirst);
        } else {
            UCHAR ucSilence = m_Format.Format.wBitsPerSample == 8 ? 0x80 : 0;
            RtlFillMemory(m_pucBuffer + m_ulFillPosition, ulFirst, ucSilence);
            RtlFillMemory(m_pucBuffer, ulLength - ulFirst, ucSilence);
        }
        m_ulFillPosition = (m_ulFillPosition + ulLength) % m_ulAllocatedSize;
        m_ulCaptureWritten += ulLength;
    }
    KeReleaseSpinLock(&m_PositionLock, kIrql);
}

// The port is woken after the lock is dropped: its service routine asks for the position.
VOID CMiniportWaveCyclicStream::OnBytesMoved(PStreamNotification pNotification)
{
    KIRQL kIrql;
    KeAcquireSpinLock(&m_PositionLock, &kIrql);
    if (m_pClient == nullptr || !m_pClient->ulRunning || m_ulAllocatedSize == 0) {
        KeReleaseSpinLock(&m_PositionLock, kIrql);
        return;
    }
    ULONG ulBytes = pNotification->ulBytesMoved;
    if (m_ucCapture) {
        // What the deliveries before this report wrote, whoever's they were.
        ulBytes = m_ulCaptureWritten;
        m_ulCaptureWritten = 0;
    } else if (IsForeign(pNotification->pClient)) {
        ulBytes = ConvertForeignBytes(&m_CompletedForeign, ulBytes);
    }
    m_ulCompletedPosition = (m_ulCompletedPosition + ulBytes) % m_ulAllocatedSize;
    m_ullSegmentTime = Now();
    if (m_ucCapture) {
        m_ulCompletedTotal += m_ulCurrentSegment;
        m_ulCurrentSegment = ulBytes;
    } else {
        m_ulCompletedTotal += ulBytes;
        if (m_ulRingRead == m_ulRingWrite) {
            m_ulCurrentSegment = 0;
        } else {
            m_ulRingRead = (m_ulRingRead + 1) % WAVE_SEGMENT_RING;
            m_ulCurrentSegment = m_aulSegmentRing[m_ulRingRead];
        }
    }
    KeReleaseSpinLock(&m_PositionLock, kIrql);
    PPORTWAVECYCLIC pPort = m_pMiniport->GetPort();
    if (pPort != nullptr) {
        pPort->Notify(m_pServiceGroup);
    }
}

// Between reports the position advances with time, but never past the segment now
// playing, so it cannot run ahead of data the device has not been given.
NTSTATUS CMiniportWaveCyclicStream::GetPosition(PULONG pulPosition)
{
    if (pulPosition == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL kIrql;
    KeAcquireSpinLock(&m_PositionLock, &kIrql);
    if (m_State != KSSTATE_RUN || m_pClient == nullptr || m_ulAllocatedSize == 0) {
        *pulPosition = m_ulLastPosition;
        KeReleaseSpinLock(&m_PositionLock, kIrql);
        return STATUS_SUCCESS;
    }
    // 64-bit: a long silence between reports must not wrap the product.
    ULONGLONG ullNow = Now();
    ULONGLONG ullElapsed = ullNow > m_ullSegmentTime ? ullNow - m_ullSegmentTime : 0;
    ULONGLONG ullBytes = ullElapsed * m_Format.Format.nAvgBytesPerSec / 100000;
    ULONG ulElapsed = ullBytes < m_ulCurrentSegment ? static_cast<ULONG>(ullBytes) : m_ulCurrentSegment;
    ULONG ulPosition;
    if (m_ucCapture) {
        ULONG ulBlockAlign = m_Format.Format.nBlockAlign != 0 ? m_Format.Format.nBlockAlign : 1;
        ULONG ulBehind = ulBlockAlign * ((m_ulCurrentSegment - ulElapsed) / ulBlockAlign) % m_ulAllocatedSize;
        ulPosition = (m_ulAllocatedSize + m_ulCompletedPosition - ulBehind) % m_ulAllocatedSize;
    } else {
        ulPosition = static_cast<ULONG>((static_cast<ULONGLONG>(m_ulCompletedPosition) + ulElapsed) % m_ulAllocatedSize);
    }
    m_ulLastPosition = ulPosition;
    *pulPosition = ulPosition;
    KeReleaseSpinLock(&m_PositionLock, kIrql);
    return STATUS_SUCCESS;
}

// Bytes to 100-nanosecond units.
NTSTATUS CMiniportWaveCyclicStream::NormalizePhysicalPosition(PLONGLONG pllPosition)
{
    if (pllPosition == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    LONGLONG llBytesPerFrame = m_Format.Format.wBitsPerSample / 8 * m_Format.Format.nChannels;
    if (llBytesPerFrame == 0 || m_Format.Format.nSamplesPerSec == 0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    *pllPosition = 10000000 / llBytesPerFrame * *pllPosition / m_Format.Format.nSamplesPerSec;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStream::SetContentId(ULONG ulContentId, PCDRMRIGHTS pDrmRights)
{
    PAGED_CODE();
    IUSBStreamDrm* pDrm = nullptr;
    NTSTATUS ntStatus = m_pEngine->QueryInterface(IID_IUSBStreamDrm, reinterpret_cast<PVOID*>(&pDrm));
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pDrm->SetContentId(ulContentId, const_cast<PDRMRIGHTS>(pDrmRights));
        pDrm->Release();
    }
    return ntStatus;
}
