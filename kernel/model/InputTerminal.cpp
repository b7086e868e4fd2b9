/*
 * Models an input terminal as a single capture-side pin node, with its kind, its jacks and its
 * stream capability record. BuildNodes reads the terminal type, reads the jack list when the
 * terminal answers connector requests, and asks the HAL for the caps. It then creates one
 * CTerminalPin with type index 0. Class 2.0 terminals also report a clock source, and interrupts
 * on the connector make the pin re-read its jacks.
 */
#include "ControlNodes.h"
#include "Uac1Entities.h"

// Input terminal: bTerminalID 3, wTerminalType 4, bAssocTerminal 6, bNrChannels 7,
// wChannelConfig 8, iChannelNames 10, iTerminal 11. Class 2.0: bCSourceID 7,
// bNrChannels 8, bmChannelConfig 9, iChannelNames 13, bmControls 14, iTerminal 16.
#define IT_LENGTH 12
#define IT2_LENGTH 17
#define IT2_CLOCK_SOURCE 7
#define IT2_CONTROLS 14
#define TERMINAL_CONNECTOR_READABLE 0x04  // bmControls bit 2
#define UAC2_TE_CONNECTOR 2

NTSTATUS CUacInputTerminal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_ITerminalInfo)) {
        return ReturnInterface(static_cast<ITerminalInfo*>(this), ppvObject);
    }
    if (IsEqualGUID(riid, IID_IClockLink) && IsClass2()) {
        return ReturnInterface(static_cast<IClockLink*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

// Class 2.0 headset terminals (0x0402) show themselves as headphones like 0x0401.
ULONG CUacInputTerminal::GetCurrentKind()
{
    // Kinds are derived from the terminal type read in BuildNodes, so this must not be called
    // before BuildNodes has set m_usTerminalType.
    return IsClass2() && m_usTerminalType == 0x0402 ? InputTerminalKind(0x0401) : InputTerminalKind(m_usTerminalType);
}

NTSTATUS CUacInputTerminal::GetClockSourceId(PULONG pulClockId)
{
    if (pulClockId == nullptr || !IsClass2()) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulClockId = m_pucDescriptor[IT2_CLOCK_SOURCE];
    return STATUS_SUCCESS;
}

// Class 1.0 terminals always answer the vendor jack requests; class 2.0 ones only with a
// readable connector control.
BOOLEAN CUacInputTerminal::HasConnectorControl() const
{
    return !IsClass2() || (m_pucDescriptor[IT2_CONTROLS] & TERMINAL_CONNECTOR_READABLE) != 0;
}

NTSTATUS CUacInputTerminal::GetKinds(ULONG ulCount, PULONG pulKinds)
{
    // The single kind this terminal offers is written to the first slot, so a buffer of at least
    // one entry is required.
    if (pulKinds == nullptr || ulCount < 1) {
        return STATUS_INVALID_PARAMETER;
    }
    pulKinds[0] = GetCurrentKind();
    return STATUS_SUCCESS;
}

NTSTATUS CUacInputTerminal::SelectKind(ULONG ulKind)
{
    return ulKind == GetCurrentKind() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

ULONG CUacInputTerminal::GetJackCount(ULONG)
{
    // For types without jacks, zero is reported even when BuildNodes read a jack list.
    return TerminalTypeHasJacks(m_usTerminalType) ? m_Jacks.ulCount : 0;
}

NTSTATUS CUacInputTerminal::GetJackDescriptions(ULONG cbBuffer, PJackRecord pRecords, ULONG)
{
    PAGED_CODE();
    // These are exactly the terminals for which BuildNodes skipped ReadJackList, so m_Jacks holds
    // nothing to read presence for.
    if (m_usTerminalType == TERMINAL_TYPE_USB_STREAMING || !HasConnectorControl()) {
        return STATUS_INVALID_PARAMETER;
    }
    return ReadJacksWithPresence(this, &m_Jacks, cbBuffer, pRecords);
}

NTSTATUS CUacInputTerminal::BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph)
{
    PAGED_CODE();
    // Class 2.0 needs 17 bytes because bmControls at 14 and iTerminal at 16 come after the clock
    // source; class 1.0 ends at iTerminal, byte 11.
    if (GetDescriptorLength() < (IsClass2() ? IT2_LENGTH : IT_LENGTH)) {
        return STATUS_INVALID_PARAMETER;
    }
    SetIdentity(m_pucDescriptor[3], ENTITY_KIND_INPUT_TERMINAL);
    SetSources(0, nullptr);
    // wTerminalType is little-endian at bytes 4 and 5.
    m_usTerminalType = static_cast<USHORT>(m_pucDescriptor[4] | (m_pucDescriptor[5] << 8));
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (m_usTerminalType != TERMINAL_TYPE_USB_STREAMING && HasConnectorControl()) {
        // A failed jack read aborts the build before any pin is created.
        ntStatus = ReadJackList(this, &m_Jacks);
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
    }
    StreamCapsRecord Record;
    // The record is zeroed so that fields GetStreamCaps does not fill reach the pin as zero.
    RtlZeroMemory(&Record, sizeof(Record));
    ntStatus = pHal->GetStreamCaps(1, InputTerminalCapsKind(m_usTerminalType), &Record);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    auto pPin = NewNode<CTerminalPin>(pGraph->GetPoolTag());
    if (pPin == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Input terminals have exactly one selectable type, so the type index is 0 and the jack kind
    // is the terminal's current kind.
    ntStatus = pPin->Create(NextNodeNumber(pHal), NodeKindInputPin, this, 0, GetCurrentKind(), Record);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = RegisterElement(pPin, pGraph);
    }
    pPin->Release();
    return ntStatus;
}

NTSTATUS CUacInputTerminal::HandleInterrupt(ULONG ulControlSelector, ULONG ulChannel, PLONG plNodeId)
{
    PAGED_CODE();
    // Class 2.0 interrupts are handled only for the connector control on channel 0; for class 1.0
    // every interrupt is taken as a jack change.
    if (IsClass2() && (ulControlSelector != UAC2_TE_CONNECTOR || ulChannel != 0)) {
        return STATUS_UNSUCCESSFUL;
    }
    // With a null plNodeId the loop never runs and the interrupt is reported as unhandled.
    // Otherwise the first input pin re-reads its jacks and its ID is reported.
    for (ULONG ulIdx = 0; plNodeId != nullptr && ulIdx < GetElementCount(); ulIdx++) {
        PAUDIOELEMENT pElement = GetElement(ulIdx);
        if (pElement->GetKind() == NodeKindInputPin) {
            pElement->Refresh();
            *plNodeId = pElement->GetId();
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}
