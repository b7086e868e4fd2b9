// The clients of the private interface and everything that is not streaming: open and
// close, the device name, channel counts and names, the notify events, and the device-wide
// settings (sample type, latency, rate, I/O format) with the queries derived from them.
#include "asio/AsioPrivate.h"
#include "config/Settings.h"

#include <km/ntstrsafe.h>

#define POOLTAG_ASIO_CLIENT 'USBd'

// Buffer lengths in milliseconds, indexed by the stored latency setting; index 0 is 2 ms and the
// last index is 50 ms. LatencyMilliseconds clamps its reads to this table, and ChangeSetting
// refuses indexes past it.
static const ULONG g_aulAsioLatencyTable[ASIO_LATENCY_COUNT] = {2, 4, 6, 8, 10, 20, 30, 40, 50};

// The sample type codes offered, in the order they are reported.
static const ULONG g_aulSampleTypeOrder[ASIO_SAMPLE_TYPE_MAX_COUNT] = {
    ASIO_SAMPLE_TYPE_INT16, ASIO_SAMPLE_TYPE_INT24, ASIO_SAMPLE_TYPE_INT32_16, ASIO_SAMPLE_TYPE_INT32_24,
    ASIO_SAMPLE_TYPE_INT32};

static const CHAR g_szDefaultDeviceName[] = "NORVEX USB ASIO Device";

// The container and valid bits a sample type code streams with; FALSE for unknown codes.
BOOLEAN AsioSampleTypeBits(ULONG ulCode, PUSHORT pusContainer, PUSHORT pusValid)
{
    // The defaults describe the full 32-bit case, so ASIO_SAMPLE_TYPE_INT32 needs no assignments.
    // The 32-bit variants only narrow the valid bits. For example, INT32_20 yields container 32
    // and valid 20, while INT24 yields 24 and 24.
    USHORT usContainer = 32;
    USHORT usValid = 32;
    switch (ulCode) {
    case ASIO_SAMPLE_TYPE_INT16: usContainer = 16; usValid = 16; break;
    case ASIO_SAMPLE_TYPE_INT24: usContainer = 24; usValid = 24; break;
    case ASIO_SAMPLE_TYPE_INT32: break;
    case ASIO_SAMPLE_TYPE_INT32_16: usValid = 16; break;
    case ASIO_SAMPLE_TYPE_INT32_18: usValid = 18; break;
    case ASIO_SAMPLE_TYPE_INT32_20: usValid = 20; break;
    case ASIO_SAMPLE_TYPE_INT32_24: usValid = 24; break;
    // Outputs are written only on success, so a caller's variables keep their values when the code
    // is unknown.
    default: return FALSE;
    }
    *pusContainer = usContainer;
    *pusValid = usValid;
    return TRUE;
}

// Maps an I/O format to the KS subformat GUID its engine formats carry: PCM to the PCM subtype and
// DSD to the vendor raw subtype. Any other I/O format matches no engine format, so ChannelCount
// returns 0 and EngineSupportsRate returns FALSE for it.
static BOOLEAN IsSubFormat(PCWAVEFORMATEXTENSIBLE pFormat, ULONG ulIoFormat)
{
    if (ulIoFormat == ASIO_IO_FORMAT_PCM) {
        return IsEqualGUID(pFormat->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    }
    if (ulIoFormat == ASIO_IO_FORMAT_DSD) {
        return IsEqualGUID(pFormat->SubFormat, KSDATAFORMAT_SUBTYPE_VENDOR_RAW);
    }
    return FALSE;
}

// The host pointer is stored and used by every later call, and nothing here takes a reference on
// it. The client list and the ASIO spin lock must be initialised before OpenClient or the stream
// callback can touch them.
CAsioPrivate::CAsioPrivate(PUNKNOWN pUnknownOuter, IAsioHost* pHost) : CUnknown(pUnknownOuter), m_pHost(pHost)
{
    InitializeListHead(&m_ClientList);
    KeInitializeSpinLock(&m_AsioLock);
}

CAsioPrivate::~CAsioPrivate()
{
    PAGED_CODE();
    // Any deferred stop is cancelled before the clients and the stream entries it could use are
    // torn down.
    CancelDeferredStop();
    // Files are closed before the device goes; anything left is dropped here.
    while (!IsListEmpty(&m_ClientList)) {
        PAsioClient pClient = CONTAINING_RECORD(m_ClientList.Flink, AsioClient, ListEntry);
        // CloseClient unlinks and frees the client at the head on each pass, so this loop ends
        // once the list is empty.
        CloseClient(pClient->pFileObject);
    }
    // m_pEntries is null only if Init never ran or failed. The blocks are freed before the array
    // that holds them.
    if (m_pEntries != nullptr) {
        FreeBlocks();
        ExFreePoolWithTag(m_pEntries, POOLTAG_ASIO_CLIENT);
    }
}

NTSTATUS CAsioPrivate::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // IUnknown and IAsioPrivate resolve to the same interface pointer. Every successful lookup
    // takes a reference the caller must release, and an unknown IID leaves *ppvObject null.
    if (IsEqualGUID(riid, IID_IUnknown)) {
        *ppvObject = static_cast<PUNKNOWN>(static_cast<IAsioPrivate*>(this));
    } else if (IsEqualGUID(riid, IID_IAsioPrivate)) {
        *ppvObject = static_cast<IAsioPrivate*>(this);
    } else {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CAsioPrivate::Init()
{
    PAGED_CODE();
    // Sizes the per-engine entry array from the HAL's engine count, which is read once here.
    ULONG ulCount = m_pHost->GetHal()->GetStreamEngineCount();
    // At least one entry is allocated even with no engines, so m_pEntries is non-null after
    // success while m_ulEntryCount may still be 0.
    ULONG cbEntries = (ulCount == 0 ? 1 : ulCount) * sizeof(AsioStreamEntry);
    m_pEntries = static_cast<PAsioStreamEntry>(ExAllocatePoolWithTag(NonPagedPool, cbEntries, POOLTAG_ASIO_CLIENT));
    if (m_pEntries == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Entries start zeroed, so every engine begins with no blocks and no state.
    RtlZeroMemory(m_pEntries, cbEntries);
    m_ulEntryCount = ulCount;
    return STATUS_SUCCESS;
}

// ---- helpers (power lock held) ----
PAsioClient CAsioPrivate::FindClient(PFILE_OBJECT pFileObject)
{
    // A linear walk by file object. It returns null for a file that never opened a client or has
    // already closed.
    for (PLIST_ENTRY pAt = m_ClientList.Flink; pAt != &m_ClientList; pAt = pAt->Flink) {
        PAsioClient pClient = CONTAINING_RECORD(pAt, AsioClient, ListEntry);
        if (pClient->pFileObject == pFileObject) {
            return pClient;
        }
    }
    return nullptr;
}

VOID CAsioPrivate::NotifyAllClients()
{
    for (PLIST_ENTRY pAt = m_ClientList.Flink; pAt != &m_ClientList; pAt = pAt->Flink) {
        PAsioClient pClient = CONTAINING_RECORD(pAt, AsioClient, ListEntry);
        if (pClient->pNotifyEvent != nullptr) {
            // Each client with a registered notify event is signalled with a priority boost of 8,
            // without a following wait. Clients without one are skipped.
            KeSetEvent(pClient->pNotifyEvent, 8, FALSE);
        }
    }
}

// Fetches engine ulIndex and says whether the ASIO path may use it; a failed fetch ends
// every walk with its status.
NTSTATUS CAsioPrivate::GetAsioEngine(ULONG ulIndex, PSTREAMENGINE* ppEngine, PBOOLEAN pbCapable)
{
    StreamCapsRecord Record;
    RtlZeroMemory(&Record, sizeof(Record));
    PAUDIOHAL pHal = m_pHost->GetHal();
    *pbCapable = NT_SUCCESS(pHal->GetStreamInfo(ulIndex, &Record)) && (Record.ulFeature & STREAM_FEATURE_ASIO) != 0;
    *ppEngine = nullptr;
    if (!*pbCapable) {
        return STATUS_SUCCESS;
    }
    return pHal->GetStreamEngine(ulIndex, ppEngine);
}

ULONG CAsioPrivate::ChannelCount(PSTREAMENGINE pEngine, ULONG ulIoFormat)
{
    // Reports the widest channel count among the engine's formats of the given I/O format, not a
    // sum. For example, formats with 2 and 8 channels give 8, and an engine with no matching
    // format gives 0.
    ULONG ulChannels = 0;
    ULONG ulFormats = pEngine->GetFormatCount();
    for (ULONG ulIdx = 0; ulIdx < ulFormats; ulIdx++) {
        WAVEFORMATEXTENSIBLE Format;
        if (NT_SUCCESS(pEngine->GetFormat(ulIdx, &Format)) && IsSubFormat(&Format, ulIoFormat) &&
            Format.Format.nChannels > ulChannels) {
            ulChannels = Format.Format.nChannels;
        }
    }
    return ulChannels;
}

BOOLEAN CAsioPrivate::EngineSupportsRate(PSTREAMENGINE pEngine, ULONG ulIoFormat, ULONG ulRate)
{
    ULONG ulFormats = pEngine->GetFormatCount();
    for (ULONG ulIdx = 0; ulIdx < ulFormats; ulIdx++) {
        WAVEFORMATEXTENSIBLE Format;
        if (!NT_SUCCESS(pEngine->GetFormat(ulIdx, &Format)) || !IsSubFormat(&Format, ulIoFormat)) {
            continue;
        }
        if (ulIoFormat == ASIO_IO_FORMAT_PCM) {
            if (Format.Format.nSamplesPerSec == ulRate) {
                return TRUE;
            }
            continue;
        }
        // A DSD alternate setting carries the bit rate packed into PCM-sized containers.
        ULONG ulBits = Format.Format.wBitsPerSample;
        // DSD example at 2822400: a 16-bit format must advertise 176400. A 32-bit stereo format
        // must advertise 2822400/32/1 = 88200, and a 32-bit four-channel one 2822400/32/2 = 44100.
        ULONG ulExpected = 0;
        if (ulBits == 16) {
            ulExpected = ulRate / 16;
        } else if (ulBits != 0 && Format.Format.nChannels >= 2) {
            ulExpected = ulRate / ulBits / (Format.Format.nChannels / 2u);
        } else {
            // Formats with zero bits, or with fewer than two channels and not 16 bits, cannot
            // encode a DSD rate and are skipped.
            continue;
        }
        if (Format.Format.nSamplesPerSec == ulExpected) {
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS CAsioPrivate::CheckAllEngines(ULONG ulIoFormat, const ULONG* pulRate)
{
    ULONG ulCount = m_pHost->GetHal()->GetStreamEngineCount();
    ULONG ulCapable = 0;
    // Every ASIO-capable engine must carry the I/O format, or the given rate in it. A single
    // engine that does not fails the whole check with STATUS_UNSUCCESSFUL, and engines without the
    // ASIO feature are ignored.
    for (ULONG ulIdx = 0; ulIdx < ulCount; ulIdx++) {
        PSTREAMENGINE pEngine = nullptr;
        BOOLEAN bCapable = FALSE;
        NTSTATUS ntStatus = GetAsioEngine(ulIdx, &pEngine, &bCapable);
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
        if (!bCapable) {
            continue;
        }
        ulCapable++;
        BOOLEAN bCarries = pulRate != nullptr ? EngineSupportsRate(pEngine, ulIoFormat, *pulRate)
                                              : ChannelCount(pEngine, ulIoFormat) != 0;
        if (!bCarries) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    // When no engine is capable, the request is refused rather than reported as supported.
    return ulCapable == 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// Registry write failures are ignored: the setting still changes in memory.
VOID CAsioPrivate::StoreSetting(ULONG ulWhich, PCWSTR pwszValueName, ULONG ulValue)
{
    *m_pHost->DeviceSetting(ulWhich) = ulValue;
    // The value is written as four raw bytes under the given value name, in the device's settings
    // key.
    SettingsAccess(m_pHost->GetSettingsDevice(), SETTINGS_WRITE, nullptr, pwszValueName, REG_BINARY, &ulValue,
                   sizeof(ulValue));
}

// A latency index read back from the registry may be anything; the table is never read
// outside its bounds: indexes past the end stand for the longest latency.
ULONG CAsioPrivate::LatencyMilliseconds(ULONG ulIndex)
{
    // For example, index 3 gives 8 ms, and index 12 reads entry 8, which gives 50 ms.
    return g_aulAsioLatencyTable[ulIndex < ASIO_LATENCY_COUNT ? ulIndex : ASIO_LATENCY_COUNT - 1];
}

VOID CAsioPrivate::RefreshLatency(PAsioClient pClient)
{
    // Replaces the client's own latency index with the device-wide one, so a change made by
    // another client is seen before latency figures are computed.
    pClient->ulLatencyIndex = *m_pHost->DeviceSetting(ASIO_SETTING_LATENCY);
}

// ---- clients ----
NTSTATUS CAsioPrivate::OpenClient(PFILE_OBJECT pFileObject)
{
    PAGED_CODE();
    // The allocation and the list insertion run under the power lock, which the helpers that walk
    // the list expect to be held.
    m_pHost->LockPower();
    auto pClient =
        static_cast<PAsioClient>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AsioClient), POOLTAG_ASIO_CLIENT));
    NTSTATUS ntStatus = STATUS_UNSUCCESSFUL;
    if (pClient != nullptr) {
        RtlZeroMemory(pClient, sizeof(AsioClient));
        pClient->pFileObject = pFileObject;
        // A new client starts from the device-wide sample type, latency and rate, in PCM, and
        // without buffers.
        pClient->ulSampleType = *m_pHost->DeviceSetting(ASIO_SETTING_SAMPLE_TYPE);
        pClient->ulLatencyIndex = *m_pHost->DeviceSetting(ASIO_SETTING_LATENCY);
        pClient->ulSampleRate = *m_pHost->DeviceSetting(ASIO_SETTING_SAMPLE_RATE);
        pClient->ulIoFormat = ASIO_IO_FORMAT_PCM;
        pClient->ulState = ASIO_CLIENT_NO_BUFFERS;
        // Clients are added at the head, so walks visit the newest client first.
        InsertHeadList(&m_ClientList, &pClient->ListEntry);
        ntStatus = STATUS_SUCCESS;
    }
    m_pHost->UnlockPower();
    return ntStatus;
}

NTSTATUS CAsioPrivate::CloseClient(PFILE_OBJECT pFileObject)
{
    PAGED_CODE();
    // Returns STATUS_UNSUCCESSFUL for a file with no client, so closing twice does nothing the
    // second time.
    CRequestScope Request(this, pFileObject);
    PAsioClient pClient = Request.Client();
    if (pClient == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // Streams stop and buffers go before the events are dropped, so nothing running still refers
    // to this client's buffers.
    if (pClient->ulState == ASIO_CLIENT_BUFFERS) {
        StopAsioStreams();
        // An owner that goes while the device sleeps leaves nothing to restart at D0.
        m_ucAsioSuspended = 0;
        DisposeBuffers(pFileObject);  // nested acquisition of the power lock
    }
    // The period event is taken out before the reference goes, so that the stream
    // callback (which reads it under the ASIO spin lock) never signals a dropped event.
    KIRQL kIrql;
    KeAcquireSpinLock(&m_AsioLock, &kIrql);
    PKEVENT pPeriodEvent = static_cast<PKEVENT>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pClient->pPeriodEvent), nullptr));
    KeReleaseSpinLock(&m_AsioLock, kIrql);
    if (pPeriodEvent != nullptr) {
        ObDereferenceObject(pPeriodEvent);
    }
    // Closing the owner frees the device for the next client: the in-use value reported by IsInUse
    // drops to 0.
    if (m_pOwner == pClient) {
        m_pOwner = nullptr;
        m_ulInUse = 0;
    }
    if (pClient->pNotifyEvent != nullptr) {
        ObDereferenceObject(pClient->pNotifyEvent);
    }
    // The entry is unlinked before the memory is freed, so later list walks never reach freed
    // memory.
    RemoveEntryList(&pClient->ListEntry);
    ExFreePoolWithTag(pClient, POOLTAG_ASIO_CLIENT);
    return STATUS_SUCCESS;
}

// ---- device name and channels ----
// Product string in language 0x0409, trailing spaces dropped, as ANSI.
static NTSTATUS ProductNameAnsi(IAsioHost* pHost, UCHAR ucIndex, PCHAR pszName, ULONG cbName, PULONG pulLength)
{
    // Holds the descriptor that ReadProductString may fill (up to 256 bytes), plus room for the
    // terminator written after the text.
    const ULONG cbBuffer = 260;
    auto pucBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, cbBuffer, POOLTAG_ASIO_CLIENT));
    if (pucBuffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pucBuffer, cbBuffer);
    NTSTATUS ntStatus = pHost->ReadProductString(ucIndex, pucBuffer, 256);
    if (NT_SUCCESS(ntStatus)) {
        // Byte 0 is the descriptor's total length and the UTF-16 text starts at byte 2. For
        // example, a length of 18 gives (18-2)/2 = 8 characters, and a length below 2 gives none.
        ULONG ulChars = pucBuffer[0] >= 2 ? (pucBuffer[0] - 2u) / 2u : 0;
        auto pwszText = reinterpret_cast<PWCHAR>(pucBuffer + 2);
        while (ulChars > 0 && pwszText[ulChars - 1] == 0x0020) {
            ulChars--;
        }
        // The largest possible length, 255, gives 126 characters. Its terminator then lands at
        // byte 254, inside the zeroed buffer.
        pwszText[ulChars] = 0;
        UNICODE_STRING usText;
        usText.Buffer = pwszText;
        usText.Length = static_cast<USHORT>(ulChars * sizeof(WCHAR));
        usText.MaximumLength = usText.Length;
        ANSI_STRING asText;
        asText.Buffer = pszName;
        asText.Length = 0;
        asText.MaximumLength = static_cast<USHORT>(cbName);
        ntStatus = RtlUnicodeStringToAnsiString(&asText, &usText, FALSE);
        if (NT_SUCCESS(ntStatus)) {
            // The converted name is always terminated, and is cut to cbName-1 characters if it
            // fills the buffer.
            ULONG ulLength = asText.Length < cbName ? asText.Length : cbName - 1;
            pszName[ulLength] = 0;
            *pulLength = ulLength;
        }
    }
    ExFreePoolWithTag(pucBuffer, POOLTAG_ASIO_CLIENT);
    return ntStatus;
}

NTSTATUS CAsioPrivate::GetDeviceName(PFILE_OBJECT, PVOID pvOutput, PULONG pulLength)
{
    PAGED_CODE();
    if (pulLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    m_pHost->LockPower();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // A null output is treated as a zero-length buffer, so either form asks only for the needed
    // size.
    ULONG ulCallerLength = pvOutput == nullptr ? 0 : *pulLength;
    UCHAR ucIndex = m_pHost->GetProductStringIndex();
    // Index 0 means the device has no product string, so the built-in name is used instead.
    if (ucIndex != 0) {
        CHAR szName[130];
        ULONG ulLength = 0;
        ntStatus = ProductNameAnsi(m_pHost, ucIndex, szName, sizeof(szName), &ulLength);
        if (NT_SUCCESS(ntStatus)) {
            *pulLength = ulLength + 1;
            if (ulCallerLength == 0) {
                ntStatus = STATUS_BUFFER_OVERFLOW;
            } else if (ulCallerLength < ulLength + 1) {
                ntStatus = STATUS_BUFFER_TOO_SMALL;
            } else {
                RtlCopyMemory(pvOutput, szName, ulLength + 1);
            }
        }
    } else {
        ULONG ulLength = sizeof(g_szDefaultDeviceName) - 1;
        if (ulCallerLength == 0) {
            *pulLength = ulLength + 1;
            ntStatus = STATUS_BUFFER_OVERFLOW;
        } else {
            // Unlike the product-string branch, a short buffer here still succeeds with a
            // truncated, terminated name. For example, a 10-byte buffer gets 9 characters and
            // *pulLength becomes 10.
            ULONG ulCopied = ulLength < ulCallerLength - 1 ? ulLength : ulCallerLength - 1;
            RtlCopyMemory(pvOutput, g_szDefaultDeviceName, ulCopied);
            static_cast<PCHAR>(pvOutput)[ulCopied] = 0;
            *pulLength = ulCopied + 1;
        }
    }
    m_pHost->UnlockPower();
    return ntStatus;
}

NTSTATUS CAsioPrivate::GetChannelCounts(PFILE_OBJECT pFileObject, PVOID pvOutput, ULONG ulLength)
{
    PAGED_CODE();
    if (pvOutput == nullptr || ulLength != sizeof(AsioChannelCounts)) {
        return STATUS_INVALID_PARAMETER;
    }
    CRequestScope Request(this, pFileObject);
    auto pCounts = static_cast<AsioChannelCounts*>(pvOutput);
    // The counts are zeroed before the client is checked, so a failed call still returns a defined
    // record.
    RtlZeroMemory(pCounts, sizeof(*pCounts));
    PAsioClient pClient = Request.Client();
    NTSTATUS ntStatus = pClient == nullptr ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    ULONG ulCount = m_pHost->GetHal()->GetStreamEngineCount();
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < ulCount; ulIdx++) {
        PSTREAMENGINE pEngine = nullptr;
        BOOLEAN bCapable = FALSE;
        ntStatus = GetAsioEngine(ulIdx, &pEngine, &bCapable);
        if (NT_SUCCESS(ntStatus) && bCapable) {
            ULONG ulChannels = ChannelCount(pEngine, pClient->ulIoFormat);
            if (pEngine->IsCapture()) {
                pCounts->inputChannels += ulChannels;
            } else {
                pCounts->outputChannels += ulChannels;
            }
            // engineCount counts every ASIO-capable engine, including one with no channels in the
            // client's I/O format.
            pCounts->engineCount++;
        }
    }
    if (NT_SUCCESS(ntStatus) && pCounts->engineCount == 0) {
        ntStatus = STATUS_INVALID_PARAMETER;
    }
    return ntStatus;
}

NTSTATUS CAsioPrivate::GetChannelInfo(PFILE_OBJECT pFileObject, PVOID pvRecord, ULONG ulLength)
{
    PAGED_CODE();
    // 51 wide characters. The last one is forced to 0 after GetName.
    const ULONG cbEngineName = 102;
    auto pwszEngineName = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, cbEngineName, POOLTAG_ASIO_CLIENT));
    if (pwszEngineName == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pHost->LockPower();
    PAsioClient pClient = FindClient(pFileObject);
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // On input, the caller supplies isInput and a channel number counted across all engines of
    // that direction.
    if (pvRecord == nullptr || ulLength != sizeof(AsioChannelInfo) || pClient == nullptr) {
        ntStatus = STATUS_INVALID_PARAMETER;
    } else {
        auto pInfo = static_cast<AsioChannelInfo*>(pvRecord);
        pInfo->channelGroup = 0;
        BOOLEAN bInput = pInfo->isInput != 0;
        ULONG ulFirst = 0;
        ULONG ulCount = m_pHost->GetHal()->GetStreamEngineCount();
        for (ULONG ulIdx = 0; ulIdx < ulCount; ulIdx++) {
            PSTREAMENGINE pEngine = nullptr;
            BOOLEAN bCapable = FALSE;
            ntStatus = GetAsioEngine(ulIdx, &pEngine, &bCapable);
            if (!NT_SUCCESS(ntStatus)) {
                break;
            }
            if (!bCapable || (pEngine->IsCapture() != FALSE) != bInput) {
                continue;
            }
            // ulFirst is the running offset of the current engine's first channel. Example: output
            // engines with 2 and 8 channels, and channel 5 requested. The first engine ends at 2,
            // so ulFirst becomes 2. The second ends at 10, so channel 5 is that engine's channel
            // 3, named "<engine>_03 ch".
            ULONG ulEnd = ulFirst + ChannelCount(pEngine, pClient->ulIoFormat);
            if (pInfo->channel < ulEnd) {
                RtlZeroMemory(pwszEngineName, cbEngineName);
                pEngine->GetName(pwszEngineName);
                pwszEngineName[cbEngineName / sizeof(WCHAR) - 1] = 0;
                RtlZeroMemory(pInfo->name, sizeof(pInfo->name));
                // Truncation is wanted: the record holds 31 characters and a terminator.
                RtlStringCbPrintfA(pInfo->name, sizeof(pInfo->name), "%ws_%02d ch", pwszEngineName,
                                   static_cast<int>(pInfo->channel - ulFirst));
                // A channel is reported active whenever any client owns the device, not only when
                // the caller does.
                pInfo->isActive = m_pOwner != nullptr ? 1 : 0;
                // In DSD every channel reports the one DSD code. In PCM every channel reports the
                // device-wide sample type, whatever the engine's own formats are.
                pInfo->type = pClient->ulIoFormat == ASIO_IO_FORMAT_DSD ? ASIO_SAMPLE_TYPE_DSD_INT8_MSB1
                                                                        : *m_pHost->DeviceSetting(ASIO_SETTING_SAMPLE_TYPE);
                break;
            }
            // A channel past every matching engine leaves name, isActive and type as the caller
            // passed them.
            ulFirst = ulEnd;
        }
    }
    m_pHost->UnlockPower();
    ExFreePoolWithTag(pwszEngineName, POOLTAG_ASIO_CLIENT);
    return ntStatus;
}

// ---- notify events ----
NTSTATUS CAsioPrivate::SetNotifyEvent(PFILE_OBJECT pFileObject, PHANDLE phEvent)
{
    PAGED_CODE();
    CRequestScope Request(this, pFileObject);
    PAsioClient pClient = Request.Client();
    // A client holds at most one notify event, so a second registration is refused until
    // ClearNotifyEvent runs.
    if (pClient == nullptr || phEvent == nullptr || pClient->pNotifyEvent != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID pvEvent = nullptr;
    // The handle is resolved with a user-mode access check for EVENT_MODIFY_STATE. The reference
    // taken here is kept until ClearNotifyEvent or CloseClient drops it.
    NTSTATUS ntStatus =
        ObReferenceObjectByHandle(*phEvent, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &pvEvent, nullptr);
    if (NT_SUCCESS(ntStatus)) {
        pClient->pNotifyEvent = static_cast<PKEVENT>(pvEvent);
    }
    return ntStatus;
}

NTSTATUS CAsioPrivate::ClearNotifyEvent(PFILE_OBJECT pFileObject)
{
    PAGED_CODE();
    CRequestScope Request(this, pFileObject);
    PAsioClient pClient = Request.Client();
    if (pClient == nullptr || pClient->pNotifyEvent == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ObDereferenceObject(pClient->pNotifyEvent);
    pClient->pNotifyEvent = nullptr;
    return STATUS_SUCCESS;
}

// ---- one-value queries ----
NTSTATUS CAsioPrivate::AnswerValue(PFILE_OBJECT pFileObject, PULONG pulValue, ULONG ulWhich)
{
    PAGED_CODE();
    CRequestScope Request(this, pFileObject);
    if (Request.Client() == nullptr || pulValue == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (ulWhich) {
    // The in-use value is device-wide: it is set by the owner and cleared when the owner closes.
    case ASIO_VALUE_IN_USE: *pulValue = m_ulInUse; break;
    case ASIO_VALUE_SAMPLE_RATE: *pulValue = *m_pHost->DeviceSetting(ASIO_SETTING_SAMPLE_RATE); break;
    // Any other selector, including ASIO_VALUE_IO_FORMAT, answers the caller's own I/O format.
    default: *pulValue = Request.Client()->ulIoFormat; break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAsioPrivate::IsInUse(PFILE_OBJECT pFileObject, PULONG pulInUse)
{
    return AnswerValue(pFileObject, pulInUse, ASIO_VALUE_IN_USE);
}

NTSTATUS CAsioPrivate::GetSampleRate(PFILE_OBJECT pFileObject, PULONG pulRate)
{
    return AnswerValue(pFileObject, pulRate, ASIO_VALUE_SAMPLE_RATE);
}

NTSTATUS CAsioPrivate::GetIoFormat(PFILE_OBJECT pFileObject, PULONG pulFormat)
{
    return AnswerValue(pFileObject, pulFormat, ASIO_VALUE_IO_FORMAT);
}

// ---- sample types and latencies ----
// The output is never written past the caller's length: a buffer shorter than the list
// gets STATUS_BUFFER_TOO_SMALL with the length it needs.
NTSTATUS CAsioPrivate::GetSampleTypes(PFILE_OBJECT pFileObject, PVOID pvOutput, PULONG pulLength)
{
    PAGED_CODE();
    if (pulLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    CRequestScope Request(this, pFileObject);
    PAsioClient pClient = Request.Client();
    if (pClient == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Starts with every offered code kept, and removes each code that some capable engine lacks,
    // leaving the intersection across engines. With no capable engine nothing is removed, so all
    // five codes survive.
    BOOLEAN abKeep[ASIO_SAMPLE_TYPE_MAX_COUNT] = {TRUE, TRUE, TRUE, TRUE, TRUE};
    ULONG ulExamined = 0;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    ULONG ulCount = m_pHost->GetHal()->GetStreamEngineCount();
    for (ULONG ulIdx = 0; ulIdx < ulCount; ulIdx++) {
        PSTREAMENGINE pEngine = nullptr;
        BOOLEAN bCapable = FALSE;
        ntStatus = GetAsioEngine(ulIdx, &pEngine, &bCapable);
        if (!NT_SUCCESS(ntStatus)) {
            break;
        }
        if (!bCapable) {
            continue;
        }
        ulExamined++;
        BOOLEAN abHas[ASIO_SAMPLE_TYPE_MAX_COUNT] = {};
        ULONG ulFormats = pEngine->GetFormatCount();
        for (ULONG ulFormat = 0; ulFormat < ulFormats; ulFormat++) {
            WAVEFORMATEXTENSIBLE Format;
            if (!NT_SUCCESS(pEngine->GetFormat(ulFormat, &Format))) {
                continue;
            }
            ULONG ulCode = 0;
            // 16 and 24 bits map directly. A 32-bit container maps by its valid bits, with 16 or
            // 24 giving the narrower codes and anything else giving plain INT32. Other widths
            // leave ulCode 0.
            switch (Format.Format.wBitsPerSample) {
            case 16: ulCode = ASIO_SAMPLE_TYPE_INT16; break;
            case 24: ulCode = ASIO_SAMPLE_TYPE_INT24; break;
            case 32:
                ulCode = Format.Samples.wValidBitsPerSample == 16   ? ASIO_SAMPLE_TYPE_INT32_16
                         : Format.Samples.wValidBitsPerSample == 24 ? ASIO_SAMPLE_TYPE_INT32_24
                                                                    : ASIO_SAMPLE_TYPE_INT32;
                break;
            default: break;
            }
            for (ULONG ulSlot = 0; ulSlot < ASIO_SAMPLE_TYPE_MAX_COUNT; ulSlot++) {
                if (g_aulSampleTypeOrder[ulSlot] == ulCode) {
                    abHas[ulSlot] = TRUE;
                }
            }
        }
        for (ULONG ulSlot = 0; ulSlot < ASIO_SAMPLE_TYPE_MAX_COUNT; ulSlot++) {
            abKeep[ulSlot] = abKeep[ulSlot] && abHas[ulSlot];
        }
    }
    if (NT_SUCCESS(ntStatus)) {
        ULONG ulSurviving = 0;
        for (ULONG ulSlot = 0; ulSlot < ASIO_SAMPLE_TYPE_MAX_COUNT; ulSlot++) {
            ulSurviving += abKeep[ulSlot] ? 1 : 0;
        }
        // The reply is the current code, the count, then the codes in table order. For example,
        // three surviving codes need 8 + 12 = 20 bytes.
        ULONG ulNeeded = 8 + 4 * ulSurviving;
        if (pvOutput != nullptr) {
            if (*pulLength < ulNeeded) {
                ntStatus = STATUS_BUFFER_TOO_SMALL;
            } else {
                auto pulOut = static_cast<PULONG>(pvOutput);
                pulOut[0] = *m_pHost->DeviceSetting(ASIO_SETTING_SAMPLE_TYPE);
                pulOut[1] = ulSurviving;
                ULONG ulAt = 2;
                for (ULONG ulSlot = 0; ulSlot < ASIO_SAMPLE_TYPE_MAX_COUNT; ulSlot++) {
                    if (abKeep[ulSlot]) {
                        pulOut[ulAt++] = g_aulSampleTypeOrder[ulSlot];
                    }
                }
                // Answering with a list also resets the caller's own sample type to the
                // device-wide one.
                pClient->ulSampleType = pulOut[0];
            }
        } else if (*pulLength == 0) {
            ntStatus = ulExamined > 0 ? STATUS_BUFFER_OVERFLOW : STATUS_INVALID_PARAMETER;
        } else {
            ntStatus = STATUS_INVALID_PARAMETER;
        }
        *pulLength = ulNeeded;
    }
    return ntStatus;
}

NTSTATUS CAsioPrivate::GetLatencyList(PFILE_OBJECT pFileObject, PVOID pvOutput, PULONG pulLength)
{
    PAGED_CODE();
    CRequestScope Request(this, pFileObject);
    PAsioClient pClient = Request.Client();
    if (pulLength == nullptr || pClient == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The reported current index is the device-wide one, taken in by RefreshLatency.
    RefreshLatency(pClient);
    NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
    if (pvOutput != nullptr) {
        if (*pulLength < sizeof(AsioLatencyList)) {
            ntStatus = STATUS_BUFFER_TOO_SMALL;
        } else {
            auto pList = static_cast<AsioLatencyList*>(pvOutput);
            pList->current = pClient->ulLatencyIndex;
            pList->count = ASIO_LATENCY_COUNT;
            // The whole table is copied, so the list always offers ASIO_LATENCY_COUNT entries,
            // whatever the rate or I/O format.
            RtlCopyMemory(pList->milliseconds, g_aulAsioLatencyTable, sizeof(g_aulAsioLatencyTable));
            ntStatus = STATUS_SUCCESS;
        }
    } else if (*pulLength == 0) {
        ntStatus = STATUS_BUFFER_OVERFLOW;
    }
    *pulLength = sizeof(AsioLatencyList);
    return ntStatus;
}

// Values outside the codes and the latency table are refused: the stored setting is read
// back by every client and must keep naming a format and a table entry.
NTSTATUS CAsioPrivate::ChangeSetting(PFILE_OBJECT pFileObject, ULONG ulWhich, ULONG ulValue)
{
    PAGED_CODE();
    USHORT usContainer = 0;
    USHORT usValid = 0;
    BOOLEAN bSampleType = ulWhich == ASIO_SETTING_SAMPLE_TYPE;
    // Validation runs before the request scope is entered, so a bad value is refused without
    // looking up the client.
    if (bSampleType ? !AsioSampleTypeBits(ulValue, &usContainer, &usValid) : ulValue >= ASIO_LATENCY_COUNT) {
        return STATUS_INVALID_PARAMETER;
    }
    CRequestScope Request(this, pFileObject);
    PAsioClient pClient = Request.Client();
    if (pClient == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *(bSampleType ? &pClient->ulSampleType : &pClient->ulLatencyIndex) = ulValue;
    StoreSetting(ulWhich, bSampleType ? u"ASIOMLDataBitDepth" : u"ASIOMLDataLatency", ulValue);
    // Every client with a notify event is signalled, including the caller.
    NotifyAllClients();
    return STATUS_SUCCESS;
}

NTSTATUS CAsioPrivate::SetSampleType(PFILE_OBJECT pFileObject, ULONG ulCode)
{
    return ChangeSetting(pFileObject, ASIO_SETTING_SAMPLE_TYPE, ulCode);
}

NTSTATUS CAsioPrivate::SetLatency(PFILE_OBJECT pFileObject, ULONG ulIndex)
{
    return ChangeSetting(pFileObject, ASIO_SETTING_LATENCY, ulIndex);
}

NTSTATUS CAsioPrivate::GetLatencies(PFILE_OBJECT pFileObject, PULONG pulPair)
{
    PAGED_CODE();
    CRequestScope Request(this, pFileObject);
    PAsioClient pClient = Request.Client();
    if (pClient == nullptr || pulPair == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RefreshLatency(pClient);
    // A host compensates its recordings and its playback position by these figures, and
    // may create buffers of any size the driver offers, not only the latency setting's
    // preferred one. So while the client holds buffers they describe those buffers: the
    // input waits one buffer, the output two (the half the host fills and the half that
    // drains), the shape the latency setting's figures have; the transfers in flight
    // keep what a host measures within a buffer of them. Before buffers exist, the
    // setting's buffer stands in. In DSD the buffer counts units of 64 DSD samples.
    if (pClient->ulState == ASIO_CLIENT_BUFFERS) {
        ULONGLONG ullInput = static_cast<ULONGLONG>(m_ulBufferFrames) *
                             (pClient->ulIoFormat == ASIO_IO_FORMAT_DSD ? ASIO_DSD_BITS_PER_FRAME : 1u);
        // Both figures are clamped to MAXULONG. For example, 512 PCM frames give 512 for input and
        // 1024 for output.
        pulPair[0] = ullInput > MAXULONG ? MAXULONG : static_cast<ULONG>(ullInput);
        pulPair[1] = 2 * ullInput > MAXULONG ? MAXULONG : static_cast<ULONG>(2 * ullInput);
        return STATUS_SUCCESS;
    }
    ULONG ulL = LatencyMilliseconds(pClient->ulLatencyIndex);
    ULONG ulR = pClient->ulSampleRate;
    if (pClient->ulIoFormat != ASIO_IO_FORMAT_DSD) {
        // The rate is truncated to whole kilohertz first. For example, 48000 at index 3 (8 ms)
        // gives 384 and 768, and 44100 at the same index gives 44*8 = 352 and 704.
        pulPair[0] = (ulR / 1000) * ulL;
        pulPair[1] = (ulR / 1000) * ulL * 2;
    } else if (ulR < ASIO_DSD_THRESHOLD_RATE) {
        pulPair[0] = ulL * 2816;
        pulPair[1] = ulL * 5632;
    } else if (ulR % 44100 == 0) {
        // Multiples of 44100 count 44 units per millisecond per multiple. For example, 5644800 is
        // 128 multiples, so 8 ms gives 8*128*44 = 45056 and twice that for output.
        pulPair[0] = ulL * (ulR / 44100) * 44;
        pulPair[1] = ulL * (ulR / 44100) * 88;
    } else {
        // Any other DSD rate is handled as a multiple of 48000. A rate that is neither kind of
        // multiple has its quotient truncated.
        pulPair[0] = ulL * (ulR / 48000) * 48;
        pulPair[1] = ulL * (ulR / 48000) * 96;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAsioPrivate::GetBufferSize(PFILE_OBJECT pFileObject, PULONG pulQuadruple)
{
    PAGED_CODE();
    CRequestScope Request(this, pFileObject);
    PAsioClient pClient = Request.Client();
    if (pClient == nullptr || pulQuadruple == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RefreshLatency(pClient);
    ULONG ulR = pClient->ulSampleRate;
    ULONG ulIndex = pClient->ulLatencyIndex;
    if (pClient->ulIoFormat != ASIO_IO_FORMAT_DSD) {
        // PCM offers a 2 ms floor, a 50 ms ceiling, the latency setting's length and a step of 1
        // frame. For example, 48000 gives 96, 2400, 48*ms and 1.
        pulQuadruple[0] = (ulR / 1000) * 2;
        pulQuadruple[1] = (ulR / 1000) * 50;
        pulQuadruple[2] = (ulR / 1000) * LatencyMilliseconds(ulIndex);
        pulQuadruple[3] = 1;
        return STATUS_SUCCESS;
    }
    // DSD sizes exist only at or above the threshold and for rates that are multiples of 44100 or
    // 48000. Anything else is refused without touching the output.
    if (ulR < ASIO_DSD_THRESHOLD_RATE || (ulR % 44100 != 0 && ulR % 48000 != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ulUnit = ulR % 44100 == 0 ? 44 : 48;
    ULONG ulM = ulR % 44100 == 0 ? ulR / 44100 : ulR / 48000;
    // For example, 2822400 is 64 multiples of 44100 with a unit of 44: the floor is 4 ms = 11264,
    // the ceiling 140800, and the step 64.
    pulQuadruple[0] = 4 * ulM * ulUnit;
    pulQuadruple[1] = 50 * ulM * ulUnit;
    // 2 ms is not offered in DSD.
    pulQuadruple[2] = LatencyMilliseconds(ulIndex < 1 ? 1 : ulIndex) * ulM * ulUnit;
    pulQuadruple[3] = ulM;
    return STATUS_SUCCESS;
}

// ---- rates and I/O formats ----
// bRate: *pulValue is a rate to check in the client's I/O format, else an I/O format.
// bStore: a rate that fits becomes the device's (and the client's), an I/O format the
// client's.
NTSTATUS CAsioPrivate::CheckFormatRequest(PFILE_OBJECT pFileObject, PULONG pulValue, BOOLEAN bRate, BOOLEAN bStore)
{
    PAGED_CODE();
    if (pulValue == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The value is copied before any check, and *pulValue itself is never written back.
    ULONG ulValue = *pulValue;
    CRequestScope Request(this, pFileObject);
    PAsioClient pClient = Request.Client();
    if (pClient == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!bRate) {
        // An I/O format is accepted only if every capable engine has at least one format of it.
        // Setting it changes only the caller, not the device.
        NTSTATUS ntStatus = CheckAllEngines(ulValue, nullptr);
        if (NT_SUCCESS(ntStatus) && bStore) {
            pClient->ulIoFormat = ulValue;
        }
        return ntStatus;
    }
    if (bStore) {
        // Only setting a rate checks that it fits the client's I/O format: PCM rates lie below the
        // DSD threshold, and DSD rates at or above it. A query alone skips this test and relies on
        // the engines' formats.
        BOOLEAN bFits = (pClient->ulIoFormat == ASIO_IO_FORMAT_PCM && ulValue < ASIO_DSD_THRESHOLD_RATE) ||
                        (pClient->ulIoFormat == ASIO_IO_FORMAT_DSD && ulValue >= ASIO_DSD_THRESHOLD_RATE);
        if (!bFits) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    NTSTATUS ntStatus = CheckAllEngines(pClient->ulIoFormat, &ulValue);
    if (NT_SUCCESS(ntStatus) && bStore) {
        // A client holding buffers keeps streaming at its old rate until it recreates
        // them; the others hear of the new device rate.
        if (pClient->ulState != ASIO_CLIENT_BUFFERS) {
            pClient->ulSampleRate = ulValue;
        }
        // The device-wide rate is stored even for a client that keeps its own old rate while it
        // holds buffers.
        StoreSetting(ASIO_SETTING_SAMPLE_RATE, u"ASIOMLSampleRate", ulValue);
        // Other clients are signalled only when the caller holds buffers.
        if (pClient->ulState == ASIO_CLIENT_BUFFERS) {
            NotifyAllClients();
        }
    }
    return ntStatus;
}

NTSTATUS CAsioPrivate::CanSampleRate(PFILE_OBJECT pFileObject, PULONG pulRate)
{
    return CheckFormatRequest(pFileObject, pulRate, TRUE, FALSE);
}

NTSTATUS CAsioPrivate::SetSampleRate(PFILE_OBJECT pFileObject, PULONG pulRate)
{
    return CheckFormatRequest(pFileObject, pulRate, TRUE, TRUE);
}

NTSTATUS CAsioPrivate::CanDoIoFormat(PFILE_OBJECT pFileObject, PULONG pulFormat)
{
    return CheckFormatRequest(pFileObject, pulFormat, FALSE, FALSE);
}

NTSTATUS CAsioPrivate::SetIoFormat(PFILE_OBJECT pFileObject, PULONG pulFormat)
{
    return CheckFormatRequest(pFileObject, pulFormat, FALSE, TRUE);
}
