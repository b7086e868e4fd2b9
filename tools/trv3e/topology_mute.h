// The playback mute of the started device, set as an application sets it: the
// KSPROPERTY_AUDIO_MUTE property of the first mute node of the topology filter, on every
// channel the node reports. On a path without a mute of its own the driver's software
// mute is that node.
#pragma once
#include <km/wdm.h>
#include <platform/ks_client.h>

#include <memory>
#include <string>
#include <vector>

#include "topology_controls.h"

class TopologyMute {
public:
    // Null with *error when the topology filter does not open or has no mute node.
    static std::unique_ptr<TopologyMute> open(DriverSession& session, std::string* error);

    NTSTATUS set(bool muted);
    ULONG node() const { return control_.node; }

private:
    TopologyMute(std::unique_ptr<platform::KsFilter> filter, NodeControl control, std::vector<ULONG> channels)
        : filter_(std::move(filter)), control_(std::move(control)), channels_(std::move(channels))
    {
    }

    std::unique_ptr<platform::KsFilter> filter_;
    NodeControl control_;
    std::vector<ULONG> channels_;
};
