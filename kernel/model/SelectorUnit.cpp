#include "ControlNodes.h"
#include "Uac1Entities.h"

#include <usb/usb.h>

// Selector unit: bUnitID 3, bNrInPins 4, baSourceID from 5.
NTSTATUS CUacSelectorUnit::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_ISelectorControl)) {
        return ReturnInterface(static_cast<ISelectorControl*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

NTSTATUS CUacSelectorUnit::GetInputCount(PULONG pulCount)
{
    if (pulCount == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulCount = m_pucDescriptor[4];
    return STATUS_SUCCESS;
}

NTSTATUS CUacSelectorUnit::GetSelection(PULONG pulSelection)
{
    PAGED_CODE();
    if (pulSelection == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR ucInput = 0;
    NTSTATUS ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC_GET_CUR, 0, &ucInput, 1);
    if (NT_SUCCESS(ntStatus)) {
        *pulSelection = ucInput;
    }
    return ntStatus;
}

NTSTATUS CUacSelectorUnit::SetSelection(ULONG ulSelection)
{
    PAGED_CODE();
    if (ulSelection == 0 || ulSelection > m_pucDescriptor[4]) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR ucInput = static_cast<UCHAR>(ulSelection);
    return SendRequest(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC_SET_CUR, 0, &ucInput, 1);
}

// Sources of a unit with bNrInPins inputs listed from byte 5.
static NTSTATUS SetUnitSources(CTopologyElement* pElement, const UCHAR* pucDescriptor)
{
    ULONG ulPins = pucDescriptor[4];
    if (ulPins == 0) {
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
    if (GetDescriptorLength() < 5 || GetDescriptorLength() < 5u + m_pucDescriptor[4]) {
        return STATUS_INVALID_PARAMETER;
    }
    SetIdentity(m_pucDescriptor[3], ENTITY_KIND_SELECTOR_UNIT);
    NTSTATUS ntStatus = SetUnitSources(this, m_pucDescriptor);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    auto pNode = NewNode<CSelectorNode>(pGraph->GetPoolTag());
    if (pNode == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ntStatus = pNode->Create(pHal, this, NextNodeNumber(pHal));
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = RegisterElement(pNode, pGraph);
    }
    pNode->Release();
    return ntStatus;
}

NTSTATUS CUacSelectorUnit::HandleInterrupt(ULONG, ULONG, PLONG plNodeId)
{
    if (plNodeId == nullptr || GetElementCount() != 1) {
        return STATUS_UNSUCCESSFUL;
    }
    *plNodeId = GetElement(0)->GetId();
    return STATUS_SUCCESS;
}

// Mixer unit: bUnitID 3, bNrInPins 4, baSourceID from 5; its controls are not used.
NTSTATUS CUacMixerUnit::BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph)
{
    PAGED_CODE();
    if (GetDescriptorLength() < 5 || GetDescriptorLength() < 5u + m_pucDescriptor[4]) {
        return STATUS_INVALID_PARAMETER;
    }
    SetIdentity(m_pucDescriptor[3], ENTITY_KIND_MIXER_UNIT);
    NTSTATUS ntStatus = SetUnitSources(this, m_pucDescriptor);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    auto pNode = NewNode<CSumNode>(pGraph->GetPoolTag());
    if (pNode == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ntStatus = pNode->Create(NextNodeNumber(pHal), m_pucDescriptor[4]);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = RegisterElement(pNode, pGraph);
    }
    pNode->Release();
    return ntStatus;
}

NTSTATUS CUacMixerUnit::HandleInterrupt(ULONG, ULONG, PLONG plNodeId)
{
    if (plNodeId == nullptr || GetElementCount() != 1) {
        return STATUS_UNSUCCESSFUL;
    }
    *plNodeId = GetElement(0)->GetId();
    return STATUS_SUCCESS;
}
