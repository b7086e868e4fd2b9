/*
 * Common base for topology elements: it holds an ID, a kind and a list of source IDs in a paged
 * 'Topo' buffer. Every element answers IUnknown and IAudioElement through QueryElement, and
 * ReturnInterface adds a reference before handing out any interface. SetSources replaces the list
 * with a private copy, and GetSources copies it out up to the caller's capacity.
 */
#include "TopologyElement.h"

CTopologyElement::~CTopologyElement()
{
    if (m_plSources != nullptr) {
        ExFreePoolWithTag(m_plSources, POOLTAG_TOPO);
    }
}

NTSTATUS ReturnInterface(PVOID pvInterface, PVOID* ppvObject)
{
    if (ppvObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppvObject = pvInterface;
    if (pvInterface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(pvInterface)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CTopologyElement::QueryElement(REFIID riid, PVOID* ppvObject)
{
    PVOID pvInterface = nullptr;
    // IUnknown and IAudioElement both resolve to the same IAudioElement pointer.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioElement)) {
        pvInterface = static_cast<IAudioElement*>(this);
    }
    return ReturnInterface(pvInterface, ppvObject);
}

NTSTATUS CTopologyElement::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return QueryElement(riid, ppvObject);
}

NTSTATUS CTopologyElement::GetSources(PULONG pulCount, PLONG plSources)
{
    if (pulCount == nullptr || plSources == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The copy is limited by the caller's capacity. With room for 2 and 4 sources held, 2 are
    // copied and *pulCount becomes 2.
    ULONG ulCount = *pulCount < m_ulSourceCount ? *pulCount : m_ulSourceCount;
    for (ULONG ulIdx = 0; ulIdx < ulCount; ulIdx++) {
        plSources[ulIdx] = m_plSources[ulIdx];
    }
    *pulCount = ulCount;
    return STATUS_SUCCESS;
}

NTSTATUS CTopologyElement::SetSources(ULONG ulCount, const LONG* plSources)
{
    // The count and the pointer must agree: zero with null, or nonzero with an array.
    if ((ulCount == 0) != (plSources == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    PLONG plNew = nullptr;
    if (ulCount != 0) {
        // The new copy is made before the old list is freed, so a failed allocation keeps the
        // current sources.
        plNew = static_cast<PLONG>(ExAllocatePoolWithTag(PagedPool, ulCount * sizeof(LONG), POOLTAG_TOPO));
        if (plNew == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(plNew, plSources, ulCount * sizeof(LONG));
    }
    if (m_plSources != nullptr) {
        ExFreePoolWithTag(m_plSources, POOLTAG_TOPO);
    }
    m_plSources = plNew;
    m_ulSourceCount = ulCount;
    return STATUS_SUCCESS;
}
