// TRV-3EASIO: the ASIO driver object CAsioDriver, the per-device context AsioDevice with
// its worker thread, and the COM base both rest on. Everything the driver asks of the
// kernel goes through the private device-control requests of public/AsioProtocol.h.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <asio/iasio.h>

#include "../public/AsioProtocol.h"

#if defined(_WIN64)
#define TRV_ASIO_DRIVER_NAME "ASIO driver for VURO TRV-3E(64)"
#define TRV_ASIO_MODULE_NAME "TRV-3EASIO64.DLL"
#else
#define TRV_ASIO_DRIVER_NAME "ASIO driver for VURO TRV-3E"
#define TRV_ASIO_MODULE_NAME "TRV-3EASIO.DLL"
#endif

// {B6571DF9-8886-44F1-B3F6-7F56B816ED1F}
DEFINE_GUID(CLSID_AsioDriver, 0xB6571DF9, 0x8886, 0x44F1, 0xB3, 0xF6, 0x7F, 0x56, 0xB8, 0x16, 0xED, 0x1F);

#define ASIO_ERROR_TEXT_LENGTH 100
#define ASIO_DRIVER_VERSION 1

// ---- COM base ----
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Reference counting and the outer object of a COM object of this server; every live
// object counts towards DllCanUnloadNow.
class CUnknown : public INonDelegatingUnknown {
public:
    CUnknown(IUnknown* pUnkOuter);
    virtual ~CUnknown();
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;
    IUnknown* GetOwner() const { return m_pUnkOuter; }

private:
    volatile LONG m_lRefCount;
    IUnknown* m_pUnkOuter;  // this object's own non-delegating face when not aggregated
};

// The server's object count and lock count (ComServer.cpp).
void ServerObjectCreated();
void ServerObjectDestroyed();
HINSTANCE ServerModuleInstance();

// ---- one ASIO channel's buffers ----
typedef struct _AsioChannelRecord {
    ULONG isInput;
    ULONG engine;            // index of the shared block that carries the channel
    ULONG channelInEngine;   // channel number - the block's firstChannel
    ULONG position;          // frame position in the double buffer, 0 .. 2F-1
    ULONG remaining;         // frames until the current half completes, 1 .. F
    BYTE* buffer0;
    BYTE* buffer1;           // buffer0 + half
    BYTE* staging;           // render: the host's output on its way into the ring
} AsioChannelRecord;

// ---- one opened private interface ----
class AsioDevice {
public:
    AsioDevice();
    ~AsioDevice();

    BOOL Open(const char* pszPath);
    void Close();

    BOOL Request(DWORD dwCode, void* pInput, DWORD dwInput, void* pOutput, DWORD dwOutput,
                 DWORD* pdwReturned = NULL);
    // A variable-size answer: size query, then the data, in a buffer the caller frees.
    BYTE* RequestVariable(DWORD dwCode, DWORD* pdwLength);
    BOOL ReadChannelCounts();
    BOOL ReadSampleRate();
    BOOL SetRate(ULONG ulRate);
    BOOL ReadSampleTypes(AsioSampleTypes* pTypes);
    BOOL ReadLatencyList(AsioLatencyList* pList);
    BOOL GetIoFormat(ULONG* pulFormat);
    BOOL SetIoFormat(ULONG ulFormat);
    BOOL SendHandle(DWORD dwCode, HANDLE hEvent);

    void SetSampleBytesFromCode(ULONG ulCode);
    ULONG HalfBytes() const { return m_ulBufferFrames * m_ulSampleBytes; }
    BOOL IsDsd() const { return m_ulIoFormat == ASIO_IO_FORMAT_DSD; }

    void BufferSwitch(LONG lIndex);
    void ProcessRings();
    void CopyToRing(const AsioChannelRecord* pRecord, ULONG ulFrames);
    void CopyFromRing(const AsioChannelRecord* pRecord, ULONG ulFrames);
    void ReportSettingsChange();
    void SetPanelEvent(HANDLE hEvent);  // NULL clears it
    HANDLE PanelEvent();
    void FreeChannels();

    static DWORD WINAPI WorkerThread(LPVOID pContext);
    void StopWorker();

    char* m_pszPath;
    HANDLE m_hDevice;
    ULONG m_ulInputChannels;
    ULONG m_ulOutputChannels;
    ULONG m_ulEngineCount;
    AsioBufferHeader** m_ppViews;
    HANDLE m_hThreadEnded;
    HANDLE m_hQuit;
    HANDLE m_hPeriod;
    HANDLE m_hWorker;
    HANDLE m_hNotify;
    HANDLE m_hPanelEvent;
    BOOL m_bNotifyRegistered;
    ASIOCallbacks* m_pCallbacks;
    AsioChannelRecord* m_pChannels;
    ULONG m_ulChannelCount;
    ULONG m_ulRate;
    ULONG m_ulSampleBytes;
    ULONG m_ulBufferFrames;
    ULONG m_ulDoubleFrames;
    ASIOTime m_Time;
    BOOL m_bTimeInfoMode;
    ULONG m_ulIoFormat;
    LONG m_lBufferIndex;
    ULONGLONG m_ullSamplePosition;
    ULONGLONG m_ullSystemTime;
    CRITICAL_SECTION m_DeviceLock;
    BOOL m_bLockInitialized;
};

// ---- the driver object ----
class CAsioDriver : public IASIO, public CUnknown {
public:
    CAsioDriver(IUnknown* pUnkOuter, HRESULT* phr);
    ~CAsioDriver() override;
    static CUnknown* CreateInstance(IUnknown* pUnkOuter, HRESULT* phr);

    // IUnknown of IASIO: the outer object's.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    LONG getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) override;
    ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) override;
    ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) override;
    ASIOError setClockSource(LONG reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(LONG selector, void* opt) override;
    ASIOError outputReady() override;

private:
    BOOL ChannelInRange(LONG lChannel, ASIOBool bIsInput);

    BYTE m_bOpened;
    char m_szErrorText[ASIO_ERROR_TEXT_LENGTH];
    AsioDevice** m_ppDevices;
    ULONG m_ulDeviceCount;
    AsioDevice* m_pDevice;
    double m_dCachedRate;
};

// The control panel on a device (ControlPanel.cpp).
void RunControlPanel(AsioDevice* pDevice);
