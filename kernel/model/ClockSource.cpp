/*
 * Exposes a class 2.0 clock source as an entity that queries the device over class-interface
 * control requests and as a graph node that answers from a cached frequency list.
 * CUac2ClockSource::BuildNodes runs first: it reads the subrange count, reads the discrete
 * frequencies into a scratch buffer, and copies them into a new CClockNode that is then registered
 * in the graph. After that, node queries for the list and the current rate are served from the
 * node's own fields without touching the device. Rate changes go through the node to the entity's
 * SetFrequency, which writes the device and then records the rate back on the node.
 */
#include "Uac2Entities.h"

#include <usb/usb.h>

#define CLOCK_SOURCE_LENGTH 8
#define CLOCK_VALUE_FREQUENCY 0x0100  // CS_SAM_FREQ_CONTROL << 8
#define CLOCK_VALUE_VALID 0x0200      // CS_CLOCK_VALID_CONTROL << 8
#define CLOCK_RANGE_HEADER 2          // wNumSubRanges
#define CLOCK_SUBRANGE 12             // dMIN, dMAX, dRES

// Assembles a little-endian 32-bit value, the byte order of the RANGE and CUR payloads; for
// example bytes 0x80, 0xBB, 0x00, 0x00 give 0xBB80, which is 48000.
static ULONG ReadLe32(const UCHAR* pucData)
{
    return static_cast<ULONG>(pucData[0]) | (static_cast<ULONG>(pucData[1]) << 8) |
           (static_cast<ULONG>(pucData[2]) << 16) | (static_cast<ULONG>(pucData[3]) << 24);
}

// ---- clock node ----
CClockNode::~CClockNode()
{
    if (m_pulFrequencies != nullptr) {
        ExFreePoolWithTag(m_pulFrequencies, POOLTAG_CLOC);
    }
}

NTSTATUS CClockNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_IClockSource)) {
        return ReturnInterface(static_cast<IClockSource*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

VOID CClockNode::Bind(LONG lNodeId, CUac2ClockSource* pEntity)
{
    SetIdentity(lNodeId, NodeKindClock);
    m_pEntity = pEntity;
}

NTSTATUS CClockNode::GetFrequencies(PULONG pulCount, PULONG pulFrequencies)
{
    // The caller's buffer must hold the whole cached list, so no partial copy is made; this
    // differs from the entity's GetFrequencies, which trims to the caller's capacity.
    if (pulCount == nullptr || pulFrequencies == nullptr || *pulCount < m_ulFrequencyCount) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(pulFrequencies, m_pulFrequencies, m_ulFrequencyCount * sizeof(ULONG));
    *pulCount = m_ulFrequencyCount;
    return STATUS_SUCCESS;
}

NTSTATUS CClockNode::GetFrequencyCount(PULONG pulCount)
{
    if (pulCount == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulCount = m_ulFrequencyCount;
    return STATUS_SUCCESS;
}

NTSTATUS CClockNode::SetFrequency(ULONG ulFrequency)
{
    // There is no null check on m_pEntity beyond the ternary, so an unbound node returns
    // STATUS_UNSUCCESSFUL rather than faulting.
    PAGED_CODE();
    // The entity records the accepted frequency here.
    return m_pEntity != nullptr ? m_pEntity->SetFrequency(ulFrequency) : STATUS_UNSUCCESSFUL;
}

NTSTATUS CClockNode::GetFrequency(PULONG pulFrequency)
{
    if (pulFrequency == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pulFrequency = m_ulCurrentFrequency;
    return STATUS_SUCCESS;
}

NTSTATUS CClockNode::GetClockValid(PUCHAR pucValid)
{
    PAGED_CODE();
    return m_pEntity != nullptr ? m_pEntity->GetClockValid(pucValid) : STATUS_UNSUCCESSFUL;
}

NTSTATUS CClockNode::SetFrequencyList(ULONG ulCount, const ULONG* pulFrequencies)
{
    // A null list or more than CLOCK_MAX_FREQUENCIES (30) entries is refused before anything
    // changes, so the old list stays in place.
    if (pulFrequencies == nullptr || ulCount > CLOCK_MAX_FREQUENCIES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PULONG pulCopy = nullptr;
    // A zero count leaves pulCopy null, so the old list is freed and the node ends up with an
    // empty list.
    if (ulCount != 0) {
        pulCopy = static_cast<PULONG>(ExAllocatePoolWithTag(NonPagedPool, ulCount * sizeof(ULONG), POOLTAG_CLOC));
        if (pulCopy == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(pulCopy, pulFrequencies, ulCount * sizeof(ULONG));
    }
    // The new copy is allocated before the old buffer is freed, so a failed allocation leaves the
    // previous list and count intact.
    if (m_pulFrequencies != nullptr) {
        ExFreePoolWithTag(m_pulFrequencies, POOLTAG_CLOC);
    }
    m_pulFrequencies = pulCopy;
    m_ulFrequencyCount = ulCount;
    return STATUS_SUCCESS;
}

// ---- clock source entity ----
NTSTATUS CUac2ClockSource::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_IClockSource)) {
        return ReturnInterface(static_cast<IClockSource*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

NTSTATUS CUac2ClockSource::GetFrequencyCount(PULONG pulCount)
{
    PAGED_CODE();
    if (pulCount == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The buffer has room for the 2-byte wNumSubRanges header plus one 12-byte subrange (14
    // bytes); only the header is used, and the device may send fewer bytes than this.
    UCHAR aucRange[CLOCK_RANGE_HEADER + CLOCK_SUBRANGE];
    RtlZeroMemory(aucRange, sizeof(aucRange));
    ULONG cbReturned = 0;
    NTSTATUS ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_REQUEST_RANGE, CLOCK_VALUE_FREQUENCY,
                                    aucRange, sizeof(aucRange), &cbReturned);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    if (cbReturned < CLOCK_RANGE_HEADER) {
        DbgPrint("Clock %d: RANGE reply of %u bytes has no subrange count\n", m_lId, cbReturned);
        return STATUS_UNSUCCESSFUL;
    }
    *pulCount = static_cast<ULONG>(aucRange[0] | (aucRange[1] << 8));
    return STATUS_SUCCESS;
}

NTSTATUS CUac2ClockSource::GetFrequencies(PULONG pulCount, PULONG pulFrequencies)
{
    PAGED_CODE();
    if (pulCount == nullptr || pulFrequencies == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ulListed = 0;
    NTSTATUS ntStatus = GetFrequencyCount(&ulListed);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // The count is trimmed to the caller's capacity, so a device listing 5 rates read into a
    // 3-entry buffer yields only the first 3.
    ULONG ulCount = ulListed < *pulCount ? ulListed : *pulCount;
    // A reply of more subranges than any clock list may hold would not fit a control
    // transfer's length; such a clock has failed already.
    if (ulCount > CLOCK_MAX_FREQUENCIES) {
        DbgPrint("Clock %d: %u frequencies, at most %u are supported\n", m_lId, ulCount, CLOCK_MAX_FREQUENCIES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Sizes the request to exactly the subranges wanted; for 3 rates that is 2 + 3 * 12 = 38
    // bytes, so the device's reply is cut to that length.
    ULONG cbList = CLOCK_RANGE_HEADER + CLOCK_SUBRANGE * ulCount;
    auto pucList = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, cbList, POOLTAG_UA20));
    if (pucList == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pucList, cbList);
    ULONG cbReturned = 0;
    ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_REQUEST_RANGE, CLOCK_VALUE_FREQUENCY, pucList,
                           cbList, &cbReturned);
    // Only the subranges the reply really carries are read.
    if (NT_SUCCESS(ntStatus) && cbReturned < cbList) {
        DbgPrint("Clock %d: RANGE reply of %u bytes is short of the %u subranges it lists\n", m_lId, cbReturned,
                 ulCount);
        ntStatus = STATUS_UNSUCCESSFUL;
    }
    // Each subrange holds dMIN, dMAX and dRES at offsets 0, 4 and 8; the loop stops at the first
    // failure, so on error the output array may be partly written while *pulCount keeps its input
    // value.
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < ulCount; ulIdx++) {
        const UCHAR* pucSubrange = pucList + CLOCK_RANGE_HEADER + ulIdx * CLOCK_SUBRANGE;
        ULONG ulMin = ReadLe32(pucSubrange);
        ULONG ulMax = ReadLe32(pucSubrange + 4);
        ULONG ulRes = ReadLe32(pucSubrange + 8);
        // Only discrete rates are accepted, meaning dMIN equals dMAX and dRES is zero; a subrange
        // such as 44100..48000 fails the whole read.
        if (ulMin != ulMax || ulRes != 0) {
            DbgPrint("Clock %d: continuous frequency range %u..%u is not supported\n", m_lId, ulMin, ulMax);
            ntStatus = STATUS_INVALID_PARAMETER;
            break;
        }
        pulFrequencies[ulIdx] = ulMin;
    }
    if (NT_SUCCESS(ntStatus)) {
        *pulCount = ulCount;
    }
    ExFreePoolWithTag(pucList, POOLTAG_UA20);
    return ntStatus;
}

NTSTATUS CUac2ClockSource::SetFrequency(ULONG ulFrequency)
{
    PAGED_CODE();
    // CUR takes the rate as 4 little-endian bytes, so 48000 is sent as 0x80, 0xBB, 0x00, 0x00.
    UCHAR aucFrequency[4] = {static_cast<UCHAR>(ulFrequency), static_cast<UCHAR>(ulFrequency >> 8),
                             static_cast<UCHAR>(ulFrequency >> 16), static_cast<UCHAR>(ulFrequency >> 24)};
    NTSTATUS ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC2_REQUEST_CUR, CLOCK_VALUE_FREQUENCY,
                                    aucFrequency, sizeof(aucFrequency));
    // The node records the rate only after the device accepts it, so the node's GetFrequency never
    // reports a rate the device refused.
    if (NT_SUCCESS(ntStatus) && m_pNode != nullptr) {
        m_pNode->RecordFrequency(ulFrequency);
    }
    return ntStatus;
}

NTSTATUS CUac2ClockSource::GetFrequency(PULONG pulFrequency)
{
    PAGED_CODE();
    if (pulFrequency == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR aucFrequency[4] = {};
    NTSTATUS ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_REQUEST_CUR, CLOCK_VALUE_FREQUENCY,
                                    aucFrequency, sizeof(aucFrequency));
    if (NT_SUCCESS(ntStatus)) {
        *pulFrequency = ReadLe32(aucFrequency);
    }
    return ntStatus;
}

NTSTATUS CUac2ClockSource::GetClockValid(PUCHAR pucValid)
{
    PAGED_CODE();
    if (pucValid == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The valid flag is a single byte read straight into the caller's buffer.
    return SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_REQUEST_CUR, CLOCK_VALUE_VALID, pucValid, 1);
}

NTSTATUS CUac2ClockSource::BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph)
{
    PAGED_CODE();
    // An 8-byte clock source descriptor is needed; byte 3 is the clock's ID, and a clock source
    // takes no input entities.
    if (GetDescriptorLength() < CLOCK_SOURCE_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    SetIdentity(m_pucDescriptor[3], ENTITY_KIND_CLOCK_SOURCE);
    SetSources(0, nullptr);
    ULONG ulCount = 0;
    NTSTATUS ntStatus = GetFrequencyCount(&ulCount);
    // A clock that reports zero frequencies or fails the count request gets no node at all.
    if (!NT_SUCCESS(ntStatus) || ulCount == 0) {
        DbgPrint("Clock %d: no sampling frequencies\n", m_lId);
        return STATUS_UNSUCCESSFUL;
    }
    if (ulCount > CLOCK_MAX_FREQUENCIES) {
        DbgPrint("Clock %d: %u frequencies, at most %u are supported\n", m_lId, ulCount, CLOCK_MAX_FREQUENCIES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto pulScratch = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, ulCount * sizeof(ULONG), POOLTAG_CLOC));
    if (pulScratch == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto pNode = NewNode<CClockNode>(pGraph->GetPoolTag());
    if (pNode == nullptr) {
        ExFreePoolWithTag(pulScratch, POOLTAG_CLOC);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The node is bound to this entity before the list is read, so that SetFrequency and
    // GetClockValid on it reach the device.
    pNode->Bind(NextNodeNumber(pHal), this);
    ULONG ulRead = ulCount;
    ntStatus = GetFrequencies(&ulRead, pulScratch);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pNode->SetFrequencyList(ulRead, pulScratch);
    }
    // The scratch buffer is freed on both paths because the node keeps its own non-paged copy.
    ExFreePoolWithTag(pulScratch, POOLTAG_CLOC);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = RegisterElement(pNode, pGraph);
    }
    // m_pNode is set only after registration succeeds, so SetFrequency records rates only on a
    // node that is in the graph.
    if (NT_SUCCESS(ntStatus)) {
        m_pNode = pNode;
    }
    // The reference from NewNode is released on every path once the node has been created.
    pNode->Release();
    return ntStatus;
}
