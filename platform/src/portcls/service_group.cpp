// Service groups: a miniport's stream wakes the port's servicing through one, at once
// or after a delay on a kernel timer.
#include <algorithm>
#include <vector>

#include <platform/com_object.h>

namespace platform::portcls {

namespace {

// Keeps a list of sinks, each holding a reference taken in AddMember and dropped in RemoveMember
// or the destructor. RequestService fans out to every member. The timer and DPC let
// RequestDelayedService run that same fan-out later.
class ServiceGroup final : public ComObject<IServiceGroup> {
public:
    ServiceGroup()
    {
        KeInitializeSpinLock(&lock_);
        KeInitializeTimer(&timer_);
        // The DPC's context is this object, and the captureless lambda converts to the DPC routine
        // pointer. The delayed call therefore runs RequestService from the DPC.
        KeInitializeDpc(&dpc_, [](PKDPC, PVOID context, PVOID, PVOID) {
            static_cast<ServiceGroup*>(context)->RequestService();
        }, this);
    }
    // The timer is cancelled first, then the references still held on members are dropped.
    ~ServiceGroup() override
    {
        KeCancelTimer(&timer_);
        for (PSERVICESINK member : members_) {
            member->Release();
        }
    }

    // The group answers IServiceSink itself, returning this same object with a reference added.
    // Every other interface goes through querySingleInterface.
    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        if (IsEqualGUID(riid, IID_IServiceSink)) {
            *object = static_cast<IServiceSink*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        return querySingleInterface<IServiceGroup>(this, IID_IServiceGroup, riid, object);
    }

    // Members are called outside the lock, each held by a reference, so a member may
    // leave the group from its own servicing.
    void RequestService() override
    {
        KIRQL oldIrql;
        KeAcquireSpinLock(&lock_, &oldIrql);
        // The members are copied under the spin lock, so AddMember and RemoveMember may change
        // members_ while the copy is being serviced.
        std::vector<PSERVICESINK> members = members_;
        for (PSERVICESINK member : members) {
            member->AddRef();
        }
        KeReleaseSpinLock(&lock_, oldIrql);
        for (PSERVICESINK member : members) {
            member->RequestService();
            member->Release();
        }
    }
    // No duplicate check is made: a sink added twice is listed twice and serviced twice per
    // request.
    NTSTATUS AddMember(PSERVICESINK sink) override
    {
        if (sink == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        sink->AddRef();
        KIRQL oldIrql;
        KeAcquireSpinLock(&lock_, &oldIrql);
        members_.push_back(sink);
        KeReleaseSpinLock(&lock_, oldIrql);
        return STATUS_SUCCESS;
    }
    // A sink not in the group is ignored. Only the first occurrence is removed, and its reference
    // is dropped after the lock is released.
    void RemoveMember(PSERVICESINK sink) override
    {
        PSERVICESINK removed = nullptr;
        KIRQL oldIrql;
        KeAcquireSpinLock(&lock_, &oldIrql);
        auto it = std::find(members_.begin(), members_.end(), sink);
        if (it != members_.end()) {
            removed = *it;
            members_.erase(it);
        }
        KeReleaseSpinLock(&lock_, oldIrql);
        if (removed != nullptr) {
            removed->Release();
        }
    }
    // Nothing to do here, since the timer and DPC are ready from the constructor.
    void SupportDelayedService() override {}
    void RequestDelayedService(ULONGLONG delay) override
    {
        LARGE_INTEGER due;
        // The delay becomes the due time unchanged. KeSetTimer reads a negative value as relative
        // in 100-ns units and a positive one as absolute. Setting the timer again replaces a
        // pending due time.
        due.QuadPart = static_cast<LONGLONG>(delay);
        KeSetTimer(&timer_, due, &dpc_);
    }
    void CancelDelayedService() override { KeCancelTimer(&timer_); }

private:
    KSPIN_LOCK lock_;
    KTIMER timer_;
    KDPC dpc_;
    std::vector<PSERVICESINK> members_;
};

} // namespace

} // namespace platform::portcls

extern "C" NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN)
{
    // The unnamed outer unknown is ignored, and only a null output pointer is refused.
    if (OutServiceGroup == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutServiceGroup = new platform::portcls::ServiceGroup;
    return STATUS_SUCCESS;
}
