// The client side of a USB stream (IUSBStream), its DRM forwarding (IUSBStreamDrm), the
// per-client record and the per-transfer context.
#pragma once
#include "usbstream/StreamEngineInterface.h"

DEFINE_GUID(IID_IUSBStream, 0x9A4F1C27, 0x6E3B, 0x4D8A, 0xB1, 0x52, 0x0C, 0x7E, 0x93, 0x41, 0xA8, 0x6D);
DEFINE_GUID(IID_IUSBStreamDrm, 0x9A4F1C28, 0x6E3B, 0x4D8A, 0xB1, 0x52, 0x0C, 0x7E, 0x93, 0x41, 0xA8, 0x6D);

#define USBSTREAM_MAX_URBS 10

// Stream states.
#define USBSTREAM_CLOSED  0
#define USBSTREAM_OPEN    1
#define USBSTREAM_RUNNING 2

// Recovery flag.
#define USBSTREAM_RECOVERY_IDLE    0
#define USBSTREAM_RECOVERY_PENDING 1  // a completion asks the cyclic thread to submit
#define USBSTREAM_RECOVERY_ERROR   2  // a transfer failed: the cyclic thread recovers

// Wave stream and ASIO client keys.
#define USBSTREAM_KEY_WAVE 2
#define USBSTREAM_KEY_ASIO 4

// One client of a stream (non-paged, 'USBS'). The list links let a client sit in the
// registered list, or in the acquired and the running list at once, without list nodes.
struct _StreamClient {
    ULONG ulKey;
    PVOID pvRegistration;  // ExRegisterCallback handle: the client's identity
    ULONG ulFramesPerUrb;
    ULONG ulUrbsInFlight;
    WAVEFORMATEXTENSIBLE Format;
    ULONG ulRunning;
    LIST_ENTRY RegisteredEntry;
    LIST_ENTRY AcquiredEntry;
    LIST_ENTRY RunningEntry;
};

class CUSBStream;

typedef struct _UrbContext {
    PIRP pIrp;
    PURB pUrb;
    CUSBStream* pStream;
    ULONG ulByteCount;
    PVOID pvBuffer;
    ULONG ulIndex;
} UrbContext, *PUrbContext;

struct IUSBStream : IUnknown {
    STDMETHOD_(NTSTATUS, RegisterClient)(ULONG ulKey, PWAVEFORMATEXTENSIBLE pFormat, ULONG ulFramesPerUrb,
                                         ULONG ulUrbsInFlight, PCALLBACK_FUNCTION pfnCallback, PVOID pvContext,
                                         PStreamClient* ppClient) PURE;
    STDMETHOD_(NTSTATUS, UnregisterClient)(PVOID pvClient) PURE;
    STDMETHOD_(NTSTATUS, StartClient)(PVOID pvClient, ULONG ulStartFrame, PULONG pulFramesPerUrb) PURE;
    STDMETHOD_(NTSTATUS, StopClient)(PVOID pvClient) PURE;
    STDMETHOD_(NTSTATUS, AcquireClient)(PVOID pvClient, PULONG pulFramesPerUrb, PULONG pulFrame) PURE;
    STDMETHOD_(NTSTATUS, ReleaseClient)(PVOID pvClient) PURE;
    STDMETHOD_(NTSTATUS, SelectAlternateSetting)(UCHAR ucAlternateSetting, PStreamClient pClient) PURE;
    STDMETHOD_(NTSTATUS, FreeUrbContexts)() PURE;
    STDMETHOD_(NTSTATUS, AbortStreamPipes)() PURE;
    STDMETHOD_(NTSTATUS, RecoverFromError)() PURE;
    STDMETHOD_(NTSTATUS, SelectZeroBandwidth)() PURE;
    STDMETHOD_(NTSTATUS, RestartStream)() PURE;
    STDMETHOD_(NTSTATUS, SendStreamUrb)() PURE;
    STDMETHOD_(NTSTATUS, CompleteStreamUrb)(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUrbContext pContext) PURE;
    STDMETHOD_(VOID, CyclicThreadRoutine)() PURE;
    STDMETHOD_(NTSTATUS, OpenStream)(PStreamClient pClient, PULONG pulFrame) PURE;
    STDMETHOD_(NTSTATUS, CloseStream)() PURE;
    STDMETHOD_(NTSTATUS, StartStream)(ULONG ulStartFrame, BOOLEAN bExplicitStart) PURE;
    STDMETHOD_(NTSTATUS, StopStream)() PURE;
    STDMETHOD_(BOOLEAN, IsAlternateSettingValid)(UCHAR ucAlternateSetting) PURE;
};
typedef IUSBStream* PUSBSTREAM;

struct IUSBStreamDrm : IUnknown {
    STDMETHOD_(NTSTATUS, SetContentId)(ULONG ulContentId, PVOID pDrmRights) PURE;
};
