// What the topology filter's handlers share: finding the miniport and the node a
// request addresses, reading the instance and value buffers without assuming their
// alignment, and writing basic-support answers.
#pragma once
#include "MiniportTopology.h"

// The miniport behind a request (one reference) and, for node requests, the node's
// element (borrowed from the miniport's node list) and kind. Released on destruction.
class CRequestTarget {
public:
    CRequestTarget() = default;
    ~CRequestTarget() { Close(); }
    CRequestTarget(const CRequestTarget&) = delete;
    CRequestTarget& operator=(const CRequestTarget&) = delete;

    // The miniport only. STATUS_INVALID_PARAMETER when MajorTarget is not ours.
    NTSTATUS OpenFilter(PUNKNOWN pMajorTarget);
    // The miniport and a node: an index not below the node count, or one that names
    // no node, is STATUS_INVALID_PARAMETER.
    NTSTATUS OpenNode(PUNKNOWN pMajorTarget, ULONG ulNode);
    // The node a property or event request addresses; a null request is
    // STATUS_INVALID_PARAMETER.
    template <typename Request>
    NTSTATUS OpenNode(Request* pRequest)
    {
        return pRequest == nullptr ? STATUS_INVALID_PARAMETER : OpenNode(pRequest->MajorTarget, pRequest->Node);
    }
    VOID Close();

    // The node's interface, with a reference the caller releases.
    template <class T>
    NTSTATUS QueryNode(REFIID riid, T** ppInterface) const
    {
        *ppInterface = nullptr;
        if (m_pElement == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS ntStatus = m_pElement->QueryInterface(riid, reinterpret_cast<PVOID*>(ppInterface));
        if (!NT_SUCCESS(ntStatus)) {
            *ppInterface = nullptr;
        }
        return ntStatus;
    }

    PTOPOLOGYFILTER Filter() const { return m_pFilter; }
    PAUDIOELEMENT Element() const { return m_pElement; }
    LONG Kind() const { return m_lKind; }

private:
    PTOPOLOGYFILTER m_pFilter{};
    PAUDIOELEMENT m_pElement{};
    LONG m_lKind{};
};

// The ULONG that follows the KSNODEPROPERTY (a channel) or the KSPROPERTY (a pin index).
inline BOOLEAN GetRequestInstance(PPCPROPERTY_REQUEST pRequest, PULONG pulInstance)
{
    if (pRequest->Instance == nullptr || pRequest->InstanceSize < sizeof(ULONG)) {
        return FALSE;
    }
    RtlCopyMemory(pulInstance, pRequest->Instance, sizeof(ULONG));
    return TRUE;
}

// TRUE when the value buffer holds at least cbNeeded bytes.
inline BOOLEAN ValueFits(PPCPROPERTY_REQUEST pRequest, ULONG cbNeeded)
{
    return pRequest->ValueSize >= cbNeeded && (cbNeeded == 0 || pRequest->Value != nullptr);
}

inline ULONG ReadValueUlong(PPCPROPERTY_REQUEST pRequest)
{
    ULONG ulValue = 0;
    RtlCopyMemory(&ulValue, pRequest->Value, sizeof(ULONG));
    return ulValue;
}

inline VOID WriteValue(PPCPROPERTY_REQUEST pRequest, ULONG ulOffset, const VOID* pvData, ULONG cbData)
{
    RtlCopyMemory(static_cast<PUCHAR>(pRequest->Value) + ulOffset, pvData, cbData);
}

inline VOID WriteValueUlong(PPCPROPERTY_REQUEST pRequest, ULONG ulOffset, ULONG ulValue)
{
    WriteValue(pRequest, ulOffset, &ulValue, sizeof(ulValue));
}

inline BOOLEAN IsPropertyItem(PPCPROPERTY_REQUEST pRequest, const GUID& Set, ULONG ulId)
{
    const PCPROPERTY_ITEM* pItem = pRequest->PropertyItem;
    return pItem != nullptr && pItem->Set != nullptr && IsEqualGUID(*pItem->Set, Set) && pItem->Id == ulId;
}

#define KSPROPERTY_TYPE_GET_SET_BASICSUPPORT \
    (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT)
#define KSPROPERTY_TYPE_SET_BASICSUPPORT (KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT)
#define KSPROPERTY_TYPE_GET_BASICSUPPORT (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT)

// A basic-support answer of a property with at most one member list. The full answer is
// a KSPROPERTY_DESCRIPTION (40 bytes), then, with a members header, the header (16
// bytes) and cbMembers bytes of members. By the caller's buffer:
//   ValueSize < 4:  ValueSize = the full size, STATUS_BUFFER_TOO_SMALL;
//   ValueSize < 40: the access flags as a ULONG, ValueSize 4;
//   ValueSize < the full size: the description alone, with MembersListCount
//                   ulShortListCount, ValueSize 40;
//   otherwise:      the full answer; *ppvMembers then points at the members for the
//                   caller to write (null in every other case), ValueSize the full size.
NTSTATUS WriteBasicSupport(PPCPROPERTY_REQUEST pRequest, ULONG ulAccessFlags, ULONG ulVarType,
                           ULONG ulShortListCount, const KSPROPERTY_MEMBERSHEADER* pHeader, ULONG cbMembers,
                           PVOID* ppvMembers);
