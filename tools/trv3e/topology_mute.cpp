/*
 * Opens the device's topology filter, finds its first mute node and keeps the filter open so the
 * mute can be set later. open walks the nodes in index order, stops at the first whose control id
 * is KSPROPERTY_AUDIO_MUTE, and records channels 0 through the node's reported count minus one.
 */
#include "topology_mute.h"

#include "start_report.h"

std::unique_ptr<TopologyMute> TopologyMute::open(DriverSession& session, std::string* error)
{
    std::unique_ptr<platform::KsFilter> filter;
    const NTSTATUS status = openTopologyFilter(session, &filter);
    if (!NT_SUCCESS(status)) {
        *error = "the topology filter did not open: NTSTATUS " + statusText(status);
        return nullptr;
    }
    const PCFILTER_DESCRIPTOR& descriptor = filter->descriptor();
    for (ULONG i = 0; i < descriptor.NodeCount; ++i) {
        NodeControl control;
        if (controlOf(nodeAt(descriptor, i), &control) && control.id == KSPROPERTY_AUDIO_MUTE) {
            control.node = i;
            std::vector<ULONG> channels;
            for (ULONG channel = 0; channel < describeNode(*filter, control).channels; ++channel) {
                channels.push_back(channel);
            }
            return std::unique_ptr<TopologyMute>(new TopologyMute(std::move(filter), control, std::move(channels)));
        }
    }
    *error = "the topology filter has no mute node";
    return nullptr;
}

// Writes 1 or 0 to each recorded channel; setValue stops at the first channel that fails.
NTSTATUS TopologyMute::set(bool muted) { return setValue(*filter_, control_, channels_, muted ? 1 : 0); }
