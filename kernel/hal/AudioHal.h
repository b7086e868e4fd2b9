// CAudioHal: the USB audio function of the device. Owns the node list, the stream-engine
// list and the capability record, announces control changes on its callback object.
// The variants (class 1.0 generic and chip families, class 2.0) add the entity list,
// the chip identification and the descriptor walks.
#pragma once
#include "adapter/UsbAudioAdapter.h"
#include "InterfaceList.h"
#include "model/ModelInterfaces.h"

#define POOLTAG_HALB 'HALB'

class CAudioHal : public IAudioHal,
                  public IAdapterPowerManagement,
                  public IAudioGraph,
                  public IAudioHalInfo,
                  public CUnknown {
public:
    CAudioHal(PUNKNOWN pUnknownOuter, CUSBAudioAdapter* pAdapter);
    ~CAudioHal() override;
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    // IAudioHal
    NTSTATUS GetStreamInfo(ULONG ulIndex, PStreamCapsRecord pRecord) override;
    NTSTATUS GetComponentId(PKSCOMPONENTID) override { return STATUS_INVALID_DEVICE_REQUEST; }
    ULONG GetStreamEngineCount() override;
    NTSTATUS GetStreamEngine(ULONG ulIndex, PSTREAMENGINE* ppEngine) override;
    ULONG GetEntityCount() override;
    NTSTATUS GetEntity(ULONG ulIndex, PUNKNOWN* ppEntity) override;
    PDEVICE_OBJECT GetDeviceObject() override { return m_pDeviceObject; }
    NTSTATUS Init(PRESOURCELIST pResourceList, PDEVICE_OBJECT pDeviceObject, PDEVICE_OBJECT pLowerDeviceObject,
                  PDEVICE_OBJECT pPhysicalDeviceObject) override;
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override { return STATUS_SUCCESS; }
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION pfnCallback, PVOID pvContext, PVOID* ppvRegistration) override;
    NTSTATUS UnregisterCallback(PVOID pvRegistration) override;
    NTSTATUS WaitDeviceReady() override { return STATUS_SUCCESS; }
    NTSTATUS BuildFunction() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetStreamCaps(ULONG ulDirection, ULONG ulStreamType, PStreamCapsRecord pRecord) override;

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE NewState) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES pCapabilities) override
    {
        pCapabilities->SurpriseRemovalOK = 1;
        return STATUS_SUCCESS;
    }

    // IAudioGraph (the base has no entity list; the variants do)
    NTSTATUS AddNode(PAUDIOELEMENT pElement) override;
    NTSTATUS AddEntity(PAUDIOELEMENT) override { return STATUS_INSUFFICIENT_RESOURCES; }
    NTSTATUS FindEntity(LONG lId, PAUDIOELEMENT* ppEntity) override;
    ULONG GetAudioEntityCount() override { return 0; }
    PAUDIOELEMENT GetAudioEntityAt(ULONG) override { return nullptr; }
    ULONG GetPoolTag() override { return POOLTAG_HALB; }

    // IAudioHalInfo
    PCSTR GetHalClassName() override { return "CAudioHal"; }
    VOID GetCapabilities(PStreamCapsRecord pRecord) override { *pRecord = m_Caps; }
    ULONG GetNodeCount() override { return GetEntityCount(); }
    PUNKNOWN GetNode(ULONG ulIndex) override { return m_pNodes != nullptr ? m_pNodes->GetItem(ulIndex) : nullptr; }
    PUNKNOWN GetAudioEntity(ULONG ulIndex) override { return GetAudioEntityAt(ulIndex); }

    PCALLBACK_OBJECT GetCallbackObjectPointer() const { return m_pCallbackObject; }
    // ExNotifyCallback with a HalNotification for the node.
    VOID NotifyControlChanged(LONG lNodeId);

protected:
    NTSTATUS ApplyAllNodes();
    VOID WireSelectors();
    VOID AnnounceBuilt(NTSTATUS ntBuildStatus);
    VOID FreeLists();

    CUSBAudioAdapter* m_pAdapter{};  // the outer unknown; lives longer than the HAL
    PDEVICE_OBJECT m_pDeviceObject{};
    PDEVICE_OBJECT m_pLowerDeviceObject{};
    PDEVICE_OBJECT m_pPhysicalDeviceObject{};
    DEVICE_POWER_STATE m_DevicePowerState{};
    BOOLEAN m_bInitialized{};
    PCALLBACK_OBJECT m_pCallbackObject{};
    CInterfaceList* m_pNodes{};
    CInterfaceList* m_pStreamEngines{};
    StreamCapsRecord m_Caps{};  // mask, extra value and feature of the whole function
};

// What the variants share: IMiniportUpdate, the entity list, the common tail of
// BuildFunction and the power handling.
class CAudioHalVariant : public CAudioHal, public IMiniportUpdate {
public:
    CAudioHalVariant(PUNKNOWN pUnknownOuter, CUSBAudioAdapter* pAdapter, ULONG ulTag);
    ~CAudioHalVariant() override;
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    NTSTATUS Init(PRESOURCELIST pResourceList, PDEVICE_OBJECT pDeviceObject, PDEVICE_OBJECT pLowerDeviceObject,
                  PDEVICE_OBJECT pPhysicalDeviceObject) override;
    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS BuildFunction() override;
    NTSTATUS GetStreamCaps(ULONG ulDirection, ULONG ulStreamType, PStreamCapsRecord pRecord) override;
    NTSTATUS GetStreamInfo(ULONG ulIndex, PStreamCapsRecord pRecord) override;
    void PowerChangeState(POWER_STATE NewState) override;

    // IMiniportUpdate
    NTSTATUS UpdateMiniport(LONG lElementId) override;
    NTSTATUS GetCallbackObject(PCALLBACK_OBJECT* ppCallbackObject) override;
    NTSTATUS ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR pControlInterface, ULONG ulLength) override;
    NTSTATUS ParseAudioStreaming(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                 PUSB_INTERFACE_DESCRIPTOR pStreamingInterface, ULONG ulLength) override;
    NTSTATUS InitCodec() override { return STATUS_SUCCESS; }

    // A change the device reported for one entity: the entity refreshes what changed; a
    // terminal has the stream engines register their subdevices again, anything else is
    // announced on the callback object. PASSIVE_LEVEL.
    NTSTATUS HandleStatusChange(LONG lEntityId, ULONG ulControlSelector, ULONG ulChannel);

    // IAudioGraph
    NTSTATUS AddEntity(PAUDIOELEMENT pEntity) override;
    NTSTATUS FindEntity(LONG lId, PAUDIOELEMENT* ppEntity) override;
    ULONG GetAudioEntityCount() override { return m_pEntities != nullptr ? m_pEntities->GetCount() : 0; }
    PAUDIOELEMENT GetAudioEntityAt(ULONG ulIndex) override;
    ULONG GetPoolTag() override { return m_ulTag; }

protected:
    // Before the common tail: identify the chip and fill the capability record.
    virtual NTSTATUS PrepareFunction() { return STATUS_SUCCESS; }
    virtual BOOLEAN IsClass2() const { return FALSE; }
    // The codec registers the class 1.0 render streams write when they open; none by default.
    virtual PCODECREGISTERS GetCodecRegisters() { return nullptr; }
    virtual BOOLEAN RunsInitCodec() const { return TRUE; }   // tail step T3
    // Re-registration after an output-type change (UpdateMiniport step 2).
    virtual NTSTATUS ReRegisterEngine(IStreamEngine* pEngine, LONG lElementId);
    static BOOLEAN TakePendingOutputTypeChange(PSTREAMENGINE pEngine);
    // Whether the device's changes arrive on the AudioControl interface's interrupt pipe
    // (the codec-register variant polls HID reports instead).
    virtual BOOLEAN PollsInterruptPipe() const { return TRUE; }

    // Status polling on the interrupt pipe.
    NTSTATUS SelectStatusInterface(PUSBDEVICE pUsbDevice);
    VOID ChooseStatusPipes();
    VOID ReleaseStatusInterface();
    static VOID StatusThreadStart(PVOID pvContext);
    VOID StatusThreadRoutine();
    VOID HandleStatusReport(const UCHAR* pucReport, ULONG cbReport);

    ULONG m_ulTag{};
    UCHAR m_ucControlInterface{};   // 255 until BuildFunction finds it
    UCHAR m_ucStatusPipeIndex{};    // 255: no status pipe
    UCHAR m_ucSecondStatusPipeIndex{};  // class 2.0 bulk IN pipe of the AudioControl interface; 255: none
    PUSBD_INTERFACE_INFORMATION m_pStatusInterface{};  // select-interface answer, freed by Stop
    PKTHREAD m_pStatusThread{};     // referenced while the thread exists
    USHORT m_usVendorId{};
    USHORT m_usProductId{};
    KEVENT m_StopEvent{};
    KEVENT m_ThreadExitedEvent{};
    CInterfaceList* m_pEntities{};
};

class CAudioHalUac1 : public CAudioHalVariant {
public:
    CAudioHalUac1(PUNKNOWN pUnknownOuter, CUSBAudioAdapter* pAdapter) : CAudioHalVariant(pUnknownOuter, pAdapter, 'UAC1') {}
    PCSTR GetHalClassName() override { return "CAudioHalUac1"; }

protected:
    NTSTATUS PrepareFunction() override;
    BOOLEAN RunsInitCodec() const override { return FALSE; }
};

class CAudioHalR3KA : public CAudioHalVariant {
public:
    CAudioHalR3KA(PUNKNOWN pUnknownOuter, CUSBAudioAdapter* pAdapter) : CAudioHalVariant(pUnknownOuter, pAdapter, 'R3KA') {}
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;
    PCSTR GetHalClassName() override { return "CAudioHalR3KA"; }
    NTSTATUS ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR pControlInterface, ULONG ulLength) override;

protected:
    NTSTATUS PrepareFunction() override;
};

class CAudioHalR3KD : public CAudioHalVariant {
public:
    CAudioHalR3KD(PUNKNOWN pUnknownOuter, CUSBAudioAdapter* pAdapter) : CAudioHalVariant(pUnknownOuter, pAdapter, 'R3KD') {}
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;
    PCSTR GetHalClassName() override { return "CAudioHalR3KD"; }
    NTSTATUS ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR pControlInterface, ULONG ulLength) override;

protected:
    NTSTATUS PrepareFunction() override;
};

// The codec-register chip: its function trimmed by settings (the configuration descriptor
// rebuilt without what they switch off), its codec's six registers written through HID
// output reports and kept in a cache that InitCodec replays after every power-up, and,
// for the products that have it, a thread that follows the chip's status report and
// drives the mute LED.
struct CodecRegister {
    USHORT usValue;
    USHORT usFlags;  // CODEC_FLAG_*
};
#define CODEC_REGISTER_COUNT 6
#define CODEC_FLAG_DIRTY 0x0001
#define CODEC_FLAG_INIT 0x0002

// The fourteen settings, each one byte (the low byte of its DWORD).
enum CodecSetting : ULONG {
    CodecDisableMicInAAUnit = 0,
    CodecDisableLineInAAUnit,
    CodecDisableMicInRecUnit,
    CodecDisableLineInRecUnit,
    CodecDisableStereoMixRecUnit,
    CodecDisableLineInTerminal,
    CodecDisableMicInTerminal,
    CodecDisableSpdifInTerminal,
    CodecSupportHPOut,
    CodecSupportSpdifOut,
    CodecDisable2ChOut,
    CodecDisable4ChOut,
    CodecDisable6ChOut,
    CodecDisable8ChOut,
    CodecSettingCount
};

class CAudioHalR3KB : public CAudioHalVariant, public ICodecRegisters {
public:
    CAudioHalR3KB(PUNKNOWN pUnknownOuter, CUSBAudioAdapter* pAdapter);
    ~CAudioHalR3KB() override;
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;
    PCSTR GetHalClassName() override { return "CAudioHalR3KB"; }
    NTSTATUS ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR pControlInterface, ULONG ulLength) override;
    NTSTATUS InitCodec() override;
    NTSTATUS Start() override;
    NTSTATUS Stop() override;

    // ICodecRegisters
    NTSTATUS WriteCodecRegister(ULONG ulRegister, ULONG ulValue, ULONG ulMask) override;

protected:
    NTSTATUS PrepareFunction() override;
    PCODECREGISTERS GetCodecRegisters() override { return this; }
    NTSTATUS ReRegisterEngine(IStreamEngine* pEngine, LONG lElementId) override;
    BOOLEAN PollsInterruptPipe() const override { return FALSE; }

private:
    NTSTATUS ReadSettings();
    NTSTATUS SendHidReport(BOOLEAN bIn, UCHAR ucRequest, USHORT usValue, PUCHAR pucData, ULONG cbData,
                           PULONG pcbReturned = nullptr);
    static VOID StatusThreadStart(PVOID pvContext);
    VOID StatusThread();
    VOID SetLedDrive(UCHAR ucDrive);

    CodecRegister m_aCodec[CODEC_REGISTER_COUNT]{};
    UCHAR m_aucSettings[CodecSettingCount]{};
    UCHAR m_aucIdBytes[2]{};
    KTIMER m_StatusTimer{};
    BOOLEAN m_bStatusThreadEnabled{};
    BOOLEAN m_bStatusThreadRunning{};
    PKTHREAD m_pStatusThread{};
    ULONG m_ulStatusState{};      // the product's status record: LED state 0, 1 or 2
    BOOLEAN m_bSoftwareMuteUnits{};
    BOOLEAN m_bMaskByteUnit{};
    BOOLEAN m_bMicSwitch{};
};

class CAudioHalUac2 : public CAudioHalVariant {
public:
    CAudioHalUac2(PUNKNOWN pUnknownOuter, CUSBAudioAdapter* pAdapter) : CAudioHalVariant(pUnknownOuter, pAdapter, 'UAC2') {}
    PCSTR GetHalClassName() override { return "CAudioHalUac2"; }
    NTSTATUS GetStreamCaps(ULONG ulDirection, ULONG ulStreamType, PStreamCapsRecord pRecord) override;
    NTSTATUS ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR pControlInterface, ULONG ulLength) override;

protected:
    NTSTATUS PrepareFunction() override;
    BOOLEAN IsClass2() const override { return TRUE; }
    BOOLEAN RunsInitCodec() const override { return FALSE; }
    NTSTATUS ReRegisterEngine(IStreamEngine* pEngine, LONG lElementId) override;
};

// The chip identification string (index 0x50, else 0x32) as text, cut at its length.
// Returns FALSE when neither string can be read.
BOOLEAN ReadChipIdString(CUSBAudioAdapter* pAdapter, PWSTR pwszText, ULONG cchText);
BOOLEAN TextBeginsWith(PCWSTR pwszText, PCWSTR pwszPrefix);
// One byte from the chip: a vendor request to "other", device to host.
NTSTATUS ReadChipByte(PAUDIOHAL pHal, UCHAR ucRequest, USHORT usValue, USHORT usIndex, PUCHAR pucByte);
