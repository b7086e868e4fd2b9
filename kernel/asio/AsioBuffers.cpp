// The data path of the private interface: the owner's shared blocks and their user
// mappings, the key-4 stream clients that take the USB streams over while the owner
// streams, the stream callback that moves ring data at the device position, and what
// power transitions do to a streaming owner.
#include "asio/AsioPrivate.h"

#define POOLTAG_ASIO_BLOCK 'USBd'

BOOLEAN AsioSampleTypeBits(ULONG ulCode, PUSHORT pusContainer, PUSHORT pusValid);

static const UCHAR ASIO_DSD_FILL = 0x69;      // DSD idle pattern a fresh ring starts with
static const UCHAR ASIO_DSD_SILENCE = 0x96;   // DSD silence written when the owner stops
static const ULONG ASIO_START_FRAME_LEAD = 5; // USB frames between the last acquire and the start
static const ULONG ASIO_DSD_RING_UNIT_BYTES = 8;  // one channel's 64 DSD samples in the ring

// Products that want to hear when ASIO streaming starts and stops (a vendor request with
// no data). No rows are known to this build.
static const USHORT g_AsioStreamingRequestProducts[][2] = {{0, 0}};

static ULONG BytesPerSampleOf(ULONG ulSampleType)
{
    USHORT usContainer = 16;
    USHORT usValid = 16;
    AsioSampleTypeBits(ulSampleType, &usContainer, &usValid);
    return usContainer / 8u;
}

// ---- blocks ----
// Unmaps, frees and clears every entry. A stream client still registered goes first: its
// record is valid only while the entry holds the engine it was registered on.
VOID CAsioPrivate::FreeBlocks()
{
    PAGED_CODE();
    UnregisterAsioClients();
    for (ULONG ulIdx = 0; ulIdx < m_ulEntryCount; ulIdx++) {
        PAsioStreamEntry pEntry = &m_pEntries[ulIdx];
        if (pEntry->pvUserView != nullptr && pEntry->pMdl != nullptr) {
            MmUnmapLockedPages(pEntry->pvUserView, pEntry->pMdl);
        }
        if (pEntry->pMdl != nullptr) {
            IoFreeMdl(pEntry->pMdl);
        }
        KIRQL kIrql;
        KeAcquireSpinLock(&m_AsioLock, &kIrql);
        AsioBufferHeader* pBlock = pEntry->pBlock;
        PSTREAMENGINE pEngine = pEntry->pEngine;
        RtlZeroMemory(pEntry, sizeof(*pEntry));
        KeReleaseSpinLock(&m_AsioLock, kIrql);
        if (pBlock != nullptr) {
            ExFreePoolWithTag(pBlock, POOLTAG_ASIO_BLOCK);
        }
        if (pEngine != nullptr) {
            pEngine->Release();
        }
    }
}

// The USB stream of the engine the entry holds (a counted interface the caller releases).
NTSTATUS CAsioPrivate::GetEntryStream(PAsioStreamEntry pEntry, PUSBSTREAM* ppStream)
{
    *ppStream = nullptr;
    if (pEntry->pEngine == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return pEntry->pEngine->QueryInterface(IID_IUSBStream, reinterpret_cast<PVOID*>(ppStream));
}

// The URB shape for the owner's buffer: frames per URB c (in ms), the k of the pre-roll,
// the URBs in flight, the buffer's milliseconds m and the frames per millisecond p.
VOID CAsioPrivate::ComputeUrbShape(PULONG pulFramesPerUrb, PULONG pulK, PULONG pulUrbsInFlight,
                                   PULONG pulMilliseconds, PULONG pulFramesPerMs)
{
    ULONG ulRate = m_pOwner != nullptr ? m_pOwner->ulSampleRate : 0;
    BOOLEAN bDsd = m_pOwner != nullptr && m_pOwner->ulIoFormat == ASIO_IO_FORMAT_DSD;
    ULONG ulP = bDsd ? ulRate / 64000 : ulRate / 1000;
    ULONG ulM = ulP == 0 ? 2 : m_ulBufferFrames / ulP;
    if (ulM < 2) {
        ulM = 2;
    }
    ULONG ulC = 1;
    ULONG ulK = ulM;
    if (ulM >= 20) {
        ulC = 5;
        ulK = ulM / 5 < 5 ? ulM / 5 : 5;
    } else if (ulM >= 16) {
        ulC = 4;
        ulK = ulM / 4;
    } else if (ulM >= 8) {
        ulC = 2;
        ulK = ulM / 2;
    }
    *pulFramesPerUrb = ulC;
    *pulK = ulK;
    *pulUrbsInFlight = ulM == 2 ? 3 : ulK - 1;
    *pulMilliseconds = ulM;
    *pulFramesPerMs = ulP;
}

NTSTATUS CAsioPrivate::CreateBuffers(PFILE_OBJECT pFileObject, PVOID pvRequest, ULONG ulRequestLength, PVOID pvOutput,
                                     PULONG pulOutputLength)
{
    PAGED_CODE();
    if (m_pHost->GetUsb()->CheckConnection(PowerDeviceD0)) {
        return STATUS_INVALID_PARAMETER;
    }
    CRequestScope Request(this, pFileObject);
    PAsioClient pClient = Request.Client();
    auto pRequest = static_cast<AsioCreateBuffersRequest*>(pvRequest);
    // The entries are read only as far as the input reaches.
    if (pRequest == nullptr || pvOutput == nullptr || pulOutputLength == nullptr || pClient == nullptr ||
        ulRequestLength < ASIO_CREATE_BUFFERS_HEADER_SIZE ||
        pRequest->channelCount > (ulRequestLength - ASIO_CREATE_BUFFERS_HEADER_SIZE) / sizeof(AsioChannelRequest)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A second creation by the owner would overwrite the blocks it holds: it is refused,
    // and the owner disposes first.
    if ((m_pOwner != nullptr && m_pOwner != pClient) || pClient->ulState == ASIO_CLIENT_BUFFERS) {
        return STATUS_INVALID_PARAMETER;
    }
    m_pOwner = pClient;
    m_ulInUse = 1;
    BOOLEAN bDsd = pClient->ulIoFormat == ASIO_IO_FORMAT_DSD;
    BOOLEAN bRateFits = (pClient->ulIoFormat == ASIO_IO_FORMAT_PCM && pClient->ulSampleRate < ASIO_DSD_THRESHOLD_RATE) ||
                        (bDsd && pClient->ulSampleRate >= ASIO_DSD_THRESHOLD_RATE);
    if (!bRateFits) {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS ntStatus = STATUS_SUCCESS;
    ULONG ulEngines = m_pHost->GetHal()->GetStreamEngineCount();
    if (ulEngines > m_ulEntryCount) {
        ulEngines = m_ulEntryCount;
    }
    ULONG ulBlocks = 0;
    ULONG aulFirst[2] = {0, 0};  // running first channel per direction: render, capture
    ULONG ulBytesPerSample = bDsd ? 8 : BytesPerSampleOf(*m_pHost->DeviceSetting(ASIO_SETTING_SAMPLE_TYPE));
    ULONG ulRingRate = bDsd ? pClient->ulSampleRate / ASIO_DSD_BITS_PER_FRAME : pClient->ulSampleRate;
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < ulEngines; ulIdx++) {
        PSTREAMENGINE pEngine = nullptr;
        BOOLEAN bCapable = FALSE;
        ntStatus = GetAsioEngine(ulIdx, &pEngine, &bCapable);
        if (!NT_SUCCESS(ntStatus) || !bCapable) {
            continue;
        }
        ulBlocks++;
        ULONG ulChannels = ChannelCount(pEngine, pClient->ulIoFormat);
        ULONG ulFrameBytes = ulChannels * ulBytesPerSample;
        ULONG ulRingBytes = 0;
        if (ulFrameBytes != 0) {
            ULONGLONG ullBytes = static_cast<ULONGLONG>(ulRingRate) * ulFrameBytes * ASIO_RING_MILLISECONDS / 1000;
            ulRingBytes = static_cast<ULONG>(ullBytes / ulFrameBytes * ulFrameBytes);
        }
        SIZE_T cbBlock = sizeof(AsioBufferHeader) + ulRingBytes;
        auto pBlock = static_cast<AsioBufferHeader*>(ExAllocatePoolWithTag(NonPagedPool, cbBlock, POOLTAG_ASIO_BLOCK));
        if (pBlock == nullptr) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        RtlZeroMemory(pBlock, cbBlock);
        if (bDsd) {
            RtlFillMemory(pBlock + 1, ulRingBytes, ASIO_DSD_FILL);
        }
        PAsioStreamEntry pEntry = &m_pEntries[ulIdx];
        pEntry->pBlock = pBlock;
        pEngine->AddRef();  // borrowed from the HAL; the entry keeps it with the block
        pEntry->pEngine = pEngine;
        PMDL pMdl = IoAllocateMdl(pBlock, static_cast<ULONG>(cbBlock), FALSE, TRUE, nullptr);
        if (pMdl == nullptr) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        pEntry->pMdl = pMdl;
        MmBuildMdlForNonPagedPool(pMdl);
        PVOID pvView = MmMapLockedPagesSpecifyCache(pMdl, UserMode, MmCached, nullptr, FALSE, HighPagePriority);
        if (pvView == nullptr) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        pEntry->pvUserView = pvView;
        // From here on the process can write the header: the entry's copies decide.
        BOOLEAN bCapture = pEngine->IsCapture() ? TRUE : FALSE;
        pEntry->bCapture = bCapture;
        pEntry->ulChannels = ulChannels;
        pEntry->ulFirstChannel = aulFirst[bCapture];
        pEntry->ulRingBytes = ulRingBytes;
        aulFirst[bCapture] += ulChannels;
        pBlock->capture = bCapture ? 1 : 0;
        pBlock->channels = ulChannels;
        pBlock->firstChannel = pEntry->ulFirstChannel;
        pBlock->ringBytes = ulRingBytes;
    }
    if (NT_SUCCESS(ntStatus)) {
        m_ulBufferFrames = pRequest->bufferFrames;
        m_ulBytesPerSample = ulBytesPerSample;
        for (ULONG ulEntry = 0; ulEntry < pRequest->channelCount; ulEntry++) {
            const AsioChannelRequest& Channel = pRequest->channels[ulEntry];
            BOOLEAN bCapture = Channel.isInput != 0 ? TRUE : FALSE;
            for (ULONG ulIdx = 0; ulIdx < ulEngines; ulIdx++) {
                PAsioStreamEntry pEntry = &m_pEntries[ulIdx];
                if (pEntry->pBlock != nullptr && pEntry->bCapture == bCapture &&
                    Channel.channel >= pEntry->ulFirstChannel &&
                    Channel.channel - pEntry->ulFirstChannel < pEntry->ulChannels) {
                    pEntry->bActive = TRUE;
                    pEntry->pBlock->active = 1;
                    break;
                }
            }
        }
        if (*pulOutputLength != sizeof(AsioUserAddress64) * ulBlocks) {
            ntStatus = STATUS_INVALID_PARAMETER;
        }
    }
    if (NT_SUCCESS(ntStatus)) {
        auto pullOut = static_cast<AsioUserAddress64*>(pvOutput);
        ULONG ulAt = 0;
        for (ULONG ulIdx = 0; ulIdx < ulEngines; ulIdx++) {
            if (m_pEntries[ulIdx].pBlock != nullptr) {
                pullOut[ulAt++] = reinterpret_cast<ULONG_PTR>(m_pEntries[ulIdx].pvUserView);
            }
        }
        // The last active capture block signals; without one, the last active block.
        BOOLEAN bChosen = FALSE;
        for (ULONG ulPass = 0; ulPass < 2 && !bChosen; ulPass++) {
            for (ULONG ulIdx = ulEngines; ulIdx-- > 0;) {
                PAsioStreamEntry pEntry = &m_pEntries[ulIdx];
                if (pEntry->pBlock != nullptr && pEntry->bActive && (ulPass == 1 || pEntry->bCapture)) {
                    pEntry->bSignal = TRUE;
                    pEntry->pBlock->signal = 1;
                    bChosen = TRUE;
                    break;
                }
            }
        }
        ntStatus = RegisterAsioClients();
    }
    if (NT_SUCCESS(ntStatus)) {
        pClient->ulState = ASIO_CLIENT_BUFFERS;
    } else {
        // The failed creator stays the owner, not in use, until it disposes or closes.
        m_ulInUse = 0;
        FreeBlocks();
    }
    return ntStatus;
}

// ---- stream clients ----
// The engine format the owner streams in, taken as the engine gives it (format tag, block
// align and channel mask are the engine's).
//
// PCM: the owner's rate, the sample type's container and valid bits, the block's channels.
// DSD: a raw-data format with the block's channels whose containers carry the owner's
// DSD bit rate per channel (nSamplesPerSec x wBitsPerSample = rate): 64-bit words at
// rate / 64, or the 32-bit words of a class 2.0 raw-data alternate setting at rate / 32.
// A format of the second kind was never chosen before, so DSD could not stream on such a
// device at all. The ring then carries the wire's own words, and its byte rate is the
// same for every container width.
NTSTATUS CAsioPrivate::SelectAsioFormat(ULONG ulIndex, PWAVEFORMATEXTENSIBLE pFormat)
{
    PAGED_CODE();
    PSTREAMENGINE pEngine = m_pEntries[ulIndex].pEngine;
    if (m_pEntries[ulIndex].pBlock == nullptr || pEngine == nullptr || m_pOwner == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN bDsd = m_pOwner->ulIoFormat == ASIO_IO_FORMAT_DSD;
    USHORT usContainer = 0;
    USHORT usValid = 0;
    if (!bDsd && !AsioSampleTypeBits(m_pOwner->ulSampleType, &usContainer, &usValid)) {
        return STATUS_NO_MATCH;
    }
    ULONG ulRate = m_pOwner->ulSampleRate;
    ULONG ulFormats = pEngine->GetFormatCount();
    for (ULONG ulFormat = 0; ulFormat < ulFormats; ulFormat++) {
        WAVEFORMATEXTENSIBLE Candidate;
        if (!NT_SUCCESS(pEngine->GetFormat(ulFormat, &Candidate)) ||
            Candidate.Format.nChannels != m_pEntries[ulIndex].ulChannels) {
            continue;
        }
        BOOLEAN bMatch;
        if (bDsd) {
            ULONGLONG ullBitRate =
                static_cast<ULONGLONG>(Candidate.Format.nSamplesPerSec) * Candidate.Format.wBitsPerSample;
            bMatch = IsEqualGUID(Candidate.SubFormat, KSDATAFORMAT_SUBTYPE_VENDOR_RAW) &&
                     Candidate.Format.wBitsPerSample >= 32 && Candidate.Format.wBitsPerSample % 32 == 0 &&
                     Candidate.Samples.wValidBitsPerSample == Candidate.Format.wBitsPerSample && ullBitRate == ulRate;
        } else {
            bMatch = IsEqualGUID(Candidate.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) &&
                     Candidate.Format.nSamplesPerSec == ulRate && Candidate.Format.wBitsPerSample == usContainer &&
                     Candidate.Samples.wValidBitsPerSample == usValid;
        }
        if (bMatch) {
            *pFormat = Candidate;
            // In DSD the ring counts in 8-byte units of 64 DSD samples whatever the words.
            m_ulBytesPerSample = bDsd ? 8 : Candidate.Format.wBitsPerSample / 8u;
            m_pEntries[ulIndex].ulWireWordBytes = bDsd ? Candidate.Format.wBitsPerSample / 8u : 0;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

NTSTATUS CAsioPrivate::RegisterAsioClients()
{
    PAGED_CODE();
    ULONG ulC = 0, ulK = 0, ulUrbs = 0, ulM = 0, ulP = 0;
    ComputeUrbShape(&ulC, &ulK, &ulUrbs, &ulM, &ulP);
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < m_ulEntryCount; ulIdx++) {
        PAsioStreamEntry pEntry = &m_pEntries[ulIdx];
        if (pEntry->pBlock == nullptr || !pEntry->bActive) {
            continue;
        }
        WAVEFORMATEXTENSIBLE Format;
        ntStatus = SelectAsioFormat(ulIdx, &Format);
        PUSBSTREAM pStream = nullptr;
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = GetEntryStream(pEntry, &pStream);
        }
        if (NT_SUCCESS(ntStatus)) {
            PStreamClient pStreamClient = nullptr;
            ntStatus = pStream->RegisterClient(USBSTREAM_KEY_ASIO, &Format, ulC, ulUrbs, AsioStreamCallback,
                                               static_cast<PVOID>(this), &pStreamClient);
            if (NT_SUCCESS(ntStatus)) {
                pEntry->pStreamClient = pStreamClient;
            }
        }
        if (pStream != nullptr) {
            pStream->Release();
        }
    }
    if (!NT_SUCCESS(ntStatus)) {
        UnregisterAsioClients();
    }
    return ntStatus;
}

// Each entry forgets its client before the stream frees the record, so that a
// notification in between finds no entry and no later record at the same address is
// taken for it.
VOID CAsioPrivate::UnregisterAsioClients()
{
    PAGED_CODE();
    for (ULONG ulIdx = 0; ulIdx < m_ulEntryCount; ulIdx++) {
        PAsioStreamEntry pEntry = &m_pEntries[ulIdx];
        KIRQL kIrql;
        KeAcquireSpinLock(&m_AsioLock, &kIrql);
        PStreamClient pStreamClient = pEntry->pStreamClient;
        pEntry->pStreamClient = nullptr;
        KeReleaseSpinLock(&m_AsioLock, kIrql);
        PUSBSTREAM pStream = nullptr;
        if (pStreamClient != nullptr && NT_SUCCESS(GetEntryStream(pEntry, &pStream))) {
            pStream->UnregisterClient(pStreamClient->pvRegistration);
            pStream->Release();
        }
    }
}

NTSTATUS CAsioPrivate::DisposeBuffers(PFILE_OBJECT pFileObject)
{
    PAGED_CODE();
    CRequestScope Request(this, pFileObject);
    PAsioClient pClient = Request.Client();
    if (pClient == nullptr || pClient != m_pOwner) {
        return STATUS_INVALID_PARAMETER;
    }
    // Streams still running are stopped first: a stream client cannot go while it runs.
    if (m_ucAsioActive) {
        StopAsioStreams();
    }
    FreeBlocks();
    pClient->ulState = ASIO_CLIENT_NO_BUFFERS;
    m_ulInUse = 0;
    m_pOwner = nullptr;
    return STATUS_SUCCESS;
}

// ---- streaming ----
NTSTATUS CAsioPrivate::StartAsioStreams()
{
    PAGED_CODE();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    ULONG ulFrame = 0;
    ULONG ulAcquired = 0;
    for (ULONG ulIdx = 0; ulIdx < m_ulEntryCount; ulIdx++) {
        PAsioStreamEntry pEntry = &m_pEntries[ulIdx];
        if (!IsStreaming(pEntry)) {
            continue;
        }
        // The entry's engine keeps its stream alive, but it must still be the HAL's: one
        // the HAL has let go of would drive the interface beside its successor. The owner
        // disposes and creates its buffers anew.
        PSTREAMENGINE pCurrent = nullptr;
        ntStatus = m_pHost->GetHal()->GetStreamEngine(ulIdx, &pCurrent);
        if (NT_SUCCESS(ntStatus) && pCurrent != pEntry->pEngine) {
            ntStatus = STATUS_INVALID_DEVICE_STATE;
        }
        WAVEFORMATEXTENSIBLE Format;
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = SelectAsioFormat(ulIdx, &Format);
        }
        PUSBSTREAM pStream = nullptr;
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = GetEntryStream(pEntry, &pStream);
        }
        if (NT_SUCCESS(ntStatus)) {
            ULONG ulFramesPerUrb = 0;
            ntStatus = pStream->AcquireClient(pEntry->pStreamClient->pvRegistration, &ulFramesPerUrb, &ulFrame);
            pStream->Release();
        }
        if (!NT_SUCCESS(ntStatus)) {
            break;
        }
        ulAcquired++;
    }
    if (!NT_SUCCESS(ntStatus)) {
        StopAsioStreams();
        return ntStatus;
    }
    // Capture first, so that the input is running by the time render starts.
    for (ULONG ulCapture = 1; ulAcquired > 0 && ulCapture <= 1; ulCapture--) {
        for (ULONG ulIdx = 0; ulIdx < m_ulEntryCount; ulIdx++) {
            PAsioStreamEntry pEntry = &m_pEntries[ulIdx];
            if (!IsStreaming(pEntry) || pEntry->bCapture != (ulCapture != 0)) {
                continue;
            }
            PUSBSTREAM pStream = nullptr;
            NTSTATUS ntStart = GetEntryStream(pEntry, &pStream);
            if (NT_SUCCESS(ntStart)) {
                ntStart = pStream->StartClient(pEntry->pStreamClient->pvRegistration, ulFrame + ASIO_START_FRAME_LEAD,
                                               nullptr);
                pStream->Release();
            }
            if (!NT_SUCCESS(ntStart)) {
                break;  // not reported: the owner simply is not woken by this stream
            }
        }
    }
    // The transfers the render streams filled as they started carried the silence before
    // the ring's start (ResetAsioPositions): that is the device's own pre-roll, not room
    // the client has to fill. Counted as moved, it would have the client run that many
    // transfers further ahead at its first wake-up, and on a device whose playback block
    // signals (no recording stream) every buffer would then reach the device that much
    // later than the latency the client is told.
    KIRQL kIrql;
    KeAcquireSpinLock(&m_AsioLock, &kIrql);
    for (ULONG ulIdx = 0; ulIdx < m_ulEntryCount; ulIdx++) {
        PAsioStreamEntry pEntry = &m_pEntries[ulIdx];
        if (pEntry->pBlock != nullptr && pEntry->bActive && !pEntry->bCapture) {
            pEntry->pBlock->seenPosition = pEntry->ulDevicePosition;
        }
    }
    KeReleaseSpinLock(&m_AsioLock, kIrql);
    m_ucAsioActive = 1;
    SendVendorStreamingRequest(1);
    return STATUS_SUCCESS;
}

VOID CAsioPrivate::StopAsioStreams()
{
    PAGED_CODE();
    for (ULONG ulIdx = 0; ulIdx < m_ulEntryCount; ulIdx++) {
        PAsioStreamEntry pEntry = &m_pEntries[ulIdx];
        if (!IsStreaming(pEntry)) {
            continue;
        }
        PUSBSTREAM pStream = nullptr;
        if (!NT_SUCCESS(GetEntryStream(pEntry, &pStream))) {
            break;
        }
        pStream->StopClient(pEntry->pStreamClient->pvRegistration);
        pStream->ReleaseClient(pEntry->pStreamClient->pvRegistration);
        pStream->Release();
    }
    if (m_ucAsioActive) {
        m_ucAsioActive = 0;
        SendVendorStreamingRequest(0);
    }
}

VOID CAsioPrivate::SendVendorStreamingRequest(USHORT usValue)
{
    PAGED_CODE();
    BOOLEAN bListed = FALSE;
    for (ULONG ulRow = 0; ulRow < ARRAYSIZE(g_AsioStreamingRequestProducts); ulRow++) {
        bListed = bListed || (g_AsioStreamingRequestProducts[ulRow][0] != 0 &&
                              g_AsioStreamingRequestProducts[ulRow][0] == m_pHost->GetVendorId() &&
                              g_AsioStreamingRequestProducts[ulRow][1] == m_pHost->GetProductId());
    }
    if (!bListed) {
        return;
    }
    auto pUrb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), POOLTAG_ASIO_BLOCK));
    if (pUrb == nullptr) {
        return;
    }
    RtlZeroMemory(pUrb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    UsbBuildVendorRequest(pUrb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 7,
                          usValue, 0, nullptr, nullptr, 0, nullptr);
    m_pHost->GetUsb()->SubmitUrb(pUrb);
    ExFreePoolWithTag(pUrb, POOLTAG_ASIO_BLOCK);
}

VOID CAsioPrivate::ResetAsioPositions(PKEVENT pPeriodEvent)
{
    ULONG ulC = 0, ulK = 0, ulUrbs = 0, ulM = 0, ulP = 0;
    ComputeUrbShape(&ulC, &ulK, &ulUrbs, &ulM, &ulP);
    KIRQL kIrql;
    KeAcquireSpinLock(&m_AsioLock, &kIrql);
    BOOLEAN bDsd = m_pOwner != nullptr && m_pOwner->ulIoFormat == ASIO_IO_FORMAT_DSD;
    if (m_pOwner != nullptr) {
        m_ulBytesPerSample = bDsd ? 8 : BytesPerSampleOf(m_pOwner->ulSampleType);
    }
    for (ULONG ulIdx = 0; ulIdx < m_ulEntryCount; ulIdx++) {
        PAsioStreamEntry pEntry = &m_pEntries[ulIdx];
        AsioBufferHeader* pBlock = pEntry->pBlock;
        if (pBlock == nullptr) {
            continue;
        }
        ULONG ulDevice = 0;
        ULONG ulClient = 0;
        ULONG ulRingBytes = pEntry->ulRingBytes;
        if (!pEntry->bCapture && ulRingBytes != 0) {
            ULONG ulChunk = pEntry->ulChannels * ulC * ulP * m_ulBytesPerSample;
            // The streams fill their first transfers from the ring as they start: the
            // device begins that many chunks before the ring's start, so those transfers
            // carry silence and the device reaches the client's pre-roll (from 0 to the
            // client position) just as the streams run. The client then leads the device
            // by the pre-roll, kept at least a chunk short of where the device began.
            ULONG ulFilled = ulUrbs * ulChunk;
            ULONG ulLead = (ulM == 2 ? 2 : ulK - 1) * ulChunk;
            if (ulFilled + 2 * ulChunk <= ulRingBytes) {
                ULONG ulRoom = ulRingBytes - ulFilled - ulChunk;
                ulDevice = ulRingBytes - ulFilled;
                ulClient = ulLead < ulRoom ? ulLead : ulRoom - ulRoom % ulChunk;
            }
        }
        pEntry->ulPeriodCount = 0;
        pEntry->bSignalAfterFill = FALSE;
        pEntry->ulDevicePosition = ulDevice;
        pBlock->periodCount = 0;
        pBlock->devicePosition = ulDevice;
        pBlock->seenPosition = ulDevice;
        pBlock->clientPosition = ulClient;
    }
    if (m_pOwner != nullptr) {
        m_pOwner->pPeriodEvent = pPeriodEvent;
    }
    KeReleaseSpinLock(&m_AsioLock, kIrql);
}

NTSTATUS CAsioPrivate::StartStreaming(PFILE_OBJECT pFileObject, PHANDLE phEvent)
{
    PAGED_CODE();
    CRequestScope Request(this, pFileObject);
    PAsioClient pClient = Request.Client();
    if (pClient == nullptr || pClient != m_pOwner || pClient->pPeriodEvent != nullptr || phEvent == nullptr ||
        pClient->ulState != ASIO_CLIENT_BUFFERS) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID pvEvent = nullptr;
    NTSTATUS ntStatus =
        ObReferenceObjectByHandle(*phEvent, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &pvEvent, nullptr);
    if (NT_SUCCESS(ntStatus)) {
        // The positions are set before the streams start: the first transfers are filled
        // as the streams start, and must take the pre-roll from where the device begins.
        // The event is kept even when the start fails: the client stops before it starts again.
        ResetAsioPositions(static_cast<PKEVENT>(pvEvent));
        ntStatus = StartAsioStreams();
    }
    return ntStatus;
}

VOID CAsioPrivate::FillActiveRings(UCHAR ucValue)
{
    KIRQL kIrql;
    KeAcquireSpinLock(&m_AsioLock, &kIrql);
    for (ULONG ulIdx = 0; ulIdx < m_ulEntryCount; ulIdx++) {
        AsioBufferHeader* pBlock = m_pEntries[ulIdx].pBlock;
        if (pBlock != nullptr && m_pEntries[ulIdx].bActive) {
            RtlFillMemory(pBlock + 1, m_pEntries[ulIdx].ulRingBytes, ucValue);
        }
    }
    KeReleaseSpinLock(&m_AsioLock, kIrql);
}

NTSTATUS CAsioPrivate::StopStreamingLocked(PAsioClient pClient)
{
    PAGED_CODE();
    if (pClient == nullptr || pClient != m_pOwner || pClient->pPeriodEvent == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL kIrql;
    KeAcquireSpinLock(&m_AsioLock, &kIrql);
    PKEVENT pEvent = static_cast<PKEVENT>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pClient->pPeriodEvent), nullptr));
    KeReleaseSpinLock(&m_AsioLock, kIrql);
    KeClearEvent(pEvent);
    ObDereferenceObject(pEvent);
    if (m_ucAsioSuspended) {
        m_ucAsioSuspended = 0;  // the power-down already stopped the streams
    } else {
        StopAsioStreams();
    }
    FillActiveRings(pClient->ulIoFormat == ASIO_IO_FORMAT_DSD ? ASIO_DSD_SILENCE : 0);
    return STATUS_SUCCESS;
}

NTSTATUS CAsioPrivate::StopStreaming(PFILE_OBJECT pFileObject, PIRP pIrp)
{
    PAGED_CODE();
    CRequestScope Request(this, pFileObject);
    if (m_pHost->IsInWorkingState()) {
        return StopStreamingLocked(Request.Client());
    }
    if (m_pDeferredStop != nullptr || pIrp == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    IoMarkIrpPending(pIrp);
    m_pDeferredStop = pIrp;
    m_pDeferredStopFile = pFileObject;
    return STATUS_PENDING;
}

// ---- power ----
VOID CAsioPrivate::OnLeavingWorkingState()
{
    PAGED_CODE();
    if (!m_ucAsioActive) {
        return;
    }
    StopAsioStreams();
    if (m_pOwner != nullptr && m_pOwner->pPeriodEvent != nullptr) {
        KeClearEvent(m_pOwner->pPeriodEvent);
    }
    m_ucAsioSuspended = 1;
}

VOID CAsioPrivate::OnEnteredWorkingState()
{
    PAGED_CODE();
    if (!m_ucAsioSuspended) {
        return;
    }
    ResetAsioPositions(m_pOwner != nullptr ? m_pOwner->pPeriodEvent : nullptr);
    StartAsioStreams();
    m_ucAsioSuspended = 0;
}

VOID CAsioPrivate::CompleteDeferredStop()
{
    PAGED_CODE();
    m_pHost->LockPower();
    PIRP pIrp = m_pDeferredStop;
    PFILE_OBJECT pFileObject = m_pDeferredStopFile;
    m_pDeferredStop = nullptr;
    m_pDeferredStopFile = nullptr;
    m_pHost->UnlockPower();
    if (pIrp == nullptr) {
        return;
    }
    NTSTATUS ntStatus = StopStreaming(pFileObject, pIrp);
    pIrp->IoStatus.Status = ntStatus;
    pIrp->IoStatus.Information = 0;
    IoCompleteRequest(pIrp, IO_NO_INCREMENT);
}

// A device removed while out of D0 never returns to it: the held stop is answered with
// STATUS_NO_SUCH_DEVICE, and the owner's close releases the rest.
VOID CAsioPrivate::CancelDeferredStop()
{
    PAGED_CODE();
    m_pHost->LockPower();
    PIRP pIrp = m_pDeferredStop;
    m_pDeferredStop = nullptr;
    m_pDeferredStopFile = nullptr;
    m_pHost->UnlockPower();
    if (pIrp != nullptr) {
        pIrp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        pIrp->IoStatus.Information = 0;
        IoCompleteRequest(pIrp, IO_NO_INCREMENT);
    }
}

// ---- the stream callback ----
// DISPATCH_LEVEL. Moves one transfer between the ring, from ring offset ulPosition on,
// and the transfer's buffer (bToTransfer: render). The ring and the wire carry the same
// bytes at the same rate, and in PCM and with 64-bit DSD words in the same order. The
// ring holds DSD as 8 bytes per channel per DSD frame, which is what the ASIO driver
// reads and writes; a raw-data setting of 32-bit words interleaves the channels every
// word instead, so within each DSD frame (channels x 8 bytes) wire word w goes to
// channel w % channels, half w / channels of that channel's 8 bytes. Positions in the
// ring count wire bytes: the ring is whole DSD frames, so both layouts meet at every
// frame boundary and a transfer may start or end anywhere in a frame.
// One wire word of 1, 2 or 4 bytes, copied with a fixed size: a call to the library's
// copy per word would cost more than the word.
static inline VOID CopyWireWord(PUCHAR pucTo, const UCHAR* pucFrom, ULONG ulWord)
{
    switch (ulWord) {
    case 4:
        RtlCopyMemory(pucTo, pucFrom, 4);
        break;
    case 2:
        RtlCopyMemory(pucTo, pucFrom, 2);
        break;
    default:
        *pucTo = *pucFrom;
        break;
    }
}

VOID CAsioPrivate::MoveRingBytes(PAsioStreamEntry pEntry, PUCHAR pucRing, ULONG ulPosition, PUCHAR pucBuffer,
                                 ULONG ulBytes, BOOLEAN bToTransfer)
{
    ULONG ulRing = pEntry->ulRingBytes;
    ULONG ulWord = pEntry->ulWireWordBytes;
    ULONG ulChannels = pEntry->ulChannels;
    if (ulWord == 0 || ulWord >= ASIO_DSD_RING_UNIT_BYTES || ASIO_DSD_RING_UNIT_BYTES % ulWord != 0 || ulChannels < 2) {
        ULONG ulFirst = ulRing - ulPosition < ulBytes ? ulRing - ulPosition : ulBytes;
        if (bToTransfer) {
            RtlCopyMemory(pucBuffer, pucRing + ulPosition, ulFirst);
            RtlCopyMemory(pucBuffer + ulFirst, pucRing, ulBytes - ulFirst);
        } else {
            RtlCopyMemory(pucRing + ulPosition, pucBuffer, ulFirst);
            RtlCopyMemory(pucRing, pucBuffer + ulFirst, ulBytes - ulFirst);
        }
        return;
    }
    ULONG ulFrameBytes = ulChannels * ASIO_DSD_RING_UNIT_BYTES;
    for (ULONG ulDone = 0; ulDone < ulBytes;) {
        ULONG ulWireAt = (ulPosition + ulDone) % ulRing;
        ULONG ulInFrame = ulWireAt % ulFrameBytes;
        if (ulInFrame == 0 && ulBytes - ulDone >= ulFrameBytes && ulRing - ulWireAt >= ulFrameBytes) {
            // A whole frame, as most of every transfer is: its words go to their channels
            // in order, without the divisions that locate a word in a frame entered midway.
            PUCHAR pucFrame = pucRing + ulWireAt;
            PUCHAR pucWire = pucBuffer + ulDone;
            for (ULONG ulHalfAt = 0; ulHalfAt < ASIO_DSD_RING_UNIT_BYTES; ulHalfAt += ulWord) {
                for (ULONG ulChannel = 0; ulChannel < ulChannels; ulChannel++, pucWire += ulWord) {
                    PUCHAR pucUnit = pucFrame + ulChannel * ASIO_DSD_RING_UNIT_BYTES + ulHalfAt;
                    if (bToTransfer) {
                        CopyWireWord(pucWire, pucUnit, ulWord);
                    } else {
                        CopyWireWord(pucUnit, pucWire, ulWord);
                    }
                }
            }
            ulDone += ulFrameBytes;
            continue;
        }
        ULONG ulWireWord = ulInFrame / ulWord;
        ULONG ulByte = ulInFrame % ulWord;
        ULONG ulRingAt = ulWireAt - ulInFrame + (ulWireWord % ulChannels) * ASIO_DSD_RING_UNIT_BYTES +
                         (ulWireWord / ulChannels) * ulWord + ulByte;
        ULONG ulCount = ulWord - ulByte < ulBytes - ulDone ? ulWord - ulByte : ulBytes - ulDone;
        if (bToTransfer) {
            RtlCopyMemory(pucBuffer + ulDone, pucRing + ulRingAt, ulCount);
        } else {
            RtlCopyMemory(pucRing + ulRingAt, pucBuffer + ulDone, ulCount);
        }
        ulDone += ulCount;
    }
}

VOID CAsioPrivate::AsioStreamCallback(PVOID pvContext, PVOID pvArgument1, PVOID)
{
    auto pThis = static_cast<CAsioPrivate*>(pvContext);
    auto pNotification = static_cast<PStreamNotification>(pvArgument1);
    if (pThis == nullptr || pNotification == nullptr || pNotification->pClient == nullptr) {
        return;
    }
    KIRQL kIrql;
    KeAcquireSpinLock(&pThis->m_AsioLock, &kIrql);
    PAsioStreamEntry pEntry = nullptr;
    for (ULONG ulIdx = 0; ulIdx < pThis->m_ulEntryCount; ulIdx++) {
        if (pThis->m_pEntries[ulIdx].pStreamClient == pNotification->pClient) {
            pEntry = &pThis->m_pEntries[ulIdx];
            break;
        }
    }
    AsioBufferHeader* pBlock = pEntry != nullptr ? pEntry->pBlock : nullptr;
    if (pBlock == nullptr || !pNotification->pClient->ulRunning) {
        KeReleaseSpinLock(&pThis->m_AsioLock, kIrql);
        return;
    }
    auto pucRing = reinterpret_cast<PUCHAR>(pBlock + 1);
    ULONG ulRing = pEntry->ulRingBytes;
    BOOLEAN bSignalNow = FALSE;
    switch (pNotification->ulCode) {
    case STREAM_NOTIFY_BYTES_MOVED:
        pEntry->ulPeriodCount++;
        pBlock->periodCount = pEntry->ulPeriodCount;
        // A capture stream has delivered the period's data by now. A render stream tells
        // of the completed transfer before it refills it from the ring: woken now, the
        // owner could read the device position before the refill moves it, find nothing
        // to do and sleep through the period, and the next refill would then take ring
        // data the owner has not written yet. So the owner hears of a render period once
        // its refill is made.
        if (pEntry->bSignal) {
            if (pEntry->bCapture) {
                bSignalNow = TRUE;
            } else {
                pEntry->bSignalAfterFill = TRUE;
            }
        }
        break;
    case STREAM_NOTIFY_RENDER_FILL:
    case STREAM_NOTIFY_CAPTURE_DATA: {
        ULONG ulBytes = pNotification->Data.ulByteCount;
        auto pucBuffer = static_cast<PUCHAR>(pNotification->Data.pvBuffer);
        // A transfer larger than the ring is left as it is and moves nothing.
        if (pucBuffer != nullptr && ulBytes < ulRing) {
            ULONG ulPosition = pEntry->ulDevicePosition % ulRing;
            MoveRingBytes(pEntry, pucRing, ulPosition, pucBuffer, ulBytes,
                          pNotification->ulCode == STREAM_NOTIFY_RENDER_FILL);
            pEntry->ulDevicePosition = (ulPosition + ulBytes) % ulRing;
            pBlock->devicePosition = pEntry->ulDevicePosition;
        }
        if (pNotification->ulCode == STREAM_NOTIFY_RENDER_FILL && pEntry->bSignalAfterFill) {
            pEntry->bSignalAfterFill = FALSE;
            bSignalNow = TRUE;
        }
        break;
    }
    default:
        break;
    }
    if (bSignalNow && pThis->m_pOwner != nullptr && pThis->m_pOwner->pPeriodEvent != nullptr) {
        KeSetEvent(pThis->m_pOwner->pPeriodEvent, 8, FALSE);
    }
    KeReleaseSpinLock(&pThis->m_AsioLock, kIrql);
}
