// CMiniportWaveCyclicStream: one open pin of a wave filter. It owns the cyclic buffer the
// port reads and writes (it is its own DMA channel, in system memory), and while it runs
// it is a client of the engine's USB stream: it fills render URBs from the buffer, takes
// recorded data into it and derives the position from the bytes the transfers moved.
#pragma once
#include "usbstream/USBStreamInterface.h"
#include "wave/MiniportWaveCyclic.h"

#define WAVE_BUFFER_TAG 'CCST'
#define WAVE_SEGMENT_RING 10
#define WAVE_NOTIFICATION_MS 10
#define WAVE_FRAMES_PER_URB 5
#define WAVE_URBS_IN_FLIGHT 3
#define WAVE_MAX_BUFFER_SIZE 307200

// What is left over from converting a foreign client's bytes into this stream's bytes:
// the foreign bytes short of a whole millisecond and the thousandths of a byte carried.
typedef struct _ForeignCount {
    LONG lRemainder;
    ULONG ulCarry;
} ForeignCount, *PForeignCount;

class CMiniportWaveCyclicStream : public IMiniportWaveCyclicStream,
                                  public IDmaChannel,
                                  public IDrmAudioStream,
                                  public CUnknown {
public:
    explicit CMiniportWaveCyclicStream(PUNKNOWN pUnknownOuter);
    ~CMiniportWaveCyclicStream() override;

    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    // From NewStream (PASSIVE_LEVEL). The stream then counts in the miniport's open streams.
    NTSTATUS Init(CMiniportWaveCyclic* pMiniport, ULONG ulPin, BOOLEAN bCapture, PKSDATAFORMAT pDataFormat,
                  PSTREAMENGINE pEngine);
    PSERVICEGROUP GetServiceGroup() const { return m_pServiceGroup; }

    // IMiniportWaveCyclicStream
    NTSTATUS SetFormat(PKSDATAFORMAT pDataFormat) override;
    ULONG SetNotificationFreq(ULONG ulInterval, PULONG pulFramingSize) override;
    NTSTATUS SetState(KSSTATE NewState) override;
    NTSTATUS GetPosition(PULONG pulPosition) override;
    NTSTATUS NormalizePhysicalPosition(PLONGLONG pllPosition) override;
    void Silence(PVOID pvBuffer, ULONG ulByteCount) override;

    // IDmaChannel
    NTSTATUS AllocateBuffer(ULONG ulBufferSize, PPHYSICAL_ADDRESS pPhysicalAddressConstraint) override;
    void FreeBuffer() override;
    ULONG TransferCount() override { return m_ulAllocatedSize; }
    ULONG MaximumBufferSize() override { return WAVE_MAX_BUFFER_SIZE; }
    ULONG AllocatedBufferSize() override { return m_ulAllocatedSize; }
    ULONG BufferSize() override { return m_ulBufferSize != 0 ? m_ulBufferSize : m_ulAllocatedSize; }
    void SetBufferSize(ULONG ulBufferSize) override;
    PVOID SystemAddress() override { return m_pucBuffer; }
    PHYSICAL_ADDRESS PhysicalAddress() override;
    PADAPTER_OBJECT GetAdapterObject() override { return nullptr; }
    void CopyTo(PVOID pvDestination, PVOID pvSource, ULONG ulByteCount) override;
    void CopyFrom(PVOID pvDestination, PVOID pvSource, ULONG ulByteCount) override;

    // IDrmAudioStream
    NTSTATUS SetContentId(ULONG ulContentId, PCDRMRIGHTS pDrmRights) override;

private:
    static CALLBACK_FUNCTION NotificationCallback;
    VOID OnClientChange(PStreamNotification pNotification);
    VOID OnRenderFill(PStreamNotification pNotification);
    VOID OnCaptureData(PStreamNotification pNotification);
    VOID OnBytesMoved(PStreamNotification pNotification);

    NTSTATUS EnterRun(PUSBSTREAM pUsbStream);
    VOID LeaveRun(PUSBSTREAM pUsbStream);
    VOID ForgetClient(PUSBSTREAM pUsbStream);
    VOID ResetPositions();            // under the position lock
    VOID HoldPositions();             // under the position lock
    VOID PushSegment(ULONG ulBytes);  // under the position lock
    ULONG ConvertForeignBytes(PForeignCount pCount, ULONG ulBytes);  // under the position lock
    BOOLEAN IsForeign(PStreamClient pClient) const;
    BOOLEAN InsideBuffer(PVOID pvAddress, ULONG ulByteCount) const;
    static ULONGLONG Now();           // 10-microsecond units

    CMiniportWaveCyclic* m_pMiniport;  // referenced
    PSTREAMENGINE m_pEngine;           // referenced
    ULONG m_ulPin;
    KSSTATE m_State;
    ULONG m_ulNotificationInterval;
    ULONG m_ulFramesPerUrb;
    ULONG m_ulUrbsInFlight;
    PVOID m_pvClientHandle;
    PStreamClient m_pClient;
    KMUTEX m_StateMutex;
    PSERVICEGROUP m_pServiceGroup;
    WAVEFORMATEXTENSIBLE m_Format;     // 18 + cbSize bytes used
    PUCHAR m_pucBuffer;
    ULONG m_ulAllocatedSize;
    ULONG m_ulCompletedPosition;
    ULONG m_ulBufferSize;
    ULONG m_ulLastPosition;
    ULONG m_ulFillPosition;
    ULONG m_ulCompletedTotal;
    ULONG m_ulCurrentSegment;
    ULONGLONG m_ullSegmentTime;
    KSPIN_LOCK m_PositionLock;
    UCHAR m_ucCapture;
    UCHAR m_ucCounted;
    ULONG m_aulSegmentRing[WAVE_SEGMENT_RING];
    ULONG m_ulRingRead;
    ULONG m_ulRingWrite;
    ULONG m_ulOwnBytesPerMs;
    ULONG m_ulOwnThousandths;
    ULONG m_ulForeignBytesPerMs;
    ULONG m_ulForeignThousandths;
    // A render transfer of a foreign client is counted twice: once when it is filled (the
    // segment it will play) and once when it completes (the position). Each count keeps
    // its own remainder; one shared remainder would hand the fraction one count left over
    // to the other, and the position would run ahead of or behind the time played.
    // Capture counts only its deliveries.
    ForeignCount m_QueuedForeign;
    ForeignCount m_CompletedForeign;
    // Capture: bytes written into the buffer (recorded data or silence) since the last
    // bytes-moved report, and the part of a foreign client's converted length that does
    // not fill a whole block yet.
    ULONG m_ulCaptureWritten;
    ULONG m_ulCaptureCarry;
    // Set when the stream leaves run for pause; the next run keeps the positions.
    UCHAR m_ucResuming;
};
