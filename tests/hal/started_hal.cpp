/*
 * Holds the HAL's entities and nodes for a started device. onBuilt runs on each build
 * notification: it releases whatever an earlier build left, records that build's status and takes
 * one IAudioElement reference per entity and node. release hands those references back.
 * requestsSince copies the port's recorded control requests from a given index on.
 */
#include "hal/started_hal.h"

namespace trvtest {

HalGraphGrab::HalGraphGrab() = default;

HalGraphGrab::~HalGraphGrab()
{
    release();
}

void HalGraphGrab::release()
{
    for (PAUDIOELEMENT e : entities_) e->Release();
    for (PAUDIOELEMENT e : nodes_) e->Release();
    // The vectors are emptied after the releases, so a later release or the destructor finds
    // nothing to release a second time.
    entities_.clear();
    nodes_.clear();
}

PAUDIOELEMENT HalGraphGrab::entity(LONG id) const
{
    for (PAUDIOELEMENT e : entities_) {
        if (e->GetId() == id) return e;
    }
    return nullptr;
}

void HalGraphGrab::onBuilt(void* context, void* argument1, void* argument2)
{
    auto* self = static_cast<HalGraphGrab*>(context);
    auto* info = static_cast<IAudioHalInfo*>(argument1);
    self->release();
    // A notification without a status argument counts as a successful build.
    self->buildStatus_ = argument2 != nullptr ? *static_cast<NTSTATUS*>(argument2) : STATUS_SUCCESS;
    auto hold = [](PUNKNOWN unknown, std::vector<PAUDIOELEMENT>& into) {
        void* p = nullptr;
        if (unknown != nullptr && NT_SUCCESS(unknown->QueryInterface(IID_IAudioElement, &p))) {
            into.push_back(static_cast<PAUDIOELEMENT>(p));
        }
    };
    for (ULONG i = 0; i < info->GetAudioEntityCount(); ++i) hold(info->GetAudioEntity(i), self->entities_);
    for (ULONG i = 0; i < info->GetNodeCount(); ++i) hold(info->GetNode(i), self->nodes_);
}

std::vector<sim::SetupPacket> StartedHalTest::requestsSince(std::size_t first) const
{
    auto all = port_->controlRequests();
    // first is clamped to the request count, so an index past the end gives an empty list and not
    // an out-of-range iterator.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
}

} // namespace trvtest
