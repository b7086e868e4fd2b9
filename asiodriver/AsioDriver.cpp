// CAsioDriver: the IASIO methods a host calls. Every method works on the first device
// init opened; without one the requests fail and the methods give their documented results.
#include "AsioDriver.h"

#include <setupapi.h>
#include <new>
#include <stdlib.h>
#include <string.h>

#define ASIO_DEFAULT_DRIVER_NAME "ASIO driver for VURO TRV-3E"
#define ASIO_OPEN_FAILURE_TEXT "ASIO Driver open Failure!"
#define ASIO_INTERFACE_DETAIL_BYTES 525
#define ASIO_HOST_NAME_LENGTH 32

// No device is open until init. The cached rate starts at 44100 until getSampleRate or
// setSampleRate replaces it.
CAsioDriver::CAsioDriver(IUnknown* pUnkOuter, HRESULT* phr)
    : CUnknown(pUnkOuter), m_bOpened(0), m_ppDevices(NULL), m_ulDeviceCount(0), m_pDevice(NULL),
      m_dCachedRate(44100.0)
{
    m_szErrorText[0] = 0;
    if (phr != NULL) {
        *phr = S_OK;
    }
}

// stop and disposeBuffers act on m_pDevice while it still exists. Deleting each device then closes
// its handle, worker and buffers.
CAsioDriver::~CAsioDriver()
{
    stop();
    disposeBuffers();
    for (ULONG i = 0; i < m_ulDeviceCount; ++i) {
        delete m_ppDevices[i];
    }
    free(m_ppDevices);
}

CUnknown* CAsioDriver::CreateInstance(IUnknown* pUnkOuter, HRESULT* phr)
{
    // Returns NULL when memory runs out; *phr is written only when the constructor runs.
    return new (std::nothrow) CAsioDriver(pUnkOuter, phr);
}

HRESULT STDMETHODCALLTYPE CAsioDriver::QueryInterface(REFIID riid, void** ppv)
{
    // These IUnknown methods go to the owning object, so an aggregating outer object sees one
    // identity and one reference count.
    return GetOwner()->QueryInterface(riid, ppv);
}

ULONG STDMETHODCALLTYPE CAsioDriver::AddRef()
{
    return GetOwner()->AddRef();
}

ULONG STDMETHODCALLTYPE CAsioDriver::Release()
{
    return GetOwner()->Release();
}

// Hosts ask for the driver's interface with its class identifier.
HRESULT STDMETHODCALLTYPE CAsioDriver::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == NULL) {
        return E_POINTER;
    }
    if (IsEqualGUID(riid, CLSID_AsioDriver)) {
        *ppv = static_cast<IASIO*>(this);
        static_cast<IASIO*>(this)->AddRef();
        return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A second call after success returns at once. The failure text is set before the search, so any
// early return leaves it for getErrorMessage. Each present private interface is opened in turn.
// Interfaces whose details or open fail are skipped, and an allocation failure ends the search,
// keeping what was found. The first device opened serves every later method.
ASIOBool CAsioDriver::init(void* sysHandle)
{
    (void)sysHandle;
    if (m_bOpened) {
        return ASIOTrue;
    }
    strcpy(m_szErrorText, ASIO_OPEN_FAILURE_TEXT);

    HDEVINFO hSet = SetupDiGetClassDevsA(&GUID_NXASIOPrivateInterface, NULL, NULL,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (hSet == INVALID_HANDLE_VALUE) {
        return ASIOFalse;
    }
    // The detail buffer has a fixed size, so an interface whose details do not fit fails the
    // detail call and is skipped.
    BYTE* pDetailBytes = static_cast<BYTE*>(calloc(1, ASIO_INTERFACE_DETAIL_BYTES));
    for (DWORD dwIndex = 0; pDetailBytes != NULL; ++dwIndex) {
        SP_DEVICE_INTERFACE_DATA interfaceData;
        memset(&interfaceData, 0, sizeof(interfaceData));
        interfaceData.cbSize = sizeof(interfaceData);
        if (!SetupDiEnumDeviceInterfaces(hSet, NULL, &GUID_NXASIOPrivateInterface, dwIndex, &interfaceData)) {
            break;
        }
        memset(pDetailBytes, 0, ASIO_INTERFACE_DETAIL_BYTES);
        PSP_DEVICE_INTERFACE_DETAIL_DATA_A pDetail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(pDetailBytes);
        // cbSize is the fixed part of the structure, not the buffer size, as SetupAPI requires.
        pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(hSet, &interfaceData, pDetail, ASIO_INTERFACE_DETAIL_BYTES, NULL, NULL)) {
            continue;
        }
        AsioDevice* pDevice = new (std::nothrow) AsioDevice();
        if (pDevice == NULL) {
            break;
        }
        if (!pDevice->Open(pDetail->DevicePath)) {
            delete pDevice;
            continue;
        }
        // The device table grows by one entry for each device that opens.
        AsioDevice** ppGrown = static_cast<AsioDevice**>(realloc(m_ppDevices, (m_ulDeviceCount + 1) * sizeof(AsioDevice*)));
        if (ppGrown == NULL) {
            delete pDevice;
            break;
        }
        m_ppDevices = ppGrown;
        m_ppDevices[m_ulDeviceCount++] = pDevice;
    }
    free(pDetailBytes);
    SetupDiDestroyDeviceInfoList(hSet);

    if (m_ulDeviceCount == 0) {
        return ASIOFalse;
    }
    m_bOpened = 1;
    m_pDevice = m_ppDevices[0];
    return ASIOTrue;
}

// ASIO gives the name 32 characters; a longer device name is cut there.
void CAsioDriver::getDriverName(char* name)
{
    if (name == NULL) {
        return;
    }
    const char* pszName = ASIO_DEFAULT_DRIVER_NAME;
    BYTE* pData = NULL;
    DWORD dwLength = 0;
    if (m_pDevice != NULL) {
        pData = m_pDevice->RequestVariable(IOCTL_ASIO_GET_DEVICE_NAME, &dwLength);
        if (pData != NULL && pData[0] != 0) {
            pszName = reinterpret_cast<const char*>(pData);
        }
    }
    size_t cchName = strlen(pszName);
    if (cchName > ASIO_HOST_NAME_LENGTH - 1) {
        cchName = ASIO_HOST_NAME_LENGTH - 1;
    }
    memcpy(name, pszName, cchName);
    name[cchName] = 0;
    free(pData);
}

LONG CAsioDriver::getDriverVersion()
{
    return ASIO_DRIVER_VERSION;
}

// Truncates the same way, to ASIO_ERROR_TEXT_LENGTH - 1 characters plus a terminator.
void CAsioDriver::getErrorMessage(char* string)
{
    if (string == NULL) {
        return;
    }
    size_t cchText = strlen(m_szErrorText);
    if (cchText > ASIO_ERROR_TEXT_LENGTH - 1) {
        cchText = ASIO_ERROR_TEXT_LENGTH - 1;
    }
    memcpy(string, m_szErrorText, cchText);
    string[cchText] = 0;
}

// Needs createBuffers to have succeeded first. Both the host halves and staging are filled with
// the silence byte, and positions are reset. The host fills both halves through two buffer
// switches, which leaves the sample position two buffers ahead. Output is pre-rolled into the
// rings, the kernel is started with the period event, and each output's staging position is
// re-seated from the kernel's client position.
ASIOError CAsioDriver::start()
{
    AsioDevice* pDevice = m_pDevice;
    if (pDevice == NULL || pDevice->m_pChannels == NULL || pDevice->m_ppViews == NULL) {
        return ASE_NotPresent;
    }
    pDevice->m_ullSamplePosition = 0;
    pDevice->m_ullSystemTime = 0;
    pDevice->m_lBufferIndex = 0;
    ULONG ulHalfBytes = pDevice->HalfBytes();
    BYTE bSilence = pDevice->IsDsd() ? 0x69 : 0;
    for (ULONG i = 0; i < pDevice->m_ulChannelCount; ++i) {
        AsioChannelRecord* pRecord = &pDevice->m_pChannels[i];
        memset(pRecord->buffer0, bSilence, 2 * ulHalfBytes);
        memset(pRecord->staging, bSilence, 2 * ulHalfBytes);
        pRecord->position = 0;
        pRecord->remaining = pDevice->m_ulBufferFrames;
    }
    // The host fills both output halves before the device starts.
    pDevice->BufferSwitch(0);
    pDevice->BufferSwitch(1);
    for (ULONG i = 0; i < pDevice->m_ulChannelCount; ++i) {
        AsioChannelRecord* pRecord = &pDevice->m_pChannels[i];
        if (pRecord->isInput) {
            continue;
        }
        // The copy covers both halves in one step, because buffer1 directly follows buffer0.
        memcpy(pRecord->staging, pRecord->buffer0, 2 * ulHalfBytes);
        AsioBufferHeader* pBlock = pDevice->m_ppViews[pRecord->engine];
        // The pre-roll: both halves, but at most half the ring. The device starts in the
        // ring's second half, before the pre-roll; writing further would put audio where
        // it plays silence first.
        ULONG ulHalfRing = pBlock->ringBytes / (pBlock->channels * pDevice->m_ulSampleBytes) / 2;
        // For example, a ring of 8192 bytes with 2 channels of 4 bytes holds 1024 frames, so half
        // is 512. With 256-frame buffers, the double size of 512 is written.
        ULONG ulFrames = pDevice->m_ulDoubleFrames < ulHalfRing ? pDevice->m_ulDoubleFrames : ulHalfRing;
        pDevice->CopyToRing(pRecord, ulFrames);
    }
    // The kernel signals this event each period, which is what wakes ProcessRings.
    if (!pDevice->SendHandle(IOCTL_ASIO_START, pDevice->m_hPeriod)) {
        return ASE_NotPresent;
    }
    for (ULONG i = 0; i < pDevice->m_ulChannelCount; ++i) {
        AsioChannelRecord* pRecord = &pDevice->m_pChannels[i];
        if (pRecord->isInput) {
            continue;
        }
        AsioBufferHeader* pBlock = pDevice->m_ppViews[pRecord->engine];
        // The position is turned from ring bytes into frames, modulo both halves. For example,
        // clientPosition 4096 with 8-byte frames gives 512, and 512 % 512 = 0. Inputs keep
        // position 0.
        pRecord->position = pBlock->clientPosition / (pBlock->channels * pDevice->m_ulSampleBytes);
        pRecord->position %= pDevice->m_ulDoubleFrames;
    }
    return ASE_OK;
}

ASIOError CAsioDriver::stop()
{
    if (m_pDevice != NULL) {
        // The kernel's answer is ignored and ASE_OK is always returned. Resetting the period event
        // drops a signal still pending from before the stop.
        m_pDevice->Request(IOCTL_ASIO_STOP, NULL, 0, NULL, 0);
        ResetEvent(m_pDevice->m_hPeriod);
    }
    return ASE_OK;
}

ASIOError CAsioDriver::getChannels(LONG* numInputChannels, LONG* numOutputChannels)
{
    // The counts are read from the kernel on every call, not taken from the values cached at Open.
    if (m_pDevice == NULL || !m_pDevice->ReadChannelCounts()) {
        return ASE_NotPresent;
    }
    if (numInputChannels != NULL) {
        *numInputChannels = static_cast<LONG>(m_pDevice->m_ulInputChannels);
    }
    if (numOutputChannels != NULL) {
        *numOutputChannels = static_cast<LONG>(m_pDevice->m_ulOutputChannels);
    }
    return ASE_OK;
}

ASIOError CAsioDriver::getLatencies(LONG* inputLatency, LONG* outputLatency)
{
    AsioLatencies latencies;
    // Returns ASE_OK even with no device or a failed request, leaving the outputs unchanged.
    // getBufferSize below behaves the same way.
    if (m_pDevice != NULL && m_pDevice->Request(IOCTL_ASIO_GET_LATENCIES, NULL, 0, &latencies, sizeof(latencies))) {
        if (inputLatency != NULL) {
            *inputLatency = static_cast<LONG>(latencies.input);
        }
        if (outputLatency != NULL) {
            *outputLatency = static_cast<LONG>(latencies.output);
        }
    }
    return ASE_OK;
}

ASIOError CAsioDriver::getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity)
{
    AsioBufferSize size;
    if (m_pDevice != NULL && m_pDevice->Request(IOCTL_ASIO_GET_BUFFER_SIZE, NULL, 0, &size, sizeof(size))) {
        LONG* plOut[] = {minSize, maxSize, preferredSize, granularity};
        ULONG ulValues[] = {size.minimum, size.maximum, size.preferred, size.granularity};
        for (ULONG i = 0; i < 4; ++i) {
            if (plOut[i] != NULL) {
                *plOut[i] = static_cast<LONG>(ulValues[i]);
            }
        }
    }
    return ASE_OK;
}

// A rate that is no whole positive number of hertz below 2^32 is no rate the device has.
static BOOL RateToHertz(ASIOSampleRate dRate, ULONG* pulRate)
{
    // NaN fails both comparisons and is refused. A fraction is cut off, so 44100.7 becomes 44100.
    if (!(dRate >= 1.0 && dRate < 4294967296.0)) {
        return FALSE;
    }
    *pulRate = static_cast<ULONG>(dRate);
    return TRUE;
}

// The kernel alone decides whether a whole-hertz rate is supported.
ASIOError CAsioDriver::canSampleRate(ASIOSampleRate sampleRate)
{
    ULONG ulRate = 0;
    if (m_pDevice == NULL || !RateToHertz(sampleRate, &ulRate) ||
        !m_pDevice->Request(IOCTL_ASIO_CAN_SAMPLE_RATE, &ulRate, sizeof(ulRate), NULL, 0)) {
        return ASE_NoClock;
    }
    return ASE_OK;
}

ASIOError CAsioDriver::getSampleRate(ASIOSampleRate* sampleRate)
{
    // On failure the cached rate and *sampleRate stay unchanged, but ASE_OK is still returned.
    if (m_pDevice != NULL && m_pDevice->ReadSampleRate()) {
        m_dCachedRate = m_pDevice->m_ulRate;
        if (sampleRate != NULL) {
            *sampleRate = m_dCachedRate;
        }
    }
    return ASE_OK;
}

ASIOError CAsioDriver::setSampleRate(ASIOSampleRate sampleRate)
{
    ULONG ulRate = 0;
    if (m_pDevice == NULL || !RateToHertz(sampleRate, &ulRate)) {
        return ASE_NoClock;
    }
    AsioLatencies latencies;
    // SetRate sends nothing when the rate equals the device's cache. The latency request must
    // still succeed before the change counts.
    if (!m_pDevice->SetRate(ulRate) ||
        !m_pDevice->Request(IOCTL_ASIO_GET_LATENCIES, NULL, 0, &latencies, sizeof(latencies))) {
        return ASE_NoClock;
    }
    // Compares against the rate last reported to this host, so repeating a known rate gives no
    // notification.
    if (static_cast<double>(ulRate) == m_dCachedRate) {
        return ASE_OK;
    }
    m_dCachedRate = ulRate;
    // The worker tells the host: the rate change, then a reset request. While this host
    // holds buffers the kernel has announced the change to every client already, this
    // one included; a second signal would only repeat the reset request.
    if (m_pDevice->m_pChannels == NULL) {
        SetEvent(m_pDevice->m_hNotify);
    }
    return ASE_OK;
}

ASIOError CAsioDriver::getClockSources(ASIOClockSource* clocks, LONG* numSources)
{
    // Describes one internal clock that is always current, and fills only the first entry of the
    // array.
    if (clocks != NULL) {
        memset(clocks, 0, sizeof(*clocks));
        clocks->index = 0;
        clocks->associatedChannel = -1;
        clocks->associatedGroup = -1;
        clocks->isCurrentSource = ASIOTrue;
        strcpy(clocks->name, "Internal");
    }
    if (numSources != NULL) {
        *numSources = 1;
    }
    return ASE_OK;
}

// Only reference 0, the single internal source, is accepted.
ASIOError CAsioDriver::setClockSource(LONG reference)
{
    return reference == 0 ? ASE_OK : ASE_NotPresent;
}

ASIOError CAsioDriver::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    // Reads the values BufferSwitch last wrote; without a device both are 0.
    ULONGLONG ullPosition = m_pDevice != NULL ? m_pDevice->m_ullSamplePosition : 0;
    ULONGLONG ullTime = m_pDevice != NULL ? m_pDevice->m_ullSystemTime : 0;
    if (sPos != NULL) {
        sPos->hi = static_cast<ULONG>(ullPosition >> 32);
        sPos->lo = static_cast<ULONG>(ullPosition);
    }
    if (tStamp != NULL) {
        tStamp->hi = static_cast<ULONG>(ullTime >> 32);
        tStamp->lo = static_cast<ULONG>(ullTime);
    }
    return ASE_OK;
}

// Requires m_pDevice to be non-NULL and uses the counts from the most recent ReadChannelCounts,
// which every caller performs first.
BOOL CAsioDriver::ChannelInRange(LONG lChannel, ASIOBool bIsInput)
{
    ULONG ulCount = bIsInput ? m_pDevice->m_ulInputChannels : m_pDevice->m_ulOutputChannels;
    return lChannel >= 0 && static_cast<ULONG>(lChannel) < ulCount;
}

ASIOError CAsioDriver::getChannelInfo(ASIOChannelInfo* info)
{
    if (info == NULL) {
        return ASE_InvalidParameter;
    }
    if (m_pDevice == NULL || !m_pDevice->ReadChannelCounts()) {
        return ASE_NotPresent;
    }
    if (!ChannelInRange(info->channel, info->isInput)) {
        return ASE_InvalidParameter;
    }
    AsioChannelInfo record;
    memset(&record, 0, sizeof(record));
    record.channel = static_cast<uint32_t>(info->channel);
    record.isInput = info->isInput ? 1 : 0;
    if (!m_pDevice->Request(IOCTL_ASIO_GET_CHANNEL_INFO, &record, sizeof(record), &record, sizeof(record))) {
        return ASE_NotPresent;
    }
    ULONG ulType = record.type;
    // Packed 32-bit types from INT32_16 to INT32_24 are reported to the host as plain INT32. The
    // sample size is set from the reported type, which gives 4 bytes.
    if (ulType >= ASIO_SAMPLE_TYPE_INT32_16 && ulType <= ASIO_SAMPLE_TYPE_INT32_24) {
        ulType = ASIO_SAMPLE_TYPE_INT32;
    }
    info->isActive = record.isActive ? ASIOTrue : ASIOFalse;
    info->channelGroup = static_cast<LONG>(record.channelGroup);
    info->type = static_cast<ASIOSampleType>(ulType);
    // The name is copied at full size and then terminated, so a name that fills the field loses
    // its last character.
    memcpy(info->name, record.name, sizeof(info->name));
    info->name[sizeof(info->name) - 1] = 0;
    m_pDevice->SetSampleBytesFromCode(ulType);
    return ASE_OK;
}

// Validates the request, fixes the sample size, and converts the host size to frames. It builds
// one kernel request with a head and one entry per channel, and allocates the host halves and
// staging. The kernel fills m_ppViews with the engine blocks, and each channel is then matched to
// its engine and slot. Last, the callbacks and time-info mode are set.
ASIOError CAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                     ASIOCallbacks* callbacks)
{
    AsioDevice* pDevice = m_pDevice;
    if (pDevice == NULL) {
        return ASE_NotPresent;
    }
    // Buffers exist once per driver: a host that creates them again without disposing
    // is refused rather than losing the ones the kernel still maps.
    if (bufferInfos == NULL || callbacks == NULL || numChannels <= 0 || bufferSize <= 0 ||
        pDevice->m_pChannels != NULL) {
        return ASE_InvalidParameter;
    }
    if (!pDevice->ReadChannelCounts() || pDevice->m_ppViews == NULL) {
        return ASE_NotPresent;
    }
    if (static_cast<ULONG>(numChannels) > pDevice->m_ulInputChannels + pDevice->m_ulOutputChannels) {
        return ASE_InvalidParameter;
    }
    for (LONG i = 0; i < numChannels; ++i) {
        if (!ChannelInRange(bufferInfos[i].channelNum, bufferInfos[i].isInput)) {
            return ASE_InvalidParameter;
        }
    }
    // The sample size follows the device's current format, whether or not the host asked
    // for channel information since it last switched the I/O format.
    ULONG ulFormat = ASIO_IO_FORMAT_PCM;
    if (pDevice->GetIoFormat(&ulFormat) && ulFormat == ASIO_IO_FORMAT_DSD) {
        pDevice->m_ulSampleBytes = 8;
    } else {
        AsioSampleTypes types;
        if (pDevice->ReadSampleTypes(&types)) {
            pDevice->SetSampleBytesFromCode(types.current);
        }
    }
    // A DSD buffer is made of whole 64-sample frames; any other size would give the host
    // halves larger than the frames the ring moves.
    if (pDevice->IsDsd() && bufferSize % 64 != 0) {
        return ASE_InvalidParameter;
    }
    // Sizes beyond the largest the device offers are refused, and in PCM those below the
    // smallest too: the shortest transfer shape (1 ms transfers, three in flight) is made
    // for 2 ms buffers, and with a shorter PCM buffer the device ran short of audio on
    // most transfers. A DSD host may still ask below the offered minimum: the 2 ms DSD
    // buffer streams cleanly.
    AsioBufferSize sizes;
    if (pDevice->Request(IOCTL_ASIO_GET_BUFFER_SIZE, NULL, 0, &sizes, sizeof(sizes)) &&
        (static_cast<ULONG>(bufferSize) > sizes.maximum ||
         (!pDevice->IsDsd() && static_cast<ULONG>(bufferSize) < sizes.minimum))) {
        return ASE_InvalidParameter;
    }
    // In DSD the host size counts 1-bit samples, so 512 becomes 8 frames; a PCM size of 256 stays
    // 256 frames.
    ULONG ulBufferFrames = pDevice->IsDsd() ? static_cast<ULONG>(bufferSize) / 64 : static_cast<ULONG>(bufferSize);
    if (ulBufferFrames == 0) {
        return ASE_InvalidParameter;
    }

    DWORD dwRequestBytes = ASIO_CREATE_BUFFERS_REQUEST_SIZE(static_cast<ULONG>(numChannels));
    AsioCreateBuffersRequest* pRequest = static_cast<AsioCreateBuffersRequest*>(calloc(1, dwRequestBytes));
    AsioChannelRecord* pChannels = static_cast<AsioChannelRecord*>(calloc(numChannels, sizeof(AsioChannelRecord)));
    if (pRequest == NULL || pChannels == NULL) {
        free(pRequest);
        free(pChannels);
        return ASE_NoMemory;
    }
    pRequest->totalSize = dwRequestBytes;
    pRequest->channelCount = static_cast<uint32_t>(numChannels);
    pRequest->bufferFrames = ulBufferFrames;
    AsioChannelRequest* pEntries = reinterpret_cast<AsioChannelRequest*>(reinterpret_cast<BYTE*>(pRequest) +
                                                                         ASIO_CREATE_BUFFERS_HEADER_SIZE);
    // The device fields are set before the allocation and the kernel call. On failure FreeChannels
    // clears the records and the count.
    pDevice->m_pChannels = pChannels;
    pDevice->m_ulChannelCount = static_cast<ULONG>(numChannels);
    pDevice->m_ulBufferFrames = ulBufferFrames;
    pDevice->m_ulDoubleFrames = 2 * ulBufferFrames;
    ULONG ulHalfBytes = pDevice->HalfBytes();
    BOOL bAllocated = TRUE;
    for (LONG i = 0; i < numChannels; ++i) {
        pEntries[i].isInput = bufferInfos[i].isInput ? 1 : 0;
        pEntries[i].channel = static_cast<uint32_t>(bufferInfos[i].channelNum);
        pChannels[i].isInput = pEntries[i].isInput;
        pChannels[i].buffer0 = static_cast<BYTE*>(calloc(2, ulHalfBytes));
        pChannels[i].staging = static_cast<BYTE*>(calloc(2, ulHalfBytes));
        if (pChannels[i].buffer0 == NULL || pChannels[i].staging == NULL) {
            bAllocated = FALSE;
            break;
        }
        pChannels[i].buffer1 = pChannels[i].buffer0 + ulHalfBytes;
        bufferInfos[i].buffers[0] = pChannels[i].buffer0;
        bufferInfos[i].buffers[1] = pChannels[i].buffer1;
    }
    DWORD dwViewBytes = static_cast<DWORD>(sizeof(AsioBufferHeader*) * pDevice->m_ulEngineCount);
    // If any allocation fails, the kernel is not asked. Either failure clears every host pointer
    // and reports ASE_NoMemory.
    if (!bAllocated || !pDevice->Request(IOCTL_ASIO_CREATE_BUFFERS, pRequest, dwRequestBytes, pDevice->m_ppViews,
                                         dwViewBytes)) {
        free(pRequest);
        pDevice->FreeChannels();
        for (LONG i = 0; i < numChannels; ++i) {
            bufferInfos[i].buffers[0] = NULL;
            bufferInfos[i].buffers[1] = NULL;
        }
        return ASE_NoMemory;
    }
    free(pRequest);

    // Each channel goes to the block of the same direction whose range holds it. For example, a
    // block with firstChannel 2 and 4 channels covers 2 to 5, so channel 4 takes slot 2. A channel
    // no block covers keeps engine 0 and slot 0 from calloc.
    for (LONG i = 0; i < numChannels; ++i) {
        ULONG ulChannel = static_cast<ULONG>(bufferInfos[i].channelNum);
        for (ULONG ulEngine = 0; ulEngine < pDevice->m_ulEngineCount; ++ulEngine) {
            AsioBufferHeader* pBlock = pDevice->m_ppViews[ulEngine];
            if (pBlock != NULL && pBlock->capture == pChannels[i].isInput && ulChannel >= pBlock->firstChannel &&
                ulChannel < pBlock->firstChannel + pBlock->channels) {
                pChannels[i].engine = ulEngine;
                pChannels[i].channelInEngine = ulChannel - pBlock->firstChannel;
                break;
            }
        }
    }

    pDevice->m_pCallbacks = callbacks;
    pDevice->m_bTimeInfoMode = FALSE;
    // Time-info mode needs a host engine version of 2 or more plus support for time info.
    // Resetting m_Time then also clears any rate change still pending.
    if (callbacks->asioMessage != NULL && callbacks->asioMessage(kAsioEngineVersion, 0, NULL, NULL) >= 2 &&
        callbacks->asioMessage(kAsioSupportsTimeInfo, 0, NULL, NULL) == 1) {
        pDevice->m_bTimeInfoMode = TRUE;
        memset(&pDevice->m_Time, 0, sizeof(pDevice->m_Time));
        pDevice->m_Time.timeInfo.speed = 1.0;
        pDevice->m_Time.timeInfo.sampleRate = pDevice->m_ulRate;
        pDevice->m_Time.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    }
    return ASE_OK;
}

ASIOError CAsioDriver::disposeBuffers()
{
    if (m_pDevice == NULL) {
        return ASE_OK;
    }
    // The device is stopped first. Channel memory is freed only when the kernel confirms the
    // dispose, so the host's buffers stay allocated if it refuses.
    stop();
    if (m_pDevice->Request(IOCTL_ASIO_DISPOSE_BUFFERS, NULL, 0, NULL, 0)) {
        m_pDevice->FreeChannels();
    }
    return ASE_OK;
}

ASIOError CAsioDriver::controlPanel()
{
    // RunControlPanel receives m_pDevice even when it is NULL. Clearing the panel event afterwards
    // keeps the worker from signalling it.
    RunControlPanel(m_pDevice);
    if (m_pDevice != NULL) {
        m_pDevice->SetPanelEvent(NULL);
    }
    return ASE_OK;
}

ASIOError CAsioDriver::future(LONG selector, void* opt)
{
    // Time info is always reported as available. Among the other selectors, only the three
    // I/O-format ones are handled, and they need opt and a device.
    if (selector == kAsioCanTimeInfo) {
        return ASE_SUCCESS;
    }
    if (selector != kAsioSetIoFormat && selector != kAsioGetIoFormat && selector != kAsioCanDoIoFormat) {
        return ASE_NotPresent;
    }
    if (opt == NULL || m_pDevice == NULL) {
        return ASE_NotPresent;
    }
    ASIOIoFormat* pFormat = static_cast<ASIOIoFormat*>(opt);
    if (selector == kAsioGetIoFormat) {
        ULONG ulFormat = 0;
        if (!m_pDevice->GetIoFormat(&ulFormat)) {
            return ASE_NotPresent;
        }
        memset(pFormat, 0, sizeof(*pFormat));
        pFormat->FormatType = static_cast<ASIOIoFormatType>(ulFormat);
        return ASE_SUCCESS;
    }
    ULONG ulFormat = static_cast<ULONG>(pFormat->FormatType);
    if (selector == kAsioSetIoFormat) {
        return m_pDevice->SetIoFormat(ulFormat) ? ASE_SUCCESS : ASE_NotPresent;
    }
    // Whether a format can be used is decided by the kernel, without changing the current format.
    return m_pDevice->Request(IOCTL_ASIO_CAN_DO_IO_FORMAT, &ulFormat, sizeof(ulFormat), NULL, 0) ? ASE_SUCCESS
                                                                                                   : ASE_NotPresent;
}

ASIOError CAsioDriver::outputReady()
{
    // ASE_NotPresent tells the host this driver does not take outputReady calls.
    return ASE_NotPresent;
}
