// CUSBStream: the common part of every AudioStreaming interface's stream object. It keeps
// a fixed set of isochronous transfers circulating, arbitrates between clients by key,
// opens and closes the interface for the winning client's format and reports progress
// to the clients over the cyclic-control callback object. The class-specific work is
// done by the render and capture classes through the virtual operations.
#pragma once
#include "wave/CyclicControl.h"

#define USBSTREAM_TAG 'USBS'
#define USBSTREAM_URB_TAG 'URB '

typedef struct _AltSettingFormat {
    LIST_ENTRY Entry;
    UCHAR ucAlternateSetting;
    WAVEFORMATEXTENSIBLE Format;
} AltSettingFormat, *PAltSettingFormat;

class CUSBStream : public CCyclicControl, public IUSBStream, public IUSBStreamDrm {
public:
    CUSBStream(PUNKNOWN pUnknownOuter, UCHAR ucInterfaceNumber, ULONG ulStagingTag);
    ~CUSBStream() override;

    // IUnknown, one for every interface the object exposes.
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override { return NonDelegatingQueryInterface(riid, ppvObject); }
    ULONG AddRef() override { return NonDelegatingAddRef(); }
    ULONG Release() override { return NonDelegatingRelease(); }

    // The HAL records every format of every alternate setting (PASSIVE_LEVEL).
    NTSTATUS AddFormat(PCWAVEFORMATEXTENSIBLE pFormat, UCHAR ucAlternateSetting);

    // IUSBStream, base part.
    NTSTATUS RegisterClient(ULONG ulKey, PWAVEFORMATEXTENSIBLE pFormat, ULONG ulFramesPerUrb, ULONG ulUrbsInFlight,
                            PCALLBACK_FUNCTION pfnCallback, PVOID pvContext, PStreamClient* ppClient) override;
    NTSTATUS UnregisterClient(PVOID pvClient) override;
    NTSTATUS StartClient(PVOID pvClient, ULONG ulStartFrame, PULONG pulFramesPerUrb) override;
    NTSTATUS StopClient(PVOID pvClient) override;
    NTSTATUS AcquireClient(PVOID pvClient, PULONG pulFramesPerUrb, PULONG pulFrame) override;
    NTSTATUS ReleaseClient(PVOID pvClient) override;
    NTSTATUS SelectAlternateSetting(UCHAR ucAlternateSetting, PStreamClient pClient) override;
    NTSTATUS FreeUrbContexts() override;
    NTSTATUS AbortStreamPipes() override;
    NTSTATUS RecoverFromError() override;
    NTSTATUS SelectZeroBandwidth() override { return SelectAlternateSetting(0, nullptr); }
    NTSTATUS RestartStream() override;
    VOID CyclicThreadRoutine() override;
    NTSTATUS OpenStream(PStreamClient pClient, PULONG pulFrame) override;
    NTSTATUS CloseStream() override;
    NTSTATUS StartStream(ULONG ulStartFrame, BOOLEAN bExplicitStart) override;
    NTSTATUS StopStream() override;
    BOOLEAN IsAlternateSettingValid(UCHAR ucAlternateSetting) override { return TRUE; }

    // IUSBStreamDrm
    NTSTATUS SetContentId(ULONG ulContentId, PVOID pDrmRights) override;

    // Observers for the stream's owner and tests.
    ULONG GetState() const { return static_cast<ULONG>(m_lState); }
    ULONG GetUrbsInFlight() const { return m_ulUrbsInFlight; }
    ULONG GetFramesPerUrb() const { return m_ulFramesPerUrb; }
    ULONG GetPacketsPerFrame() const { return m_ulPacketsPerFrame; }
    ULONG GetSamplesPerPacket() const { return m_ulSamplesPerPacket; }
    ULONG GetStagingSize() const { return m_ulStagingSize; }
    LONG GetOutstandingCount() const { return m_lOutstanding; }
    LONG GetRecoveryFlag() const { return m_lRecoveryFlag; }
    PStreamClient GetCurrentClient() const { return m_pCurrentClient; }
    UCHAR GetDeviceGone() const { return m_ucDeviceGone; }

protected:
    // Class hooks of OpenStream.
    virtual BOOLEAN IsCaptureStream() const = 0;
    // Samples per packet and the size of one URB buffer, from the open format.
    virtual NTSTATUS ComputeStreamShape(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting, PULONG pulBufferSize) = 0;
    virtual VOID OnStreamOpened() {}

    NTSTATUS FindAlternateSetting(PCWAVEFORMATEX pFormat, PUCHAR pucAlternateSetting);
    ULONG ComputePacketsPerFrame(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting);
    PUSB_ENDPOINT_DESCRIPTOR FindDataEndpoint(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting);

    PUrbContext TakeContext();                    // under the context lock
    VOID ReturnContext(PUrbContext pContext);     // under the context lock, IoReuseIrp
    NTSTATUS SubmitContext(PUSBDEVICE pUsbDevice, PUrbContext pContext);
    VOID FinishCompletion();                      // outstanding count down, idle event at 0
    VOID RaiseRecovery();                         // flag 2, wake the thread once
    VOID Notify(PStreamClient pClient, ULONG ulCode, ULONG ulValue1, ULONG ulValue2, PVOID pvBuffer);
    VOID NotifyClientChange(PStreamClient pClient, BOOLEAN bRestarted);
    NTSTATUS SendSampleRate(PUSBDEVICE pUsbDevice, ULONG ulRate);
    UCHAR GetDataEndpointAddress() const;
    VOID DeletePools();
    static IO_COMPLETION_ROUTINE UrbCompletionRoutine;

    PStreamClient FindClient(PLIST_ENTRY pHead, SIZE_T cbEntryOffset, PVOID pvClient);
    static PStreamClient HeadOf(PLIST_ENTRY pHead, SIZE_T cbEntryOffset);
    VOID AcquireStreamLock() { KeWaitForSingleObject(&m_StreamLock, Executive, KernelMode, FALSE, nullptr); }
    VOID ReleaseStreamLock() { KeReleaseMutex(&m_StreamLock, FALSE); }

    KMUTEX m_StreamLock;
    UCHAR m_ucInterfaceNumber;
    volatile LONG m_lState;
    LIST_ENTRY m_AltSettingMap;
    WAVEFORMATEXTENSIBLE m_CurrentWaveFormat;
    PUCHAR m_pucStaging;
    ULONG m_ulStagingSize;
    ULONG m_ulStagingRead;
    ULONG m_ulStagingWrite;
    ULONG m_ulPacketsPerFrame;
    ULONG m_ulFramesPerUrb;
    ULONG m_ulUrbsInFlight;
    ULONG m_ulSamplesPerPacket;
    PUSBD_INTERFACE_INFORMATION m_pInterfaceInfo;
    UCHAR m_ucDataPipeIndex;
    ULONG m_ulNextStartFrame;
    UCHAR m_ucExplicitStart;
    KSPIN_LOCK m_SendLock;
    volatile LONG m_lOutstanding;
    volatile LONG m_lRecoveryFlag;
    PStreamClient m_pCurrentClient;
    PStreamClient m_pOpenClient;
    KSPIN_LOCK m_ContextLock;
    PUrbContext m_BusyContexts[USBSTREAM_MAX_URBS];
    PUrbContext m_FreeContexts[USBSTREAM_MAX_URBS];
    PUrbContext m_AllContexts[USBSTREAM_MAX_URBS];
    NPAGED_LOOKASIDE_LIST m_UrbPool;
    NPAGED_LOOKASIDE_LIST m_ContextPool;
    NPAGED_LOOKASIDE_LIST m_BufferPool;
    BOOLEAN m_bPoolsInitialized;
    ULONG m_ulUrbSize;
    ULONG m_ulSampleRate;
    LONG m_lRateAccumulator;
    KSPIN_LOCK m_CaptureLock;
    ULONG m_ulStagingTag;  // 'US10' or 'US20'
};

#define CLIENT_OFFSET(field) FIELD_OFFSET(StreamClient, field)
