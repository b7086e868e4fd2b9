// CStreamEngine: formats, elements, names and the engine callback object.
#include "usbstream/StreamEngine.h"

#include <ntstrsafe.h>
#include "model/ModelInterfaces.h"

#define LIST_NODE_TAG 'Lis '

// ---- CPointerList ----
CPointerList::CPointerList() : m_ulCount(0) { InitializeListHead(&m_Head); }

CPointerList::~CPointerList()
{
    // Only the nodes are freed here; the items they point to belong to the owner, who releases or
    // frees them before the list dies.
    while (!IsListEmpty(&m_Head)) {
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&m_Head), Node, Entry), LIST_NODE_TAG);
    }
}

NTSTATUS CPointerList::Append(PVOID pvItem)
{
    // Each item gets its own non-paged node, so appending can fail on allocation and then leaves
    // the list unchanged.
    Node* pNode = static_cast<Node*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Node), LIST_NODE_TAG));
    if (pNode == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pNode->pvItem = pvItem;
    InsertTailList(&m_Head, &pNode->Entry);
    ++m_ulCount;
    return STATUS_SUCCESS;
}

PVOID CPointerList::Get(ULONG ulIndex) const
{
    ULONG ulAt = 0;
    // Walks from the head counting nodes, so a lookup costs up to Count steps; an index at or past
    // Count returns nullptr.
    for (PLIST_ENTRY pEntry = m_Head.Flink; pEntry != &m_Head; pEntry = pEntry->Flink, ++ulAt) {
        if (ulAt == ulIndex) {
            return CONTAINING_RECORD(pEntry, Node, Entry)->pvItem;
        }
    }
    return nullptr;
}

PVOID CPointerList::RemoveAt(ULONG ulIndex)
{
    ULONG ulAt = 0;
    for (PLIST_ENTRY pEntry = m_Head.Flink; pEntry != &m_Head; pEntry = pEntry->Flink, ++ulAt) {
        if (ulAt == ulIndex) {
            Node* pNode = CONTAINING_RECORD(pEntry, Node, Entry);
            PVOID pvItem = pNode->pvItem;
            // The node is unlinked and freed, but the item is handed back untouched for the caller
            // to release or free.
            RemoveEntryList(pEntry);
            ExFreePoolWithTag(pNode, LIST_NODE_TAG);
            --m_ulCount;
            return pvItem;
        }
    }
    return nullptr;
}

VOID CPointerList::Remove(PVOID pvItem)
{
    // Get restarts from the head each time, so this is quadratic in the count; it returns after
    // the first match, so index shifts from RemoveAt never matter.
    for (ULONG ulIndex = 0; ulIndex < m_ulCount; ++ulIndex) {
        if (Get(ulIndex) == pvItem) {
            RemoveAt(ulIndex);
            return;
        }
    }
}

// ---- CStreamEngine ----
CStreamEngine::CStreamEngine(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter)
{
    InitializeListHead(&m_RegisteredClients);
    InitializeListHead(&m_AcquiredClients);
    InitializeListHead(&m_RunningClients);
    KeInitializeSpinLock(&m_ListLock);
    // No wave filter is registered yet, so no topology pin is known.
    m_ulTopologyPin = WAVE_NO_TOPOLOGY_PIN;
}

// PASSIVE_LEVEL. Runs after the USB stream's own destruction.
CStreamEngine::~CStreamEngine()
{
    // Each attached entity holds the IStreamProcessor reference taken in AttachEntity, and each
    // element holds the reference AppendElement added; both are dropped here.
    while (m_AttachedEntities.Count() != 0) {
        static_cast<PSTREAMPROCESSOR>(m_AttachedEntities.RemoveAt(0))->Release();
    }
    while (m_Elements.Count() != 0) {
        static_cast<PUNKNOWN>(m_Elements.RemoveAt(0))->Release();
    }
    // Both format lists hold separate pool copies made by AddFormatToLists, so each list frees its
    // own blocks.
    while (m_Formats.Count() != 0) {
        ExFreePoolWithTag(m_Formats.RemoveAt(0), STREAM_ENGINE_TAG);
    }
    while (m_StereoFormats.Count() != 0) {
        ExFreePoolWithTag(m_StereoFormats.RemoveAt(0), STREAM_ENGINE_TAG);
    }
    // The client lists are empty: the USB stream's teardown dropped whatever was left.
    if (m_pwszName != nullptr) {
        ExFreePoolWithTag(m_pwszName, STREAM_ENGINE_TAG);
    }
    if (m_pEngineCallback != nullptr) {
        // Drops the reference that ExCreateCallback handed to Init.
        ObDereferenceObject(m_pEngineCallback);
    }
    if (m_pTopologyPort != nullptr) {
        m_pTopologyPort->Release();
    }
    if (m_pWavePort != nullptr) {
        m_pWavePort->Release();
    }
}

// PASSIVE_LEVEL.
NTSTATUS CStreamEngine::Init(BOOLEAN bCapture)
{
    PAGED_CODE();
    // Normalized to 0 or 1, since later code both tests it as a flag and compares it.
    m_ulCapture = bCapture ? 1 : 0;
    m_pwszName = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPoolNx, (STREAM_NAME_CHARS + 1) * sizeof(WCHAR),
                                                          STREAM_ENGINE_TAG));
    if (m_pwszName == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zero-filled so that GetName before any SetName returns a terminated, empty name.
    RtlZeroMemory(m_pwszName, (STREAM_NAME_CHARS + 1) * sizeof(WCHAR));

    WCHAR wszName[98];
    // The engine's address makes the callback name unique per engine, the same way the
    // cyclic-control callback is named.
    NTSTATUS ntStatus = RtlStringCbPrintfW(wszName, sizeof(wszName), u"\\Callback\\StreamEngineAddr%p", this);
    if (NT_SUCCESS(ntStatus)) {
        UNICODE_STRING usName;
        RtlInitUnicodeString(&usName, wszName);
        OBJECT_ATTRIBUTES ObjectAttributes;
        InitializeObjectAttributes(&ObjectAttributes, &usName, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
        ntStatus = ExCreateCallback(&m_pEngineCallback, &ObjectAttributes, TRUE, TRUE);
    }
    // On failure the name buffer goes too, so SetName and GetName then answer
    // STATUS_INVALID_PARAMETER instead of touching freed memory.
    if (!NT_SUCCESS(ntStatus)) {
        m_pEngineCallback = nullptr;
        ExFreePoolWithTag(m_pwszName, STREAM_ENGINE_TAG);
        m_pwszName = nullptr;
    }
    return ntStatus;
}

// Until the entity graph lands the elements carry no terminal kinds, so every engine is
// of the generic type 0 ("Stream").
// Render: the output-type selector on the path decides when there is one; otherwise the
// last output terminal's kind. Capture: the input terminal's kind, S/PDIF giving way to
// any other kind, and several live inputs make a recording mix (Rec).
ULONG CStreamEngine::GetStreamType()
{
    ULONG ulResult = 0;
    ULONG ulLiveInputs = 0;
    for (ULONG ulIdx = 0; ulIdx < m_Elements.Count(); ulIdx++) {
        PUNKNOWN pUnknown = static_cast<PUNKNOWN>(m_Elements.Get(ulIdx));
        PAUDIOELEMENT pElement = nullptr;
        // List entries that are null or lack IAudioElement are skipped; pUnknown itself is only
        // borrowed from the list and is never released here.
        if (pUnknown == nullptr ||
            !NT_SUCCESS(pUnknown->QueryInterface(IID_IAudioElement, reinterpret_cast<PVOID*>(&pElement)))) {
            continue;
        }
        LONG lKind = pElement->GetKind();
        pElement->Release();
        if (!m_ulCapture && lKind == NodeKindOutputTypeSelect) {
            POUTPUTTYPESELECT pSelect = nullptr;
            if (NT_SUCCESS(pUnknown->QueryInterface(IID_IOutputTypeSelect, reinterpret_cast<PVOID*>(&pSelect)))) {
                ulResult = pSelect->GetCurrentKind();
                pSelect->Release();
                // A render selector decides at once, even over output terminals already seen
                // earlier in the list.
                return ulResult;
            }
            // A selector-kind element without IOutputTypeSelect is passed over like any other
            // non-terminal.
            continue;
        }
        if (lKind != (m_ulCapture ? NodeKindInputPin : NodeKindOutputPin)) {
            continue;
        }
        PTERMINALINFO pTerminal = nullptr;
        if (!NT_SUCCESS(pUnknown->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID*>(&pTerminal)))) {
            continue;
        }
        ULONG ulKind = pTerminal->GetCurrentKind();
        pTerminal->Release();
        if (!m_ulCapture) {
            // Render overwrites on each output terminal, so the last one in list order wins.
            ulResult = ulKind;
        } else if (ulKind != 0) {
            ulLiveInputs++;
            // Capture example: inputs of kinds 3 then 5 give 3 first, then 5 replaces it because 3
            // yields to any other kind; two live inputs then turn the result into 18.
            if (ulResult == 0 || (ulResult == 3 && ulKind != 3)) {
                ulResult = ulKind;
            }
        }
    }
    // Inputs whose current kind is 0 are not counted as live.
    return ulLiveInputs >= 2 ? 18 : ulResult;
}

NTSTATUS CStreamEngine::SetName(PCWSTR pwszName)
{
    if (pwszName == nullptr || m_pwszName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T cchName = 0;
    // Counts at most STREAM_NAME_CHARS characters: a 50-character name stops on its terminator at
    // index 50, while a 51st character returns before anything is copied, so the old name stays.
    while (pwszName[cchName] != 0) {
        if (++cchName > STREAM_NAME_CHARS) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    RtlCopyMemory(m_pwszName, pwszName, cchName * sizeof(WCHAR));
    // The terminator lands at most at index STREAM_NAME_CHARS, inside the STREAM_NAME_CHARS + 1
    // buffer from Init.
    m_pwszName[cchName] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::GetName(PWSTR pwszName)
{
    if (pwszName == nullptr || m_pwszName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The caller's buffer must hold STREAM_NAME_CHARS + 1 wide characters; that size is assumed,
    // not passed in.
    return RtlStringCbPrintfW(pwszName, (STREAM_NAME_CHARS + 1) * sizeof(WCHAR), u"%s", m_pwszName);
}

// Headphone-like render endpoints (HP, SPDIF, HeadSet, FHP) offer only their stereo
// formats. One whose endpoint carries no stereo format at all offers what it has: an
// empty list would leave the wave filter without a data range and fail the device's start.
CPointerList& CStreamEngine::PublishedFormats()
{
    ULONG ulType = GetStreamType();
    // Only render engines narrow to stereo; capture always publishes the full list.
    BOOLEAN bStereoOnly = !m_ulCapture && (ulType == 2 || ulType == 3 || ulType == 14 || ulType == 17);
    // Chosen anew on every call from the current stream type, so a selector change between
    // GetFormatCount and GetFormat can switch the list underneath.
    return bStereoOnly && m_StereoFormats.Count() != 0 ? m_StereoFormats : m_Formats;
}

ULONG CStreamEngine::GetFormatCount()
{
    return PublishedFormats().Count();
}

NTSTATUS CStreamEngine::GetFormat(ULONG ulIndex, PWAVEFORMATEXTENSIBLE pFormat)
{
    CPointerList& List = PublishedFormats();
    // The index is checked against the same list that is then read, not against m_Formats.
    if (pFormat == nullptr || ulIndex >= List.Count()) {
        return STATUS_INVALID_PARAMETER;
    }
    // Copies a full WAVEFORMATEXTENSIBLE, so pFormat must point at one that large.
    RtlCopyMemory(pFormat, List.Get(ulIndex), sizeof(WAVEFORMATEXTENSIBLE));
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::GetElement(ULONG ulIndex, PUNKNOWN* ppElement)
{
    if (ppElement == nullptr || ulIndex >= m_Elements.Count()) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppElement = static_cast<PUNKNOWN>(m_Elements.Get(ulIndex));
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::SetMiniportFactory(PVOID pfnCreateMiniport, REFCLSID rclsidPort)
{
    if (pfnCreateMiniport == nullptr) {
        // A missing factory is reported as a missing device, the same status SetTopology uses.
        return STATUS_NO_SUCH_DEVICE;
    }
    m_pfnCreateMiniport = reinterpret_cast<PFNCREATEWAVEMINIPORT>(pfnCreateMiniport);
    m_PortClass = rclsidPort;
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::SetTopology(PUNKNOWN pTopologyPort, PUNKNOWN pTopologyMiniport)
{
    if (pTopologyPort == nullptr || pTopologyMiniport == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // AddRef comes before the old port's Release, so passing the port already held keeps it alive.
    pTopologyPort->AddRef();
    if (m_pTopologyPort != nullptr) {
        m_pTopologyPort->Release();
    }
    m_pTopologyPort = pTopologyPort;
    m_pTopologyMiniport = pTopologyMiniport;  // not referenced: the port owns it
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL. Whether the endpoint reaches the outside: a device-side terminal of the
// engine without jack descriptions counts as connected, one with descriptions when any
// of its jacks is. A terminal whose jacks cannot be read counts as connected, so that a
// failing read never hides a working endpoint.
BOOLEAN CStreamEngine::IsJackConnected()
{
    PAGED_CODE();
    LONG lTerminalKind = m_ulCapture ? NodeKindInputPin : NodeKindOutputPin;
    BOOLEAN bConnected = FALSE;
    // Stops at the first connected terminal; with no qualifying terminal the endpoint counts as
    // disconnected.
    for (ULONG ulIdx = 0; ulIdx < m_Elements.Count() && !bConnected; ulIdx++) {
        PUNKNOWN pUnknown = static_cast<PUNKNOWN>(m_Elements.Get(ulIdx));
        PAUDIOELEMENT pElement = nullptr;
        if (!NT_SUCCESS(pUnknown->QueryInterface(IID_IAudioElement, reinterpret_cast<PVOID*>(&pElement)))) {
            continue;
        }
        PTERMINALINFO pTerminal = nullptr;
        if (pElement->GetKind() == lTerminalKind &&
            NT_SUCCESS(pElement->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID*>(&pTerminal)))) {
            // A terminal whose current kind is 0 is skipped and never makes the endpoint
            // connected.
            if (pTerminal->GetCurrentKind() != 0) {
                bConnected = TerminalHasConnectedJack(pTerminal);
            }
            pTerminal->Release();
        }
        pElement->Release();
    }
    return bConnected;
}

BOOLEAN CStreamEngine::TerminalHasConnectedJack(PTERMINALINFO pTerminal)
{
    PAGED_CODE();
    ULONG ulJacks = pTerminal->GetJackCount(0);
    if (ulJacks == 0) {
        // No jack descriptions means the terminal counts as connected.
        return TRUE;
    }
    ULONG cbJacks = ulJacks * sizeof(JackRecord);
    PJackRecord pJacks = static_cast<PJackRecord>(ExAllocatePoolWithTag(PagedPool, cbJacks, STREAM_ENGINE_TAG));
    if (pJacks == nullptr) {
        // An allocation failure is treated like an unreadable jack list: connected.
        return TRUE;
    }
    BOOLEAN bConnected = TRUE;
    if (NT_SUCCESS(pTerminal->GetJackDescriptions(cbJacks, pJacks, 0))) {
        // Only after a successful read does the default flip to FALSE, so any single jack
        // reporting IsConnected makes the terminal connected.
        bConnected = FALSE;
        for (ULONG ulJack = 0; ulJack < ulJacks; ulJack++) {
            bConnected = bConnected || pJacks[ulJack].IsConnected != 0;
        }
    }
    ExFreePoolWithTag(pJacks, STREAM_ENGINE_TAG);
    return bConnected;
}

// PASSIVE_LEVEL. The engine's wave filter exists exactly while one of its jacks is
// connected; the HAL calls this again on every jack change.
NTSTATUS CStreamEngine::RegisterSubdevices(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUNKNOWN pAdapter)
{
    PAGED_CODE();
    // Without a miniport factory no wave filter can be built, so no state change is attempted.
    if (m_pfnCreateMiniport == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    BOOLEAN bConnected = IsJackConnected();
    // Only a change acts: connected without a port registers, disconnected with a port
    // unregisters, and a repeated call with an unchanged state returns success.
    if (bConnected && m_pWavePort == nullptr) {
        return RegisterWaveSubdevice(pDeviceObject, pIrp, pAdapter);
    }
    if (!bConnected && m_pWavePort != nullptr) {
        UnregisterWaveSubdevice(pDeviceObject);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::UnregisterSubdevices(PDEVICE_OBJECT pDeviceObject)
{
    PAGED_CODE();
    if (m_pWavePort != nullptr) {
        UnregisterWaveSubdevice(pDeviceObject);
    }
    return STATUS_SUCCESS;
}

// The topology pin that a streaming terminal's element id maps to, through the topology
// miniport's pin map. WAVE_NO_TOPOLOGY_PIN when either side has no mapping.
ULONG CStreamEngine::MapTopologyPin(PUNKNOWN pWaveMiniport)
{
    PAGED_CODE();
    // The same lId goes through both maps in turn: the wave miniport's MapPin writes it, and the
    // topology miniport's MapPin rewrites it in place; a negative result means no pin.
    if (m_pTopologyMiniport == nullptr) {
        return WAVE_NO_TOPOLOGY_PIN;
    }
    PMINIPORTINFO pWaveInfo = nullptr;
    PMINIPORTINFO pTopologyInfo = nullptr;
    LONG lId = 0;
    ULONG ulPin = WAVE_NO_TOPOLOGY_PIN;
    if (NT_SUCCESS(pWaveMiniport->QueryInterface(IID_IMiniportInfo, reinterpret_cast<PVOID*>(&pWaveInfo))) &&
        NT_SUCCESS(pWaveInfo->MapPin(&lId)) &&
        NT_SUCCESS(m_pTopologyMiniport->QueryInterface(IID_IMiniportInfo, reinterpret_cast<PVOID*>(&pTopologyInfo))) &&
        NT_SUCCESS(pTopologyInfo->MapPin(&lId)) && lId >= 0) {
        ulPin = static_cast<ULONG>(lId);
    }
    // Either interface may be missing after a partial failure, so each is released only if it was
    // obtained.
    if (pTopologyInfo != nullptr) {
        pTopologyInfo->Release();
    }
    if (pWaveInfo != nullptr) {
        pWaveInfo->Release();
    }
    return ulPin;
}

// PASSIVE_LEVEL. Port, miniport, subdevice, then the physical connection to the topology
// filter. A filter whose bridge pin maps to no topology pin is still registered: it plays,
// it only lacks its place in the topology.
NTSTATUS CStreamEngine::RegisterWaveSubdevice(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUNKNOWN pAdapter)
{
    PAGED_CODE();
    PAUDIOHAL pHal = nullptr;
    if (pAdapter == nullptr ||
        !NT_SUCCESS(pAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&pHal)))) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG ulEngineIndex = 0;
    BOOLEAN bFound = FALSE;
    for (ULONG ulIdx = 0; ulIdx < pHal->GetStreamEngineCount() && !bFound; ulIdx++) {
        PSTREAMENGINE pEngine = nullptr;
        // Compared through IStreamEngine because the HAL hands out that interface pointer, whose
        // address differs from this under multiple inheritance.
        if (NT_SUCCESS(pHal->GetStreamEngine(ulIdx, &pEngine)) && pEngine == static_cast<IStreamEngine*>(this)) {
            ulEngineIndex = ulIdx;
            bFound = TRUE;
        }
    }
    // The HAL is only needed for the engine's index, which is passed to the miniport factory
    // below.
    pHal->Release();
    if (!bFound) {
        return STATUS_UNSUCCESSFUL;
    }

    PPORT pPort = nullptr;
    PUNKNOWN pMiniport = nullptr;
    // Each step runs only if the one before succeeded; the first failure skips the rest and falls
    // through to the release of local references.
    NTSTATUS ntStatus = PcNewPort(&pPort, m_PortClass);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = m_pfnCreateMiniport(&pMiniport, m_PortClass, nullptr, NonPagedPool, ulEngineIndex);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pPort->Init(pDeviceObject, pIrp, pMiniport, pAdapter, nullptr);
    }
    PWSTR pwszName = nullptr;
    if (NT_SUCCESS(ntStatus)) {
        PMINIPORTINFO pInfo = nullptr;
        ntStatus = pMiniport->QueryInterface(IID_IMiniportInfo, reinterpret_cast<PVOID*>(&pInfo));
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = pInfo->GetSubdeviceName(&pwszName);  // lives as long as the miniport
            pInfo->Release();
        }
    }
    ULONG ulTopologyPin = WAVE_NO_TOPOLOGY_PIN;
    if (NT_SUCCESS(ntStatus)) {
        // The pin is mapped before registration but stored only once registration succeeds.
        ulTopologyPin = MapTopologyPin(pMiniport);
        ntStatus = PcRegisterSubdevice(pDeviceObject, pwszName, pPort);
    }
    if (NT_SUCCESS(ntStatus)) {
        m_pWavePort = pPort;
        m_ulTopologyPin = ulTopologyPin;
        // The port reference now belongs to m_pWavePort; clearing pPort keeps the cleanup below
        // from releasing it.
        pPort = nullptr;
        if (ulTopologyPin == WAVE_NO_TOPOLOGY_PIN) {
            DbgPrint("StreamEngine: %S has no topology pin, no physical connection\n", pwszName);
        } else {
            // The direction follows the data: capture connects topology pin to wave bridge, render
            // connects wave bridge to topology pin.
            ntStatus = m_ulCapture ? PcRegisterPhysicalConnection(pDeviceObject, m_pTopologyPort, ulTopologyPin,
                                                                  m_pWavePort, WAVE_PIN_BRIDGE)
                                   : PcRegisterPhysicalConnection(pDeviceObject, m_pWavePort, WAVE_PIN_BRIDGE,
                                                                  m_pTopologyPort, ulTopologyPin);
            if (!NT_SUCCESS(ntStatus)) {
                // The pin is reset before unregistering, so UnregisterWaveSubdevice skips the
                // connection that was never made and only removes the subdevice and the port.
                m_ulTopologyPin = WAVE_NO_TOPOLOGY_PIN;
                UnregisterWaveSubdevice(pDeviceObject);
            }
        }
    }
    if (pMiniport != nullptr) {
        // Only the local reference from the factory goes; the port initialized with the miniport
        // keeps its own.
        pMiniport->Release();  // the port holds it
    }
    if (pPort != nullptr) {
        pPort->Release();
    }
    return ntStatus;
}

// PASSIVE_LEVEL. A port that cannot unregister a connection had none to unregister.
VOID CStreamEngine::UnregisterWaveSubdevice(PDEVICE_OBJECT pDeviceObject)
{
    PAGED_CODE();
    // The from/to order mirrors the one RegisterWaveSubdevice used, so the same connection is
    // removed.
    if (m_ulTopologyPin != WAVE_NO_TOPOLOGY_PIN && m_pTopologyPort != nullptr) {
        PUNKNOWN pFrom = m_ulCapture ? m_pTopologyPort : static_cast<PUNKNOWN>(m_pWavePort);
        PUNKNOWN pTo = m_ulCapture ? static_cast<PUNKNOWN>(m_pWavePort) : m_pTopologyPort;
        ULONG ulFromPin = m_ulCapture ? m_ulTopologyPin : WAVE_PIN_BRIDGE;
        ULONG ulToPin = m_ulCapture ? WAVE_PIN_BRIDGE : m_ulTopologyPin;
        PUNREGISTERPHYSICALCONNECTION pUnregisterConnection = nullptr;
        if (NT_SUCCESS(pFrom->QueryInterface(IID_IUnregisterPhysicalConnection,
                                             reinterpret_cast<PVOID*>(&pUnregisterConnection)))) {
            pUnregisterConnection->UnregisterPhysicalConnection(pDeviceObject, pFrom, ulFromPin, pTo, ulToPin);
            pUnregisterConnection->Release();
        }
    }
    // Cleared whether or not the connection interface answered, so no stale pin survives.
    m_ulTopologyPin = WAVE_NO_TOPOLOGY_PIN;
    PUNREGISTERSUBDEVICE pUnregisterSubdevice = nullptr;
    // m_pWavePort must be non-null here; both callers check it before calling.
    if (NT_SUCCESS(m_pWavePort->QueryInterface(IID_IUnregisterSubdevice,
                                               reinterpret_cast<PVOID*>(&pUnregisterSubdevice)))) {
        pUnregisterSubdevice->UnregisterSubdevice(pDeviceObject, m_pWavePort);
        pUnregisterSubdevice->Release();
    }
    // Releases the reference from PcNewPort that registration kept in m_pWavePort.
    m_pWavePort->Release();
    m_pWavePort = nullptr;
}

BOOLEAN CStreamEngine::FormatMatches(PCWAVEFORMATEXTENSIBLE pStored, PCWAVEFORMATEX pFormat)
{
    if (pFormat->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // With the usual 18-byte WAVEFORMATEX, a cbSize of 22 compares 40 bytes, the full
        // extensible size; anything larger is refused rather than read past the stored copy.
        SIZE_T cbCompare = sizeof(WAVEFORMATEX) + pFormat->cbSize;
        if (cbCompare > sizeof(WAVEFORMATEXTENSIBLE)) {
            return FALSE;
        }
        return RtlCompareMemory(pStored, pFormat, cbCompare) == cbCompare;
    }
    USHORT usSubTag = 0;
    // The plain tag is compared with the first two bytes of the stored SubFormat GUID.
    RtlCopyMemory(&usSubTag, &pStored->SubFormat, sizeof(usSubTag));
    return pStored->Format.nChannels == pFormat->nChannels && pStored->Format.nSamplesPerSec == pFormat->nSamplesPerSec &&
           pStored->Format.wBitsPerSample == pFormat->wBitsPerSample && usSubTag == pFormat->wFormatTag;
}

// An accepted plain format is rewritten to the stored one's first 16 bytes, staying plain.
NTSTATUS CStreamEngine::CheckFormat(PWAVEFORMATEX pFormat)
{
    // Matching runs over m_Formats, all formats, even when PublishedFormats serves only the stereo
    // list.
    if (pFormat == nullptr || m_Formats.Count() == 0) {
        return STATUS_NO_MATCH;
    }
    for (ULONG ulIndex = 0; ulIndex < m_Formats.Count(); ++ulIndex) {
        PCWAVEFORMATEXTENSIBLE pStored = static_cast<PCWAVEFORMATEXTENSIBLE>(m_Formats.Get(ulIndex));
        if (!FormatMatches(pStored, pFormat)) {
            continue;
        }
        if (pFormat->wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
            WORD wTag = pFormat->wFormatTag;
            // The first 16 bytes cover everything up to cbSize, so the caller's format receives
            // the stored block alignment and byte rate; the tag is restored and cbSize zeroed so
            // it stays a plain format.
            RtlCopyMemory(pFormat, pStored, 16);
            pFormat->wFormatTag = wTag;
            pFormat->cbSize = 0;
        }
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

NTSTATUS CStreamEngine::RegisterCallback(PCALLBACK_FUNCTION pfnCallback, PVOID pvContext, PVOID* ppvRegistration)
{
    // The engine callback exists only after a successful Init.
    if (m_pEngineCallback == nullptr || ppvRegistration == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    *ppvRegistration = ExRegisterCallback(m_pEngineCallback, pfnCallback, pvContext);
    // A null registration from ExRegisterCallback becomes a failure, and the null is left in the
    // caller's pointer.
    return *ppvRegistration != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CStreamEngine::UnregisterCallback(PVOID pvRegistration)
{
    // pvRegistration must come from a successful RegisterCallback on this engine.
    ExUnregisterCallback(pvRegistration);
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::AppendElement(PUNKNOWN pElement)
{
    PAGED_CODE();
    if (pElement == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The reference is added before appending and taken back if the append fails, so the list owns
    // exactly one reference per element.
    pElement->AddRef();
    NTSTATUS ntStatus = m_Elements.Append(pElement);
    if (!NT_SUCCESS(ntStatus)) {
        pElement->Release();
    }
    return ntStatus;
}

NTSTATUS CStreamEngine::AttachEntity(PUNKNOWN pEntity)
{
    PAGED_CODE();
    if (pEntity == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The list keeps the processing interface (with the reference the query took), so
    // the pass at DISPATCH_LEVEL calls straight into it.
    PSTREAMPROCESSOR pProcessor = nullptr;
    NTSTATUS ntStatus = pEntity->QueryInterface(IID_IStreamProcessor, reinterpret_cast<PVOID*>(&pProcessor));
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // On success the query's reference moves into the list, and the destructor releases it.
    ntStatus = m_AttachedEntities.Append(pProcessor);
    if (!NT_SUCCESS(ntStatus)) {
        pProcessor->Release();
    }
    return ntStatus;
}

BOOLEAN CStreamEngine::IsStreamProcessor(PUNKNOWN pEntity)
{
    PUNKNOWN pProcessor = nullptr;
    // Only probes: the reference the query took is released at once.
    if (pEntity == nullptr || !NT_SUCCESS(pEntity->QueryInterface(IID_IStreamProcessor, reinterpret_cast<PVOID*>(&pProcessor)))) {
        return FALSE;
    }
    pProcessor->Release();
    return TRUE;
}

// Up to DISPATCH_LEVEL. The list is complete before the first stream opens and does not
// change afterwards, so it is read without a lock.
NTSTATUS CStreamEngine::ProcessEntity(ULONG ulIndex, const WAVEFORMATEXTENSIBLE* pFormat, PVOID pvData, ULONG ulFrames)
{
    // An index past the end makes Get return nullptr, which turns into STATUS_INVALID_PARAMETER.
    PSTREAMPROCESSOR pProcessor = static_cast<PSTREAMPROCESSOR>(m_AttachedEntities.Get(ulIndex));
    return pProcessor != nullptr ? pProcessor->Process(pFormat, pvData, ulFrames) : STATUS_INVALID_PARAMETER;
}

BOOLEAN CStreamEngine::EntityPassesThrough(ULONG ulIndex, const WAVEFORMATEXTENSIBLE* pFormat)
{
    PSTREAMPROCESSOR pProcessor = static_cast<PSTREAMPROCESSOR>(m_AttachedEntities.Get(ulIndex));
    return pProcessor != nullptr && pProcessor->PassesThrough(pFormat);
}

NTSTATUS CStreamEngine::NotifyStreamStopped()
{
    PAGED_CODE();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // Entities after the first failing one are not told that the stream stopped.
    for (ULONG ulIndex = 0; NT_SUCCESS(ntStatus) && ulIndex < m_AttachedEntities.Count(); ulIndex++) {
        ntStatus = static_cast<PSTREAMPROCESSOR>(m_AttachedEntities.Get(ulIndex))->StreamStopped();
    }
    return ntStatus;
}

// Copies the format into the format list and, for two channels, into the stereo list.
NTSTATUS CStreamEngine::AddFormatToLists(PCWAVEFORMATEXTENSIBLE pFormat)
{
    PWAVEFORMATEXTENSIBLE pCopy = static_cast<PWAVEFORMATEXTENSIBLE>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WAVEFORMATEXTENSIBLE), STREAM_ENGINE_TAG));
    if (pCopy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The engine keeps its own copy, so the caller's format may go away afterwards.
    RtlCopyMemory(pCopy, pFormat, sizeof(WAVEFORMATEXTENSIBLE));
    if (!NT_SUCCESS(m_Formats.Append(pCopy))) {
        ExFreePoolWithTag(pCopy, STREAM_ENGINE_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The stereo list gets a second, separate copy; if that step fails, the copy already appended
    // to the format list stays there.
    if (pFormat->Format.nChannels == 2) {
        PWAVEFORMATEXTENSIBLE pStereo = static_cast<PWAVEFORMATEXTENSIBLE>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WAVEFORMATEXTENSIBLE), STREAM_ENGINE_TAG));
        if (pStereo == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(pStereo, pFormat, sizeof(WAVEFORMATEXTENSIBLE));
        if (!NT_SUCCESS(m_StereoFormats.Append(pStereo))) {
            ExFreePoolWithTag(pStereo, STREAM_ENGINE_TAG);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

static VOID RemovePickedFormats(CPointerList& List, PFNFORMATFILTER pfnPicks)
{
    // Walks from the end, so RemoveAt never shifts an index still to be visited: with three
    // formats the order is 2, 1, 0.
    for (ULONG ulIndex = List.Count(); ulIndex-- > 0;) {
        if (pfnPicks(static_cast<PCWAVEFORMATEXTENSIBLE>(List.Get(ulIndex)))) {
            ExFreePoolWithTag(List.RemoveAt(ulIndex), STREAM_ENGINE_TAG);
        }
    }
}

VOID CStreamEngine::RemoveFormatsFromLists(PFNFORMATFILTER pfnPicks)
{
    PAGED_CODE();
    RemovePickedFormats(m_Formats, pfnPicks);
    // The same filter runs on both lists, and each list frees its own copies.
    RemovePickedFormats(m_StereoFormats, pfnPicks);
}

// With m_ListLock held. Descending key; an equal key is refused.
NTSTATUS CStreamEngine::InsertOrdered(PLIST_ENTRY pHead, PLIST_ENTRY pEntry, PStreamClient pClient, SIZE_T cbEntryOffset)
{
    PLIST_ENTRY pAt = pHead->Flink;
    for (; pAt != pHead; pAt = pAt->Flink) {
        // cbEntryOffset is the LIST_ENTRY's offset inside the client, so the same routine serves
        // whichever of the client lists the entry belongs to.
        PStreamClient pOther = reinterpret_cast<PStreamClient>(reinterpret_cast<PUCHAR>(pAt) - cbEntryOffset);
        if (pOther->ulKey == pClient->ulKey) {
            return STATUS_INVALID_PARAMETER;
        }
        // Keys run high to low: inserting 7 into 9, 5, 2 passes 9, stops at 5 and goes between
        // them; an equal key returns before any link changes.
        if (pOther->ulKey < pClient->ulKey) {
            break;
        }
    }
    // Insert before pAt.
    pEntry->Flink = pAt;
    pEntry->Blink = pAt->Blink;
    pAt->Blink->Flink = pEntry;
    pAt->Blink = pEntry;
    return STATUS_SUCCESS;
}
