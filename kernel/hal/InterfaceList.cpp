/*
 * Keeps an ordered list of interface pointers in pool-allocated nodes. Append links each node at
 * the tail and takes a reference, GetItem walks from the head and lends the pointer without a
 * reference, and Empty unlinks nodes from the tail, releasing each item. Destroy empties the list
 * before freeing the container with the tag that Create stored.
 */
#include "InterfaceList.h"

#define POOLTAG_LIST_NODE 'Lis'

CInterfaceList* CInterfaceList::Create(POOL_TYPE PoolType, ULONG ulTag)
{
    auto pList = static_cast<CInterfaceList*>(ExAllocatePoolWithTag(PoolType, sizeof(CInterfaceList), ulTag));
    if (pList != nullptr) {
        // Zeroing leaves the head, the tail and the count at null and zero, which is the empty
        // list. The tag is stored afterwards because zeroing would wipe it.
        RtlZeroMemory(pList, sizeof(*pList));
        pList->m_ulTag = ulTag;
    }
    return pList;
}

VOID CInterfaceList::Destroy(CInterfaceList* pList)
{
    if (pList != nullptr) {
        pList->Empty();
        // The tag is read from the container before the memory is freed.
        ExFreePoolWithTag(pList, pList->m_ulTag);
    }
}

NTSTATUS CInterfaceList::Append(PUNKNOWN pItem)
{
    if (pItem == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The reference is taken before the node is allocated, so the failure path releases exactly
    // this reference and leaves the caller's own reference alone.
    pItem->AddRef();
    auto pNode = static_cast<ListNode*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ListNode), POOLTAG_LIST_NODE));
    if (pNode == nullptr) {
        pItem->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pNode->pNext = nullptr;
    pNode->pPrevious = m_pTail;
    pNode->pItem = pItem;
    if (m_pTail != nullptr) {
        m_pTail->pNext = pNode;
    } else {
        m_pHead = pNode;
    }
    m_pTail = pNode;
    InterlockedIncrement(&m_lCount);
    return STATUS_SUCCESS;
}

PUNKNOWN CInterfaceList::GetItem(ULONG ulIndex) const
{
    ListNode* pNode = m_pHead;
    // The walk stops at the end of the list, so index 3 of a two-item list returns nullptr and
    // does not fault.
    for (ULONG ulIdx = 0; pNode != nullptr && ulIdx < ulIndex; ulIdx++) {
        pNode = pNode->pNext;
    }
    return pNode != nullptr ? pNode->pItem : nullptr;
}

VOID CInterfaceList::Empty()
{
    // Items are released tail first, so later elements (which may refer to earlier
    // ones) go before the elements they were built on.
    while (m_pTail != nullptr) {
        ListNode* pNode = m_pTail;
        m_pTail = pNode->pPrevious;
        if (m_pTail != nullptr) {
            m_pTail->pNext = nullptr;
        } else {
            m_pHead = nullptr;
        }
        InterlockedDecrement(&m_lCount);
        PUNKNOWN pItem = pNode->pItem;
        // The node is already unlinked and the count already lowered, so whatever Release does to
        // the item cannot reach a half-removed node.
        ExFreePoolWithTag(pNode, POOLTAG_LIST_NODE);
        pItem->Release();
    }
}
