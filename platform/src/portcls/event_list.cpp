/*
 * Keeps a port's enabled events on a spin-lock-guarded intrusive list and signals the ones that
 * match. Entries link and unlink through their own ListEntry and Linked flag, so adding twice or
 * removing an unlinked entry changes nothing. generate walks the list under the same lock.
 */
#include "event_list.h"

#include <platform/ks_client.h>

namespace platform::portcls {

namespace {

constexpr ULONG kAny = static_cast<ULONG>(-1);

bool matches(const _KSEVENT_ENTRY& entry, const GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent,
             ULONG nodeId)
{
    // When pinEvent or nodeEvent is FALSE, the pin or node id is ignored entirely.
    return (set == nullptr || IsEqualGUID(*set, entry.Set)) && (eventId == kAny || eventId == entry.EventId) &&
           (!pinEvent || pinId == kAny || pinId == entry.PinId) &&
           (!nodeEvent || nodeId == kAny || nodeId == entry.NodeId);
}

// A kernel-mode client's notification: its DPC, with the count of signals it has not
// seen yet (several may fold into one queued DPC).
void signal(PKSEVENTDATA data)
{
    if (data->NotificationType == KSEVENTF_DPC && data->Dpc.Dpc != nullptr) {
        // ReferenceCount counts signals not yet handled; if the DPC is already queued, the insert
        // adds nothing but the count still rises.
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&data->Dpc.ReferenceCount));
        KeInsertQueueDpc(data->Dpc.Dpc, nullptr, nullptr);
    }
}

} // namespace

EventList::EventList()
{
    KeInitializeSpinLock(&lock_);
    InitializeListHead(&head_);
}

void EventList::add(PKSEVENT_ENTRY entry)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&lock_, &oldIrql);
    if (!entry->Linked) {
        InsertTailList(&head_, &entry->ListEntry);
        entry->Linked = TRUE;
    }
    KeReleaseSpinLock(&lock_, oldIrql);
}

void EventList::remove(PKSEVENT_ENTRY entry)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&lock_, &oldIrql);
    if (entry->Linked) {
        RemoveEntryList(&entry->ListEntry);
        entry->Linked = FALSE;
    }
    KeReleaseSpinLock(&lock_, oldIrql);
}

ULONG EventList::generate(const GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent, ULONG nodeId)
{
    ULONG matched = 0;
    KIRQL oldIrql;
    KeAcquireSpinLock(&lock_, &oldIrql);
    for (PLIST_ENTRY link = head_.Flink; link != &head_; link = link->Flink) {
        auto* entry = CONTAINING_RECORD(link, _KSEVENT_ENTRY, ListEntry);
        // An entry is counted whenever it matches and has event data, even when its notification
        // type is not a DPC and nothing is signalled.
        if (matches(*entry, set, eventId, pinEvent, pinId, nodeEvent, nodeId) && entry->EventData != nullptr) {
            signal(entry->EventData);
            ++matched;
        }
    }
    KeReleaseSpinLock(&lock_, oldIrql);
    return matched;
}

} // namespace platform::portcls
