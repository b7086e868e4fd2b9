// AsioDevice: one opened private interface, its events and worker thread, and the ring
// processing that moves audio between the host's ASIO buffers and the kernel's shared
// blocks.
#include "AsioDriver.h"

#include <mmsystem.h>
#include <stdlib.h>
#include <string.h>

// The constructor opens no handle, event or thread. It starts with two-byte samples and PCM. The
// critical section is created here and kept until the destructor, so SetPanelEvent, PanelEvent and
// ReportSettingsChange can take it before Open and after Close.
AsioDevice::AsioDevice()
    : m_pszPath(NULL), m_hDevice(INVALID_HANDLE_VALUE), m_ulInputChannels(0), m_ulOutputChannels(0),
      m_ulEngineCount(0), m_ppViews(NULL), m_hThreadEnded(NULL), m_hQuit(NULL), m_hPeriod(NULL), m_hWorker(NULL),
      m_hNotify(NULL), m_hPanelEvent(NULL), m_bNotifyRegistered(FALSE), m_pCallbacks(NULL), m_pChannels(NULL),
      m_ulChannelCount(0), m_ulRate(0), m_ulSampleBytes(2), m_ulBufferFrames(0), m_ulDoubleFrames(0),
      m_bTimeInfoMode(FALSE), m_ulIoFormat(ASIO_IO_FORMAT_PCM), m_lBufferIndex(0), m_ullSamplePosition(0),
      m_ullSystemTime(0), m_bLockInitialized(FALSE)
{
    // Starts every time-info flag clear, because SetRate and BufferSwitch only set or clear single
    // bits in it.
    memset(&m_Time, 0, sizeof(m_Time));
    InitializeCriticalSection(&m_DeviceLock);
    m_bLockInitialized = TRUE;
}

AsioDevice::~AsioDevice()
{
    // Close runs while the critical section still exists, because the worker it stops takes that
    // lock in ReportSettingsChange.
    Close();
    if (m_bLockInitialized) {
        DeleteCriticalSection(&m_DeviceLock);
    }
}

// With no open handle this returns FALSE without calling the kernel, so every query built on it
// fails after Close or a failed Open. The byte count is passed out even when the call fails, which
// RequestVariable relies on.
BOOL AsioDevice::Request(DWORD dwCode, void* pInput, DWORD dwInput, void* pOutput, DWORD dwOutput,
                         DWORD* pdwReturned)
{
    if (m_hDevice == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    DWORD dwReturned = 0;
    BOOL bOk = DeviceIoControl(m_hDevice, dwCode, pInput, dwInput, pOutput, dwOutput, &dwReturned, NULL);
    if (pdwReturned != NULL) {
        *pdwReturned = dwReturned;
    }
    return bOk;
}

// Makes two calls. The first has no output buffer and must fail with ERROR_MORE_DATA, giving the
// needed size through the returned count. The second fills a zeroed buffer one byte larger than
// that size. A first call that succeeds, fails another way or needs zero bytes gives NULL. The
// caller owns the result and frees it with free. *pdwLength is set only on success and may be less
// than dwNeeded.
BYTE* AsioDevice::RequestVariable(DWORD dwCode, DWORD* pdwLength)
{
    DWORD dwNeeded = 0;
    if (Request(dwCode, NULL, 0, NULL, 0, &dwNeeded) || GetLastError() != ERROR_MORE_DATA || dwNeeded == 0) {
        return NULL;
    }
    BYTE* pData = static_cast<BYTE*>(calloc(1, dwNeeded + 1));  // one spare byte terminates a text
    if (pData == NULL) {
        return NULL;
    }
    DWORD dwReturned = 0;
    if (!Request(dwCode, NULL, 0, pData, dwNeeded, &dwReturned)) {
        free(pData);
        return NULL;
    }
    *pdwLength = dwReturned;
    return pData;
}

// The cached counts change only when the request succeeds, so a failed read leaves the values from
// the last good one.
BOOL AsioDevice::ReadChannelCounts()
{
    AsioChannelCounts counts;
    memset(&counts, 0, sizeof(counts));
    if (!Request(IOCTL_ASIO_GET_CHANNEL_COUNTS, NULL, 0, &counts, sizeof(counts))) {
        return FALSE;
    }
    m_ulEngineCount = counts.engineCount;
    m_ulOutputChannels = counts.outputChannels;
    m_ulInputChannels = counts.inputChannels;
    return TRUE;
}

// m_ulRate is replaced only on success. SetRate compares against this cache to skip requests.
BOOL AsioDevice::ReadSampleRate()
{
    ULONG ulRate = 0;
    if (!Request(IOCTL_ASIO_GET_SAMPLE_RATE, NULL, 0, &ulRate, sizeof(ulRate))) {
        return FALSE;
    }
    m_ulRate = ulRate;
    return TRUE;
}

// The rate cache: setting the rate the device already runs at costs no request.
BOOL AsioDevice::SetRate(ULONG ulRate)
{
    if (ulRate == m_ulRate) {
        return TRUE;
    }
    // The change is marked before the request: the kernel announces it to every client,
    // this one's worker included, before the request returns.
    ULONG ulFlags = m_Time.timeInfo.flags;
    ULONG ulOldRate = m_ulRate;
    m_ulRate = ulRate;
    m_Time.timeInfo.flags |= kSampleRateChanged;
    if (!Request(IOCTL_ASIO_SET_SAMPLE_RATE, &ulRate, sizeof(ulRate), NULL, 0)) {
        m_ulRate = ulOldRate;
        m_Time.timeInfo.flags = ulFlags;
        return FALSE;
    }
    m_Time.timeInfo.sampleRate = ulRate;
    return TRUE;
}

// The reply is copied up to the structure's size and the rest stays zero, so a short reply cannot
// leave stale codes.
BOOL AsioDevice::ReadSampleTypes(AsioSampleTypes* pTypes)
{
    DWORD dwLength = 0;
    BYTE* pData = RequestVariable(IOCTL_ASIO_GET_SAMPLE_TYPES, &dwLength);
    if (pData == NULL) {
        return FALSE;
    }
    memset(pTypes, 0, sizeof(*pTypes));
    memcpy(pTypes, pData, dwLength < sizeof(*pTypes) ? dwLength : sizeof(*pTypes));
    free(pData);
    // The count never claims more codes than arrived.
    ULONG ulArrived = dwLength >= 8 ? (dwLength - 8) / 4 : 0;
    if (pTypes->count > ulArrived) {
        pTypes->count = ulArrived;
    }
    if (pTypes->count > ASIO_SAMPLE_TYPE_MAX_COUNT) {
        pTypes->count = ASIO_SAMPLE_TYPE_MAX_COUNT;
    }
    // A reply under 8 bytes returns FALSE, yet *pTypes has still been zeroed and partly filled.
    return dwLength >= 8;
}

// The count is clamped so callers can index the list's array by it.
BOOL AsioDevice::ReadLatencyList(AsioLatencyList* pList)
{
    memset(pList, 0, sizeof(*pList));
    if (!Request(IOCTL_ASIO_GET_LATENCY_LIST, NULL, 0, pList, sizeof(*pList))) {
        return FALSE;
    }
    if (pList->count > ASIO_LATENCY_COUNT) {
        pList->count = ASIO_LATENCY_COUNT;
    }
    return TRUE;
}

// On success the reply also refreshes m_ulIoFormat. On failure neither the cache nor *pulFormat
// changes.
BOOL AsioDevice::GetIoFormat(ULONG* pulFormat)
{
    ULONG ulFormat = 0;
    if (!Request(IOCTL_ASIO_GET_IO_FORMAT, NULL, 0, &ulFormat, sizeof(ulFormat))) {
        return FALSE;
    }
    m_ulIoFormat = ulFormat;
    *pulFormat = ulFormat;
    return TRUE;
}

// The cached format changes only when the kernel accepts the new one.
BOOL AsioDevice::SetIoFormat(ULONG ulFormat)
{
    if (!Request(IOCTL_ASIO_SET_IO_FORMAT, &ulFormat, sizeof(ulFormat), NULL, 0)) {
        return FALSE;
    }
    m_ulIoFormat = ulFormat;
    return TRUE;
}

// An event handle travels at the width of this process's handles.
BOOL AsioDevice::SendHandle(DWORD dwCode, HANDLE hEvent)
{
    // The address of the local copy is the input, so the buffer is sizeof(HANDLE) bytes: 8 in a
    // 64-bit process and 4 in a 32-bit one.
    return Request(dwCode, &hEvent, sizeof(hEvent), NULL, 0);
}

// Maps the device's current sample-type code to bytes per sample. Every code not listed here gives
// 2 bytes.
void AsioDevice::SetSampleBytesFromCode(ULONG ulCode)
{
    switch (ulCode) {
    case ASIO_SAMPLE_TYPE_INT24:
        m_ulSampleBytes = 3;
        break;
    case ASIO_SAMPLE_TYPE_INT32:
    case ASIO_SAMPLE_TYPE_INT32_16:
    case ASIO_SAMPLE_TYPE_INT32_18:
    case ASIO_SAMPLE_TYPE_INT32_20:
    case ASIO_SAMPLE_TYPE_INT32_24:
        m_ulSampleBytes = 4;
        break;
    case ASIO_SAMPLE_TYPE_DSD_INT8_MSB1:
        m_ulSampleBytes = 8;
        break;
    default:
        m_ulSampleBytes = 2;
        break;
    }
}

// Open stores the path and opens the interface. It reads the channel counts, rate and sample
// types, and moves the device back to PCM if needed. Then it makes the view table, the events and
// the worker, and registers the notify event. An early FALSE leaves a partial state that Close or
// the destructor releases.
BOOL AsioDevice::Open(const char* pszPath)
{
    size_t cbPath = strlen(pszPath) + 1;
    m_pszPath = static_cast<char*>(malloc(cbPath));
    if (m_pszPath == NULL) {
        return FALSE;
    }
    memcpy(m_pszPath, pszPath, cbPath);
    // Share mode 0 asks for exclusive access, so a second open of the same interface fails while
    // this handle exists.
    m_hDevice = CreateFileA(m_pszPath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (m_hDevice == INVALID_HANDLE_VALUE) {
        return FALSE;
    }

    AsioSampleTypes types;
    if (!ReadChannelCounts() || !ReadSampleRate() || !ReadSampleTypes(&types)) {
        return FALSE;
    }
    SetSampleBytesFromCode(types.current);

    // A device an earlier host left in DSD comes back in PCM at a PCM rate. The I/O
    // format belongs to each client, so what such a host leaves behind is above all the
    // DSD rate, which no PCM stream can run at.
    ULONG ulFormat = ASIO_IO_FORMAT_PCM;
    BOOL bFormatKnown = GetIoFormat(&ulFormat);
    // An unknown format alone triggers nothing; the rate check still applies. If PCM cannot be
    // set, the rate is left as it is. 44100 is tried first and 48000 second.
    if ((bFormatKnown && ulFormat != ASIO_IO_FORMAT_PCM) || m_ulRate >= ASIO_DSD_THRESHOLD_RATE) {
        if (SetIoFormat(ASIO_IO_FORMAT_PCM)) {
            if (!SetRate(44100)) {
                SetRate(48000);
            }
        }
    }

    if (m_ulEngineCount != 0) {
        // There is one view pointer per engine. They stay NULL until IOCTL_ASIO_CREATE_BUFFERS
        // writes the kernel's block addresses into them.
        m_ppViews = static_cast<AsioBufferHeader**>(calloc(m_ulEngineCount, sizeof(AsioBufferHeader*)));
    }
    // Quit and thread-ended are manual-reset events, so they stay signalled once set. Period and
    // notify are auto-reset, so each signal wakes the worker once.
    m_hThreadEnded = CreateEventA(NULL, TRUE, FALSE, NULL);
    m_hQuit = CreateEventA(NULL, TRUE, FALSE, NULL);
    m_hPeriod = CreateEventA(NULL, FALSE, FALSE, NULL);
    m_hNotify = CreateEventA(NULL, FALSE, FALSE, NULL);
    BOOL bOk = (m_ulEngineCount == 0 || m_ppViews != NULL) && m_hThreadEnded != NULL && m_hQuit != NULL &&
               m_hPeriod != NULL && m_hNotify != NULL;
    if (bOk) {
        m_hWorker = CreateThread(NULL, 0, WorkerThread, this, 0, NULL);
        bOk = m_hWorker != NULL;
    }
    if (bOk) {
        bOk = SendHandle(IOCTL_ASIO_SET_NOTIFY_EVENT, m_hNotify);
        // Recorded so StopWorker unregisters only an event the kernel actually accepted.
        m_bNotifyRegistered = bOk;
    }
    if (bOk) {
        bOk = SetThreadPriority(m_hWorker, THREAD_PRIORITY_TIME_CRITICAL);
    }
    if (!bOk) {
        // StopWorker closes whatever was created. The device handle and path stay for Close to
        // release.
        StopWorker();
        return FALSE;
    }
    return TRUE;
}

// The worker is ended before anything it uses is closed. The wait is on m_hThreadEnded, which the
// worker sets as its last act. The notify event is unregistered before its handle closes. Every
// handle is then set to NULL, so a second call does nothing.
void AsioDevice::StopWorker()
{
    if (m_hWorker != NULL) {
        SetEvent(m_hQuit);
        WaitForSingleObject(m_hThreadEnded, INFINITE);
        CloseHandle(m_hWorker);
        m_hWorker = NULL;
    }
    if (m_bNotifyRegistered) {
        Request(IOCTL_ASIO_CLEAR_NOTIFY_EVENT, NULL, 0, NULL, 0);
        m_bNotifyRegistered = FALSE;
    }
    HANDLE* phEvents[] = {&m_hThreadEnded, &m_hQuit, &m_hPeriod, &m_hNotify};
    for (ULONG i = 0; i < sizeof(phEvents) / sizeof(phEvents[0]); ++i) {
        if (*phEvents[i] != NULL) {
            CloseHandle(*phEvents[i]);
            *phEvents[i] = NULL;
        }
    }
}

void AsioDevice::Close()
{
    // The worker is stopped first, so ProcessRings cannot touch views after the handle close makes
    // the kernel release them.
    StopWorker();
    if (m_hDevice != INVALID_HANDLE_VALUE) {
        // Closing the handle makes the kernel stop and release whatever it still held.
        CloseHandle(m_hDevice);
        m_hDevice = INVALID_HANDLE_VALUE;
    }
    FreeChannels();
    free(m_pszPath);
    m_pszPath = NULL;
    free(m_ppViews);
    m_ppViews = NULL;
}

// buffer1 points into the same block as buffer0, so each record frees only buffer0 and staging. A
// zero count afterwards makes ProcessRings and start treat the device as having no buffers.
void AsioDevice::FreeChannels()
{
    if (m_pChannels != NULL) {
        for (ULONG i = 0; i < m_ulChannelCount; ++i) {
            free(m_pChannels[i].buffer0);
            free(m_pChannels[i].staging);
        }
        free(m_pChannels);
    }
    m_pChannels = NULL;
    m_ulChannelCount = 0;
}

// The lock makes the handle change wait for any SetEvent in ReportSettingsChange to finish. So
// once SetPanelEvent(NULL) returns, the worker no longer signals the old event.
void AsioDevice::SetPanelEvent(HANDLE hEvent)
{
    EnterCriticalSection(&m_DeviceLock);
    m_hPanelEvent = hEvent;
    LeaveCriticalSection(&m_DeviceLock);
}

HANDLE AsioDevice::PanelEvent()
{
    EnterCriticalSection(&m_DeviceLock);
    HANDLE hEvent = m_hPanelEvent;
    LeaveCriticalSection(&m_DeviceLock);
    return hEvent;
}

// The timestamp is timeGetTime's milliseconds in nanoseconds; for example, 1500 ms becomes
// 1,500,000,000. The sample position grows by one buffer even with no callbacks. In DSD each frame
// counts as 64 samples, so 8 frames add 512.
void AsioDevice::BufferSwitch(LONG lIndex)
{
    m_ullSystemTime = static_cast<ULONGLONG>(timeGetTime()) * 1000000ull;
    m_ullSamplePosition += IsDsd() ? static_cast<ULONGLONG>(m_ulBufferFrames) * 64 : m_ulBufferFrames;
    if (m_pCallbacks == NULL) {
        return;
    }
    if (m_bTimeInfoMode) {
        m_Time.timeInfo.systemTime.hi = static_cast<ULONG>(m_ullSystemTime >> 32);
        m_Time.timeInfo.systemTime.lo = static_cast<ULONG>(m_ullSystemTime);
        m_Time.timeInfo.samplePosition.hi = static_cast<ULONG>(m_ullSamplePosition >> 32);
        m_Time.timeInfo.samplePosition.lo = static_cast<ULONG>(m_ullSamplePosition);
        if (m_pCallbacks->bufferSwitchTimeInfo != NULL) {
            m_pCallbacks->bufferSwitchTimeInfo(&m_Time, lIndex, ASIOTrue);
        }
        // Rate and clock changes are reported once: after the first time-info callback that
        // carried them, the flags are cleared.
        m_Time.timeInfo.flags &= ~static_cast<ULONG>(kSampleRateChanged | kClockSourceChanged);
    } else if (m_pCallbacks->bufferSwitch != NULL) {
        m_pCallbacks->bufferSwitch(lIndex, ASIOTrue);
    }
}

// In DSD each channel's 8-byte unit travels as two 32-bit words whose byte order the
// device path and the host see reversed.
static void CopySample(BYTE* pTo, const BYTE* pFrom, ULONG ulSampleBytes, BOOL bDsd)
{
    if (!bDsd) {
        memcpy(pTo, pFrom, ulSampleBytes);
        return;
    }
    for (ULONG ulHalf = 0; ulHalf < 8; ulHalf += 4) {
        pTo[ulHalf + 0] = pFrom[ulHalf + 3];
        pTo[ulHalf + 1] = pFrom[ulHalf + 2];
        pTo[ulHalf + 2] = pFrom[ulHalf + 1];
        pTo[ulHalf + 3] = pFrom[ulHalf + 0];
    }
}

// Copies ulFrames samples of one output channel from its staging buffer into its engine's
// interleaved ring. Each ring frame holds one sample per engine channel, and this channel's slot
// sits at channelInEngine times the sample size. For example, with 2 channels of 4 bytes, frames
// are 8 bytes and channel 1 sits at offset 4. Neither the block's clientPosition nor the record's
// position is moved here; ProcessRings and start move them.
void AsioDevice::CopyToRing(const AsioChannelRecord* pRecord, ULONG ulFrames)
{
    AsioBufferHeader* pBlock = m_ppViews[pRecord->engine];
    BYTE* pRing = reinterpret_cast<BYTE*>(pBlock + 1);
    ULONG ulFrameBytes = pBlock->channels * m_ulSampleBytes;
    ULONG ulRingBytes = pBlock->ringBytes;
    ULONG ulAt = pBlock->clientPosition;
    ULONG ulSlot = pRecord->channelInEngine * m_ulSampleBytes;
    ULONG ulFrom = pRecord->position;
    for (ULONG i = 0; i < ulFrames; ++i) {
        CopySample(pRing + ulAt + ulSlot, pRecord->staging + ulFrom * m_ulSampleBytes, m_ulSampleBytes, IsDsd());
        ulAt += ulFrameBytes;
        // The write offset goes back to 0 rather than taking the remainder, so ringBytes must be a
        // whole number of frames.
        if (ulAt >= ulRingBytes) {
            ulAt = 0;
        }
        // Staging is read circularly over both halves, 2 × buffer frames.
        if (++ulFrom == m_ulDoubleFrames) {
            ulFrom = 0;
        }
    }
}

// This mirrors CopyToRing for input. Samples land directly in the host's two halves, since buffer1
// follows buffer0 and positions run over both halves.
void AsioDevice::CopyFromRing(const AsioChannelRecord* pRecord, ULONG ulFrames)
{
    AsioBufferHeader* pBlock = m_ppViews[pRecord->engine];
    const BYTE* pRing = reinterpret_cast<const BYTE*>(pBlock + 1);
    ULONG ulFrameBytes = pBlock->channels * m_ulSampleBytes;
    ULONG ulRingBytes = pBlock->ringBytes;
    ULONG ulAt = pBlock->clientPosition;
    ULONG ulSlot = pRecord->channelInEngine * m_ulSampleBytes;
    ULONG ulTo = pRecord->position;
    for (ULONG i = 0; i < ulFrames; ++i) {
        CopySample(pRecord->buffer0 + ulTo * m_ulSampleBytes, pRing + ulAt + ulSlot, m_ulSampleBytes, IsDsd());
        ulAt += ulFrameBytes;
        if (ulAt >= ulRingBytes) {
            ulAt = 0;
        }
        if (++ulTo == m_ulDoubleFrames) {
            ulTo = 0;
        }
    }
}

// remaining counts the frames left in the current half and refills to a whole buffer when it
// reaches 0. For example, with 256-frame buffers, remaining 100 and 100 frames moved, it becomes
// 256 again and position moves 100 further, modulo 512.
static void AdvanceRecord(AsioChannelRecord* pRecord, ULONG ulFrames, ULONG ulBufferFrames, ULONG ulDoubleFrames)
{
    pRecord->remaining -= ulFrames;
    if (pRecord->remaining == 0) {
        pRecord->remaining = ulBufferFrames;
    }
    pRecord->position = (pRecord->position + ulFrames) % ulDoubleFrames;
}

// Runs on the worker for each period signal. The first engine marked signal sets the pace. Frames
// are handed over in chunks that end at half boundaries: inputs are copied, the host switches,
// then outputs are copied. Finally every active engine's positions move by the same frames.
void AsioDevice::ProcessRings()
{
    if (m_ppViews == NULL || m_pChannels == NULL || m_ulChannelCount == 0 || m_ulBufferFrames == 0) {
        return;
    }
    AsioBufferHeader* pSignal = NULL;
    for (ULONG i = 0; i < m_ulEngineCount; ++i) {
        if (m_ppViews[i] != NULL && m_ppViews[i]->signal) {
            pSignal = m_ppViews[i];
            break;
        }
    }
    if (pSignal == NULL || pSignal->ringBytes == 0 || pSignal->channels == 0) {
        return;
    }
    ULONG ulFrameBytes = pSignal->channels * m_ulSampleBytes;
    ULONG ulRingBytes = pSignal->ringBytes;
    // Measures the bytes the device has moved since the last pass, modulo the ring. For example,
    // with a 4096-byte ring, 8-byte frames, device at 200 and seen at 3900: (200 - 3900 + 4096) %
    // 4096 = 396, which gives 49 frames.
    ULONG ulAvailable = ((pSignal->devicePosition - pSignal->seenPosition + ulRingBytes) % ulRingBytes) / ulFrameBytes;
    ULONG ulHalfBytes = HalfBytes();

    while (ulAvailable > 0) {
        // Every record starts with the same remaining in start and moves by the same chunk, so
        // channel 0 stands for all. For example, 300 available with 256 remaining gives a chunk of
        // 256 and a switch, then a chunk of 44.
        ULONG ulFrames = ulAvailable < m_pChannels[0].remaining ? ulAvailable : m_pChannels[0].remaining;
        BOOL bHalfDone = ulAvailable >= m_pChannels[0].remaining;

        for (ULONG i = 0; i < m_ulChannelCount; ++i) {
            AsioChannelRecord* pRecord = &m_pChannels[i];
            if (pRecord->isInput) {
                CopyFromRing(pRecord, ulFrames);
                AdvanceRecord(pRecord, ulFrames, m_ulBufferFrames, m_ulDoubleFrames);
            }
        }
        if (bHalfDone) {
            // Inputs are copied before the switch, so the host receives a complete half. Outputs
            // are copied after it, so the staging copy below takes what the host just wrote.
            BufferSwitch(m_lBufferIndex);
            m_lBufferIndex ^= 1;
        }
        for (ULONG i = 0; i < m_ulChannelCount; ++i) {
            AsioChannelRecord* pRecord = &m_pChannels[i];
            if (pRecord->isInput) {
                continue;
            }
            CopyToRing(pRecord, ulFrames);
            AdvanceRecord(pRecord, ulFrames, m_ulBufferFrames, m_ulDoubleFrames);
            if (bHalfDone) {
                // The half the host has just filled goes behind the one now draining.
                if (m_lBufferIndex == 1) {
                    memcpy(pRecord->staging, pRecord->buffer0, ulHalfBytes);
                } else {
                    memcpy(pRecord->staging + ulHalfBytes, pRecord->buffer1, ulHalfBytes);
                }
            }
        }
        // Engines with no chosen channel move too, keeping every ring's positions in step with the
        // signal engine.
        for (ULONG i = 0; i < m_ulEngineCount; ++i) {
            AsioBufferHeader* pBlock = m_ppViews[i];
            if (pBlock == NULL || !pBlock->active || pBlock->ringBytes == 0) {
                continue;
            }
            ULONG ulStep = pBlock->channels * m_ulSampleBytes * ulFrames;
            pBlock->seenPosition = (pBlock->seenPosition + ulStep) % pBlock->ringBytes;
            pBlock->clientPosition = (pBlock->clientPosition + ulStep) % pBlock->ringBytes;
        }
        ulAvailable -= ulFrames;
    }
}

// Runs on the worker when the kernel or setSampleRate signals m_hNotify. The rate is reported only
// if SetRate marked a change, and the mark is cleared before the callback. A reset request follows
// on every notify. The panel event is set even without host callbacks.
void AsioDevice::ReportSettingsChange()
{
    ASIOCallbacks* pCallbacks = m_pCallbacks;
    if (pCallbacks != NULL) {
        if (m_Time.timeInfo.flags & kSampleRateChanged) {
            m_Time.timeInfo.flags &= ~static_cast<ULONG>(kSampleRateChanged | kClockSourceChanged);
            if (pCallbacks->sampleRateDidChange != NULL) {
                pCallbacks->sampleRateDidChange(m_ulRate);
            }
        }
        if (pCallbacks->asioMessage != NULL) {
            pCallbacks->asioMessage(kAsioResetRequest, 0, NULL, NULL);
        }
    }
    EnterCriticalSection(&m_DeviceLock);
    if (m_hPanelEvent != NULL) {
        SetEvent(m_hPanelEvent);
    }
    LeaveCriticalSection(&m_DeviceLock);
}

// When several events are signalled, the wait returns the lowest index, so pending period work
// runs before quit. The handles are copied once, which is why StopWorker waits for m_hThreadEnded
// before closing any of them.
DWORD WINAPI AsioDevice::WorkerThread(LPVOID pContext)
{
    AsioDevice* pDevice = static_cast<AsioDevice*>(pContext);
    HANDLE hWaits[3] = {pDevice->m_hPeriod, pDevice->m_hQuit, pDevice->m_hNotify};
    for (;;) {
        DWORD dwWhich = WaitForMultipleObjects(3, hWaits, FALSE, INFINITE);
        if (dwWhich == WAIT_OBJECT_0) {
            pDevice->ProcessRings();
        } else if (dwWhich == WAIT_OBJECT_0 + 2) {
            pDevice->ReportSettingsChange();
        } else {
            // The quit event, or a wait that can no longer succeed.
            break;
        }
    }
    SetEvent(pDevice->m_hThreadEnded);
    return 0;
}
