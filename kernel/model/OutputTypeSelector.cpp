#include "ControlNodes.h"
#include "NodeSettings.h"

#include "config/Settings.h"

// Node that exposes its terminal's selectable output kinds. Create, then Initialize, must run once
// the terminal's type list is built, since Initialize copies the kinds and the current kind.
// SelectKind drives the terminal's SelectKind, asks the HAL's IMiniportUpdate to update the
// miniport for that terminal, and has every registered IControlState dependent load its state for
// the new kind. If any step fails, the previous kind is restored. A successful choice is persisted
// with NodeValue under the node's ID.
COutputTypeSelector::~COutputTypeSelector() { CInterfaceList::Destroy(m_pDependents); }

NTSTATUS COutputTypeSelector::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_IOutputTypeSelect)) {
        return ReturnInterface(static_cast<IOutputTypeSelect*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

NTSTATUS COutputTypeSelector::Create(LONG lNodeId)
{
    SetIdentity(lNodeId, NodeKindOutputTypeSelect);
    m_pDependents = CInterfaceList::Create(NonPagedPool, POOLTAG_UAC1);
    if (m_pDependents == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    LONG lZero = 0;
    // The node has a single source of 0.
    return SetSources(1, &lZero);
}

NTSTATUS COutputTypeSelector::Initialize(PAUDIOHAL pHal, PAUDIOELEMENT pTerminal)
{
    PAGED_CODE();
    if (pHal == nullptr || pTerminal == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PTERMINALINFO pInfo = nullptr;
    NTSTATUS ntStatus = pTerminal->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID*>(&pInfo));
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // m_pTerminal and m_pTerminalElement hold no reference of their own. They stay valid only
    // while the terminal that owns this node lives.
    pInfo->Release();  // the terminal owns this node; no reference back
    m_pHal = pHal;
    m_pTerminalElement = pTerminal;
    m_pTerminal = pInfo;
    m_pDeviceObject = pHal->GetDeviceObject();
    m_ulKindCount = pInfo->GetKindCount();
    // The count must fit m_aulKinds (1 to 5). Outside that range the count is zeroed and the call
    // fails.
    if (m_ulKindCount < 1 || m_ulKindCount > MAX_TERMINAL_KINDS) {
        m_ulKindCount = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ntStatus = pInfo->GetKinds(m_ulKindCount, m_aulKinds);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    m_ulCurrentKind = pInfo->GetCurrentKind();
    ULONG ulStored = m_ulCurrentKind;
    // A stored kind replaces only the cached value. The terminal is not changed here, and
    // GetCurrentKind reads the terminal again anyway.
    if (NT_SUCCESS(NodeValue(m_pDeviceObject, SETTINGS_READ, m_lId, &ulStored, sizeof(ULONG)))) {
        m_ulCurrentKind = ulStored;
    }
    return STATUS_SUCCESS;
}

ULONG COutputTypeSelector::GetCurrentKind()
{
    if (m_pTerminal != nullptr) {
        m_ulCurrentKind = m_pTerminal->GetCurrentKind();
    }
    return m_ulCurrentKind;
}

NTSTATUS COutputTypeSelector::GetKinds(ULONG ulCount, PULONG pulKinds)
{
    if (pulKinds == nullptr || ulCount < m_ulKindCount) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(pulKinds, m_aulKinds, m_ulKindCount * sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS COutputTypeSelector::SelectKind(ULONG ulKind)
{
    PAGED_CODE();
    // The check is against the cached kind, not the terminal's kind.
    if (ulKind == m_ulCurrentKind) {
        return STATUS_SUCCESS;
    }
    if (m_pTerminal == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG ulPrevious = m_ulCurrentKind;
    NTSTATUS ntStatus = m_pTerminal->SelectKind(ulKind);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    m_ulCurrentKind = ulKind;
    LONG lTerminalId = m_pTerminalElement->GetId();
    PMINIPORTUPDATE pUpdate = nullptr;
    PCALLBACK_OBJECT pCallbackObject = nullptr;
    // If the HAL has no IMiniportUpdate, ntStatus is a failure, the dependent loop is skipped and
    // the change is rolled back. In that case every SelectKind that changes the kind fails.
    ntStatus = m_pHal->QueryInterface(IID_IMiniportUpdate, reinterpret_cast<PVOID*>(&pUpdate));
    if (NT_SUCCESS(ntStatus)) {
        // Set before UpdateMiniport and left set whatever that call returns.
        m_bChangePending = TRUE;
        ntStatus = pUpdate->UpdateMiniport(lTerminalId);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = pUpdate->GetCallbackObject(&pCallbackObject);
        }
        pUpdate->Release();
    }
    // Dependents load in registration order, and the loop stops at the first failure. Dependents
    // that already loaded are not reloaded on rollback.
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < m_pDependents->GetCount(); ulIdx++) {
        ntStatus = static_cast<PCONTROLSTATE>(m_pDependents->GetItem(ulIdx))->LoadState(ulKind, pCallbackObject);
    }
    if (!NT_SUCCESS(ntStatus)) {
        // The terminal is selected back to the previous kind, which rewrites the device's type and
        // the stored kind. That call's status is ignored.
        m_pTerminal->SelectKind(ulPrevious);
        m_ulCurrentKind = ulPrevious;
        return ntStatus;
    }
    NodeValue(m_pDeviceObject, SETTINGS_WRITE, m_lId, &ulKind, sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS COutputTypeSelector::RegisterDependent(PCONTROLSTATE pDependent)
{
    return m_pDependents != nullptr ? m_pDependents->Append(pDependent) : STATUS_UNSUCCESSFUL;
}

NTSTATUS COutputTypeSelector::Refresh()
{
    PAGED_CODE();
    if (m_pTerminal == nullptr) {
        return STATUS_SUCCESS;
    }
    ULONG ulKind = m_pTerminal->GetCurrentKind();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (ulKind != m_ulCurrentKind) {
        // The cached kind is still the old one here, so SelectKind goes through. Its call to the
        // terminal returns at once because the terminal already has ulKind, then the miniport
        // update and the dependents follow. The stored value is written before that outcome is
        // known.
        NodeValue(m_pDeviceObject, SETTINGS_WRITE, m_lId, &ulKind, sizeof(ULONG));
        ntStatus = SelectKind(ulKind);
    }
    m_ulCurrentKind = ulKind;
    return ntStatus;
}
