/*
 * Implements the base USB audio HAL. Init creates the node and stream-engine lists and a named
 * callback object, runs BuildFunction, reports the result on the diagnostic callback, then links
 * selector inputs to the software volumes behind them. The two lists are the shared state: the
 * count and lookup methods report zero or failure while they are absent, that is, before Init or
 * after FreeLists. Control changes go out through the callback object. A power change to D0
 * re-applies every node.
 */
#include "AudioHal.h"

#include <ntstrsafe.h>

#include "model/ControlNodes.h"

CAudioHal::CAudioHal(PUNKNOWN pUnknownOuter, CUSBAudioAdapter* pAdapter) : CUnknown(pUnknownOuter)
{
    m_pAdapter = pAdapter;
    // Unspecified until the first power change: the first D0 then runs its steps
    // (control values to the device, wave subdevices, status polling) like every later one.
    m_DevicePowerState = PowerDeviceUnspecified;
}

CAudioHal::~CAudioHal()
{
    // Destroys both lists and drops the reference that ExCreateCallback returned in Init.
    FreeLists();
    if (m_pCallbackObject != nullptr) {
        ObDereferenceObject(m_pCallbackObject);
        m_pCallbackObject = nullptr;
    }
}

VOID CAudioHal::FreeLists()
{
    CInterfaceList::Destroy(m_pNodes);
    m_pNodes = nullptr;
    CInterfaceList::Destroy(m_pStreamEngines);
    m_pStreamEngines = nullptr;
}

NTSTATUS CAudioHal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    PVOID pvInterface = nullptr;
    if (IsEqualGUID(riid, IID_IUnknown)) {
        // Asking for IUnknown yields the non-delegating unknown and takes its reference directly.
        // The other interfaces take their reference through the cast pointer's AddRef.
        pvInterface = static_cast<INonDelegatingUnknown*>(this);
        *ppvObject = pvInterface;
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(riid, IID_IAudioHal)) {
        pvInterface = static_cast<IAudioHal*>(this);
    } else if (IsEqualGUID(riid, IID_IAdapterPowerManagement)) {
        pvInterface = static_cast<IAdapterPowerManagement*>(this);
    }
    *ppvObject = pvInterface;
    // Only IUnknown, IAudioHal and IAdapterPowerManagement are answered here. For any other IID,
    // *ppvObject is set to null before the failure return.
    if (pvInterface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(pvInterface)->AddRef();
    return STATUS_SUCCESS;
}

ULONG CAudioHal::GetStreamEngineCount() { return m_pStreamEngines != nullptr ? m_pStreamEngines->GetCount() : 0; }

NTSTATUS CAudioHal::GetStreamEngine(ULONG ulIndex, PSTREAMENGINE* ppEngine)
{
    if (ppEngine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppEngine = nullptr;
    // A missing list gives STATUS_UNSUCCESSFUL, which keeps it apart from an index that is out of
    // range.
    if (m_pStreamEngines == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (ulIndex >= m_pStreamEngines->GetCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppEngine = static_cast<PSTREAMENGINE>(m_pStreamEngines->GetItem(ulIndex));
    return STATUS_SUCCESS;
}

ULONG CAudioHal::GetEntityCount() { return m_pNodes != nullptr ? m_pNodes->GetCount() : 0; }

NTSTATUS CAudioHal::GetEntity(ULONG ulIndex, PUNKNOWN* ppEntity)
{
    if (ppEntity == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppEntity = nullptr;
    if (m_pNodes == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (ulIndex >= m_pNodes->GetCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppEntity = m_pNodes->GetItem(ulIndex);
    return STATUS_SUCCESS;
}

// Direction and stream type are ignored: every stream gets the record of the whole function.
NTSTATUS CAudioHal::GetStreamCaps(ULONG, ULONG, PStreamCapsRecord pRecord)
{
    if (pRecord == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *pRecord = m_Caps;
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::GetStreamInfo(ULONG, PStreamCapsRecord pRecord)
{
    if (pRecord == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *pRecord = m_Caps;
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::RegisterCallback(PCALLBACK_FUNCTION pfnCallback, PVOID pvContext, PVOID* ppvRegistration)
{
    PAGED_CODE();
    // Before Init has created the callback object, no registration is possible. The handle
    // returned in *ppvRegistration is what UnregisterCallback takes.
    if (m_pCallbackObject == nullptr || ppvRegistration == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *ppvRegistration = ExRegisterCallback(m_pCallbackObject, pfnCallback, pvContext);
    return *ppvRegistration != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CAudioHal::UnregisterCallback(PVOID pvRegistration)
{
    PAGED_CODE();
    if (pvRegistration != nullptr) {
        ExUnregisterCallback(pvRegistration);
    }
    return STATUS_SUCCESS;
}

VOID CAudioHal::NotifyControlChanged(LONG lNodeId) { NotifyControlChange(m_pCallbackObject, lNodeId); }

NTSTATUS CAudioHal::AddNode(PAUDIOELEMENT pElement)
{
    // Before Init there is no list, so the node is refused as if memory were short. A failing
    // Append is reported the same way.
    if (m_pNodes == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return NT_SUCCESS(m_pNodes->Append(pElement)) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The base keeps no entity list, so a lookup always fails after clearing the out pointer.
NTSTATUS CAudioHal::FindEntity(LONG, PAUDIOELEMENT* ppEntity)
{
    if (ppEntity != nullptr) {
        *ppEntity = nullptr;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CAudioHal::ApplyAllNodes()
{
    PAGED_CODE();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // Applies nodes in list order and stops at the first failure, so later nodes keep their old
    // device values. The count is read on each pass and is zero without a list.
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < GetEntityCount(); ulIdx++) {
        ntStatus = static_cast<PAUDIOELEMENT>(m_pNodes->GetItem(ulIdx))->Apply();
    }
    return ntStatus;
}

// Walks back from a selector input through single-source nodes and tells every software
// volume on the way which input it sits on and what is selected now.
static VOID WireSelectorInput(CInterfaceList* pNodes, PSELECTORCONTROL pSelector, ULONG ulInput, LONG lSourceId,
                              ULONG ulDepth)
{
    // ulDepth counts the steps back from the selector input. A chain longer than the node count
    // must repeat a node. For example, with 3 nodes, depth 4 returns.
    if (ulDepth > pNodes->GetCount()) {
        return;  // a cycle in a malformed graph
    }
    PAUDIOELEMENT pNode = nullptr;
    // The scan does not stop at a match: if IDs repeat, the last node with the ID wins.
    for (ULONG ulIdx = 0; ulIdx < pNodes->GetCount(); ulIdx++) {
        auto pCandidate = static_cast<PAUDIOELEMENT>(pNodes->GetItem(ulIdx));
        if (pCandidate->GetId() == lSourceId) {
            pNode = pCandidate;
        }
    }
    // A node that is missing or has other than one source (a mixer, for example) ends the walk and
    // is not wired itself.
    if (pNode == nullptr || pNode->GetSourceCount() != 1) {
        return;
    }
    LONG lUpstream = 0;
    ULONG ulCount = 1;
    if (NT_SUCCESS(pNode->GetSources(&ulCount, &lUpstream))) {
        // Nodes further upstream are wired first, before this node.
        WireSelectorInput(pNodes, pSelector, ulInput, lUpstream, ulDepth + 1);
    }
    ULONG ulSelection = 0;
    // The status is not checked: if GetSelection fails, the selection passed on stays 0.
    pSelector->GetSelection(&ulSelection);
    PSOFTWAREVOLUME pVolume = nullptr;
    // The reference that QueryInterface added is released once the volume is set up.
    if (NT_SUCCESS(pNode->QueryInterface(IID_ISoftwareVolume, reinterpret_cast<PVOID*>(&pVolume)))) {
        pSelector->RegisterDependent(pVolume);
        pVolume->SetInputNumber(ulInput);
        pVolume->SetSelectedInput(ulSelection);
        pVolume->Release();
    }
}

VOID CAudioHal::WireSelectors()
{
    PAGED_CODE();
    for (ULONG ulIdx = 0; ulIdx < GetEntityCount(); ulIdx++) {
        auto pNode = static_cast<PAUDIOELEMENT>(m_pNodes->GetItem(ulIdx));
        // Selectors with more than 10 sources are skipped whole, since their sources would not fit
        // alAlSources.
        if (pNode->GetKind() != NodeKindSelector || pNode->GetSourceCount() > 10) {
            continue;
        }
        LONG alSources[10];
        // In: capacity of alSources; out: the number of sources written.
        ULONG ulCount = ARRAYSIZE(alSources);
        PSELECTORCONTROL pSelector = nullptr;
        if (!NT_SUCCESS(pNode->GetSources(&ulCount, alSources)) ||
            !NT_SUCCESS(pNode->QueryInterface(IID_ISelectorControl, reinterpret_cast<PVOID*>(&pSelector)))) {
            continue;
        }
        for (ULONG ulInput = 0; ulInput < ulCount; ulInput++) {
            // Inputs are numbered from 1. For sources {5, 7}, the chain ending at node 7 gets
            // input 2.
            WireSelectorInput(m_pNodes, pSelector, ulInput + 1, alSources[ulInput], 0);
        }
        pSelector->Release();
    }
}

NTSTATUS CAudioHal::Init(PRESOURCELIST, PDEVICE_OBJECT pDeviceObject, PDEVICE_OBJECT pLowerDeviceObject,
                         PDEVICE_OBJECT pPhysicalDeviceObject)
{
    PAGED_CODE();
    m_pNodes = CInterfaceList::Create(NonPagedPool, POOLTAG_HALB);
    m_pStreamEngines = CInterfaceList::Create(NonPagedPool, POOLTAG_HALB);
    if (m_pNodes == nullptr || m_pStreamEngines == nullptr) {
        FreeLists();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // 102 bytes hold 51 UTF-16 characters. The 22-character prefix plus a 16-digit 64-bit %p value
    // and the terminator fit in 39.
    auto pwszName = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 102, POOLTAG_TEMP));
    if (pwszName == nullptr) {
        FreeLists();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlStringCbPrintfW(pwszName, 102, u"\\Callback\\AudioHalAddr%p", static_cast<IAudioHal*>(this));
    UNICODE_STRING usName;
    RtlInitUnicodeString(&usName, pwszName);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &usName, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
    // The name includes the object address, so each HAL gets its own object. The name buffer is
    // needed only during this call.
    NTSTATUS ntStatus = ExCreateCallback(&m_pCallbackObject, &oa, TRUE, TRUE);
    ExFreePoolWithTag(pwszName, POOLTAG_TEMP);
    if (!NT_SUCCESS(ntStatus)) {
        FreeLists();
        return ntStatus;
    }
    m_pDeviceObject = pDeviceObject;
    m_pLowerDeviceObject = pLowerDeviceObject;
    m_pPhysicalDeviceObject = pPhysicalDeviceObject;
    m_bInitialized = TRUE;

    ntStatus = BuildFunction();
    // Called before FreeLists, so a listener also sees the lists of a build that failed.
    AnnounceBuilt(ntStatus);
    if (!NT_SUCCESS(ntStatus)) {
        FreeLists();
        return ntStatus;
    }
    // Needs the node graph that BuildFunction filled.
    WireSelectors();
    return STATUS_SUCCESS;
}

// Diagnostics: whoever registered on "\Callback\AudioHalBuilt" (the host's report)
// sees the HAL as BuildFunction left it, also when it stopped early. Nobody listens
// on a real system; opening the object without creating it then simply fails.
VOID CAudioHal::AnnounceBuilt(NTSTATUS ntBuildStatus)
{
    PAGED_CODE();
    UNICODE_STRING usName;
    RtlInitUnicodeString(&usName, AUDIO_HAL_BUILT_CALLBACK_NAME);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &usName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT pCallbackObject = nullptr;
    // With Create FALSE, this only opens an existing object.
    if (NT_SUCCESS(ExCreateCallback(&pCallbackObject, &oa, FALSE, TRUE))) {
        // Argument2 points at the local copy of the status, so a listener must not keep it after
        // returning.
        ExNotifyCallback(pCallbackObject, static_cast<IAudioHalInfo*>(this), &ntBuildStatus);
        ObDereferenceObject(pCallbackObject);
    }
}

void CAudioHal::PowerChangeState(POWER_STATE NewState)
{
    PAGED_CODE();
    // Repeats of the current state are ignored; the first call starts from PowerDeviceUnspecified
    // and always goes on.
    if (NewState.DeviceState == m_DevicePowerState) {
        return;
    }
    if (NewState.DeviceState == PowerDeviceD0) {
        // The result is not checked: the new state is recorded even if a node failed to apply.
        ApplyAllNodes();
    }
    m_DevicePowerState = NewState.DeviceState;
}
