// The port class audio framework as the adapter driver sees it: COM-style interfaces
// (NTSTATUS QueryInterface, kernel flavour), adapter registration, ports and registry keys.
// Interface identifiers that only our driver and our port class share are our own values.
#pragma once
#include <km/wdm.h>

#include "ks.h"
#include "ksmedia.h"

// BOOL is a four-byte int. It is distinct from the one-byte BOOLEAN that NewStream takes for
// Capture, so DRMRIGHTS.CopyProtect and the flags of GenerateEventList each occupy a full
// ULONG-sized slot.
typedef int BOOL;

// These macros declare interface methods as virtual members. STDMETHOD always returns NTSTATUS,
// and the STDMETHODIMP forms give the matching return types for the implementations, with no
// virtual keyword.
#define STDMETHOD_(type, method) virtual type method
#define STDMETHOD(method) virtual NTSTATUS method
#define STDMETHODIMP_(type) type
#define STDMETHODIMP NTSTATUS
// Appending PURE to a declaration makes it pure virtual, so every interface below is an abstract
// struct that only a derived class can implement.
#define PURE = 0

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0);
// The identifiers shared only with our port class have the same leading fields and differ in their
// last two bytes. Interface identifiers use C4 in the second-last byte and class identifiers use
// C5, so a new one must keep its final pair unique.
DEFINE_GUID(IID_IPortClsVersion, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x01);
DEFINE_GUID(IID_IPort, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x02);
DEFINE_GUID(IID_IPortWaveCyclic, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x03);
DEFINE_GUID(IID_IPortTopology, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x04);
DEFINE_GUID(IID_IRegistryKey, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x05);
DEFINE_GUID(IID_IResourceList, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x06);
DEFINE_GUID(IID_IUnregisterSubdevice, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x07);
DEFINE_GUID(IID_IMiniport, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x08);
DEFINE_GUID(CLSID_PortWaveCyclic, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC5, 0x01);
DEFINE_GUID(CLSID_PortTopology, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC5, 0x02);

// The root of every interface here. QueryInterface reports failure as an NTSTATUS rather than
// through a null pointer alone, and AddRef and Release return the count remaining after the
// change.
struct IUnknown {
    STDMETHOD_(NTSTATUS, QueryInterface)(REFIID riid, PVOID* ppvObject) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;

protected:
    // Because the destructor is protected and non-virtual, code holding an IUnknown pointer cannot
    // delete the object and must call Release. Derived classes such as ComObject declare their own
    // virtual destructor to delete themselves.
    ~IUnknown() = default;
};
typedef IUnknown* PUNKNOWN;

struct IResourceList : IUnknown {
    STDMETHOD_(ULONG, NumberOfEntries)() PURE;
};
typedef IResourceList* PRESOURCELIST;

// Version ordinals ascend from Win98 = 1 to Win10 = 15 in declaration order, so a later release
// always compares greater. kVersionInvalid is -1, which sorts below all of them.
enum {
    kVersionInvalid = -1,
    kVersionWin98 = 1,
    kVersionWin98SE,
    kVersionWin2K,
    kVersionWin98SE_QFE2,
    kVersionWin2K_SP2,
    kVersionWinXP,
    kVersionWinXP_UAAQFE,
    kVersionWinXPSP2,
    kVersionWinSrv2003,
    kVersionWinSrv2003_UAAQFE,
    kVersionVista,
    kVersionWinSrv2008,
    kVersionWin7,
    kVersionWin8,
    kVersionWin10,
};

// GetVersion returns a DWORD, so comparing it with the ordinals above mixes an unsigned value with
// enum constants.
struct IPortClsVersion : IUnknown {
    STDMETHOD_(DWORD, GetVersion)() PURE;
};
typedef IPortClsVersion* PPORTCLSVERSION;

// QueryPowerChangeState returns an NTSTATUS to accept or refuse a proposed state, while
// PowerChangeState returns nothing and cannot refuse.
struct IAdapterPowerManagement : IUnknown {
    STDMETHOD_(void, PowerChangeState)(POWER_STATE NewState) PURE;
    STDMETHOD_(NTSTATUS, QueryPowerChangeState)(POWER_STATE NewStateQuery) PURE;
    STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

// These values run from 0 (GeneralRegistryKey) to 4 (DeviceInterfaceRegistryKey). They reach
// IPort::NewRegistryKey and PcNewRegistryKey as a plain ULONG, so an out-of-range number is not
// rejected by the type.
typedef enum {
    GeneralRegistryKey,
    DeviceRegistryKey,
    DriverRegistryKey,
    HwProfileRegistryKey,
    DeviceInterfaceRegistryKey,
} REGISTRY_KEY_TYPE;

// Each query writes into a caller buffer of Length bytes and reports the size through
// ResultLength. The KEY_INFORMATION_CLASS and KEY_VALUE_INFORMATION_CLASS arguments choose which
// record layout the buffer receives.
struct IRegistryKey : IUnknown {
    STDMETHOD_(NTSTATUS, QueryKey)(KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                                  PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, EnumerateKey)(ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                                      ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, QueryValueKey)(PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                       PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, EnumerateValueKey)(ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                           PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, SetValueKey)(PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) PURE;
    // NewSubKey hands back a further IRegistryKey in RegistrySubKey, which the caller then owns
    // one reference to.
    STDMETHOD_(NTSTATUS, NewSubKey)(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown, ACCESS_MASK DesiredAccess,
                                   PUNICODE_STRING SubKeyName, ULONG CreateOptions, PULONG Disposition) PURE;
    STDMETHOD_(NTSTATUS, DeleteKey)() PURE;
};
typedef IRegistryKey* PREGISTRYKEY;

// ---- Filter descriptions: what a miniport publishes through GetDescription ----

typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;
// A property or event handler receives the whole request and returns its status. The port finds
// the handler through the Handler field of the matching item.
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);

// The item flags have the same values as the KSPROPERTY_TYPE bits. An item's Flags can therefore
// be ANDed directly with a request's Verb to test whether that verb is supported; for example, GET
// | BASICSUPPORT is 0x201.
#define PCPROPERTY_ITEM_FLAG_GET          KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET          KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES

// An entry in an automation table. Set and Id select the property, Flags lists the verbs it
// accepts, and Handler serves it.
typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

// The event item flags likewise reuse the KSEVENT_TYPE bits.
#define PCEVENT_ITEM_FLAG_ENABLE       KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT      KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

// The method item has the same shape as the property and event items, but its Handler is an
// untyped pointer.
typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PVOID Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

// A request the port routes to a property item's handler. Instance is what follows the
// KSPROPERTY (or KSNODEPROPERTY) in the caller's request; Value is the caller's buffer.
struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;  // the miniport
    PUNKNOWN MinorTarget;  // the stream, for pin properties
    ULONG Node;            // ULONG(-1) for a filter or pin property
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;            // KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT
    // InstanceSize counts the bytes at Instance, which is the caller's data after the KSPROPERTY
    // or KSNODEPROPERTY header.
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;       // in: the buffer's size; out: the bytes written or needed
    PVOID Value;
    PIRP Irp;
};

// The event verbs are distinct bits (1, 2, 4), with NONE as 0, so each request carries exactly one
// recognisable verb value.
#define PCEVENT_VERB_NONE    0
#define PCEVENT_VERB_ADD     1
#define PCEVENT_VERB_REMOVE  2
#define PCEVENT_VERB_SUPPORT 4

// EventEntry points to the port's own record of the enabled event, which the handler passes on,
// for example to AddEventToEventList.
struct _PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};

// Each array is described by a count and an item size, which lets the port step through
// Properties, Methods and Events.
typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// The layout is three ULONGs (12 bytes, padded to 16), the 8-byte table pointer and the 88-byte
// KSPIN_DESCRIPTOR, giving 16 + 8 + 88 = 112, as the assert checks.
typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112, "PCPIN_DESCRIPTOR is 112 bytes");

// The size is the ULONG Flags padded to 8, plus three 8-byte pointers, giving 32.
typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32, "PCNODE_DESCRIPTOR is 32 bytes");

// One edge of the filter's internal graph. A FromNode or ToNode equal to PCFILTER_NODE stands for
// the filter itself, and the matching pin field then holds a filter pin number.
typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

#define PCFILTER_NODE KSFILTER_NODE

// PinSize and NodeSize give the element size of the Pins and Nodes arrays, and Connections and
// Categories are counted by their own fields.
typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// ---- Service groups: how a miniport wakes the port's stream servicing ----

DEFINE_GUID(IID_IServiceSink, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x10);
DEFINE_GUID(IID_IServiceGroup, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x11);

// A service sink is anything the port can ask to run its servicing through RequestService.
struct IServiceSink : IUnknown {
    STDMETHOD_(void, RequestService)() PURE;
};
typedef IServiceSink* PSERVICESINK;

// A group is itself a sink. RequestService on the group reaches the members added with AddMember,
// and the delayed calls schedule, or cancel, a later request after ullDelay.
struct IServiceGroup : IServiceSink {
    STDMETHOD_(NTSTATUS, AddMember)(PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, RemoveMember)(PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, SupportDelayedService)() PURE;
    STDMETHOD_(void, RequestDelayedService)(ULONGLONG ullDelay) PURE;
    STDMETHOD_(void, CancelDelayedService)() PURE;
};
typedef IServiceGroup* PSERVICEGROUP;

// ---- Ports ----

// A port: the framework's side of a filter. Init binds the miniport to it.
struct IPort : IUnknown {
    // Init receives the miniport and the adapter as IUnknown pointers, along with the device's IRP
    // and resource list.
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                              PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) PURE;
    STDMETHOD_(NTSTATUS, GetDeviceProperty)(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                           PVOID PropertyBuffer, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, NewRegistryKey)(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                                        ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                        ULONG CreateOptions, PULONG Disposition) PURE;
};
typedef IPort* PPORT;

struct IPortTopology : IPort {};
typedef IPortTopology* PPORTTOPOLOGY;

struct IPortWaveCyclic : IPort {
    // Wakes the stream servicing of the group (the miniport calls it from its DPC).
    STDMETHOD_(void, Notify)(PSERVICEGROUP ServiceGroup) PURE;
};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;

DEFINE_GUID(IID_IPortEvents, 0xA80F29C4, 0x5498, 0x11D2, 0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);

// GenerateEventList signals the enabled events of Set and EventId. The PinEvent and NodeEvent
// flags decide whether PinId and NodeId narrow the match.
struct IPortEvents : IUnknown {
    STDMETHOD_(void, AddEventToEventList)(PKSEVENT_ENTRY EventEntry) PURE;
    STDMETHOD_(void, GenerateEventList)(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                        ULONG NodeId) PURE;
};
typedef IPortEvents* PPORTEVENTS;

DEFINE_GUID(IID_IUnregisterPhysicalConnection, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4,
            0x12);

// This removes a subdevice registered earlier with PcRegisterSubdevice, identified by the same
// device object and IUnknown.
struct IUnregisterSubdevice : IUnknown {
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) PURE;
};
typedef IUnregisterSubdevice* PUNREGISTERSUBDEVICE;

// This undoes a PcRegisterPhysicalConnection, and its arguments mirror that call one for one.
struct IUnregisterPhysicalConnection : IUnknown {
    STDMETHOD_(NTSTATUS, UnregisterPhysicalConnection)(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                       ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin) PURE;
};
typedef IUnregisterPhysicalConnection* PUNREGISTERPHYSICALCONNECTION;

// ---- Miniports ----

DEFINE_GUID(IID_IMiniportTopology, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x13);
DEFINE_GUID(IID_IMiniportWaveCyclic, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x14);
DEFINE_GUID(IID_IMiniportWaveCyclicStream, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4,
            0x15);
DEFINE_GUID(IID_IDmaChannel, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x16);
DEFINE_GUID(IID_IPowerNotify, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x17);
DEFINE_GUID(IID_IDrmAudioStream, 0x7D89A1C2, 0x31E0, 0x4B2F, 0x9A, 0x61, 0x3E, 0x52, 0x11, 0x07, 0xC4, 0x18);

// GetDescription returns a pointer to the miniport's PCFILTER_DESCRIPTOR rather than a copy, so
// the descriptor has to stay valid while the port uses it.
struct IMiniport : IUnknown {
    STDMETHOD_(NTSTATUS, GetDescription)(PPCFILTER_DESCRIPTOR* Description) PURE;
    // STATUS_NOT_IMPLEMENTED lets the port apply its default intersection.
    STDMETHOD_(NTSTATUS, DataRangeIntersection)(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                               ULONG OutputBufferLength, PVOID ResultantFormat,
                                               PULONG ResultantFormatLength) PURE;
};
typedef IMiniport* PMINIPORT;

// The topology miniport's Init receives the port it is bound to as a typed IPortTopology.
struct IMiniportTopology : IMiniport {
    STDMETHOD_(NTSTATUS, Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) PURE;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

typedef struct _ADAPTER_OBJECT* PADAPTER_OBJECT;

// The cyclic buffer of a wave stream, as the port sees it.
struct IDmaChannel : IUnknown {
    // The buffer is allocated with a size and an optional physical-address constraint and released
    // with FreeBuffer. It is reachable both through SystemAddress and through PhysicalAddress.
    STDMETHOD_(NTSTATUS, AllocateBuffer)(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) PURE;
    STDMETHOD_(void, FreeBuffer)() PURE;
    STDMETHOD_(ULONG, TransferCount)() PURE;
    STDMETHOD_(ULONG, MaximumBufferSize)() PURE;
    STDMETHOD_(ULONG, AllocatedBufferSize)() PURE;
    STDMETHOD_(ULONG, BufferSize)() PURE;
    STDMETHOD_(void, SetBufferSize)(ULONG BufferSize) PURE;
    STDMETHOD_(PVOID, SystemAddress)() PURE;
    STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)() PURE;
    STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)() PURE;
    STDMETHOD_(void, CopyTo)(PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
    STDMETHOD_(void, CopyFrom)(PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
};
typedef IDmaChannel* PDMACHANNEL;

// SetNotificationFreq takes an interval and returns a ULONG, also writing a framing size through
// FramingSize. GetPosition reports its result through a pointer beside its status.
struct IMiniportWaveCyclicStream : IUnknown {
    STDMETHOD_(NTSTATUS, SetFormat)(PKSDATAFORMAT DataFormat) PURE;
    STDMETHOD_(ULONG, SetNotificationFreq)(ULONG Interval, PULONG FramingSize) PURE;
    STDMETHOD_(NTSTATUS, SetState)(KSSTATE State) PURE;
    STDMETHOD_(NTSTATUS, GetPosition)(PULONG Position) PURE;
    STDMETHOD_(NTSTATUS, NormalizePhysicalPosition)(PLONGLONG PhysicalPosition) PURE;
    STDMETHOD_(void, Silence)(PVOID Buffer, ULONG ByteCount) PURE;
};
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;

struct IMiniportWaveCyclic : IMiniport {
    STDMETHOD_(NTSTATUS, Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) PURE;
    // One call creates the stream and also returns through DmaChannel and ServiceGroup the cyclic
    // buffer and the group the port is to service. Capture is a one-byte BOOLEAN, not a BOOL.
    STDMETHOD_(NTSTATUS, NewStream)(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                   ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                                   PSERVICEGROUP* ServiceGroup) PURE;
};
typedef IMiniportWaveCyclic* PMINIPORTWAVECYCLIC;

struct IPowerNotify : IUnknown {
    STDMETHOD_(void, PowerChangeNotify)(POWER_STATE PowerState) PURE;
};
typedef IPowerNotify* PPOWERNOTIFY;

// CopyProtect is a four-byte BOOL, and DigitalOutputDisable is a ULONG rather than a flag.
typedef struct {
    BOOL CopyProtect;
    ULONG DigitalOutputDisable;
} DRMRIGHTS, *PDRMRIGHTS;
typedef const DRMRIGHTS* PCDRMRIGHTS;

// Where protected content goes next: the lower device (and its file object) that must
// enforce the rights once the driver passes the stream on.
typedef struct {
    ULONG Flags;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PVOID Context;
} DRMFORWARD, *PDRMFORWARD;
typedef const DRMFORWARD* PCDRMFORWARD;

struct IDrmAudioStream : IUnknown {
    STDMETHOD_(NTSTATUS, SetContentId)(ULONG ContentId, PCDRMRIGHTS DrmRights) PURE;
};
typedef IDrmAudioStream* PDRMAUDIOSTREAM;

// Sixty-four pointer-sized slots are reserved. With 8-byte pointers, which the descriptor size
// asserts imply, that is 512 bytes at the start of each device extension.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// This is the start routine's function type, and the pointer typedef is what PcAddAdapterDevice
// takes.
typedef NTSTATUS PCPFNSTARTDEVICE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
typedef PCPFNSTARTDEVICE* PCPFNSTARTDEVICE_PTR;

extern "C" {
// C linkage keeps these entry points unmangled, so they link by their plain names.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// MaxObjects and DeviceExtensionSize size the adapter device created for PhysicalDeviceObject, and
// StartDevice is called with its resource list.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE_PTR StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// ClassId selects the kind of port, for example CLSID_PortWaveCyclic or CLSID_PortTopology, and
// OutPort receives it as an IPort.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
// This records a link from pin FromPin of one registered subdevice to pin ToPin of another.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);
// The new group is returned through OutServiceGroup, optionally aggregated under OuterUnknown.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);
// ContentId, together with the DRMFORWARD record naming the lower device and file object, tells
// protected content where it goes next.
NTSTATUS PcForwardContentToDeviceObject(ULONG ContentId, PVOID Reserved, PCDRMFORWARD DrmForward);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID DeviceObject);
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                          ACCESS_MASK DesiredAccess, PVOID DeviceObject, PVOID SubDevice,
                          POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition);
NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength);
}
