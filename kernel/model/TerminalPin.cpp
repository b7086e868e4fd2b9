/*
 * Topology pin for one terminal type. Create takes its ID, kind, jack kind and stream capability
 * record, and caches the terminal's jack records for that type. GetJackDescriptions serves the
 * cache, and Refresh asks the terminal to rewrite it with current presence. An output pin gets a
 * single source slot set to 0.
 */
#include "ControlNodes.h"

CTerminalPin::~CTerminalPin()
{
    if (m_pJacks != nullptr) {
        ExFreePoolWithTag(m_pJacks, POOLTAG_UAC1);
    }
}

NTSTATUS CTerminalPin::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_ITerminalInfo)) {
        return ReturnInterface(static_cast<ITerminalInfo*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

NTSTATUS CTerminalPin::Create(LONG lNodeId, LONG lKind, PTERMINALINFO pTerminal, ULONG ulTypeIndex,
                              ULONG ulJackKind, const StreamCapsRecord& Record)
{
    PAGED_CODE();
    SetIdentity(lNodeId, lKind);
    m_pTerminal = pTerminal;
    m_ulTypeIndex = ulTypeIndex;
    m_ulJackKind = ulJackKind;
    m_Record = Record;
    // Only output pins get a source list: one slot holding 0.
    if (lKind == NodeKindOutputPin) {
        LONG lZero = 0;
        NTSTATUS ntStatus = SetSources(1, &lZero);
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
    }
    // The jack count is taken from the terminal for this type index, and the cache is sized once
    // from it.
    m_ulJackCount = pTerminal->GetJackCount(ulTypeIndex);
    if (m_ulJackCount == 0) {
        return STATUS_SUCCESS;
    }
    m_pJacks = static_cast<PJackRecord>(ExAllocatePoolWithTag(NonPagedPool, m_ulJackCount * sizeof(JackRecord), POOLTAG_UAC1));
    if (m_pJacks == nullptr) {
        // The count is reset so that GetJackDescriptions and Refresh treat the pin as having no
        // jacks.
        m_ulJackCount = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pJacks, m_ulJackCount * sizeof(JackRecord));
    // A failed presence read still fills the records; it is not a reason to fail the pin.
    pTerminal->GetJackDescriptions(m_ulJackCount * sizeof(JackRecord), m_pJacks, ulTypeIndex);
    return STATUS_SUCCESS;
}

NTSTATUS CTerminalPin::GetKinds(ULONG ulCount, PULONG pulKinds)
{
    if (pulKinds == nullptr || ulCount < 1) {
        return STATUS_INVALID_PARAMETER;
    }
    // The pin reports exactly one kind, the one given to Create.
    pulKinds[0] = m_ulJackKind;
    return STATUS_SUCCESS;
}

NTSTATUS CTerminalPin::SelectKind(ULONG ulKind)
{
    // The only kind that can be selected is the pin's own.
    return ulKind == m_ulJackKind ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CTerminalPin::GetJackDescriptions(ULONG cbBuffer, PJackRecord pRecords, ULONG)
{
    // A pin without jacks answers every description request with STATUS_INVALID_PARAMETER.
    if (pRecords == nullptr || m_ulJackCount == 0 || cbBuffer < m_ulJackCount * sizeof(JackRecord)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Callers get a copy of the cache as of the last Create or Refresh.
    RtlCopyMemory(pRecords, m_pJacks, m_ulJackCount * sizeof(JackRecord));
    return STATUS_SUCCESS;
}

NTSTATUS CTerminalPin::GetCapabilityRecord(PStreamCapsRecord pRecord)
{
    if (pRecord == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pRecord = m_Record;
    return STATUS_SUCCESS;
}

NTSTATUS CTerminalPin::Refresh()
{
    PAGED_CODE();
    if (m_ulJackCount == 0) {
        return STATUS_SUCCESS;
    }
    // The terminal rewrites the cached records in place, and its status is passed on to the
    // caller.
    return m_pTerminal->GetJackDescriptions(m_ulJackCount * sizeof(JackRecord), m_pJacks, m_ulTypeIndex);
}
