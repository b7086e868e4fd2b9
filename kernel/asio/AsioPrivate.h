// The private low-latency interface (IAsioPrivate). A user-mode ASIO driver opens the
// private device interface; every open file is one client with its own settings copies
// and notify event, and one client at a time (the owner) holds shared blocks and streams.
//
// How the transport and the client side are decoupled: for every ASIO-capable stream
// engine the owner gets one shared block, a header and a 40 ms ring, mapped into its
// process. The adapter registers itself on each active engine's USB stream as a key-4
// client; while it runs, the stream calls AsioStreamCallback for every transfer, which
// copies between the transfer and the ring at the device position and, on the one
// signalling block, sets the owner's period event. The user-mode side moves audio between
// its buffers and the rings at its own pace, reading only the positions the kernel writes.
//
// Every IAsioPrivate operation runs at PASSIVE_LEVEL under the adapter's power lock, so
// requests of all clients and power transitions never overlap. The stream callback runs
// at up to DISPATCH_LEVEL and touches the blocks only under the ASIO spin lock.
#pragma once
#include "common/Unknown.h"
#include "hal/AudioHalInterfaces.h"
#include "usbstream/USBStreamInterface.h"

#include <public/AsioProtocol.h>

struct IAsioPrivate : IUnknown {
    STDMETHOD_(NTSTATUS, OpenClient)(PFILE_OBJECT pFileObject) PURE;
    STDMETHOD_(NTSTATUS, Reserved)() PURE;
    STDMETHOD_(NTSTATUS, CloseClient)(PFILE_OBJECT pFileObject) PURE;
    STDMETHOD_(NTSTATUS, GetDeviceName)(PFILE_OBJECT pFileObject, PVOID pvOutput, PULONG pulLength) PURE;
    STDMETHOD_(NTSTATUS, GetChannelCounts)(PFILE_OBJECT pFileObject, PVOID pvOutput, ULONG ulLength) PURE;
    STDMETHOD_(NTSTATUS, GetChannelInfo)(PFILE_OBJECT pFileObject, PVOID pvRecord, ULONG ulLength) PURE;
    STDMETHOD_(NTSTATUS, SetNotifyEvent)(PFILE_OBJECT pFileObject, PHANDLE phEvent) PURE;
    STDMETHOD_(NTSTATUS, ClearNotifyEvent)(PFILE_OBJECT pFileObject) PURE;
    STDMETHOD_(NTSTATUS, IsInUse)(PFILE_OBJECT pFileObject, PULONG pulInUse) PURE;
    STDMETHOD_(NTSTATUS, GetSampleTypes)(PFILE_OBJECT pFileObject, PVOID pvOutput, PULONG pulLength) PURE;
    STDMETHOD_(NTSTATUS, GetLatencyList)(PFILE_OBJECT pFileObject, PVOID pvOutput, PULONG pulLength) PURE;
    STDMETHOD_(NTSTATUS, SetSampleType)(PFILE_OBJECT pFileObject, ULONG ulCode) PURE;
    STDMETHOD_(NTSTATUS, SetLatency)(PFILE_OBJECT pFileObject, ULONG ulIndex) PURE;
    STDMETHOD_(NTSTATUS, GetLatencies)(PFILE_OBJECT pFileObject, PULONG pulPair) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRate)(PFILE_OBJECT pFileObject, PULONG pulRate) PURE;
    STDMETHOD_(NTSTATUS, CanSampleRate)(PFILE_OBJECT pFileObject, PULONG pulRate) PURE;
    STDMETHOD_(NTSTATUS, SetSampleRate)(PFILE_OBJECT pFileObject, PULONG pulRate) PURE;
    STDMETHOD_(NTSTATUS, GetBufferSize)(PFILE_OBJECT pFileObject, PULONG pulQuadruple) PURE;
    // The request's length travels with it: entries beyond the input are never read.
    STDMETHOD_(NTSTATUS, CreateBuffers)(PFILE_OBJECT pFileObject, PVOID pvRequest, ULONG ulRequestLength,
                                        PVOID pvOutput, PULONG pulOutputLength) PURE;
    STDMETHOD_(NTSTATUS, DisposeBuffers)(PFILE_OBJECT pFileObject) PURE;
    STDMETHOD_(NTSTATUS, StartStreaming)(PFILE_OBJECT pFileObject, PHANDLE phEvent) PURE;
    STDMETHOD_(NTSTATUS, StopStreaming)(PFILE_OBJECT pFileObject, PIRP pIrp) PURE;
    STDMETHOD_(NTSTATUS, CanDoIoFormat)(PFILE_OBJECT pFileObject, PULONG pulFormat) PURE;
    STDMETHOD_(NTSTATUS, SetIoFormat)(PFILE_OBJECT pFileObject, PULONG pulFormat) PURE;
    STDMETHOD_(NTSTATUS, GetIoFormat)(PFILE_OBJECT pFileObject, PULONG pulFormat) PURE;
};
typedef IAsioPrivate* PASIOPRIVATE;

// Decodes one private device-control request and completes it unless it stays pending.
NTSTATUS AsioDispatchDeviceControl(PASIOPRIVATE pPrivate, PIRP pIrp);

// In DSD the owner's buffer size and the rings count frames of 64 DSD samples per channel.
#define ASIO_DSD_BITS_PER_FRAME 64u

#define ASIO_CLIENT_NO_BUFFERS 0
#define ASIO_CLIENT_BUFFERS 1

// One open file on the private interface (non-paged, 'USBd', zeroed).
typedef struct _AsioClient {
    LIST_ENTRY ListEntry;
    PFILE_OBJECT pFileObject;
    PKEVENT pNotifyEvent;
    PKEVENT pPeriodEvent;
    ULONG ulSampleType;
    ULONG ulLatencyIndex;
    ULONG ulSampleRate;
    ULONG ulIoFormat;
    ULONG ulState;
} AsioClient, *PAsioClient;

// One stream engine's share of the owner's buffers.
//
// The block's header is mapped into the owner's process, which can write any field of it
// at any time. So the kernel decides nothing by what the header says: every value it acts
// on (which blocks stream, their direction, channels, ring size, the signalling block, the
// device position and the period count) lives here and is only published to the header.
//
// The entry holds a counted reference on its engine (the USB stream object) from the
// creation of the block until the block is freed. The stream client the adapter registers
// there is a record the stream owns and frees when the stream goes; holding the stream
// keeps that record valid until the adapter itself unregisters it, whatever the HAL does
// with its engines meanwhile. This is how the wave miniport holds its engine too.
typedef struct _AsioStreamEntry {
    AsioBufferHeader* pBlock;
    PVOID pvUserView;
    PMDL pMdl;
    PSTREAMENGINE pEngine;  // counted; held with the block
    PStreamClient pStreamClient;
    ULONG ulRingBytes;
    ULONG ulChannels;
    ULONG ulFirstChannel;
    ULONG ulDevicePosition;
    ULONG ulPeriodCount;
    ULONG ulWireWordBytes;  // DSD: the bytes of one word on the wire (4 or 8); 0 in PCM
    BOOLEAN bActive;
    BOOLEAN bCapture;
    BOOLEAN bSignal;
    BOOLEAN bSignalAfterFill;  // render: a period ended; the owner hears of it after the refill
} AsioStreamEntry, *PAsioStreamEntry;

// What the private interface needs from the adapter that carries it.
struct IAsioHost {
    virtual PAUDIOHAL GetHal() = 0;
    virtual PUSBDEVICE GetUsb() = 0;
    virtual PDEVICE_OBJECT GetSettingsDevice() = 0;
    virtual UCHAR GetProductStringIndex() = 0;
    virtual NTSTATUS ReadProductString(UCHAR ucIndex, PVOID pvBuffer, ULONG ulLength) = 0;
    virtual BOOLEAN IsInWorkingState() = 0;  // D0
    virtual VOID LockPower() = 0;
    virtual VOID UnlockPower() = 0;
    virtual PULONG DeviceSetting(ULONG ulWhich) = 0;  // ASIO_SETTING_*
    virtual USHORT GetVendorId() = 0;
    virtual USHORT GetProductId() = 0;

protected:
    ~IAsioHost() = default;
};

#define ASIO_SETTING_SAMPLE_TYPE 0
#define ASIO_SETTING_LATENCY 1
#define ASIO_SETTING_SAMPLE_RATE 2

#define ASIO_VALUE_IN_USE 0
#define ASIO_VALUE_SAMPLE_RATE 1
#define ASIO_VALUE_IO_FORMAT 2

class CAsioPrivate : public IAsioPrivate, public CUnknown {
public:
    CAsioPrivate(PUNKNOWN pUnknownOuter, IAsioHost* pHost);
    ~CAsioPrivate() override;

    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    // Allocates one stream entry per stream engine; called once the HAL has its engines.
    NTSTATUS Init();

    // IAsioPrivate
    NTSTATUS OpenClient(PFILE_OBJECT pFileObject) override;
    NTSTATUS Reserved() override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS CloseClient(PFILE_OBJECT pFileObject) override;
    NTSTATUS GetDeviceName(PFILE_OBJECT pFileObject, PVOID pvOutput, PULONG pulLength) override;
    NTSTATUS GetChannelCounts(PFILE_OBJECT pFileObject, PVOID pvOutput, ULONG ulLength) override;
    NTSTATUS GetChannelInfo(PFILE_OBJECT pFileObject, PVOID pvRecord, ULONG ulLength) override;
    NTSTATUS SetNotifyEvent(PFILE_OBJECT pFileObject, PHANDLE phEvent) override;
    NTSTATUS ClearNotifyEvent(PFILE_OBJECT pFileObject) override;
    NTSTATUS IsInUse(PFILE_OBJECT pFileObject, PULONG pulInUse) override;
    NTSTATUS GetSampleTypes(PFILE_OBJECT pFileObject, PVOID pvOutput, PULONG pulLength) override;
    NTSTATUS GetLatencyList(PFILE_OBJECT pFileObject, PVOID pvOutput, PULONG pulLength) override;
    NTSTATUS SetSampleType(PFILE_OBJECT pFileObject, ULONG ulCode) override;
    NTSTATUS SetLatency(PFILE_OBJECT pFileObject, ULONG ulIndex) override;
    NTSTATUS GetLatencies(PFILE_OBJECT pFileObject, PULONG pulPair) override;
    NTSTATUS GetSampleRate(PFILE_OBJECT pFileObject, PULONG pulRate) override;
    NTSTATUS CanSampleRate(PFILE_OBJECT pFileObject, PULONG pulRate) override;
    NTSTATUS SetSampleRate(PFILE_OBJECT pFileObject, PULONG pulRate) override;
    NTSTATUS GetBufferSize(PFILE_OBJECT pFileObject, PULONG pulQuadruple) override;
    NTSTATUS CreateBuffers(PFILE_OBJECT pFileObject, PVOID pvRequest, ULONG ulRequestLength, PVOID pvOutput,
                           PULONG pulOutputLength) override;
    NTSTATUS DisposeBuffers(PFILE_OBJECT pFileObject) override;
    NTSTATUS StartStreaming(PFILE_OBJECT pFileObject, PHANDLE phEvent) override;
    NTSTATUS StopStreaming(PFILE_OBJECT pFileObject, PIRP pIrp) override;
    NTSTATUS CanDoIoFormat(PFILE_OBJECT pFileObject, PULONG pulFormat) override;
    NTSTATUS SetIoFormat(PFILE_OBJECT pFileObject, PULONG pulFormat) override;
    NTSTATUS GetIoFormat(PFILE_OBJECT pFileObject, PULONG pulFormat) override;

    // Power transitions; the caller holds the power lock.
    VOID OnLeavingWorkingState();
    VOID OnEnteredWorkingState();
    // After D0 is back and the power lock is released: answers a stop held meanwhile.
    VOID CompleteDeferredStop();
    // On removal: a held stop must not stay pending for ever.
    VOID CancelDeferredStop();

    // Runs from the USB streams' transfer paths, up to DISPATCH_LEVEL.
    static VOID AsioStreamCallback(PVOID pvContext, PVOID pvArgument1, PVOID pvArgument2);

private:
    static VOID MoveRingBytes(PAsioStreamEntry pEntry, PUCHAR pucRing, ULONG ulPosition, PUCHAR pucBuffer,
                              ULONG ulBytes, BOOLEAN bToTransfer);

    // One request's hold on the power lock and on its client record (none when the file
    // object is not a client); the lock goes when the scope ends, on every return path.
    class CRequestScope {
    public:
        CRequestScope(CAsioPrivate* pPrivate, PFILE_OBJECT pFileObject) : m_pPrivate(pPrivate)
        {
            m_pPrivate->m_pHost->LockPower();
            m_pClient = m_pPrivate->FindClient(pFileObject);
        }
        ~CRequestScope() { m_pPrivate->m_pHost->UnlockPower(); }
        CRequestScope(const CRequestScope&) = delete;
        CRequestScope& operator=(const CRequestScope&) = delete;
        PAsioClient Client() const { return m_pClient; }

    private:
        CAsioPrivate* m_pPrivate;
        PAsioClient m_pClient;
    };

    // The one-value answers (ASIO_VALUE_*).
    NTSTATUS AnswerValue(PFILE_OBJECT pFileObject, PULONG pulValue, ULONG ulWhich);
    // The sample type and latency settings: stored for the client and the device, announced.
    NTSTATUS ChangeSetting(PFILE_OBJECT pFileObject, ULONG ulWhich, ULONG ulValue);
    // The rate and I/O format requests: checked against every ASIO-capable engine, and
    // stored for the client (and, a rate, for the device) when bStore is set.
    NTSTATUS CheckFormatRequest(PFILE_OBJECT pFileObject, PULONG pulValue, BOOLEAN bRate, BOOLEAN bStore);

    PAsioClient FindClient(PFILE_OBJECT pFileObject);
    VOID NotifyAllClients();
    NTSTATUS GetAsioEngine(ULONG ulIndex, PSTREAMENGINE* ppEngine, PBOOLEAN pbCapable);
    ULONG ChannelCount(PSTREAMENGINE pEngine, ULONG ulIoFormat);
    BOOLEAN EngineSupportsRate(PSTREAMENGINE pEngine, ULONG ulIoFormat, ULONG ulRate);
    // Every ASIO-capable engine carries the I/O format (and the rate, when one is given).
    NTSTATUS CheckAllEngines(ULONG ulIoFormat, const ULONG* pulRate);
    VOID StoreSetting(ULONG ulWhich, PCWSTR pwszValueName, ULONG ulValue);
    ULONG LatencyMilliseconds(ULONG ulIndex);
    VOID RefreshLatency(PAsioClient pClient);

    // Buffers and streaming.
    VOID FreeBlocks();
    NTSTATUS GetEntryStream(PAsioStreamEntry pEntry, PUSBSTREAM* ppStream);
    BOOLEAN IsStreaming(PAsioStreamEntry pEntry) const { return pEntry->bActive && pEntry->pStreamClient != nullptr; }
    NTSTATUS SelectAsioFormat(ULONG ulIndex, PWAVEFORMATEXTENSIBLE pFormat);
    VOID ComputeUrbShape(PULONG pulFramesPerUrb, PULONG pulK, PULONG pulUrbsInFlight, PULONG pulMilliseconds,
                         PULONG pulFramesPerMs);
    NTSTATUS RegisterAsioClients();
    VOID UnregisterAsioClients();
    NTSTATUS StartAsioStreams();
    VOID StopAsioStreams();
    VOID ResetAsioPositions(PKEVENT pPeriodEvent);
    VOID SendVendorStreamingRequest(USHORT usValue);
    VOID FillActiveRings(UCHAR ucValue);
    NTSTATUS StopStreamingLocked(PAsioClient pClient);

    IAsioHost* m_pHost;
    LIST_ENTRY m_ClientList;
    PAsioClient m_pOwner;
    ULONG m_ulInUse;
    KSPIN_LOCK m_AsioLock;
    ULONG m_ulBytesPerSample;
    ULONG m_ulBufferFrames;
    ULONG m_ulEntryCount;
    PAsioStreamEntry m_pEntries;
    UCHAR m_ucAsioActive;
    UCHAR m_ucAsioSuspended;
    PIRP m_pDeferredStop;
    PFILE_OBJECT m_pDeferredStopFile;
};
