/*
 * Turns class 1.0 and class 2.0 selector and mixer unit descriptors into topology elements and
 * exposes the selector's current input as a control. BuildNodes checks the descriptor length, sets
 * the unit's ID and kind, copies the unit's source IDs through SetUnitSources, and registers one
 * graph node: a selector node for a selector unit and a sum node with one input per pin for a
 * mixer. GetSelection and SetSelection send a one-byte CUR request whose value comes from
 * SelectorValue. Interrupts on either unit report its single node.
 */
#include "ControlNodes.h"
#include "Uac1Entities.h"

#include <usb/usb.h>

// Selector unit: bUnitID 3, bNrInPins 4, baSourceID from 5.
NTSTATUS CUacSelectorUnit::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // Only ISelectorControl is answered here; every other interface falls through to the common
    // element interfaces.
    if (IsEqualGUID(riid, IID_ISelectorControl)) {
        return ReturnInterface(static_cast<ISelectorControl*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

// The count is bNrInPins, byte 4 of the descriptor, read as stored.
NTSTATUS CUacSelectorUnit::GetInputCount(PULONG pulCount)
{
    if (pulCount == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulCount = m_pucDescriptor[4];
    return STATUS_SUCCESS;
}

// Class 2.0 addresses the selector control (1) in the high byte; class 1.0 sends 0.
USHORT CUacSelectorUnit::SelectorValue() const
{
    return IsClass2() ? 0x0100 : 0;
}

NTSTATUS CUacSelectorUnit::GetSelection(PULONG pulSelection)
{
    PAGED_CODE();
    if (pulSelection == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR ucInput = 0;
    // The selection travels as a single byte, so the result is at most 255.
    NTSTATUS ntStatus = SendCurRequest(TRUE, SelectorValue(), &ucInput, 1);
    if (NT_SUCCESS(ntStatus)) {
        *pulSelection = ucInput;
    }
    return ntStatus;
}

NTSTATUS CUacSelectorUnit::SetSelection(ULONG ulSelection)
{
    PAGED_CODE();
    // Selections are 1-based: with bNrInPins 3, only 1, 2 and 3 pass, and 0 or 4 is rejected
    // before any request is sent.
    if (ulSelection == 0 || ulSelection > m_pucDescriptor[4]) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR ucInput = static_cast<UCHAR>(ulSelection);
    return SendCurRequest(FALSE, SelectorValue(), &ucInput, 1);
}

// Sources of a unit with bNrInPins inputs listed from byte 5.
static NTSTATUS SetUnitSources(CTopologyElement* pElement, const UCHAR* pucDescriptor)
{
    // bNrInPins is one byte, so at most 255 sources fit the local array.
    ULONG ulPins = pucDescriptor[4];
    if (ulPins == 0) {
        // A unit without inputs clears its source list instead of passing an empty array.
        return pElement->SetSources(0, nullptr);
    }
    LONG alSources[255];
    for (ULONG ulIdx = 0; ulIdx < ulPins; ulIdx++) {
        alSources[ulIdx] = pucDescriptor[5 + ulIdx];
    }
    return pElement->SetSources(ulPins, alSources);
}

NTSTATUS CUacSelectorUnit::BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph)
{
    PAGED_CODE();
    // The first test makes sure byte 4 exists before it is used as a length. With bNrInPins 3, the
    // descriptor must hold at least 8 bytes so that baSourceID reaches bytes 5 to 7.
    if (GetDescriptorLength() < 5 || GetDescriptorLength() < 5u + m_pucDescriptor[4]) {
        return STATUS_INVALID_PARAMETER;
    }
    SetIdentity(m_pucDescriptor[3], ENTITY_KIND_SELECTOR_UNIT);
    NTSTATUS ntStatus = SetUnitSources(this, m_pucDescriptor);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // The node is allocated from the graph's pool tag and numbered after the entities already in
    // the HAL.
    auto pNode = NewNode<CSelectorNode>(pGraph->GetPoolTag());
    if (pNode == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ntStatus = pNode->Create(pHal, this, NextNodeNumber(pHal));
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = RegisterElement(pNode, pGraph);
    }
    // This function's reference is dropped whether Create and registration succeeded or not.
    pNode->Release();
    return ntStatus;
}

// The control selector and channel are ignored, because the unit has only one node to report.
NTSTATUS CUacSelectorUnit::HandleInterrupt(ULONG, ULONG, PLONG plNodeId) { return ReportSingleNode(plNodeId); }

// Mixer unit: bUnitID 3, bNrInPins 4, baSourceID from 5; its controls are not used.
NTSTATUS CUacMixerUnit::BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph)
{
    PAGED_CODE();
    // A class 2.0 extension unit is built as a mixer: its pins follow wExtensionCode, so
    // bNrInPins sits two bytes further on; its controls are not used.
    BOOLEAN bExtension = IsClass2() && m_pucDescriptor[2] == ENTITY_KIND_EXTENSION_UNIT;
    // For an extension unit the pin count is at byte 6 instead of 4, so every later offset moves
    // by two.
    ULONG ulPinsAt = bExtension ? 6 : 4;
    if (GetDescriptorLength() < ulPinsAt + 1 || GetDescriptorLength() < ulPinsAt + 1 + m_pucDescriptor[ulPinsAt]) {
        return STATUS_INVALID_PARAMETER;
    }
    SetIdentity(m_pucDescriptor[3], bExtension ? ENTITY_KIND_EXTENSION_UNIT : ENTITY_KIND_MIXER_UNIT);
    ULONG ulPins = m_pucDescriptor[ulPinsAt];
    // Shifting the pointer back by four lets SetUnitSources read its byte 4 and byte 5 onward as
    // ulPinsAt and the sources after it. For an extension unit the count comes from byte 6 and the
    // sources from byte 7.
    NTSTATUS ntStatus = SetUnitSources(this, m_pucDescriptor + ulPinsAt - 4);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    auto pNode = NewNode<CSumNode>(pGraph->GetPoolTag());
    if (pNode == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The sum node gets one input slot for each pin of the unit.
    ntStatus = pNode->Create(NextNodeNumber(pHal), ulPins);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = RegisterElement(pNode, pGraph);
    }
    pNode->Release();
    return ntStatus;
}

NTSTATUS CUacMixerUnit::HandleInterrupt(ULONG, ULONG, PLONG plNodeId) { return ReportSingleNode(plNodeId); }
