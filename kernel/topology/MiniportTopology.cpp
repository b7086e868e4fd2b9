/*
 * Turns the HAL's element list into a kernel-streaming topology filter and forwards the HAL's
 * control changes to the port as events. Init gets the HAL from the adapter and builds everything
 * in order: BuildLists sorts the elements into a pin list and a node list, each entry holding one
 * reference. BuildFilterDescriptor then derives pin and node descriptors and the connections from
 * those lists, and BuildSubdeviceName fills the name. The HAL callback is registered last and only
 * searches the node list. ReleaseAll undoes all of this in reverse dependency order, both on a
 * failed Init and on destruction.
 */
#include "MiniportTopology.h"

#include "common/FilterDescriptor.h"

#include <ntstrsafe.h>

#include "public/TopologyNames.h"
#include "TopologyTables.h"
#include "adapter/DeviceExtension.h"

// The one data range of every topology pin: analog audio, no specifier.
static KSDATARANGE g_TopologyPinDataRange = {{
    sizeof(KSDATARANGE),
    0,
    0,
    0,
    KSDATAFORMAT_TYPE_AUDIO,
    KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE,
}};
// The pointer table every pin descriptor shares, so each pin reports exactly one data range.
static const PKSDATARANGE g_TopologyPinDataRanges[] = {&g_TopologyPinDataRange};

// KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY and the private enumeration interface class.
static const GUID g_TopologyCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY, GUID_NXEnumPrivateInterface};

// Per-node build state of the connection pass.
#define CONNECT_STATE_UNTOUCHED 0
// One byte per node in the state array; RtlZeroMemory leaves every node UNTOUCHED (0) before the
// walk starts.
#define CONNECT_STATE_IN_PROGRESS 1
#define CONNECT_STATE_DONE 2

// Leaves *ppMiniport null on every failure, so the caller never sees a half-made object.
NTSTATUS CreateMiniportTopology(PUNKNOWN* ppMiniport, PUNKNOWN pUnknownOuter)
{
    PAGED_CODE();
    if (ppMiniport == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppMiniport = nullptr;
    // The outer unknown goes to the CUnknown base, and the fields start from their in-class
    // initializers.
    auto pMiniport = new (NonPagedPool, POOLTAG_TOPOLOGY_MINIPORT) CMiniportTopology(pUnknownOuter);
    if (pMiniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The non-delegating unknown, with one reference.
    *ppMiniport = reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(pMiniport));
    // The caller owns this single reference.
    pMiniport->NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

CMiniportTopology::CMiniportTopology(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter)
{
    // The object starts in D0, and PowerChangeNotify moves it from there.
    m_PowerState = PowerDeviceD0;
}

// Unregister first, so that no HAL notification runs while the rest goes.
CMiniportTopology::~CMiniportTopology()
{
    PAGED_CODE();
    // The same teardown Init uses on failure, so a half-built miniport is released the same way.
    ReleaseAll();
}

VOID CMiniportTopology::ReleaseAll()
{
    // Unregisters only when both the registration and the HAL exist; the HAL is released further
    // down, after it is no longer needed.
    if (m_pvCallbackRegistration != nullptr && m_pHal != nullptr) {
        m_pHal->UnregisterCallback(m_pvCallbackRegistration);
    }
    // Cleared unconditionally, so a repeated ReleaseAll never unregisters twice.
    m_pvCallbackRegistration = nullptr;
    if (m_pPortEvents != nullptr) {
        m_pPortEvents->Release();
        m_pPortEvents = nullptr;
    }
    if (m_pPort != nullptr) {
        m_pPort->Release();
        m_pPort = nullptr;
    }
    // The descriptors go before the lists. FreeDescriptors also nulls m_pFilterDescriptor, so from
    // here on GetDescription reports the configuration error.
    FreeDescriptors();
    ReleaseLists();
    if (m_pwszSubdeviceName != nullptr) {
        ExFreePoolWithTag(m_pwszSubdeviceName, POOLTAG_TOPOLOGY_MINIPORT);
        m_pwszSubdeviceName = nullptr;
    }
    // The HAL goes last because the unregister above still called into it.
    if (m_pHal != nullptr) {
        m_pHal->Release();
        m_pHal = nullptr;
    }
}

// Hands out one of the six interfaces with a reference added. An unknown IID gets a null pointer
// and STATUS_INVALID_PARAMETER.
NTSTATUS CMiniportTopology::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (ppvObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The cast goes through IMiniportTopology because the class has several IUnknown bases and a
    // direct conversion would be ambiguous.
    if (IsEqualGUID(riid, IID_IUnknown)) {
        *ppvObject = static_cast<PUNKNOWN>(static_cast<IMiniportTopology*>(this));
    } else if (IsEqualGUID(riid, IID_IMiniport)) {
        *ppvObject = static_cast<IMiniport*>(this);
    } else if (IsEqualGUID(riid, IID_IMiniportTopology)) {
        *ppvObject = static_cast<IMiniportTopology*>(this);
    } else if (IsEqualGUID(riid, IID_IPowerNotify)) {
        *ppvObject = static_cast<IPowerNotify*>(this);
    } else if (IsEqualGUID(riid, IID_IMiniportInfo)) {
        *ppvObject = static_cast<IMiniportInfo*>(this);
    } else if (IsEqualGUID(riid, IID_ITopologyFilter)) {
        *ppvObject = static_cast<ITopologyFilter*>(this);
    } else {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Adds the reference the caller receives, through the interface pointer just stored.
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

// ---- IMiniport, IPowerNotify, IMiniportInfo ----

NTSTATUS CMiniportTopology::GetDescription(PPCFILTER_DESCRIPTOR* ppDescription)
{
    // The pointer is null, with an error status, until BuildFilterDescriptor has finished; the
    // caller gets no ownership of it.
    PAGED_CODE();
    if (ppDescription == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppDescription = m_pFilterDescriptor;
    return m_pFilterDescriptor != nullptr ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR;
}

void CMiniportTopology::PowerChangeNotify(POWER_STATE PowerState)
{
    // Only D0..D3 are recorded. PowerDeviceUnspecified and values past D3 leave m_PowerState
    // unchanged, and so does a repeat of the current state.
    DEVICE_POWER_STATE NewState = PowerState.DeviceState;
    if (NewState >= PowerDeviceD0 && NewState <= PowerDeviceD3 && NewState != m_PowerState) {
        m_PowerState = NewState;
    }
}

// Rewrites an element ID in place as its position in the pin list. For example, if the pin with ID
// 9 sits first in the list, *plId goes from 9 to 0.
NTSTATUS CMiniportTopology::MapPin(PLONG plId)
{
    if (plId == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ulPin = 0;
    if (m_ulPinCount != 0 && FindPinById(*plId, &ulPin)) {
        *plId = static_cast<LONG>(ulPin);
        return STATUS_SUCCESS;
    }
    *plId = 0;
    // An unmatched ID, or an empty pin list, still overwrites the input, here with 0.
    return STATUS_UNSUCCESSFUL;
}

// Returns the miniport's own buffer, not a copy; it is null before a successful Init.
NTSTATUS CMiniportTopology::GetSubdeviceName(PWSTR* ppwszName)
{
    if (ppwszName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppwszName = m_pwszSubdeviceName;
    return STATUS_SUCCESS;
}

// ---- ITopologyFilter ----

NTSTATUS CMiniportTopology::GetNodeElement(ULONG ulNode, PAUDIOELEMENT* ppElement)
{
    // The index is checked against the count and the list, and the element is returned without an
    // added reference.
    if (ppElement == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppElement = nullptr;
    if (ulNode >= m_ulNodeCount || m_pNodes == nullptr || m_pNodes[ulNode].pElement == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppElement = m_pNodes[ulNode].pElement;
    return STATUS_SUCCESS;
}

// Follows the same rules as GetNodeElement, but for the pin list; pin indices follow the list
// order set by BuildLists.
NTSTATUS CMiniportTopology::GetPinElement(ULONG ulPin, PAUDIOELEMENT* ppElement)
{
    if (ppElement == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppElement = nullptr;
    if (ulPin >= m_ulPinCount || m_pPins == nullptr || m_pPins[ulPin].pElement == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppElement = m_pPins[ulPin].pElement;
    return STATUS_SUCCESS;
}

// ---- Init ----

// PASSIVE_LEVEL. Builds the pin and node lists, the filter descriptor and the subdevice
// name, then takes the port's events and registers for the HAL's control changes. Any
// failure of the building steps leaves the miniport as created (no descriptor).
NTSTATUS CMiniportTopology::Init(PUNKNOWN pUnknownAdapter, PRESOURCELIST, PPORTTOPOLOGY pPort)
{
    // The unnamed resource list is not used.
    PAGED_CODE();
    if (pPort == nullptr || pUnknownAdapter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // After a failed Init, ReleaseAll clears m_pPort, so a later Init is accepted again.
    if (m_pPort != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;  // Init runs once
    }
    // 1. The port and the HAL.
    m_pPort = pPort;
    m_pPort->AddRef();
    // Without the HAL none of the building steps run, and ReleaseAll then drops only the port
    // reference.
    NTSTATUS ntStatus = pUnknownAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&m_pHal));
    if (!NT_SUCCESS(ntStatus)) {
        m_pHal = nullptr;
    }
    // 2-3. Pins and nodes; 4. the filter descriptor; 5. the subdevice name.
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = BuildLists();
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = BuildFilterDescriptor();
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = BuildSubdeviceName();
    }
    if (!NT_SUCCESS(ntStatus)) {
        DbgPrint("CMiniportTopology::Init failed ntStatus = %x\n", ntStatus);
        // Releases the port, the HAL and whatever lists or descriptors were already built.
        ReleaseAll();
        return ntStatus;
    }
    // 6. The port's events. A port without them still serves the filter; control-change
    // events are then neither enabled nor raised.
    if (!NT_SUCCESS(m_pPort->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&m_pPortEvents)))) {
        m_pPortEvents = nullptr;
        DbgPrint("CMiniportTopology::Init: the port has no IPortEvents\n");
    }
    // 7. The HAL's control changes. Registered last: the callback reads the finished
    // node list. A HAL without a callback object leaves the filter without events.
    if (!NT_SUCCESS(m_pHal->RegisterCallback(&CMiniportTopology::HalCallback, this, &m_pvCallbackRegistration))) {
        m_pvCallbackRegistration = nullptr;
        DbgPrint("CMiniportTopology::Init: no HAL callback registration\n");
    }
    // Init succeeds even if steps 6 and 7 did not, because the filter is fully described by then.
    return STATUS_SUCCESS;
}

// Pins: InputPin/OutputPin elements that answer ITerminalInfo; streaming pins (jack
// kind 0) go to the head of the pin list, every other pin to its tail. Nodes: every
// element that is neither a pin kind nor a clock, in node-list order.
NTSTATUS CMiniportTopology::BuildLists()
{
    PAGED_CODE();
    // Both arrays get the full entity count, because any entity may land in either list and
    // together the lists never hold more than that count.
    ULONG ulCount = m_pHal->GetEntityCount();
    if (ulCount == 0) {
        return STATUS_UNSUCCESSFUL;  // nothing to connect
    }
    SIZE_T cbList = static_cast<SIZE_T>(ulCount) * sizeof(TopologyEntry);
    m_pPins = static_cast<PTopologyEntry>(ExAllocatePoolWithTag(NonPagedPool, cbList, POOLTAG_TOPOLOGY_MINIPORT));
    m_pNodes = static_cast<PTopologyEntry>(ExAllocatePoolWithTag(NonPagedPool, cbList, POOLTAG_TOPOLOGY_MINIPORT));
    // If only one allocation succeeded, ReleaseAll frees it; both counts are still 0, so no
    // element is released.
    if (m_pPins == nullptr || m_pNodes == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pPins, cbList);
    RtlZeroMemory(m_pNodes, cbList);

    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < ulCount; ulIdx++) {
        PUNKNOWN pUnknown = nullptr;  // borrowed
        ntStatus = m_pHal->GetEntity(ulIdx, &pUnknown);
        // A success status that yields no object counts as a failure of the whole build.
        if (NT_SUCCESS(ntStatus) && pUnknown == nullptr) {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
        PAUDIOELEMENT pElement = nullptr;
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = pUnknown->QueryInterface(IID_IAudioElement, reinterpret_cast<PVOID*>(&pElement));
        }
        // On failure the loop stops and the status is returned. Elements already listed keep their
        // references until ReleaseLists.
        if (!NT_SUCCESS(ntStatus)) {
            break;
        }
        LONG lKind = pElement->GetKind();
        if (lKind == NodeKindInputPin || lKind == NodeKindOutputPin) {
            PTERMINALINFO pInfo = nullptr;
            if (NT_SUCCESS(pElement->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID*>(&pInfo)))) {
                ULONG ulJackKind = pInfo->GetCurrentKind();
                pInfo->Release();
                // Streaming pins are inserted at the front, so they end up in reverse discovery
                // order. For example, pins met as P (kind 1), Q (kind 0), R (kind 0) give the list
                // R, Q, P.
                if (ulJackKind == 0) {
                    // Shifts the m_ulPinCount entries listed so far up by one. This always fits,
                    // because the count is below ulCount before the increment.
                    RtlMoveMemory(&m_pPins[1], &m_pPins[0], m_ulPinCount * sizeof(TopologyEntry));
                    m_pPins[0].pElement = pElement;
                } else {
                    m_pPins[m_ulPinCount].pElement = pElement;
                }
                m_ulPinCount++;
                continue;  // the list keeps the reference
            }
        } else if (lKind != NodeKindClock) {
            m_pNodes[m_ulNodeCount].pElement = pElement;
            m_pNodes[m_ulNodeCount].ulIndex = m_ulNodeCount;
            m_ulNodeCount++;
            continue;
        }
        pElement->Release();
    }
    // Indices are assigned only after the loop, because front insertion moves the entries already
    // listed.
    for (ULONG ulPin = 0; ulPin < m_ulPinCount; ulPin++) {
        m_pPins[ulPin].ulIndex = ulPin;
    }
    return ntStatus;
}

// Pins come first, because the connection pass reads the pin kinds. On any failure everything
// built here is freed and m_pFilterDescriptor stays null.
NTSTATUS CMiniportTopology::BuildFilterDescriptor()
{
    PAGED_CODE();
    NTSTATUS ntStatus = BuildPinDescriptors();
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = BuildNodeDescriptors();
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = BuildConnections();
    }
    if (!NT_SUCCESS(ntStatus)) {
        FreeDescriptors();
        return ntStatus;
    }
    // The descriptor points into arrays owned by the miniport, which live until FreeDescriptors.
    InitFilterDescriptor(&m_FilterDescriptor, &g_AutomationTableFilter, m_pPinDescriptors, m_ulPinCount,
                         m_pNodeDescriptors, m_ulNodeCount, m_pConnections, m_ulConnectionCount, g_TopologyCategories,
                         ARRAYSIZE(g_TopologyCategories));
    m_pFilterDescriptor = &m_FilterDescriptor;
    return STATUS_SUCCESS;
}

// Reads a 16-byte REG_BINARY value of the Settings key. A missing value, a value of
// another type or one of any other size is unreadable (STATUS_UNSUCCESSFUL).
static NTSTATUS ReadSettingsGuid(PDEVICE_OBJECT pDeviceObject, PCWSTR pwszValueName, GUID* pGuid)
{
    // A null device object ends the read right away as unreadable.
    PAGED_CODE();
    if (pDeviceObject == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    PREGISTRYKEY pDriverKey = nullptr;
    PREGISTRYKEY pSettingsKey = nullptr;
    NTSTATUS ntStatus = PcNewRegistryKey(&pDriverKey, nullptr, DriverRegistryKey, KEY_READ, pDeviceObject, nullptr,
                                         nullptr, 0, nullptr);
    if (NT_SUCCESS(ntStatus)) {
        UNICODE_STRING usSettings;
        RtlInitUnicodeString(&usSettings, u"Settings");
        ntStatus = pDriverKey->NewSubKey(&pSettingsKey, nullptr, KEY_READ, &usSettings, REG_OPTION_NON_VOLATILE, nullptr);
    }
    if (NT_SUCCESS(ntStatus)) {
        // The buffer holds the header, 16 data bytes and 8 spare bytes. A longer value yields
        // STATUS_BUFFER_OVERFLOW, which is mapped below to STATUS_UNSUCCESSFUL.
        UCHAR aucBuffer[FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(GUID) + 8];
        RtlZeroMemory(aucBuffer, sizeof(aucBuffer));
        auto pInfo = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(aucBuffer);
        UNICODE_STRING usValueName;
        RtlInitUnicodeString(&usValueName, pwszValueName);
        ULONG ulResult = 0;
        ntStatus = pSettingsKey->QueryValueKey(&usValueName, KeyValuePartialInformation, pInfo, sizeof(aucBuffer),
                                               &ulResult);
        // This needs exactly STATUS_SUCCESS, not merely a success code, plus the binary type and a
        // 16-byte length.
        if (ntStatus == STATUS_SUCCESS && pInfo->Type == REG_BINARY && pInfo->DataLength == sizeof(GUID)) {
            RtlCopyMemory(pGuid, pInfo->Data, sizeof(GUID));
        } else if (NT_SUCCESS(ntStatus) || ntStatus == STATUS_BUFFER_OVERFLOW) {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
    }
    if (pSettingsKey != nullptr) {
        pSettingsKey->Release();
    }
    if (pDriverKey != nullptr) {
        pDriverKey->Release();
    }
    // Every failure, including a key that cannot be opened, collapses to STATUS_UNSUCCESSFUL;
    // callers only choose a fallback.
    return NT_SUCCESS(ntStatus) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CMiniportTopology::BuildPinDescriptors()
{
    PAGED_CODE();
    // With no pins, both arrays stay null and the descriptor reports zero pins.
    if (m_ulPinCount == 0) {
        return STATUS_SUCCESS;  // the connection pass fails for want of an output pin
    }
    SIZE_T cbPins = static_cast<SIZE_T>(m_ulPinCount) * sizeof(PCPIN_DESCRIPTOR);
    m_pPinDescriptors = static_cast<PPCPIN_DESCRIPTOR>(ExAllocatePoolWithTag(PagedPool, cbPins, POOLTAG_TOPOLOGY_MINIPORT));
    SIZE_T cbNames = static_cast<SIZE_T>(m_ulPinCount) * sizeof(GUID);
    m_pPinNames = static_cast<GUID*>(ExAllocatePoolWithTag(PagedPool, cbNames, POOLTAG_TOPOLOGY_MINIPORT));
    // A partial allocation is freed by FreeDescriptors on BuildFilterDescriptor's failure path.
    if (m_pPinDescriptors == nullptr || m_pPinNames == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pPinDescriptors, cbPins);
    RtlZeroMemory(m_pPinNames, cbNames);
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // Stops at the first pin that cannot be described, such as one with an unknown jack kind, and
    // that failure fails the whole descriptor.
    for (ULONG ulPin = 0; NT_SUCCESS(ntStatus) && ulPin < m_ulPinCount; ulPin++) {
        ntStatus = DescribePin(ulPin, &m_pPinDescriptors[ulPin]);
    }
    return ntStatus;
}

// One pin's descriptor: category and name from its jack kind (the stream type).
//
// Registry-named pins (S/PDIF, line in) keep one name buffer per pin, so a pin shows
// the value named after its own index. One buffer per category would give every pin of
// the category the last value read, and the per-pin value names would mean nothing.
NTSTATUS CMiniportTopology::DescribePin(ULONG ulPin, PPCPIN_DESCRIPTOR pDescriptor)
{
    // ulPin must be below m_ulPinCount, and the pin's element is queried again for its current
    // jack kind.
    PAGED_CODE();
    PAUDIOELEMENT pElement = m_pPins[ulPin].pElement;
    PTERMINALINFO pInfo = nullptr;
    NTSTATUS ntStatus = pElement->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID*>(&pInfo));
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ULONG ulJackKind = pInfo->GetCurrentKind();
    pInfo->Release();
    BOOLEAN bInput = pElement->GetKind() == NodeKindInputPin;
    // The OS version check chooses the names and categories for jack kinds 8 and 16.
    BOOLEAN bVista = RtlIsNtDdiVersionAvailable(NTDDI_VISTA);
    PDEVICE_OBJECT pDeviceObject = m_pHal->GetDeviceObject();
    GUID* pName = &m_pPinNames[ulPin];
    WCHAR wszValueName[32];

    KSPIN_DESCRIPTOR& Pin = pDescriptor->KsPinDescriptor;
    // Sets zero instance counts, no per-pin automation table and no name until the switch chooses
    // one.
    pDescriptor->MaxGlobalInstanceCount = 0;
    pDescriptor->MaxFilterInstanceCount = 0;
    pDescriptor->MinFilterInstanceCount = 0;
    pDescriptor->AutomationTable = nullptr;
    Pin.DataRangesCount = ARRAYSIZE(g_TopologyPinDataRanges);
    Pin.DataRanges = g_TopologyPinDataRanges;
    Pin.DataFlow = bInput ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    Pin.Communication = KSPIN_COMMUNICATION_NONE;
    Pin.Name = nullptr;

    // Maps the jack kind to a category. Kinds 2 and 17 both become headphones.
    switch (ulJackKind) {
    case 0: Pin.Category = &KSCATEGORY_AUDIO; break;
    case 1: Pin.Category = &KSNODETYPE_SPEAKER; break;
    case 2:
    case 17: Pin.Category = &KSNODETYPE_HEADPHONES; break;
    case 3:
        Pin.Category = &KSNODETYPE_SPDIF_INTERFACE;
        if (bInput) {
            // An input pin's value name carries its list index; for example, pin 3 reads
            // SpdifInName_03. Every S/PDIF output pin reads the same SpdifOutName.
            RtlStringCbPrintfW(wszValueName, sizeof(wszValueName), u"%s_%02d", u"SpdifInName", ulPin);
        } else {
            RtlStringCbPrintfW(wszValueName, sizeof(wszValueName), u"%s", u"SpdifOutName");
        }
        // If the value is unreadable, a fixed default name is used, so an S/PDIF pin is always
        // named.
        if (!NT_SUCCESS(ReadSettingsGuid(pDeviceObject, wszValueName, pName))) {
            *pName = bInput ? PINNAME_SPDIF_IN_DEFAULT : PINNAME_SPDIF_OUT_DEFAULT;
        }
        Pin.Name = pName;
        break;
    case 4:
        Pin.Category = &KSNODETYPE_HDMI_INTERFACE;
        Pin.Name = &PINNAME_HDMI;
        break;
    case 5:
        Pin.Category = &KSNODETYPE_DISPLAYPORT_INTERFACE;
        Pin.Name = &PINNAME_DISPLAYPORT;
        break;
    case 6:
        Pin.Category = &KSNODETYPE_LINE_CONNECTOR;
        // Only line inputs can be named, and only when their registry value reads; otherwise Name
        // stays null.
        if (bInput) {
            RtlStringCbPrintfW(wszValueName, sizeof(wszValueName), u"%s_%02d", u"LineInName", ulPin);
            if (NT_SUCCESS(ReadSettingsGuid(pDeviceObject, wszValueName, pName))) {
                Pin.Name = pName;
            }
        }
        break;
    case 7: Pin.Category = &KSNODETYPE_MICROPHONE; break;
    case 8:
        Pin.Category = &KSNODETYPE_ANALOG_CONNECTOR;
        Pin.Name = bVista ? &PINNAME_ANALOG_CONNECTOR : nullptr;
        break;
    case 9: Pin.Category = &KSNODETYPE_CD_PLAYER; break;
    case 10: Pin.Category = &KSNODETYPE_VIDEO_DISC_AUDIO; break;
    case 11: Pin.Category = &KSNODETYPE_DESKTOP_MICROPHONE; break;
    case 12: Pin.Category = &KSNODETYPE_TELEPHONE; break;
    case 13: Pin.Category = &KSNODETYPE_HANDSET; break;
    case 14: Pin.Category = &KSNODETYPE_HEADSET; break;
    case 15: Pin.Category = &KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION; break;
    case 16:
        Pin.Category = bVista ? &KSNODETYPE_ANALOG_CONNECTOR : &KSAUDFNAME_STEREO_MIX;
        Pin.Name = bVista ? &PINNAME_STEREO_MIX : nullptr;
        break;
    // An unknown jack kind fails the whole filter descriptor, and with it Init.
    default:
        DbgPrint("CMiniportTopology: pin %u has unknown jack kind %u\n", ulPin, ulJackKind);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Describes each node by its element kind, in node-list order, so descriptor i is node i.
NTSTATUS CMiniportTopology::BuildNodeDescriptors()
{
    PAGED_CODE();
    if (m_ulNodeCount == 0) {
        return STATUS_SUCCESS;
    }
    SIZE_T cbNodes = static_cast<SIZE_T>(m_ulNodeCount) * sizeof(PCNODE_DESCRIPTOR);
    m_pNodeDescriptors =
        static_cast<PPCNODE_DESCRIPTOR>(ExAllocatePoolWithTag(PagedPool, cbNodes, POOLTAG_TOPOLOGY_MINIPORT));
    if (m_pNodeDescriptors == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pNodeDescriptors, cbNodes);
    for (ULONG ulNode = 0; ulNode < m_ulNodeCount; ulNode++) {
        PAUDIOELEMENT pElement = m_pNodes[ulNode].pElement;
        PCNODE_DESCRIPTOR& Node = m_pNodeDescriptors[ulNode];
        LONG lKind = pElement->GetKind();
        Node.Flags = 0;
        // The name comes from the kind alone, before the switch checks whether the kind is known.
        Node.Name = NodeNameOfKind(lKind);
        switch (lKind) {
        case NodeKindMute:
            Node.Type = &KSNODETYPE_MUTE;
            Node.AutomationTable = &g_AutomationTableMute;
            break;
        case NodeKindVolume:
            Node.Type = &KSNODETYPE_VOLUME;
            Node.AutomationTable = &g_AutomationTableVolume;
            break;
        case NodeKindSelector:
            // A selector becomes a MUX only with two or more sources; with zero or one it is a
            // device-specific node.
            if (pElement->GetSourceCount() >= 2) {
                Node.Type = &KSNODETYPE_MUX;
                Node.AutomationTable = &g_AutomationTableMux;
            } else {
                Node.Type = &KSNODETYPE_DEV_SPECIFIC;
                Node.AutomationTable = &g_AutomationTableDevSpecific;
            }
            break;
        // A sum node gets no automation table, so it exposes no properties.
        case NodeKindSum:
            Node.Type = &KSNODETYPE_SUM;
            Node.AutomationTable = nullptr;
            break;
        case NodeKindAgc:
            Node.Type = &KSNODETYPE_AGC;
            Node.AutomationTable = &g_AutomationTableAgc;
            break;
        case NodeKindLoudness:
            Node.Type = &KSNODETYPE_LOUDNESS;
            Node.AutomationTable = &g_AutomationTableLoudness;
            break;
        case NodeKindBass:
        case NodeKindMid:
        case NodeKindTreble:
            Node.Type = &KSNODETYPE_TONE;
            Node.AutomationTable = &g_AutomationTableTone;
            break;
        case NodeKindInputGainPad:
        case NodeKindVendorSwitch:
        case NodeKindMicSwitch:
            Node.Type = &KSNODETYPE_DEV_SPECIFIC;
            Node.AutomationTable = &g_AutomationTableVendorNode;
            break;
        case NodeKindOutputTypeSelect:
            Node.Type = &KSNODETYPE_DEV_SPECIFIC;
            Node.AutomationTable = &g_AutomationTableOutputType;
            break;
        // An unknown kind fails the build, just as an unknown jack kind does in DescribePin.
        default:
            DbgPrint("CMiniportTopology: node %u has unknown kind %d\n", ulNode, lKind);
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

// A linear search that returns the first match; on a miss *pulNode is left unchanged.
BOOLEAN CMiniportTopology::FindNodeById(LONG lId, PULONG pulNode) const
{
    for (ULONG ulNode = 0; ulNode < m_ulNodeCount; ulNode++) {
        if (m_pNodes[ulNode].pElement->GetId() == lId) {
            *pulNode = ulNode;
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN CMiniportTopology::FindPinById(LONG lId, PULONG pulPin) const
{
    for (ULONG ulPin = 0; ulPin < m_ulPinCount; ulPin++) {
        if (m_pPins[ulPin].pElement->GetId() == lId) {
            *pulPin = ulPin;
            return TRUE;
        }
    }
    return FALSE;
}

// Adds a connection unless one identical in all four fields is already listed.
NTSTATUS CMiniportTopology::AddConnection(ULONG ulFromNode, ULONG ulFromPin, ULONG ulToNode, ULONG ulToPin)
{
    // The duplicate check is what lets several output pins share an upstream path without listing
    // a connection twice.
    for (ULONG ulIdx = 0; ulIdx < m_ulConnectionCount; ulIdx++) {
        const PCCONNECTION_DESCRIPTOR& Existing = m_pConnections[ulIdx];
        if (Existing.FromNode == ulFromNode && Existing.FromNodePin == ulFromPin && Existing.ToNode == ulToNode &&
            Existing.ToNodePin == ulToPin) {
            return STATUS_SUCCESS;
        }
    }
    // The capacity was set by BuildConnections before any call to this method.
    if (m_ulConnectionCount >= m_ulConnectionCapacity) {
        return STATUS_INSUFFICIENT_RESOURCES;  // cannot happen: see BuildConnections
    }
    PCCONNECTION_DESCRIPTOR& Connection = m_pConnections[m_ulConnectionCount++];
    Connection.FromNode = ulFromNode;
    Connection.FromNodePin = ulFromPin;
    Connection.ToNode = ulToNode;
    Connection.ToNodePin = ulToPin;
    return STATUS_SUCCESS;
}

// Connects the inputs of a node (recursively, upstream first). A node's output is its
// node pin 0, its inputs are node pins 1..n in the order of its sources.
//
// pucState marks each node untouched, in progress or done. A node whose inputs are
// done is not walked again: the walk would only find connections already listed, so
// the result is the same as with the duplicate check alone, without the repeated walks
// a graph of shared nodes costs. Meeting a node in progress means the sources form a
// cycle, which no filter can describe: the build fails with STATUS_UNSUCCESSFUL.
NTSTATUS CMiniportTopology::ConnectNodeInputs(ULONG ulNode, PUCHAR pucState)
{
    PAGED_CODE();
    // A done node returns at once, so a node shared by several paths is walked only once.
    if (pucState[ulNode] == CONNECT_STATE_DONE) {
        return STATUS_SUCCESS;
    }
    if (pucState[ulNode] == CONNECT_STATE_IN_PROGRESS) {
        DbgPrint("CMiniportTopology: node %u lies on a cycle of sources\n", ulNode);
        return STATUS_UNSUCCESSFUL;
    }
    pucState[ulNode] = CONNECT_STATE_IN_PROGRESS;
    PAUDIOELEMENT pElement = m_pNodes[ulNode].pElement;
    ULONG ulSourceCount = pElement->GetSourceCount();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    ULONG ulPin = 0;
    // A node without sources is always connected to its input pin 1.
    if (ulSourceCount == 0) {
        // A node without sources is fed by the pin that carries its own ID.
        ntStatus = FindPinById(pElement->GetId(), &ulPin) ? AddConnection(KSFILTER_NODE, ulPin, ulNode, 1)
                                                           : STATUS_UNSUCCESSFUL;
    } else {
        // One LONG for each source the element reports.
        auto plSources = static_cast<PLONG>(
            ExAllocatePoolWithTag(PagedPool, ulSourceCount * sizeof(LONG), POOLTAG_TOPOLOGY_MINIPORT));
        if (plSources == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // ulRead goes in as the buffer's capacity, and its value after the call bounds the loop.
        ULONG ulRead = ulSourceCount;
        ntStatus = pElement->GetSources(&ulRead, plSources);
        // Source i feeds node pin i + 1. For example, sources [12, 5] connect the node with ID 12
        // to pin 1 and pin 5 to pin 2.
        for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < ulRead; ulIdx++) {
            ULONG ulSourceNode = 0;
            // Nodes are searched before pins, so an ID found in both lists resolves to the node.
            if (FindNodeById(plSources[ulIdx], &ulSourceNode)) {
                // Recursing before adding means the upstream connections are listed before this
                // one.
                ntStatus = ConnectNodeInputs(ulSourceNode, pucState);
                if (NT_SUCCESS(ntStatus)) {
                    ntStatus = AddConnection(ulSourceNode, 0, ulNode, ulIdx + 1);
                }
            } else if (FindPinById(plSources[ulIdx], &ulPin)) {
                ntStatus = AddConnection(KSFILTER_NODE, ulPin, ulNode, ulIdx + 1);
            } else {
                DbgPrint("CMiniportTopology: source %d of node %u names no node or pin\n", plSources[ulIdx], ulNode);
                ntStatus = STATUS_UNSUCCESSFUL;
            }
        }
        ExFreePoolWithTag(plSources, POOLTAG_TOPOLOGY_MINIPORT);
    }
    // On failure the node stays IN_PROGRESS; this does not matter, because the whole build is
    // abandoned.
    if (NT_SUCCESS(ntStatus)) {
        pucState[ulNode] = CONNECT_STATE_DONE;
    }
    return ntStatus;
}

// The connection pass: from every output pin upstream through the nodes. Input pins
// that lead to no output pin get no connection.
NTSTATUS CMiniportTopology::BuildConnections()
{
    // Requires the pin kinds from BuildLists and fills m_pConnections and m_ulConnectionCount.
    PAGED_CODE();
    // Every connection ends at one node input or one output pin, and what feeds a given
    // input is fixed by its source ID, so this many distinct connections at most exist.
    ULONG ulCapacity = 0;
    ULONG ulOutputPins = 0;
    for (ULONG ulNode = 0; ulNode < m_ulNodeCount; ulNode++) {
        ULONG ulSources = m_pNodes[ulNode].pElement->GetSourceCount();
        // For example, nodes with 2, 0 and 1 sources plus 2 output pins give a capacity of 2 + 1 +
        // 1 + 2 = 6.
        ulCapacity += ulSources != 0 ? ulSources : 1;
    }
    for (ULONG ulPin = 0; ulPin < m_ulPinCount; ulPin++) {
        if (m_pPins[ulPin].pElement->GetKind() == NodeKindOutputPin) {
            ulOutputPins++;
        }
    }
    // A filter with no output pins fails here, before any allocation.
    if (ulOutputPins == 0) {
        DbgPrint("CMiniportTopology: no output pin to connect from\n");
        return STATUS_UNSUCCESSFUL;
    }
    ulCapacity += ulOutputPins;
    m_pConnections = static_cast<PPCCONNECTION_DESCRIPTOR>(
        ExAllocatePoolWithTag(PagedPool, ulCapacity * sizeof(PCCONNECTION_DESCRIPTOR), POOLTAG_TOPOLOGY_MINIPORT));
    auto pucState = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(PagedPool, m_ulNodeCount + 1, POOLTAG_TOPOLOGY_MINIPORT));
    if (m_pConnections == nullptr || pucState == nullptr) {
        if (pucState != nullptr) {
            ExFreePoolWithTag(pucState, POOLTAG_TOPOLOGY_MINIPORT);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pConnections, ulCapacity * sizeof(PCCONNECTION_DESCRIPTOR));
    RtlZeroMemory(pucState, m_ulNodeCount + 1);
    // Records the bound that AddConnection checks.
    m_ulConnectionCapacity = ulCapacity;

    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG ulPin = 0; NT_SUCCESS(ntStatus) && ulPin < m_ulPinCount; ulPin++) {
        PAUDIOELEMENT pElement = m_pPins[ulPin].pElement;
        if (pElement->GetKind() != NodeKindOutputPin) {
            continue;
        }
        LONG lSource = 0;
        ULONG ulRead = 1;
        ULONG ulFrom = 0;
        // Only the pin's first source is read (ulRead = 1). Having no source, a failed read or an
        // empty result all fail the build.
        if (pElement->GetSourceCount() == 0 || !NT_SUCCESS(pElement->GetSources(&ulRead, &lSource)) || ulRead == 0) {
            ntStatus = STATUS_UNSUCCESSFUL;  // an output pin fed by nothing
        } else if (FindNodeById(lSource, &ulFrom)) {
            ntStatus = ConnectNodeInputs(ulFrom, pucState);
            if (NT_SUCCESS(ntStatus)) {
                ntStatus = AddConnection(ulFrom, 0, KSFILTER_NODE, ulPin);
            }
        } else if (FindPinById(lSource, &ulFrom)) {
            // A pin fed directly by another pin gets a filter-to-filter connection with no node
            // between them.
            ntStatus = AddConnection(KSFILTER_NODE, ulFrom, KSFILTER_NODE, ulPin);
        } else {
            DbgPrint("CMiniportTopology: source %d of pin %u names no node or pin\n", lSource, ulPin);
            ntStatus = STATUS_UNSUCCESSFUL;
        }
    }
    // The state array is freed on every path through the loop, whether it succeeded or failed.
    ExFreePoolWithTag(pucState, POOLTAG_TOPOLOGY_MINIPORT);
    return ntStatus;
}

// Fills the name buffer with GlobalTopo.
NTSTATUS CMiniportTopology::BuildSubdeviceName()
{
    PAGED_CODE();
    m_pwszSubdeviceName = static_cast<PWSTR>(ExAllocatePoolWithTag(
        PagedPool, TOPOLOGY_SUBDEVICE_NAME_CHARS * sizeof(WCHAR), POOLTAG_TOPOLOGY_MINIPORT));
    if (m_pwszSubdeviceName == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pwszSubdeviceName, TOPOLOGY_SUBDEVICE_NAME_CHARS * sizeof(WCHAR));
    // The formatting status becomes Init's status, so an output that does not fit the buffer would
    // fail Init.
    return RtlStringCchPrintfW(m_pwszSubdeviceName, TOPOLOGY_SUBDEVICE_NAME_CHARS, u"%s%s", u"Global", u"Topo");
}

// Each pointer is nulled after it is freed and the counters are reset, so a repeated call frees
// nothing twice.
VOID CMiniportTopology::FreeDescriptors()
{
    m_pFilterDescriptor = nullptr;
    RtlZeroMemory(&m_FilterDescriptor, sizeof(m_FilterDescriptor));
    if (m_pPinDescriptors != nullptr) {
        ExFreePoolWithTag(m_pPinDescriptors, POOLTAG_TOPOLOGY_MINIPORT);
        m_pPinDescriptors = nullptr;
    }
    if (m_pNodeDescriptors != nullptr) {
        ExFreePoolWithTag(m_pNodeDescriptors, POOLTAG_TOPOLOGY_MINIPORT);
        m_pNodeDescriptors = nullptr;
    }
    if (m_pConnections != nullptr) {
        ExFreePoolWithTag(m_pConnections, POOLTAG_TOPOLOGY_MINIPORT);
        m_pConnections = nullptr;
    }
    m_ulConnectionCount = 0;
    m_ulConnectionCapacity = 0;
    if (m_pPinNames != nullptr) {
        ExFreePoolWithTag(m_pPinNames, POOLTAG_TOPOLOGY_MINIPORT);
        m_pPinNames = nullptr;
    }
}

VOID CMiniportTopology::ReleaseLists()
{
    // Releases the reference each entry holds; the counts bound the loops, so entries past them
    // are never touched.
    if (m_pPins != nullptr) {
        for (ULONG ulPin = 0; ulPin < m_ulPinCount; ulPin++) {
            m_pPins[ulPin].pElement->Release();
        }
        ExFreePoolWithTag(m_pPins, POOLTAG_TOPOLOGY_MINIPORT);
        m_pPins = nullptr;
    }
    if (m_pNodes != nullptr) {
        for (ULONG ulNode = 0; ulNode < m_ulNodeCount; ulNode++) {
            m_pNodes[ulNode].pElement->Release();
        }
        ExFreePoolWithTag(m_pNodes, POOLTAG_TOPOLOGY_MINIPORT);
        m_pNodes = nullptr;
    }
    // Afterwards GetPinCount and GetNodeCount report 0 and FindNodeById finds nothing.
    m_ulPinCount = 0;
    m_ulNodeCount = 0;
}

// ---- Control changes ----

// Any IRQL up to DISPATCH_LEVEL: the HAL's status thread, or a property request that
// changed several controls at once (output-type selection). Only reads the node list,
// which does not change after Init.
VOID CMiniportTopology::HalCallback(PVOID pvContext, PVOID pvArgument1, PVOID)
{
    // The context is the miniport passed to RegisterCallback in Init. A null context or
    // notification is ignored.
    auto pMiniport = static_cast<CMiniportTopology*>(pvContext);
    if (pMiniport != nullptr && pvArgument1 != nullptr) {
        pMiniport->OnHalNotification(static_cast<const HalNotification*>(pvArgument1));
    }
}

VOID CMiniportTopology::OnHalNotification(const HalNotification* pNotification)
{
    // Only notifications whose ulOne and ulType are both 1 raise an event.
    if (pNotification->ulOne != 1 || pNotification->ulType != 1) {
        return;
    }
    ULONG ulNode = 0;
    // Without port events nothing is raised. An ID that is not in the node list, such as a pin's
    // or a clock's ID, is ignored.
    if (m_pPortEvents == nullptr || !FindNodeById(static_cast<LONG>(pNotification->ulNodeId), &ulNode)) {
        return;
    }
    GUID EventSet = KSEVENTSETID_AudioControlChange;
    // The event is raised for the node's list index, not its ID, matched by node only (pin flag
    // FALSE).
    m_pPortEvents->GenerateEventList(&EventSet, KSEVENT_CONTROL_CHANGE, FALSE, KSFILTER_NODE, TRUE, ulNode);
}
