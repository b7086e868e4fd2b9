/*
 * Extends the base audio HAL for one USB audio function. It keeps its own list of topology
 * entities and builds the function from the configuration descriptor, in a fixed order:
 * AudioControl parsing fills the entities, AudioStreaming parsing builds stream engines linked to
 * them, the codec is initialised, and every node's cached value goes to the device. Init must
 * create the entity list before the base Init runs. Stream capability queries combine the cached
 * caps with a per-product table. Power-up restores codec and nodes, re-registers the engines and
 * starts them. IMiniportUpdate lets wave subdevices be registered again.
 */
#include "AudioHal.h"

#include <usb/usbaudio.h>
#include <usb/usbdlib.h>

#include "config/Settings.h"
#include "hal/AudioStreamingParse.h"
#include "hal/ProductStreamCaps.h"
#include "model/AudioControlParser.h"

// The control interface and both status pipe indices start at 0xFF; BuildFunction later sets the
// control interface number. The vendor and product IDs are cached for the AudioControl parse and
// the per-product capability table. Both events are notification events that start unsignalled.
CAudioHalVariant::CAudioHalVariant(PUNKNOWN pUnknownOuter, CUSBAudioAdapter* pAdapter, ULONG ulTag)
    : CAudioHal(pUnknownOuter, pAdapter)
{
    m_ulTag = ulTag;
    m_ucControlInterface = 0xFF;
    m_ucStatusPipeIndex = 0xFF;
    m_ucSecondStatusPipeIndex = 0xFF;
    m_usVendorId = pAdapter->GetVendorId();
    m_usProductId = pAdapter->GetProductId();
    KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ThreadExitedEvent, NotificationEvent, FALSE);
}

CAudioHalVariant::~CAudioHalVariant()
{
    // Stop runs before the entity list is destroyed.
    Stop();
    CInterfaceList::Destroy(m_pEntities);
    m_pEntities = nullptr;
}

NTSTATUS CAudioHalVariant::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // IMiniportUpdate is answered here, with a reference taken for the caller; every other IID
    // goes to the base class.
    if (IsEqualGUID(riid, IID_IMiniportUpdate)) {
        *ppvObject = static_cast<IMiniportUpdate*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CAudioHal::NonDelegatingQueryInterface(riid, ppvObject);
}

NTSTATUS CAudioHalVariant::Init(PRESOURCELIST pResourceList, PDEVICE_OBJECT pDeviceObject,
                                PDEVICE_OBJECT pLowerDeviceObject, PDEVICE_OBJECT pPhysicalDeviceObject)
{
    PAGED_CODE();
    // The list must exist before the base Init runs, because AddEntity refuses with
    // STATUS_INSUFFICIENT_RESOURCES while it is null. If the base Init fails, the list stays and
    // the destructor frees it.
    m_pEntities = CInterfaceList::Create(NonPagedPool, m_ulTag);
    if (m_pEntities == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return CAudioHal::Init(pResourceList, pDeviceObject, pLowerDeviceObject, pPhysicalDeviceObject);
}

NTSTATUS CAudioHalVariant::AddEntity(PAUDIOELEMENT pEntity)
{
    if (m_pEntities == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Any Append failure is reported as STATUS_INSUFFICIENT_RESOURCES.
    return NT_SUCCESS(m_pEntities->Append(pEntity)) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS CAudioHalVariant::FindEntity(LONG lId, PAUDIOELEMENT* ppEntity)
{
    if (ppEntity == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppEntity = nullptr;
    // This is a linear scan. The output is cleared first, so a miss returns STATUS_UNSUCCESSFUL
    // with a null entity.
    for (ULONG ulIdx = 0; ulIdx < GetAudioEntityCount(); ulIdx++) {
        PAUDIOELEMENT pEntity = GetAudioEntityAt(ulIdx);
        if (pEntity->GetId() == lId) {
            *ppEntity = pEntity;  // the last one with the ID wins
        }
    }
    return *ppEntity != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

PAUDIOELEMENT CAudioHalVariant::GetAudioEntityAt(ULONG ulIndex)
{
    return m_pEntities != nullptr ? static_cast<PAUDIOELEMENT>(m_pEntities->GetItem(ulIndex)) : nullptr;
}

NTSTATUS CAudioHalVariant::GetCallbackObject(PCALLBACK_OBJECT* ppCallbackObject)
{
    if (ppCallbackObject == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *ppCallbackObject = m_pCallbackObject;
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHalVariant::ParseAudioControl(PUSB_INTERFACE_DESCRIPTOR pControlInterface, ULONG ulLength)
{
    PAGED_CODE();
    // This object fills both HAL roles. The length BuildFunction passes runs from the control
    // interface to the end of the configuration, so the parse sees every later descriptor.
    return ParseAudioControl10(this, this, reinterpret_cast<const UCHAR*>(pControlInterface), ulLength, m_usVendorId,
                               m_usProductId);
}

NTSTATUS CAudioHalVariant::ParseAudioStreaming(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                               PUSB_INTERFACE_DESCRIPTOR pStreamingInterface, ULONG ulLength)
{
    PAGED_CODE();
    // Class 2.0 functions get the class 2.0 walk. The parser refuses codec registers with that
    // flavour, so for a class 2.0 function GetCodecRegisters must return null or the build fails.
    return ParseAudioStreamingInterfaces(static_cast<IAudioHal*>(this), this, m_pStreamEngines,
                                         IsClass2() ? AsStreamUac2 : AsStreamUac1, pConfiguration, pStreamingInterface,
                                         ulLength, GetCodecRegisters());
}

NTSTATUS CAudioHalVariant::GetStreamCaps(ULONG ulDirection, ULONG ulStreamType, PStreamCapsRecord pRecord)
{
    if (pRecord == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // The record is zeroed first, so an S/PDIF stream starts from all-zero capabilities. The
    // per-product table is then applied for every stream type, using the cached IDs.
    RtlZeroMemory(pRecord, sizeof(*pRecord));
    if (ulStreamType != STREAM_TYPE_SPDIF) {  // S/PDIF streams have no capabilities
        pRecord->ulMask = m_Caps.ulMask;
        pRecord->ulExtra = m_Caps.ulExtra;
        pRecord->ulFeature = m_Caps.ulFeature;
    }
    ApplyProductStreamCaps(g_Uac1ProductStreamCaps, g_ulUac1ProductStreamCaps, m_usVendorId, m_usProductId, ulDirection,
                           ulStreamType, pRecord);
    return STATUS_SUCCESS;
}

// The record of one engine's own direction and stream type. An index past the end
// answers for the last engine; a function without engines for render type 0.
NTSTATUS CAudioHalVariant::GetStreamInfo(ULONG ulIndex, PStreamCapsRecord pRecord)
{
    ULONG ulDirection = 0;
    ULONG ulStreamType = 0;
    ULONG ulCount = GetStreamEngineCount();
    if (ulCount != 0) {
        // An index past the end is clamped: with 3 engines, index 5 reads engine 2. Capture maps
        // to direction 1 and render to 0.
        auto pEngine = static_cast<PSTREAMENGINE>(m_pStreamEngines->GetItem(ulIndex < ulCount ? ulIndex : ulCount - 1));
        ulDirection = pEngine->IsCapture() ? 1 : 0;
        ulStreamType = pEngine->GetStreamType();
    }
    return GetStreamCaps(ulDirection, ulStreamType, pRecord);
}

NTSTATUS CAudioHalVariant::BuildFunction()
{
    PAGED_CODE();
    NTSTATUS ntStatus = PrepareFunction();
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // T1. The AudioControl interface and its class-specific block.
    PUSB_CONFIGURATION_DESCRIPTOR pConfiguration = m_pAdapter->GetConfigurationDescriptor();
    if (pConfiguration == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // This is the end of the whole configuration. Each parser gets the bytes from its interface up
    // to here, so it can see every later descriptor.
    PUCHAR pucEnd = reinterpret_cast<PUCHAR>(pConfiguration) + pConfiguration->wTotalLength;
    // Finds the first interface of class audio and subclass AudioControl, with any interface
    // number, alternate setting or protocol.
    PUSB_INTERFACE_DESCRIPTOR pControl =
        USBD_ParseConfigurationDescriptorEx(pConfiguration, pConfiguration, -1, -1, USB_DEVICE_CLASS_AUDIO,
                                            USB_AUDIO_SUBCLASS_AUDIOCONTROL, -1);
    if (pControl == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    m_ucControlInterface = pControl->bInterfaceNumber;
    ntStatus = ParseAudioControl(pControl, static_cast<ULONG>(pucEnd - reinterpret_cast<PUCHAR>(pControl)));
    if (!NT_SUCCESS(ntStatus)) {
        DbgPrint("HAL: AudioControl parse failed ntStatus = %x\n", ntStatus);
        return ntStatus;
    }
    // T2. The AudioStreaming interfaces.
    PUSB_INTERFACE_DESCRIPTOR pStreaming =
        USBD_ParseConfigurationDescriptorEx(pConfiguration, pConfiguration, -1, -1, USB_DEVICE_CLASS_AUDIO,
                                            USB_AUDIO_SUBCLASS_AUDIOSTREAMING, -1);
    // A function without an AudioStreaming interface is built with no stream engines rather than
    // failing.
    if (pStreaming != nullptr) {
        ntStatus = ParseAudioStreaming(pConfiguration, pStreaming,
                                       static_cast<ULONG>(pucEnd - reinterpret_cast<PUCHAR>(pStreaming)));
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
    }
    // T3. The codec, where there is one.
    if (RunsInitCodec()) {
        ntStatus = InitCodec();
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
    }
    // T4. Every node's cached value to the device.
    return ApplyAllNodes();
}

void CAudioHalVariant::PowerChangeState(POWER_STATE NewState)
{
    PAGED_CODE();
    DEVICE_POWER_STATE State = NewState.DeviceState;
    // A repeat of the current state does nothing, not even Start or Stop.
    if (State == m_DevicePowerState) {
        return;
    }
    // On return to D0, the codec (class 1.0 only) and the node values are restored before engines
    // are registered and started. Both results are ignored, so power-up goes on.
    if (State == PowerDeviceD0) {
        if (!IsClass2()) {
            InitCodec();
        }
        ApplyAllNodes();
    }
    // Only D0 to D3 are recorded. Any other value skips recording and registration but still
    // reaches Stop.
    if (State >= PowerDeviceD0 && State <= PowerDeviceD3) {
        m_DevicePowerState = State;
        if (State == PowerDeviceD0) {
            for (ULONG ulIdx = 0; ulIdx < GetStreamEngineCount(); ulIdx++) {
                auto pEngine = static_cast<PSTREAMENGINE>(m_pStreamEngines->GetItem(ulIdx));
                pEngine->RegisterSubdevices(m_pDeviceObject, nullptr, static_cast<IAudioHal*>(this));
            }
        }
    }
    if (State == PowerDeviceD0) {
        Start();
    } else {
        Stop();
    }
}

NTSTATUS CAudioHalVariant::ReRegisterEngine(IStreamEngine* pEngine, LONG)
{
    PAGED_CODE();
    // lElementId is not used; every engine registers the same way.
    return pEngine->RegisterSubdevices(m_pDeviceObject, nullptr, static_cast<IAudioHal*>(this));
}

// The engine whose output-type selector has a change pending (the selector sets the flag
// before it calls here) gets its wave subdevice registered anew under its start-up name.
NTSTATUS CAudioHalVariant::UpdateMiniport(LONG lElementId)
{
    PAGED_CODE();
    // One 102-byte paged name buffer is shared by every engine handled. It is freed after the
    // loop, whatever the outcome.
    PWSTR pwszName = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 102, POOLTAG_TEMP));
    if (pwszName == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // The loop stops at the first failure. Engines after that point keep their pending flag for a
    // later call.
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < GetStreamEngineCount(); ulIdx++) {
        auto pEngine = static_cast<PSTREAMENGINE>(m_pStreamEngines->GetItem(ulIdx));
        if (!TakePendingOutputTypeChange(pEngine)) {
            continue;
        }
        // The order is unregister, read the name, write it back, then register, so the name is set
        // on the engine before its subdevices are registered again.
        ntStatus = pEngine->UnregisterSubdevices(m_pDeviceObject);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = pEngine->GetName(pwszName);
        }
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = pEngine->SetName(pwszName);
        }
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = ReRegisterEngine(pEngine, lElementId);
        }
    }
    ExFreePoolWithTag(pwszName, POOLTAG_TEMP);
    return ntStatus;
}

// The engine's first output-type selector element decides: a pending change is taken
// (cleared) and reported; an engine without one, or without a change, is left alone.
BOOLEAN CAudioHalVariant::TakePendingOutputTypeChange(PSTREAMENGINE pEngine)
{
    PAGED_CODE();
    for (ULONG ulElement = 0; ulElement < pEngine->GetElementCount(); ulElement++) {
        PUNKNOWN pUnknown = nullptr;
        // Elements that cannot be fetched, or that do not expose IAudioElement, are skipped.
        if (!NT_SUCCESS(pEngine->GetElement(ulElement, &pUnknown)) || pUnknown == nullptr) {
            continue;
        }
        PAUDIOELEMENT pElement = nullptr;
        if (!NT_SUCCESS(pUnknown->QueryInterface(IID_IAudioElement, reinterpret_cast<PVOID*>(&pElement)))) {
            continue;
        }
        LONG lKind = pElement->GetKind();
        // This reference served only to read the kind; the selector interface is queried
        // separately from pUnknown.
        pElement->Release();
        if (lKind != NodeKindOutputTypeSelect) {
            continue;
        }
        POUTPUTTYPESELECT pSelect = nullptr;
        // The first element of the selector kind decides. If it lacks IOutputTypeSelect, the
        // answer is FALSE and later elements are not tried.
        if (!NT_SUCCESS(pUnknown->QueryInterface(IID_IOutputTypeSelect, reinterpret_cast<PVOID*>(&pSelect)))) {
            return FALSE;
        }
        BOOLEAN bPending = pSelect->GetChangePending();
        if (bPending) {
            // Clearing the flag here means a second UpdateMiniport call does not register the same
            // engine again for the same change.
            pSelect->ClearChangePending();
        }
        pSelect->Release();
        return bPending;
    }
    return FALSE;
}
