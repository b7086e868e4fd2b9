// The controls of the topology filter as an application reaches them: which nodes carry a
// control a person sets (mute, volume, tone, AGC, loudness, mux, output type), how many
// channels and what range a node reports, and setting a value on each channel, all through
// the filter's KS properties. `control`, `start` and play's mute share them.
#pragma once
#include <platform/ks_client.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

enum class ControlKind { Switch, Level, Mux, OutputType };

// A level of 0x80000000 (1/65536 dB) means minus infinity.
constexpr LONG kLevelMinusInfinity = static_cast<LONG>(0x80000000);

struct NodeControl {
    ULONG node = 0;
    std::string name;
    ControlKind kind = ControlKind::Switch;
    GUID set = KSPROPSETID_Audio;
    ULONG id = 0;
};

// What a node of this type and name lets a person control; false for nodes without one.
bool controlOf(const PCNODE_DESCRIPTOR& node, NodeControl* control);
const PCNODE_DESCRIPTOR& nodeAt(const PCFILTER_DESCRIPTOR& descriptor, ULONG index);
// The instance data that addresses one channel of a node.
std::vector<BYTE> channelInstance(ULONG channel);

// What a node accepts: its channels and, for levels, its range; for an output-type
// selector, the kinds it can switch to.
struct NodeRange {
    ULONG channels = 1;
    std::optional<KSPROPERTY_STEPPING_LONG> stepping;  // the first channel's
    std::vector<ULONG> kinds;
};

NodeRange describeNode(platform::KsFilter& filter, const NodeControl& control);

// Sets the value on each of the channels; the first failure ends it.
NTSTATUS setValue(platform::KsFilter& filter, const NodeControl& control, const std::vector<ULONG>& channels, LONG value);

// The device's topology filter, opened through its device interface.
NTSTATUS openTopologyFilter(DriverSession& session, std::unique_ptr<platform::KsFilter>* filter);
