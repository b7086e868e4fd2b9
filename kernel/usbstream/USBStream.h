// CUSBStream: the common part of every AudioStreaming interface's stream object. It keeps
// a fixed set of isochronous transfers circulating, arbitrates between clients by key,
// opens and closes the interface for the winning client's format and reports progress
// to the clients over the cyclic-control callback object. The class-specific work is
// done by the render and capture classes through the virtual operations.
#pragma once
#include "usbstream/CyclicControl.h"

#define USBSTREAM_TAG 'USBS'
#define USBSTREAM_URB_TAG 'URB '

typedef struct _AltSettingFormat {
    LIST_ENTRY Entry;
    UCHAR ucAlternateSetting;
    WAVEFORMATEXTENSIBLE Format;
} AltSettingFormat, *PAltSettingFormat;

// Ten transfer contexts behind their own spin lock: slot i of the busy table holds context
// i while its URB is in the USB stack, slot i of the free table while it is not.
typedef struct _UrbContextTable {
    KSPIN_LOCK Lock;
    PUrbContext apBusy[USBSTREAM_MAX_URBS];
    PUrbContext apFree[USBSTREAM_MAX_URBS];
    PUrbContext apAll[USBSTREAM_MAX_URBS];
} UrbContextTable, *PUrbContextTable;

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
    // Takes every format the filter picks out of the lists and the alternate-setting map
    // (PASSIVE_LEVEL).
    VOID RemoveFormats(PFNFORMATFILTER pfnPicks);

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
    // Builds one data URB for the open format and submits it, under the send lock (taken
    // here); STATUS_BUFFER_TOO_SMALL when every context is in flight.
    NTSTATUS SendStreamUrb() override;
    // The completion of a stream that leaves resubmission to its cyclic thread: a good
    // transfer asks the thread for the next ones, a failed one asks it to recover.
    // DISPATCH_LEVEL.
    NTSTATUS CompleteStreamUrb(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUrbContext pContext) override;
    VOID CyclicThreadRoutine() override;
    NTSTATUS OpenStream(PStreamClient pClient, PULONG pulFrame) override;
    NTSTATUS CloseStream() override;
    NTSTATUS StartStream(ULONG ulStartFrame, BOOLEAN bExplicitStart) override;
    NTSTATUS StopStream() override;
    BOOLEAN IsAlternateSettingValid(UCHAR ucAlternateSetting) override { return TRUE; }

    // IUSBStreamDrm
    NTSTATUS SetContentId(ULONG ulContentId, PVOID pDrmRights) override;

    // Observers for the stream's owner and tests.
    ULONG GetState() const { return static_cast<ULONG>(ReadAcquire(&m_lState)); }
    ULONG GetUrbsInFlight() const { return m_ulUrbsInFlight; }
    ULONG GetFramesPerUrb() const { return m_ulFramesPerUrb; }
    ULONG GetPacketsPerFrame() const { return m_ulPacketsPerFrame; }
    ULONG GetSamplesPerPacket() const { return m_ulSamplesPerPacket; }
    ULONG GetStagingSize() const { return m_ulStagingSize; }
    LONG GetOutstandingCount() const { return ReadAcquire(&m_lOutstanding); }
    LONG GetRecoveryFlag() const { return ReadAcquire(&m_lRecoveryFlag); }
    PStreamClient GetCurrentClient() const { return m_pCurrentClient; }
    UCHAR GetDeviceGone() const { return ReadUCharAcquire(&m_ucDeviceGone); }
    ULONG GetStagingTag() const { return m_ulStagingTag; }  // the class family: 'US10' or 'US20'
    ULONG GetTransferBufferSize() const { return m_bPoolsInitialized ? m_BufferPool.Size : 0; }

protected:
    // Class hooks of OpenStream.
    virtual BOOLEAN IsCaptureStream() const = 0;
    // Samples per packet and the size of one URB buffer, from the open format.
    virtual NTSTATUS ComputeStreamShape(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting, PULONG pulBufferSize) = 0;
    virtual VOID OnStreamOpened() {}
    // After the contexts are built and before the alternate setting is selected; a
    // failure fails OpenStream, which then unwinds through FreeUrbContexts.
    virtual NTSTATUS OnOpeningStream(PUSBDEVICE pUsbDevice) { return STATUS_SUCCESS; }
    // After a successful SELECT_INTERFACE, once the data pipe is known. Class 1.0 sets the
    // endpoint's sampling frequency when a client is given (the result is ignored).
    virtual VOID OnInterfaceSelected(PUSBDEVICE pUsbDevice, PStreamClient pClient);
    // Before each data URB, under the send lock with the stream running: class 2.0 render
    // sends its feedback URB here. A device that is gone stops the data URB.
    virtual NTSTATUS BeforeDataUrb(PUSBDEVICE) { return STATUS_SUCCESS; }
    // Lays out the packets of one data URB (render also has its buffer filled) and returns
    // the bytes the URB carries. Under the send lock.
    virtual ULONG LayOutDataUrb(PUrbContext pContext, _URB_ISOCH_TRANSFER& Iso, ULONG ulPackets) = 0;

    // The first act of every concrete stream class's destructor (PASSIVE_LEVEL, idempotent).
    VOID ShutdownStream();
    VOID DropClients();
    // Success when SendStreamUrb may build a transfer now, else why not. Under the send lock.
    NTSTATUS CheckSendable() const;

    NTSTATUS FindAlternateSetting(PCWAVEFORMATEX pFormat, PUCHAR pucAlternateSetting);
    ULONG ComputePacketsPerFrame(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting);
    PUSB_ENDPOINT_DESCRIPTOR FindDataEndpoint(PUSBDEVICE pUsbDevice, UCHAR ucAlternateSetting);

    PUrbContext TakeContext() { return TakeContextFrom(&m_DataContexts, m_ulUrbsInFlight); }
    VOID ReturnContext(PUrbContext pContext) { ReturnContextTo(&m_DataContexts, pContext); }
    PUrbContext TakeContextFrom(PUrbContextTable pTable, ULONG ulLimit);   // under the table's lock
    VOID ReturnContextTo(PUrbContextTable pTable, PUrbContext pContext);   // under the table's lock, IoReuseIrp
    // Builds the ten contexts of a table from the three pools (all free), or gives them back.
    NTSTATUS BuildContexts(PUSBDEVICE pUsbDevice, PUrbContextTable pTable);
    VOID FreeContexts(PUSBDEVICE pUsbDevice, PUrbContextTable pTable);
    // Zeroes the context's URB and fills its isochronous header for the pipe: length,
    // function, pipe handle, flags and the context's buffer.
    _URB_ISOCH_TRANSFER& PrepareIsochUrb(PUrbContext pContext, UCHAR ucPipeIndex, ULONG ulTransferFlags);
    NTSTATUS PipeRequest(UCHAR ucPipeIndex, USHORT usFunction);
    NTSTATUS AbortPipe(UCHAR ucPipeIndex) { return PipeRequest(ucPipeIndex, URB_FUNCTION_ABORT_PIPE); }
    NTSTATUS ResetPipe(UCHAR ucPipeIndex) { return PipeRequest(ucPipeIndex, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL); }
    // Submits the context's URB; its IRP completes to pfnCompletion (the data URBs' routine
    // unless given).
    NTSTATUS SubmitContext(PUSBDEVICE pUsbDevice, PUrbContext pContext,
                           PIO_COMPLETION_ROUTINE pfnCompletion = UrbCompletionRoutine);
    VOID FinishCompletion();                      // outstanding count down, idle event at 0
    VOID RaiseRecovery();                         // flag 2, wake the thread once
    NTSTATUS BeginRecovery(PUSBDEVICE* ppUsbDevice);  // the opening of every RecoverFromError
    // The status a completed URB reports; class 1.0 render also looks at its packets.
    virtual USBD_STATUS GetTransferStatus(const _URB_ISOCH_TRANSFER& Iso) { return Iso.Hdr.Status; }
    VOID Notify(PStreamClient pClient, ULONG ulCode, ULONG ulValue1, ULONG ulValue2, PVOID pvBuffer);
    VOID NotifyClientChange(PStreamClient pClient, BOOLEAN bRestarted);
    // Stream lock held. Opens the stream for pClient (closing it for another client first)
    // and starts it; the frame to start at comes from the reopen.
    NTSTATUS RunFor(PStreamClient pClient);
    // Stream lock held. A running client whose stream could not be handed back to it is
    // taken out of the running list (its ulRunning, which it checks on every
    // notification, goes to 0) and the loss is traced; the stream is left closed.
    VOID DropRunningClient(PStreamClient pClient, NTSTATUS ntStatus);
    NTSTATUS SendSampleRate(PUSBDEVICE pUsbDevice, ULONG ulRate);
    UCHAR GetDataEndpointAddress() const;
    VOID DeletePools();
    static IO_COMPLETION_ROUTINE UrbCompletionRoutine;

    PStreamClient FindClient(PLIST_ENTRY pHead, SIZE_T cbEntryOffset, PVOID pvClient);
    static PStreamClient HeadOf(PLIST_ENTRY pHead, SIZE_T cbEntryOffset);
    // Both take the list lock. UnlinkClient takes the client off one list (a running one
    // stays when bStoppedOnly); LinkClientOrdered adds it, found on pFrom, to pTo in key
    // order. *ppHead receives the changed list's head.
    PStreamClient UnlinkClient(PLIST_ENTRY pList, SIZE_T cbEntryOffset, PVOID pvClient, BOOLEAN bStoppedOnly,
                               PStreamClient* ppHead);
    NTSTATUS LinkClientOrdered(PLIST_ENTRY pFrom, SIZE_T cbFromOffset, PLIST_ENTRY pTo, SIZE_T cbToOffset, PVOID pvClient,
                               PStreamClient* ppClient, PStreamClient* ppHead);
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
    UrbContextTable m_DataContexts;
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
