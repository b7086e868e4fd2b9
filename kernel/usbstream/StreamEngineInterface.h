// The stream engine of one AudioStreaming interface: its formats, its topology
// elements, its name and wave subdevice, and the notification records that the USB
// stream sends its clients over the cyclic-control callback object.
#pragma once
#include "hal/AudioHalInterfaces.h"
#include <ks/mmreg.h>

DEFINE_GUID(IID_IStreamEngine, 0x5C1E3A90, 0x2B7D, 0x4F61, 0x9E, 0x4A, 0x81, 0x0D, 0x6B, 0x23, 0xC7, 0x15);

// Sub-format of raw-data (DSD) alternate settings: the PCM sub-format with the vendor's
// format tag in its first field. Wave filters never offer it; the ASIO path does.
#define WAVE_FORMAT_VENDOR_RAW 0x3E44
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_VENDOR_RAW, WAVE_FORMAT_VENDOR_RAW, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38,
            0x9B, 0x71);

// The pins of the wave filter an engine registers: the engine connects the bridge pin
// to its topology pin.
#define WAVE_PIN_STREAMING 0
#define WAVE_PIN_BRIDGE 1
#define WAVE_PIN_SPDIF 2

// Creation function of the wave miniport an engine registers as its subdevice.
typedef NTSTATUS (*PFNCREATEWAVEMINIPORT)(PUNKNOWN* ppUnknown, REFCLSID rclsid, PUNKNOWN pUnknownOuter,
                                         POOL_TYPE PoolType, ULONG ulEngineIndex);

struct _StreamClient;
typedef struct _StreamClient StreamClient, *PStreamClient;

// Notification codes on the cyclic-control callback object.
#define STREAM_NOTIFY_BYTES_MOVED   1  // a URB completed or a capture chunk was delivered
#define STREAM_NOTIFY_CLIENT_CHANGE 2  // the named client is now the current client
#define STREAM_NOTIFY_RENDER_FILL   3  // fill the buffer with playback data
#define STREAM_NOTIFY_CAPTURE_DATA  4  // recorded data at the buffer
#define STREAM_CHANGE_RESTARTED     0x80000000  // in FramesPerUrb of code 2: the stream (re)started

// Argument1 of every notification; Argument2 is null. Callbacks run at the sender's
// IRQL (up to DISPATCH_LEVEL) and must check that the client is their own.
typedef struct _StreamNotification {
    PStreamClient pClient;
    ULONG ulCode;
    union {
        ULONG ulBytesMoved;  // code 1
        struct {
            ULONG ulFramesPerUrb;  // bit 31: STREAM_CHANGE_RESTARTED
            ULONG ulUrbsInFlight;
        } Change;  // code 2
        struct {
            PVOID pvBuffer;
            ULONG ulByteCount;  // code 3: a client may lower it
        } Data;  // codes 3 and 4
    };
} StreamNotification, *PStreamNotification;

struct IStreamEngine : IUnknown {
    STDMETHOD_(BOOLEAN, IsCapture)() PURE;
    STDMETHOD_(ULONG, GetStreamType)() PURE;
    STDMETHOD_(NTSTATUS, SetName)(PCWSTR pwszName) PURE;
    STDMETHOD_(NTSTATUS, GetName)(PWSTR pwszName) PURE;  // room for 51 characters
    STDMETHOD_(ULONG, GetFormatCount)() PURE;
    STDMETHOD_(NTSTATUS, GetFormat)(ULONG ulIndex, PWAVEFORMATEXTENSIBLE pFormat) PURE;
    STDMETHOD_(ULONG, GetElementCount)() PURE;
    STDMETHOD_(NTSTATUS, GetElement)(ULONG ulIndex, PUNKNOWN* ppElement) PURE;
    STDMETHOD_(NTSTATUS, SetMiniportFactory)(PVOID pfnCreateMiniport, REFCLSID rclsidPort) PURE;
    STDMETHOD_(NTSTATUS, SetTopology)(PUNKNOWN pTopologyPort, PUNKNOWN pTopologyMiniport) PURE;
    STDMETHOD_(NTSTATUS, RegisterSubdevices)(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUNKNOWN pAdapter) PURE;
    STDMETHOD_(NTSTATUS, UnregisterSubdevices)(PDEVICE_OBJECT pDeviceObject) PURE;
    STDMETHOD_(NTSTATUS, CheckFormat)(PWAVEFORMATEX pFormat) PURE;
    STDMETHOD_(NTSTATUS, RegisterCallback)(PCALLBACK_FUNCTION pfnCallback, PVOID pvContext, PVOID* ppvRegistration) PURE;
    STDMETHOD_(NTSTATUS, UnregisterCallback)(PVOID pvRegistration) PURE;
    STDMETHOD_(ULONG, Reserved)() PURE;
    STDMETHOD_(NTSTATUS, Init)(BOOLEAN bCapture) PURE;
};
