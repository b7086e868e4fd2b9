// CUSBAudioAdapter: the one adapter object of a device. It owns the USB access
// (descriptors, configuration, URB submission, connection checks), chooses and aggregates
// the audio HAL, names the device, and is the hub every other object reaches.
#pragma once
#include <usb/usbioctl.h>

#include "common/Unknown.h"
#include "DeviceExtension.h"
#include "usbstream/StreamEngineInterface.h"
#include "asio/AsioPrivate.h"

#define POOLTAG_ADAPTER 'PcCr'
#define POOLTAG_USBD 'USBd'
#define POOLTAG_TEMP 'Temp'

// Kernel mutex with the lock, try-lock and unlock operations the adapter uses.
class CKernelLock {
public:
    VOID Initialize() { KeInitializeMutex(&m_Mutex, 0); }
    VOID Lock() { KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, nullptr); }
    BOOLEAN TryLock()
    {
        LARGE_INTEGER liZero;
        liZero.QuadPart = 0;
        return KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, &liZero) == STATUS_SUCCESS;
    }
    VOID Unlock() { KeReleaseMutex(&m_Mutex, FALSE); }

private:
    KMUTEX m_Mutex;
};

class CUSBAudioAdapter : public IAudioHal, public IUSBDevice, public IAdapterPowerManagement, public IAsioHost,
                         public CUnknown {
public:
    explicit CUSBAudioAdapter(PUNKNOWN pUnknownOuter);
    ~CUSBAudioAdapter() override;

    // IUnknown (the adapter is never aggregated).
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override { return NonDelegatingQueryInterface(riid, ppvObject); }
    ULONG AddRef() override { return NonDelegatingAddRef(); }
    ULONG Release() override { return NonDelegatingRelease(); }
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    // IAudioHal
    NTSTATUS GetStreamInfo(ULONG ulIndex, PStreamCapsRecord pRecord) override;
    NTSTATUS GetComponentId(PKSCOMPONENTID pComponentId) override;
    ULONG GetStreamEngineCount() override;
    NTSTATUS GetStreamEngine(ULONG ulIndex, PSTREAMENGINE* ppEngine) override;
    ULONG GetEntityCount() override;
    NTSTATUS GetEntity(ULONG ulIndex, PUNKNOWN* ppEntity) override;
    PDEVICE_OBJECT GetDeviceObject() override { return m_pDeviceObject; }
    NTSTATUS Init(PRESOURCELIST pResourceList, PDEVICE_OBJECT pDeviceObject, PDEVICE_OBJECT pLowerDeviceObject,
                  PDEVICE_OBJECT pPhysicalDeviceObject) override;
    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION pfnCallback, PVOID pvContext, PVOID* ppvRegistration) override;
    NTSTATUS UnregisterCallback(PVOID pvRegistration) override;
    NTSTATUS WaitDeviceReady() override;
    NTSTATUS BuildFunction() override;
    NTSTATUS GetStreamCaps(ULONG ulDirection, ULONG ulStreamType, PStreamCapsRecord pRecord) override;

    // IUSBDevice
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override { return m_pConfigurationDescriptor; }
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return m_hConfiguration; }
    UCHAR GetControlInterfaceNumber() override { return m_ucControlInterfaceNumber; }
    NTSTATUS SetDevicePresent(UCHAR ucPresent) override
    {
        m_ucDevicePresent = ucPresent;
        return STATUS_SUCCESS;
    }
    NTSTATUS CallLowerDriver(PIRP pIrp) override { return IoCallDriver(m_pLowerDeviceObject, pIrp); }
    NTSTATUS SubmitUrb(PURB pUrb) override;
    NTSTATUS GetBusFrame(PULONG pulFrame) override;
    PIRP AllocateIrp() override { return IoAllocateIrp(static_cast<CCHAR>(m_ucIrpStackSize), FALSE); }
    NTSTATUS FreeIrp(PIRP pIrp) override
    {
        IoFreeIrp(pIrp);
        return STATUS_SUCCESS;
    }
    UCHAR IsHighSpeed() override { return m_ucHighSpeed; }
    BOOLEAN CheckConnection(ULONG ulRequestedState) override;
    BOOLEAN CyclePort() override;
    PDEVICE_OBJECT GetLowerDevice() override { return m_pLowerDeviceObject; }
    LONG BeginStreaming() override { return InterlockedIncrement(&m_lStreamingCount); }
    LONG EndStreaming() override { return InterlockedDecrement(&m_lStreamingCount); }

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE NewState) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES pCapabilities) override
    {
        pCapabilities->SurpriseRemovalOK = 1;
        return STATUS_SUCCESS;
    }

    // Reads one string descriptor (language 0x0409) into a zeroed caller buffer.
    NTSTATUS ReadStringDescriptor(UCHAR ucIndex, PVOID pvBuffer, ULONG ulLength);
    ULONG GetInterfaceCount() const { return m_ulInterfaceCount; }
    PUSBD_INTERFACE_INFORMATION GetInterfaceInformation(ULONG ulIndex) const
    {
        return ulIndex < m_ulInterfaceCount ? m_ppInterfaceInfo[ulIndex] : nullptr;
    }
    VOID SetControlInterfaceNumber(UCHAR ucNumber) { m_ucControlInterfaceNumber = ucNumber; }

    // IAsioHost: what the private low-latency interface uses of the adapter.
    PAUDIOHAL GetHal() override { return this; }
    PUSBDEVICE GetUsb() override { return this; }
    PDEVICE_OBJECT GetSettingsDevice() override { return m_pDeviceObject; }
    UCHAR GetProductStringIndex() override { return m_ucProductIndex; }
    NTSTATUS ReadProductString(UCHAR ucIndex, PVOID pvBuffer, ULONG ulLength) override
    {
        return ReadStringDescriptor(ucIndex, pvBuffer, ulLength);
    }
    // A started device is in D0 until the first power change says otherwise.
    BOOLEAN IsInWorkingState() override
    {
        return m_DevicePowerState == PowerDeviceD0 || m_DevicePowerState == PowerDeviceUnspecified;
    }
    VOID LockPower() override { m_PowerLock.Lock(); }
    VOID UnlockPower() override { m_PowerLock.Unlock(); }
    PULONG DeviceSetting(ULONG ulWhich) override;
    USHORT GetVendorId() override { return m_usVendorId; }
    USHORT GetProductId() override { return m_usProductId; }

    // Objects the adapter keeps alive until its destruction (one reference each).
    NTSTATUS AddOwnedObject(PUNKNOWN pObject);
    // Pool blocks freed with the adapter; the block's first bytes hold the list link.
    PVOID AllocateOwnedBlock(POOL_TYPE PoolType, SIZE_T cbSize, ULONG ulTag);

private:
    // Selective suspend: the idle timer, the hub's idle request and its callback.
    BOOLEAN IsIdle() const { return ReadAcquire(&m_lActivityCount) == 1 && ReadAcquire(&m_lStreamingCount) == 0; }
    VOID InitializeIdleState();
    VOID StartIdleTimer();
    VOID ShutdownIdleState();
    NTSTATUS SubmitIdleRequest();
    VOID CancelIdleRequest(BOOLEAN bEvenWhenIdle);
    VOID DropIdleIrpReference(PIRP pIrp);
    static KDEFERRED_ROUTINE IdleTimerDpc;
    static IO_WORKITEM_ROUTINE IdleWorkRoutine;
    static VOID IdleCallback(PVOID pvContext);
    static IO_COMPLETION_ROUTINE IdleIrpCompletion;
    static REQUEST_POWER_COMPLETE IdlePowerDone;
    static REQUEST_POWER_COMPLETE WakePowerDone;

    NTSTATUS ReadDescriptors();
    NTSTATUS SelectConfiguration();
    NTSTATUS QueryBusInterface();
    NTSTATUS CreateHal();
    VOID NameDevice();
    VOID ReadAsioDefaults();
    NTSTATUS SendPortRequest(ULONG ulIoControlCode, PVOID pvArgument1);

    PDEVICE_OBJECT m_pDeviceObject;
    PDEVICE_OBJECT m_pLowerDeviceObject;
    PDEVICE_OBJECT m_pPhysicalDeviceObject;
    DEVICE_POWER_STATE m_DevicePowerState;
    PCALLBACK_OBJECT m_pCallbackObject;
    PUSB_CONFIGURATION_DESCRIPTOR m_pConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE m_hConfiguration;
    PUSBD_INTERFACE_INFORMATION* m_ppInterfaceInfo;
    PUNKNOWN m_pHalUnknown;                 // owning pointer of the HAL variant
    PAUDIOHAL m_pHal;                       // cached; no reference of its own
    PADAPTERPOWERMANAGEMENT m_pHalPower;    // cached; no reference of its own
    PUNKNOWN m_pHalMiniportUpdate;          // cached; no reference of its own
    USHORT m_usVendorId;
    USHORT m_usProductId;
    UCHAR m_ucManufacturerIndex;
    UCHAR m_ucProductIndex;
    ULONG m_ulInterfaceCount;
    UCHAR m_ucDevicePresent;
    UCHAR m_ucControlInterfaceNumber;
    UCHAR m_ucHighSpeed;
    USB_BUS_INTERFACE_USBDI_V1 m_BusInterface;
    UCHAR m_ucIrpStackSize;
    CKernelLock m_PowerLock;
    CKernelLock m_StatusLock;
    ULONG m_ulAsioBitDepth;
    ULONG m_ulAsioLatency;
    ULONG m_ulAsioSampleRate;
    CAsioPrivate* m_pAsioPrivate;           // aggregated; created once the engines exist
    PVOID m_pvEngineRecords;                // one 32-byte record per stream engine
    PLIST_ENTRY m_pObjectList;              // OWNED_OBJECT entries, pool tag 'USBd'; null before Init
    LIST_ENTRY m_AllocationList;            // OWNED_BLOCK headers
    ULONG m_ulEngineRecordCount;
    LONG m_lPortCycled;
    LONG m_lActivityCount;
    LONG m_lStreamingCount;
    BOOLEAN m_bSelectiveSuspendEnabled;
    BOOLEAN m_bTimerResolutionSet;
    BOOLEAN m_bIdleShutdown;                 // destruction under way: no new idle requests
    KSPIN_LOCK m_IdleLock;                   // the idle IRP, its callback info and idle busy
    PUSB_IDLE_CALLBACK_INFO m_pIdleCallbackInfo;
    PIRP m_pIdleIrp;                         // outstanding idle request; taken by completion or canceller
    LONG m_lIdleBusy;
    LONG m_lIdleIrpReferences;               // 2 when sent: the completion routine and the canceller
    KEVENT m_IdleIrpGoneEvent;               // signalled while no idle IRP exists
    KEVENT m_D0DoneEvent;                    // cleared while a D0 request of the idle logic pends
    KEVENT m_IdleWorkEvent;                  // cleared while the idle timer's work is queued or runs
    KTIMER m_IdleTimer;
    KDPC m_IdleDpc;
};

// Creates the HAL variant for the device's AudioControl interface (aggregated by the
// adapter). Returns the variant's non-delegating unknown with one reference.
NTSTATUS CreateHalVariant(CUSBAudioAdapter* pAdapter, PUNKNOWN* ppHalUnknown);

// Creates the topology miniport of the device.
NTSTATUS CreateMiniportTopology(PUNKNOWN* ppMiniport, PUNKNOWN pUnknownOuter);

// Creates the wave miniport of one stream engine (the factory handed to each engine).
NTSTATUS CreateMiniportWaveCyclic(PUNKNOWN* ppMiniport, REFCLSID rclsidPort, PUNKNOWN pUnknownOuter,
                                  POOL_TYPE PoolType, ULONG ulEngineIndex);
