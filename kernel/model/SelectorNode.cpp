#include "ControlNodes.h"
#include "NodeSettings.h"

#include "config/Settings.h"

// Selector node in two forms. Create wraps a selector unit, which is given an input count, a
// selection persisted with NodeValue, and placeholder sources. CreateSoftware builds a unitless
// node with one given source. SetSelection updates the unit in the first form, then tells every
// registered dependent the new input through ISoftwareVolume. Apply and Refresh copy the selection
// from the node to the unit and back, and do nothing without a unit.
CSelectorNode::~CSelectorNode() { CInterfaceList::Destroy(m_pDependents); }

NTSTATUS CSelectorNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_ISelectorControl)) {
        return ReturnInterface(static_cast<ISelectorControl*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

NTSTATUS CSelectorNode::Create(PAUDIOHAL pHal, PSELECTORCONTROL pUnit, LONG lNodeId)
{
    PAGED_CODE();
    SetIdentity(lNodeId, NodeKindSelector);
    m_pUnit = pUnit;
    m_pDeviceObject = pHal->GetDeviceObject();
    m_pDependents = CInterfaceList::Create(NonPagedPool, POOLTAG_UAC1);
    if (m_pDependents == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS ntStatus = pUnit->GetInputCount(&m_ulInputCount);
    // Each input gets a placeholder source of 0. A unit with zero inputs sets no sources and still
    // succeeds.
    if (NT_SUCCESS(ntStatus) && m_ulInputCount != 0) {
        auto plZeros = static_cast<PLONG>(ExAllocatePoolWithTag(PagedPool, m_ulInputCount * sizeof(LONG), POOLTAG_TOPO));
        if (plZeros == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(plZeros, m_ulInputCount * sizeof(LONG));
        ntStatus = SetSources(m_ulInputCount, plZeros);
        // The temporary array is freed as soon as SetSources returns.
        ExFreePoolWithTag(plZeros, POOLTAG_TOPO);
    }
    if (NT_SUCCESS(ntStatus)) {
        // The unit's current selection is the starting value, and a stored value replaces it.
        ntStatus = pUnit->GetSelection(&m_ulInput);
    }
    if (NT_SUCCESS(ntStatus)) {
        ULONG ulStored = m_ulInput;
        if (NT_SUCCESS(NodeValue(m_pDeviceObject, SETTINGS_READ, m_lId, &ulStored, sizeof(ULONG)))) {
            m_ulInput = ulStored;
        }
        TrimSourceCount(m_ulInputCount);
    }
    return ntStatus;
}

NTSTATUS CSelectorNode::CreateSoftware(LONG lNodeId, LONG lSource)
{
    SetIdentity(lNodeId, NodeKindSelector);
    m_pDependents = CInterfaceList::Create(NonPagedPool, POOLTAG_UAC1);
    if (m_pDependents == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The software form starts with input 1 selected out of one input.
    m_ulInput = 1;
    m_ulInputCount = 1;
    return SetSources(1, &lSource);
}

NTSTATUS CSelectorNode::GetSelection(PULONG pulSelection)
{
    if (pulSelection == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulSelection = m_ulInput;
    return STATUS_SUCCESS;
}

NTSTATUS CSelectorNode::GetInputCount(PULONG pulCount)
{
    if (pulCount == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulCount = m_pUnit != nullptr ? m_ulInputCount : m_ulSourceCount;
    return STATUS_SUCCESS;
}

NTSTATUS CSelectorNode::NotifyDependents(ULONG ulSelection)
{
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < m_pDependents->GetCount(); ulIdx++) {
        PSOFTWAREVOLUME pDependent = nullptr;
        // A dependent without ISoftwareVolume fails the query, ends the loop and makes
        // SetSelection return that failure. Dependents before it have already been updated.
        ntStatus = m_pDependents->GetItem(ulIdx)->QueryInterface(IID_ISoftwareVolume, reinterpret_cast<PVOID*>(&pDependent));
        if (NT_SUCCESS(ntStatus)) {
            pDependent->SetSelectedInput(ulSelection);
            pDependent->Release();
        }
    }
    return ntStatus;
}

NTSTATUS CSelectorNode::SetSelection(ULONG ulSelection)
{
    PAGED_CODE();
    ULONG ulCount = 0;
    GetInputCount(&ulCount);
    // With a unit and 3 inputs, 1 to 3 are accepted. Without a unit, 0 to 3 are accepted.
    if (ulSelection > ulCount || (m_pUnit != nullptr && ulSelection == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pUnit != nullptr) {
        // The unit's status is ignored, so the selection is cached and persisted even if the unit
        // rejects it.
        m_pUnit->SetSelection(ulSelection);
        m_ulInput = ulSelection;
        NodeValue(m_pDeviceObject, SETTINGS_WRITE, m_lId, &m_ulInput, sizeof(ULONG));
    } else {
        m_ulInput = ulSelection;
    }
    return NotifyDependents(ulSelection);
}

NTSTATUS CSelectorNode::RegisterDependent(PUNKNOWN pDependent)
{
    return m_pDependents != nullptr ? m_pDependents->Append(pDependent) : STATUS_UNSUCCESSFUL;
}

NTSTATUS CSelectorNode::Apply()
{
    PAGED_CODE();
    // Pushes the cached selection, which may be a stored one, back to the unit.
    return m_pUnit != nullptr ? m_pUnit->SetSelection(m_ulInput) : STATUS_SUCCESS;
}

NTSTATUS CSelectorNode::Refresh()
{
    PAGED_CODE();
    // Reads the unit's selection into the cache without persisting it or notifying dependents.
    return m_pUnit != nullptr ? m_pUnit->GetSelection(&m_ulInput) : STATUS_SUCCESS;
}
