// The playback mute of the started device, set as an application sets it: the
// KSPROPERTY_AUDIO_MUTE property of the first mute node of the topology filter, on every
// channel the node reports. On a path without a mute of its own the driver's software
// mute is that node.
#pragma once
#include <km/wdm.h>
#include <platform/ks_client.h>

#include <memory>
#include <string>

class TopologyMute {
public:
    // Null with *error when the topology filter does not open or has no mute node.
    static std::unique_ptr<TopologyMute> open(PDEVICE_OBJECT fdo, std::string* error);

    NTSTATUS set(bool muted);
    ULONG node() const { return node_; }

private:
    TopologyMute(std::unique_ptr<platform::KsFilter> filter, ULONG node, ULONG channels)
        : filter_(std::move(filter)), node_(node), channels_(channels)
    {
    }

    std::unique_ptr<platform::KsFilter> filter_;
    ULONG node_;
    ULONG channels_;
};
