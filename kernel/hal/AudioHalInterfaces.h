// Interfaces of the USB audio function HAL and of the adapter's USB access.
#pragma once
#include <ks/portcls.h>
#include <usb/usb.h>
#include <usb/usbbusif.h>

DEFINE_GUID(IID_IUSBDevice, 0x4E0BFAF2, 0x66CC, 0x40AC, 0x82, 0x03, 0xC3, 0xC4, 0xD0, 0x8C, 0xD4, 0xFF);
DEFINE_GUID(IID_IAudioHal, 0x7284B608, 0x74F9, 0x4B95, 0xA5, 0xBB, 0xEC, 0x6D, 0xDD, 0x0B, 0x6F, 0x58);
DEFINE_GUID(IID_IMiniportUpdate, 0xB00C6788, 0x253F, 0x4638, 0x94, 0x60, 0x33, 0x6A, 0x8B, 0xE6, 0xEE, 0x9A);
DEFINE_GUID(IID_IAsioPrivate, 0xDB4D55AC, 0xCB0E, 0x4611, 0x8C, 0xEB, 0x16, 0xE3, 0x23, 0x36, 0x87, 0x6D);
DEFINE_GUID(IID_IMiniportInfo, 0x1C704CEB, 0x6111, 0x4878, 0xA9, 0xAF, 0x05, 0x75, 0xE1, 0xC7, 0x9F, 0x76);

// Capability record of a stream type: mask at 0, extra value at 16, feature at 24.
typedef struct _StreamCapsRecord {
    ULONG ulMask;
    ULONG aulZero1[3];
    ULONG ulExtra;
    ULONG ulZero2;
    ULONG ulFeature;
    ULONG ulZero3;
} StreamCapsRecord, *PStreamCapsRecord;
static_assert(sizeof(StreamCapsRecord) == 32, "StreamCapsRecord is 32 bytes");

#define STREAM_FEATURE_ASIO 0x2

struct IStreamEngine;
typedef IStreamEngine* PSTREAMENGINE;

struct IUSBDevice : IUnknown {
    STDMETHOD_(PUSB_CONFIGURATION_DESCRIPTOR, GetConfigurationDescriptor)() PURE;
    STDMETHOD_(USBD_CONFIGURATION_HANDLE, GetConfigurationHandle)() PURE;
    STDMETHOD_(UCHAR, GetControlInterfaceNumber)() PURE;
    STDMETHOD_(NTSTATUS, SetDevicePresent)(UCHAR ucPresent) PURE;
    STDMETHOD_(NTSTATUS, CallLowerDriver)(PIRP pIrp) PURE;
    STDMETHOD_(NTSTATUS, SubmitUrb)(PURB pUrb) PURE;
    STDMETHOD_(NTSTATUS, GetBusFrame)(PULONG pulFrame) PURE;
    STDMETHOD_(PIRP, AllocateIrp)() PURE;
    STDMETHOD_(NTSTATUS, FreeIrp)(PIRP pIrp) PURE;
    STDMETHOD_(UCHAR, IsHighSpeed)() PURE;
    STDMETHOD_(BOOLEAN, CheckConnection)(ULONG ulRequestedState) PURE;
    STDMETHOD_(BOOLEAN, CyclePort)() PURE;
    STDMETHOD_(PDEVICE_OBJECT, GetLowerDevice)() PURE;
    STDMETHOD_(LONG, BeginStreaming)() PURE;
    STDMETHOD_(LONG, EndStreaming)() PURE;
};
typedef IUSBDevice* PUSBDEVICE;

struct IAudioHal : IUnknown {
    STDMETHOD_(NTSTATUS, GetStreamInfo)(ULONG ulIndex, PStreamCapsRecord pRecord) PURE;
    STDMETHOD_(NTSTATUS, GetComponentId)(PKSCOMPONENTID pComponentId) PURE;
    STDMETHOD_(ULONG, GetStreamEngineCount)() PURE;
    STDMETHOD_(NTSTATUS, GetStreamEngine)(ULONG ulIndex, PSTREAMENGINE* ppEngine) PURE;
    STDMETHOD_(ULONG, GetEntityCount)() PURE;
    STDMETHOD_(NTSTATUS, GetEntity)(ULONG ulIndex, PUNKNOWN* ppEntity) PURE;
    STDMETHOD_(PDEVICE_OBJECT, GetDeviceObject)() PURE;
    STDMETHOD_(NTSTATUS, Init)(PRESOURCELIST pResourceList, PDEVICE_OBJECT pDeviceObject,
                               PDEVICE_OBJECT pLowerDeviceObject, PDEVICE_OBJECT pPhysicalDeviceObject) PURE;
    STDMETHOD_(NTSTATUS, Start)() PURE;
    STDMETHOD_(NTSTATUS, Stop)() PURE;
    STDMETHOD_(NTSTATUS, RegisterCallback)(PCALLBACK_FUNCTION pfnCallback, PVOID pvContext, PVOID* ppvRegistration) PURE;
    STDMETHOD_(NTSTATUS, UnregisterCallback)(PVOID pvRegistration) PURE;
    STDMETHOD_(NTSTATUS, WaitDeviceReady)() PURE;
    STDMETHOD_(NTSTATUS, BuildFunction)() PURE;
    STDMETHOD_(NTSTATUS, GetStreamCaps)(ULONG ulDirection, ULONG ulStreamType, PStreamCapsRecord pRecord) PURE;
};
typedef IAudioHal* PAUDIOHAL;

// The 19 stream type names, indexed by stream type (also the jack kind of a pin).
extern const PCWSTR g_StreamTypeName[19];
#define STREAM_TYPE_COUNT 19
#define STREAM_TYPE_STREAM 0
#define STREAM_TYPE_SPK 1
#define STREAM_TYPE_HP 2
#define STREAM_TYPE_SPDIF 3
#define STREAM_TYPE_HDMI 4
#define STREAM_TYPE_DISPLAYPORT 5
#define STREAM_TYPE_LINE 6
#define STREAM_TYPE_MIC 7
#define STREAM_TYPE_AUX 8
#define STREAM_TYPE_CD 9
#define STREAM_TYPE_VIDEO 10
#define STREAM_TYPE_FMIC 11
#define STREAM_TYPE_TELEPHONE 12
#define STREAM_TYPE_HANDSET 13
#define STREAM_TYPE_HEADSET 14
#define STREAM_TYPE_SPEAKERPHONE 15
#define STREAM_TYPE_STEREOMIX 16
#define STREAM_TYPE_FHP 17
#define STREAM_TYPE_REC 18

// Message passed with ExNotifyCallback on the HAL's callback object when a control
// changed in the device (Argument1; Argument2 is null).
typedef struct _HalNotification {
    ULONG ulOne;
    ULONG ulType;
    ULONG ulNodeId;
    ULONG ulPad;
    ULONGLONG ullZero;
} HalNotification, *PHalNotification;

// Update operations of the HAL variants.
struct IMiniportUpdate : IUnknown {
    STDMETHOD_(NTSTATUS, UpdateMiniport)(LONG lElementId) PURE;
    STDMETHOD_(NTSTATUS, GetCallbackObject)(PCALLBACK_OBJECT* ppCallbackObject) PURE;
    STDMETHOD_(NTSTATUS, ParseAudioControl)(PUSB_INTERFACE_DESCRIPTOR pControlInterface, ULONG ulLength) PURE;
    STDMETHOD_(NTSTATUS, ParseAudioStreaming)(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                              PUSB_INTERFACE_DESCRIPTOR pStreamingInterface, ULONG ulLength) PURE;
    STDMETHOD_(NTSTATUS, InitCodec)() PURE;
};
typedef IMiniportUpdate* PMINIPORTUPDATE;

// The codec registers of the HAL variant whose analogue codec is programmed through
// 16-bit registers. The bits of ulValue under ulMask replace those of the register's
// cached value (a mask of 0xFFFF writes ulValue as it is). PASSIVE_LEVEL.
DEFINE_GUID(IID_ICodecRegisters, 0x6B2F0E91, 0x3D74, 0x4C1A, 0x8E, 0x55, 0x1F, 0xA9, 0x07, 0xC3, 0x62, 0xB4);
struct ICodecRegisters : IUnknown {
    STDMETHOD_(NTSTATUS, WriteCodecRegister)(ULONG ulRegister, ULONG ulValue, ULONG ulMask) PURE;
};
typedef ICodecRegisters* PCODECREGISTERS;

// Diagnostics of a built HAL: its class, capability record and both lists. Handed out
// only through the "\Callback\AudioHalBuilt" notification (Argument1, Argument2 null),
// raised at the end of every successful HAL Init; the pointer is valid during the call.
DEFINE_GUID(IID_IAudioHalInfo, 0x3F1D2B47, 0x8C05, 0x4E7A, 0x9B, 0x16, 0x52, 0xA0, 0xD4, 0x6E, 0x11, 0xC8);
struct IAudioHalInfo {
    virtual PCSTR GetHalClassName() = 0;
    virtual VOID GetCapabilities(PStreamCapsRecord pRecord) = 0;
    virtual ULONG GetAudioEntityCount() = 0;
    virtual PUNKNOWN GetAudioEntity(ULONG ulIndex) = 0;  // borrowed
    virtual ULONG GetNodeCount() = 0;
    virtual PUNKNOWN GetNode(ULONG ulIndex) = 0;  // borrowed

protected:
    ~IAudioHalInfo() = default;
};
typedef IAudioHalInfo* PAUDIOHALINFO;
#define AUDIO_HAL_BUILT_CALLBACK_NAME u"\\Callback\\AudioHalBuilt"

// What the topology and wave miniports tell the adapter and the stream engines: the pin
// a topology element maps to and the name the subdevice is registered under.
// Topology miniport: MapPin turns an element ID into the index of the topology pin whose
// element carries it. Wave miniport: MapPin ignores its input and returns the ID of the
// streaming terminal its bridge pin connects to.
struct IMiniportInfo : IUnknown {
    STDMETHOD_(NTSTATUS, MapPin)(PLONG plId) PURE;
    STDMETHOD_(NTSTATUS, GetSubdeviceName)(PWSTR* ppwszName) PURE;
};
typedef IMiniportInfo* PMINIPORTINFO;
