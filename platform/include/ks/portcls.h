// The port class audio framework as the adapter driver sees it: COM-style interfaces
// (NTSTATUS QueryInterface, kernel flavour), adapter registration, ports and registry keys.
// Interface identifiers that only our driver and our port class share are our own values.
#pragma once
#include <km/wdm.h>

#include "ks.h"

#define STDMETHOD_(type, method) virtual type method
#define STDMETHOD(method) virtual NTSTATUS method
#define STDMETHODIMP_(type) type
#define STDMETHODIMP NTSTATUS
#define PURE = 0

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0);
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

struct IUnknown {
    STDMETHOD_(NTSTATUS, QueryInterface)(REFIID riid, PVOID* ppvObject) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;

protected:
    ~IUnknown() = default;
};
typedef IUnknown* PUNKNOWN;

struct IResourceList : IUnknown {
    STDMETHOD_(ULONG, NumberOfEntries)() PURE;
};
typedef IResourceList* PRESOURCELIST;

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

struct IPortClsVersion : IUnknown {
    STDMETHOD_(DWORD, GetVersion)() PURE;
};
typedef IPortClsVersion* PPORTCLSVERSION;

struct IAdapterPowerManagement : IUnknown {
    STDMETHOD_(void, PowerChangeState)(POWER_STATE NewState) PURE;
    STDMETHOD_(NTSTATUS, QueryPowerChangeState)(POWER_STATE NewStateQuery) PURE;
    STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

typedef enum {
    GeneralRegistryKey,
    DeviceRegistryKey,
    DriverRegistryKey,
    HwProfileRegistryKey,
    DeviceInterfaceRegistryKey,
} REGISTRY_KEY_TYPE;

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
    STDMETHOD_(NTSTATUS, NewSubKey)(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown, ACCESS_MASK DesiredAccess,
                                   PUNICODE_STRING SubKeyName, ULONG CreateOptions, PULONG Disposition) PURE;
    STDMETHOD_(NTSTATUS, DeleteKey)() PURE;
};
typedef IRegistryKey* PREGISTRYKEY;

// A port: the framework's side of a filter. Init binds the miniport to it.
struct IPort : IUnknown {
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                              PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) PURE;
    STDMETHOD_(NTSTATUS, GetDeviceProperty)(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                           PVOID PropertyBuffer, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, NewRegistryKey)(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                                        ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                        ULONG CreateOptions, PULONG Disposition) PURE;
};
typedef IPort* PPORT;

// Miniports answer IID_IMiniport; their Init is called by the port's Init with the
// adapter, the resource list and the port.
struct IMiniport : IUnknown {
    STDMETHOD_(NTSTATUS, GetDescription)(PVOID* Description) PURE;
    STDMETHOD_(NTSTATUS, InitMiniport)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORT Port) PURE;
};
typedef IMiniport* PMINIPORT;

struct IUnregisterSubdevice : IUnknown {
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) PURE;
};

#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

typedef NTSTATUS PCPFNSTARTDEVICE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
typedef PCPFNSTARTDEVICE* PCPFNSTARTDEVICE_PTR;

extern "C" {
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE_PTR StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID DeviceObject);
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                          ACCESS_MASK DesiredAccess, PVOID DeviceObject, PVOID SubDevice,
                          POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition);
NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength);
}
