/*
 * Output terminal entity that reads its descriptor and asks the device, through vendor
 * terminal-type requests, which terminal types it can switch between. It keeps a jack list for
 * each type and builds one output pin per type, plus an output-type selector node when there is
 * more than one type. BuildNodes must run before the kind and jack queries, because it fills
 * m_aTypes and m_ulTypeCount. SelectKind and HandleInterrupt keep the device's active type, the
 * stored kind value and the pins in step.
 */
#include "ControlNodes.h"
#include "Uac1Entities.h"

#include <ntstrsafe.h>
#include <usb/usb.h>

#include "config/Settings.h"
#include "CodecUnits.h"

// Output terminal: bTerminalID 3, wTerminalType 4, bAssocTerminal 6, bSourceID 7, iTerminal 8.
// Class 2.0: bCSourceID 8, bmControls 9, iTerminal 11.
#define OT_LENGTH 9
// Minimum descriptor length for class 2.0. OT_LENGTH is the class 1.0 minimum.
#define OT2_LENGTH 12
#define OT2_CLOCK_SOURCE 8
#define OT2_CONTROLS 9
#define TERMINAL_CONNECTOR_READABLE 0x04  // bmControls bit 2

// Frees all MAX_TERMINAL_KINDS slots, not only the first m_ulTypeCount.
CUacOutputTerminal::~CUacOutputTerminal()
{
    for (ULONG ulIdx = 0; ulIdx < MAX_TERMINAL_KINDS; ulIdx++) {
        FreeJackList(&m_aTypes[ulIdx].Jacks);
    }
}

NTSTATUS CUacOutputTerminal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_ITerminalInfo)) {
        return ReturnInterface(static_cast<ITerminalInfo*>(this), ppvObject);
    }
    // The clock link is exposed only for class 2.0 terminals, the only ones whose descriptor has a
    // clock source byte.
    if (IsEqualGUID(riid, IID_IClockLink) && IsClass2()) {
        return ReturnInterface(static_cast<IClockLink*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

NTSTATUS CUacOutputTerminal::GetClockSourceId(PULONG pulClockId)
{
    // Class 1.0 descriptors have no bCSourceID, so the call fails for them.
    if (pulClockId == nullptr || !IsClass2()) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulClockId = m_pucDescriptor[OT2_CLOCK_SOURCE];
    return STATUS_SUCCESS;
}

// The value name is "UACUnit" followed by the two-digit terminal ID, so terminal 3 uses
// "UACUnit03". This keeps it apart from the "Unit03_" names of NodeValue. BuildNodes presets
// *pulKind before a read and ignores the status.
NTSTATUS TerminalKindValue(PDEVICE_OBJECT pDeviceObject, ULONG ulMode, LONG lTerminalId, PULONG pulKind)
{
    WCHAR wszName[32];
    NTSTATUS ntStatus = RtlStringCbPrintfW(wszName, sizeof(wszName), u"%s%02d", u"UACUnit", lTerminalId);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = SettingsAccess(pDeviceObject, ulMode, nullptr, wszName, REG_BINARY, pulKind, sizeof(ULONG));
    }
    return ntStatus;
}

// The access status is ignored and the result starts as 0, so callers treat 0 as "not set".
static ULONG ReadSettingsUlong(PDEVICE_OBJECT pDeviceObject, PCWSTR pwszName)
{
    ULONG ulValue = 0;
    SettingsAccess(pDeviceObject, SETTINGS_READ, nullptr, pwszName, REG_BINARY, &ulValue, sizeof(ULONG));
    return ulValue;
}

NTSTATUS CUacOutputTerminal::WriteActiveType(USHORT usTerminalType)
{
    // The type is sent little-endian: 0x0301 goes out as {0x01, 0x03}.
    UCHAR aucType[2] = {static_cast<UCHAR>(usTerminalType), static_cast<UCHAR>(usTerminalType >> 8)};
    return SendTerminalRequest(FALSE, FALSE, VENDOR_VALUE_TERMINAL_TYPE, aucType, sizeof(aucType));
}

NTSTATUS CUacOutputTerminal::ReadActiveType(PUSHORT pusTerminalType)
{
    UCHAR aucType[2] = {0, 0};
    // This is the same request as WriteActiveType with the first flag TRUE. On failure
    // *pusTerminalType is left untouched.
    NTSTATUS ntStatus = SendTerminalRequest(TRUE, FALSE, VENDOR_VALUE_TERMINAL_TYPE, aucType, sizeof(aucType));
    if (NT_SUCCESS(ntStatus)) {
        *pusTerminalType = static_cast<USHORT>(aucType[0] | (aucType[1] << 8));
    }
    return ntStatus;
}

// Returns the first slot whose kind equals the current kind, or 0 when none matches. That gives
// callers a usable slot as long as m_ulTypeCount is at least 1.
ULONG CUacOutputTerminal::CurrentTypeIndex()
{
    for (ULONG ulIdx = 0; ulIdx < m_ulTypeCount; ulIdx++) {
        if (m_aTypes[ulIdx].ulKind == m_ulCurrentKind) {
            return ulIdx;
        }
    }
    return 0;
}

NTSTATUS CUacOutputTerminal::GetKinds(ULONG ulCount, PULONG pulKinds)
{
    // The caller's buffer must hold every selectable kind. Asking for fewer fails rather than
    // truncating.
    if (pulKinds == nullptr || ulCount < m_ulTypeCount) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG ulIdx = 0; ulIdx < m_ulTypeCount; ulIdx++) {
        pulKinds[ulIdx] = m_aTypes[ulIdx].ulKind;
    }
    return STATUS_SUCCESS;
}

ULONG CUacOutputTerminal::GetJackCount(ULONG ulIndex)
{
    // An index past the type count reports zero jacks.
    return ulIndex < m_ulTypeCount ? m_aTypes[ulIndex].Jacks.ulCount : 0;
}

NTSTATUS CUacOutputTerminal::GetJackDescriptions(ULONG cbBuffer, PJackRecord pRecords, ULONG ulIndex)
{
    PAGED_CODE();
    if (ulIndex >= m_ulTypeCount) {
        return STATUS_INVALID_PARAMETER;
    }
    TerminalJacks* pJacks = &m_aTypes[ulIndex].Jacks;
    // Only the active type's jacks are read with live presence. Other types are served from the
    // lists cached in BuildNodes.
    if (ulIndex == CurrentTypeIndex()) {
        return ReadJacksWithPresence(this, pJacks, cbBuffer, pRecords);
    }
    // A type with no jacks, or a buffer too small for all of its records, fails.
    if (pJacks->ulCount == 0 || pRecords == nullptr || cbBuffer < pJacks->ulCount * sizeof(JackRecord)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Inactive types take IsConnected from the SetJackConnect setting. Any nonzero value gives 1,
    // and an unset value gives 0.
    ULONG ulConnected = ReadSettingsUlong(m_pHal->GetDeviceObject(), u"SetJackConnect") != 0 ? 1 : 0;
    for (ULONG ulIdx = 0; ulIdx < pJacks->ulCount; ulIdx++) {
        pRecords[ulIdx] = pJacks->pRecords[ulIdx];
        pRecords[ulIdx].IsConnected = ulConnected;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUacOutputTerminal::BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph)
{
    PAGED_CODE();
    // Checks length 9 for class 1.0 or 12 for class 2.0 before any fixed offset below is read.
    if (GetDescriptorLength() < (IsClass2() ? OT2_LENGTH : OT_LENGTH)) {
        return STATUS_INVALID_PARAMETER;
    }
    SetIdentity(m_pucDescriptor[3], ENTITY_KIND_OUTPUT_TERMINAL);
    // The single source is bSourceID.
    LONG lSource = m_pucDescriptor[7];
    NTSTATUS ntStatus = SetSources(1, &lSource);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    PDEVICE_OBJECT pDeviceObject = pHal->GetDeviceObject();
    // wTerminalType is little-endian at offsets 4 and 5.
    m_usTerminalType = static_cast<USHORT>(m_pucDescriptor[4] | (m_pucDescriptor[5] << 8));

    // 1. Default kind: the terminal type's, or the stored terminal-kind value.
    ULONG ulDefaultKind = OutputTerminalKind(m_usTerminalType);
    TerminalKindValue(pDeviceObject, SETTINGS_READ, m_lId, &ulDefaultKind);
    ULONG ulInitBySelection = ReadSettingsUlong(pDeviceObject, u"INITOTTYPEBYSEL");
    m_ulCurrentKind = ulDefaultKind;
    // Slot 0 starts as the descriptor's own type with that type's kind. The current kind may
    // already differ, coming from the stored value.
    m_ulTypeCount = 1;
    m_aTypes[0].usTerminalType = m_usTerminalType;
    m_aTypes[0].ulKind = OutputTerminalKind(m_usTerminalType);

    // A class 2.0 terminal without a readable connector control is asked nothing: one
    // type, its default kind, no jacks.
    BOOLEAN bQueriesDevice = !IsClass2() || (m_pucDescriptor[OT2_CONTROLS] & TERMINAL_CONNECTOR_READABLE) != 0;
    // In these two cases slot 0 takes the default kind, so the current kind always matches the
    // single type.
    if (m_usTerminalType == TERMINAL_TYPE_USB_STREAMING || !bQueriesDevice) {
        // 2. A streaming terminal has one kind and talks to no vendor request.
        m_aTypes[0].ulKind = ulDefaultKind;
    } else {
        // 3. The device's active type decides only when the settings ask for it.
        USHORT usActive = 0;
        // The active type is read every time, but it replaces the current kind only when
        // INITOTTYPEBYSEL is nonzero.
        if (NT_SUCCESS(ReadActiveType(&usActive)) && ulInitBySelection != 0) {
            m_ulCurrentKind = OutputTerminalKind(usActive);
        }
        // 4. The selectable types. More than five are cut to the first five.
        UCHAR aucTypes[2 + MAX_TERMINAL_KINDS * 6];
        RtlZeroMemory(aucTypes, sizeof(aucTypes));
        // The first read fetches only the 2-byte count. The full list is read only when at least
        // two types are reported. A count of 7 is cut to 5, so the second read asks for 2 + 5 * 6
        // = 32 bytes, the whole buffer.
        NTSTATUS ntRead = SendTerminalRequest(TRUE, TRUE, VENDOR_VALUE_TERMINAL_TYPE, aucTypes, 2);
        ULONG ulTypes = static_cast<ULONG>(aucTypes[0] | (aucTypes[1] << 8));
        ulTypes = ulTypes > MAX_TERMINAL_KINDS ? MAX_TERMINAL_KINDS : ulTypes;
        // On a failed read, or fewer than two types, the else branch keeps the single descriptor
        // type and reads the jacks of whatever type is active.
        if (NT_SUCCESS(ntRead) && ulTypes >= 2) {
            ntRead = SendTerminalRequest(TRUE, TRUE, VENDOR_VALUE_TERMINAL_TYPE, aucTypes, 2 + ulTypes * 6);
        }
        if (NT_SUCCESS(ntRead) && ulTypes >= 2) {
            m_ulTypeCount = ulTypes;
            for (ULONG ulIdx = 0; ulIdx < ulTypes; ulIdx++) {
                const UCHAR* pucEntry = aucTypes + 2 + ulIdx * 6;
                m_aTypes[ulIdx].usTerminalType = static_cast<USHORT>(pucEntry[0] | (pucEntry[1] << 8));
                m_aTypes[ulIdx].ulKind = OutputTerminalKind(m_aTypes[ulIdx].usTerminalType);
                // Each type is made active on the device before its jacks are read, so each list
                // belongs to its own type. This leaves the device on the last type, which is why
                // step 5 writes the current type back. A jack-read failure returns with the device
                // on that type and m_ulTypeCount already set.
                WriteActiveType(m_aTypes[ulIdx].usTerminalType);
                ntStatus = ReadJackList(this, &m_aTypes[ulIdx].Jacks);
                if (!NT_SUCCESS(ntStatus)) {
                    return ntStatus;
                }
            }
            // 5. Back to the current kind's type. A current kind no type has (a stale
            // stored value) falls back to the first type.
            ULONG ulCurrent = CurrentTypeIndex();
            // If a stored kind of 4 matches no type, CurrentTypeIndex yields 0 and the current
            // kind becomes type 0's kind.
            m_ulCurrentKind = m_aTypes[ulCurrent].ulKind;
            WriteActiveType(m_aTypes[ulCurrent].usTerminalType);
        } else {
            ntStatus = ReadJackList(this, &m_aTypes[0].Jacks);
            if (!NT_SUCCESS(ntStatus)) {
                return ntStatus;
            }
        }
    }

    // 6. and 7. One pin per selectable type, and the output-type selection.
    if (NT_SUCCESS(ntStatus)) {
        ULONG aulKinds[MAX_TERMINAL_KINDS];
        for (ULONG ulIdx = 0; ulIdx < m_ulTypeCount; ulIdx++) {
            aulKinds[ulIdx] = m_aTypes[ulIdx].ulKind;
        }
        // Pins are numbered by slot, so pin index ulIdx corresponds to m_aTypes[ulIdx].
        ntStatus = BuildOutputPins(pHal, pGraph, this, aulKinds, m_ulTypeCount);
    }
    return ntStatus;
}

// Each kind gets its stream capabilities from the HAL, then a terminal pin with the next node
// number is created and registered in the graph. The local reference is dropped whether or not
// registration succeeded. The output-type selector is added only for more than one kind and is
// initialized against this entity.
NTSTATUS CAudioEntity::BuildOutputPins(PAUDIOHAL pHal, PAUDIOGRAPH pGraph, ITerminalInfo* pTerminal, const ULONG* pulKinds,
                                       ULONG ulCount)
{
    PAGED_CODE();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < ulCount; ulIdx++) {
        StreamCapsRecord Record;
        RtlZeroMemory(&Record, sizeof(Record));
        ntStatus = pHal->GetStreamCaps(0, pulKinds[ulIdx], &Record);
        if (!NT_SUCCESS(ntStatus)) {
            // A capabilities failure stops the loop and returns that status. Pins registered
            // earlier stay, and no selector is built.
            break;
        }
        auto pPin = NewNode<CTerminalPin>(pGraph->GetPoolTag());
        if (pPin == nullptr) {
            // An allocation failure returns at once, skipping the selector, and earlier pins stay
            // registered.
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ntStatus = pPin->Create(NextNodeNumber(pHal), NodeKindOutputPin, pTerminal, ulIdx, pulKinds[ulIdx], Record);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = RegisterElement(pPin, pGraph);
        }
        pPin->Release();
    }
    if (NT_SUCCESS(ntStatus) && ulCount > 1) {
        auto pSelect = NewNode<COutputTypeSelector>(pGraph->GetPoolTag());
        if (pSelect == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ntStatus = pSelect->Create(NextNodeNumber(pHal));
        if (NT_SUCCESS(ntStatus)) {
            // Initialize queries ITerminalInfo from this entity and copies its kinds, so
            // m_ulTypeCount and m_aTypes must be final by this point.
            ntStatus = pSelect->Initialize(pHal, this);
        }
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = RegisterElement(pSelect, pGraph);
        }
        pSelect->Release();
    }
    return ntStatus;
}

VOID CUacOutputTerminal::RefreshPins(LONG lKind)
{
    // Refreshes every element of the given kind. For the output-type selector only the first match
    // is refreshed.
    for (ULONG ulIdx = 0; ulIdx < GetElementCount(); ulIdx++) {
        PAUDIOELEMENT pElement = GetElement(ulIdx);
        if (pElement->GetKind() == lKind) {
            pElement->Refresh();
            if (lKind == NodeKindOutputTypeSelect) {
                return;  // only the first one
            }
        }
    }
}

NTSTATUS CUacOutputTerminal::SelectKind(ULONG ulKind)
{
    PAGED_CODE();
    // Reselecting the current kind succeeds without any device traffic.
    if (ulKind == m_ulCurrentKind) {
        return STATUS_SUCCESS;
    }
    ULONG ulIdx = 0;
    while (ulIdx < m_ulTypeCount && m_aTypes[ulIdx].ulKind != ulKind) {
        ulIdx++;
    }
    if (ulIdx == m_ulTypeCount) {
        // A kind that no selectable type has is rejected.
        return STATUS_UNSUCCESSFUL;
    }
    m_ulCurrentKind = ulKind;
    // The statuses of the device write and the stored-kind write are ignored, so the current kind
    // changes even if either one fails.
    WriteActiveType(m_aTypes[ulIdx].usTerminalType);
    TerminalKindValue(m_pHal->GetDeviceObject(), SETTINGS_WRITE, m_lId, &ulKind);
    RefreshPins(NodeKindOutputPin);
    return STATUS_SUCCESS;
}

NTSTATUS CUacOutputTerminal::HandleInterrupt(ULONG, ULONG, PLONG)
{
    PAGED_CODE();
    USHORT usActive = 0;
    // When the device reports a different type, the current kind is kept and written back to the
    // stored value, overriding the device's report.
    if (NT_SUCCESS(ReadActiveType(&usActive)) && OutputTerminalKind(usActive) != m_ulCurrentKind) {
        // The device's report does not change the current kind; the stored one is renewed.
        ULONG ulKind = m_ulCurrentKind;
        TerminalKindValue(m_pHal->GetDeviceObject(), SETTINGS_WRITE, m_lId, &ulKind);
    }
    // The selector is refreshed before the pins, so it can compare the terminal's current kind
    // with its own cached one.
    RefreshPins(NodeKindOutputTypeSelect);
    RefreshPins(NodeKindOutputPin);
    // Terminal interrupts are handled through the stream engines; no node is reported.
    return STATUS_UNSUCCESSFUL;
}
