// Enabling and disabling events through the miniport's event items: the port hands the
// item's handler a fresh entry to link into the port's list (PCEVENT_VERB_ADD) and
// tells it when the entry goes (PCEVENT_VERB_REMOVE).
#include <platform/ks_client.h>

#include "property_dispatch.h"

namespace platform {

using namespace portcls;

namespace {

NTSTATUS callEventHandler(PortCore& port, PKSEVENT_ENTRY entry, ULONG verb)
{
    PCEVENT_REQUEST request{};
    request.MajorTarget = port.miniport();
    request.MinorTarget = nullptr;
    request.Node = entry->NodeId;
    request.EventItem = entry->EventItem;
    request.EventEntry = entry;
    request.Verb = verb;
    request.Irp = nullptr;
    return entry->EventItem->Handler(&request);
}

} // namespace

KsEventSubscription::KsEventSubscription(PortCore* port, PKSEVENT_ENTRY entry, std::function<void()> callback)
    : port_(port), entry_(entry), callback_(std::move(callback))
{
    port_->unknown()->AddRef();
}

KsEventSubscription::~KsEventSubscription()
{
    if (entry_ != nullptr) {
        if (port_->miniport() != nullptr) {
            callEventHandler(*port_, entry_, PCEVENT_VERB_REMOVE);
        }
        port_->events().remove(entry_);
        delete entry_;
    }
    port_->unknown()->Release();
}

void KsEventSubscription::signal()
{
    ++signals_;
    if (callback_) {
        callback_();
    }
}

NTSTATUS KsFilter::enableEvent(const GUID& set, ULONG id, ULONG node,
                               std::unique_ptr<KsEventSubscription>* subscription, std::function<void()> callback)
{
    PAGED_CODE();
    if (port_->miniport() == nullptr) {
        return STATUS_DEVICE_REMOVED;
    }
    const PCAUTOMATION_TABLE* table = nullptr;
    NTSTATUS status = eventTable(descriptor(), node, &table);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const PCEVENT_ITEM* item = findEventItem(table, set, id);
    if (item == nullptr || item->Handler == nullptr) {
        return STATUS_NOT_FOUND;
    }
    if ((item->Flags & PCEVENT_ITEM_FLAG_ENABLE) == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto* entry = new _KSEVENT_ENTRY{};
    entry->Set = set;
    entry->EventId = id;
    entry->PinId = static_cast<ULONG>(-1);
    entry->NodeId = node;
    entry->EventItem = item;
    std::unique_ptr<KsEventSubscription> enabled(new KsEventSubscription(port_, entry, std::move(callback)));
    entry->Client = enabled.get();
    status = callEventHandler(*port_, entry, PCEVENT_VERB_ADD);
    if (!NT_SUCCESS(status)) {
        port_->events().remove(entry);
        enabled->entry_ = nullptr;
        delete entry;
        return status;
    }
    *subscription = std::move(enabled);
    return STATUS_SUCCESS;
}

} // namespace platform
