// The events a port's clients enabled, and the signalling of matching ones when the
// miniport generates an event. Usable up to DISPATCH_LEVEL.
#pragma once
#include <ks/portcls.h>

// The port's record of one enabled event: what it is for and who enabled it.
struct _KSEVENT_ENTRY {
    LIST_ENTRY ListEntry;
    GUID Set;
    ULONG EventId;
    ULONG PinId;   // ULONG(-1) unless the event is a pin's
    ULONG NodeId;  // ULONG(-1) unless the event is a node's
    const PCEVENT_ITEM* EventItem;
    PKSEVENTDATA EventData;  // the client's, kept by the port until disabled
    BOOLEAN Linked;
};

namespace platform::portcls {

class EventList {
public:
    EventList();
    EventList(const EventList&) = delete;
    EventList& operator=(const EventList&) = delete;

    void add(PKSEVENT_ENTRY entry);
    void remove(PKSEVENT_ENTRY entry);  // no-op when the entry is not linked
    // A null set, an id, pin or node of ULONG(-1) match any. Returns how many enabled
    // events matched.
    ULONG generate(const GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent, ULONG nodeId);

private:
    KSPIN_LOCK lock_;
    LIST_ENTRY head_;
};

} // namespace platform::portcls
