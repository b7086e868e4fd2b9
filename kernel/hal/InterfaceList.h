// Counted doubly linked list of reference-counted interface pointers: appending takes a
// reference, reading by index borrows, emptying releases every item.
#pragma once
#include <ks/portcls.h>

class CInterfaceList {
public:
    // The container itself comes from pool with the owner's tag.
    static CInterfaceList* Create(POOL_TYPE PoolType, ULONG ulTag);
    static VOID Destroy(CInterfaceList* pList);  // releases every item, frees the container

    NTSTATUS Append(PUNKNOWN pItem);  // AddRef; a failed append releases it again
    ULONG GetCount() const { return static_cast<ULONG>(ReadAcquire(&m_lCount)); }
    PUNKNOWN GetItem(ULONG ulIndex) const;  // borrowed; nullptr past the end
    VOID Empty();

private:
    struct ListNode {
        ListNode* pNext;
        ListNode* pPrevious;
        PUNKNOWN pItem;
    };

    ListNode* m_pHead;
    ListNode* m_pTail;
    LONG m_lCount;
    ULONG m_ulTag;
};
