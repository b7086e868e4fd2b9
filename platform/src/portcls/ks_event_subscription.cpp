// Enabling and disabling events through IOCTL_KS_ENABLE_EVENT / IOCTL_KS_DISABLE_EVENT
// on a filter handle. The port keeps the client's KSEVENTDATA while the event is enabled
// and queues its DPC on each signal.
#include <platform/io_manager.h>
#include <platform/ks_client.h>
#include <platform/machine.h>
#include <platform/objects.h>

namespace platform {

// The file object is referenced until the destructor releases it. The DPC gets this object as its
// context. DPC notification is the only kind FilterObject::enableEvent accepts.
KsEventSubscription::KsEventSubscription(PFILE_OBJECT filter, std::function<void()> callback)
    : filter_(filter), callback_(std::move(callback))
{
    referenceObject(filter_);
    KeInitializeDpc(&dpc_, notified, this);
    data_.NotificationType = KSEVENTF_DPC;
    data_.Dpc.Dpc = &dpc_;
}

KsEventSubscription::~KsEventSubscription()
{
    if (enabled_) {
        ULONG_PTR information = 0;
        // The port finds the entry to remove by the address of data_, the same address it stored
        // when the event was enabled.
        Machine::current().io().deviceControl(filter_, IOCTL_KS_DISABLE_EVENT, &data_, sizeof(data_), nullptr, 0,
                                              &information);
    }
    // Dequeues a DPC that is still queued, since its context is this object.
    KeRemoveQueueDpc(&dpc_);
    dereferenceObject(filter_);
}

VOID KsEventSubscription::notified(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* self = static_cast<KsEventSubscription*>(context);
    // Takes the pending signal count and resets it to zero in one atomic step, so a count added
    // after the exchange is left for a later run. For example, a count of 3 adds 3 to signals_ and
    // calls the callback three times.
    const ULONG count = InterlockedExchange(reinterpret_cast<volatile LONG*>(&self->data_.Dpc.ReferenceCount), 0);
    for (ULONG i = 0; i < count; ++i) {
        ++self->signals_;
        if (self->callback_) {
            self->callback_();
        }
    }
}

// Builds the enable request and hands the port the subscription's own KSEVENTDATA as the output
// buffer. The port keeps that pointer, so the subscription is created on the heap before the call
// and must stay at one address until it is disabled. If the request fails, the unique_ptr deletes
// the subscription with enabled_ still false, so its destructor sends no disable.
NTSTATUS KsFilter::enableEvent(const GUID& set, ULONG id, ULONG node,
                               std::unique_ptr<KsEventSubscription>* subscription, std::function<void()> callback)
{
    PAGED_CODE();
    KSE_NODE request{};
    request.Event.Set = set;
    request.Event.Id = id;
    // A node other than KSFILTER_NODE marks the event as a topology event, and the port then reads
    // the node id from a KSE_NODE.
    request.Event.Flags = KSEVENT_TYPE_ENABLE | (node != KSFILTER_NODE ? KSEVENT_TYPE_TOPOLOGY : 0);
    request.NodeId = node;
    // A filter-level event sends only the KSEVENT head of the request, because the port reads a
    // KSE_NODE only when the topology flag is set.
    const ULONG inputLength = node != KSFILTER_NODE ? sizeof(KSE_NODE) : sizeof(KSEVENT);
    std::unique_ptr<KsEventSubscription> enabled(new KsEventSubscription(file_, std::move(callback)));
    ULONG_PTR information = 0;
    const NTSTATUS status = Machine::current().io().deviceControl(file_, IOCTL_KS_ENABLE_EVENT, &request, inputLength,
                                                                  &enabled->data_, sizeof(enabled->data_),
                                                                  &information);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    enabled->enabled_ = true;
    *subscription = std::move(enabled);
    return STATUS_SUCCESS;
}

} // namespace platform
