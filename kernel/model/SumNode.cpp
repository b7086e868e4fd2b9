/*
 * Sum node built for a mixer or extension unit. Create gives it one zeroed source slot per input.
 * When pin mode is on, it also answers ITerminalInfo so it can appear as a capture pin with one
 * fixed jack and an empty capability record.
 */
#include "ControlNodes.h"

NTSTATUS CSumNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_ISumPinMode)) {
        return ReturnInterface(static_cast<ISumPinMode*>(this), ppvObject);
    }
    // ITerminalInfo is offered only while m_bPinMode is set; otherwise the query goes on to the
    // common element interfaces.
    if (IsEqualGUID(riid, IID_ITerminalInfo) && m_bPinMode) {
        return ReturnInterface(static_cast<ITerminalInfo*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

NTSTATUS CSumNode::Create(LONG lNodeId, ULONG ulInputCount)
{
    SetIdentity(lNodeId, NodeKindSum);
    // With no inputs the node keeps an empty source list and nothing is allocated.
    if (ulInputCount == 0) {
        return STATUS_SUCCESS;
    }
    auto plZeros = static_cast<PLONG>(ExAllocatePoolWithTag(PagedPool, ulInputCount * sizeof(LONG), POOLTAG_TOPO));
    if (plZeros == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(plZeros, ulInputCount * sizeof(LONG));
    // SetSources copies the zeros into its own buffer, so the temporary array can be freed
    // straight away.
    NTSTATUS ntStatus = SetSources(ulInputCount, plZeros);
    ExFreePoolWithTag(plZeros, POOLTAG_TOPO);
    return ntStatus;
}

NTSTATUS CSumNode::GetKinds(ULONG ulCount, PULONG pulKinds)
{
    if (pulKinds == nullptr || ulCount < 1) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only the first slot is written; the caller's count just has to leave room for one kind.
    pulKinds[0] = 16;
    return STATUS_SUCCESS;
}

// The fixed pseudo-jack of a mixer shown as a capture pin.
NTSTATUS CSumNode::GetJackDescriptions(ULONG cbBuffer, PJackRecord pRecords, ULONG)
{
    // Only one record is filled, whatever the buffer size, and the third argument is ignored.
    if (pRecords == nullptr || cbBuffer < sizeof(JackRecord)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(pRecords, sizeof(JackRecord));
    pRecords->ChannelMapping = 3;
    pRecords->ConnectionType = 7;
    pRecords->GeoLocation = 14;
    pRecords->GenLocation = 1;
    pRecords->PortConnection = 1;
    pRecords->IsConnected = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CSumNode::GetCapabilityRecord(PStreamCapsRecord pRecord)
{
    if (pRecord == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The record is returned fully zeroed.
    RtlZeroMemory(pRecord, sizeof(*pRecord));
    return STATUS_SUCCESS;
}
