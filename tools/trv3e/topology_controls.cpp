/*
 * Turns the nodes of a topology filter descriptor into controls a person can use and reads or
 * writes them through KS property requests on the topology filter. controlOf classifies a node and
 * fills in only name, kind and id, so the set and node fields that describeNode and setValue send
 * must come from the caller. nodeAt locates a node in the descriptor's array. describeNode asks
 * for a control's range, or for the list of output types. setValue writes one value to each listed
 * channel. openTopologyFilter finds the filter these requests go to.
 */
#include "topology_controls.h"

#include <algorithm>
#include <cstring>

#include "public/TopologyNames.h"
#include "public/VendorPropertySets.h"

// What a node of this type and name lets a person control; false for nodes without one.
bool controlOf(const PCNODE_DESCRIPTOR& node, NodeControl* control)
{
    struct Known {
        const GUID* type;
        const GUID* name;  // null: any
        const char* label;
        ControlKind kind;
        ULONG id;
    };
    // The first matching entry wins; tone nodes share one type and are told apart only by name.
    static const Known kKnown[] = {
        {&KSNODETYPE_MUTE, nullptr, "mute", ControlKind::Switch, KSPROPERTY_AUDIO_MUTE},
        {&KSNODETYPE_VOLUME, nullptr, "volume", ControlKind::Level, KSPROPERTY_AUDIO_VOLUMELEVEL},
        {&KSNODETYPE_TONE, &KSAUDFNAME_BASS, "bass", ControlKind::Level, KSPROPERTY_AUDIO_BASS},
        {&KSNODETYPE_TONE, &KSAUDFNAME_MIDRANGE, "mid", ControlKind::Level, KSPROPERTY_AUDIO_MID},
        {&KSNODETYPE_TONE, &KSAUDFNAME_TREBLE, "treble", ControlKind::Level, KSPROPERTY_AUDIO_TREBLE},
        {&KSNODETYPE_AGC, nullptr, "agc", ControlKind::Switch, KSPROPERTY_AUDIO_AGC},
        {&KSNODETYPE_LOUDNESS, nullptr, "loudness", ControlKind::Switch, KSPROPERTY_AUDIO_LOUDNESS},
        {&KSNODETYPE_MUX, nullptr, "mux", ControlKind::Mux, KSPROPERTY_AUDIO_MUX_SOURCE},
        {&KSNODETYPE_DEV_SPECIFIC, &NODENAME_OUTPUT_TYPE_SELECT, "output-type", ControlKind::OutputType,
         KSPROPERTY_AUDIO_DEV_SPECIFIC},
    };
    for (const auto& known : kKnown) {
        // A node with no type never matches; an entry without a name matches any node name,
        // including none.
        if (node.Type != nullptr && IsEqualGUID(*node.Type, *known.type) &&
            (known.name == nullptr || (node.Name != nullptr && IsEqualGUID(*node.Name, *known.name)))) {
            control->name = known.label;
            control->kind = known.kind;
            control->id = known.id;
            return true;
        }
    }
    return false;
}

const PCNODE_DESCRIPTOR& nodeAt(const PCFILTER_DESCRIPTOR& descriptor, ULONG index)
{
    // Steps by the descriptor's NodeSize, not by sizeof: index 2 with NodeSize 12 starts 24 bytes
    // past Nodes.
    return *reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const uint8_t*>(descriptor.Nodes) +
                                                      index * descriptor.NodeSize);
}

std::vector<BYTE> channelInstance(ULONG channel)
{
    // Eight bytes: the channel number followed by a zeroed reserved ULONG.
    std::vector<BYTE> instance(sizeof(ULONG) * 2, 0);  // Channel, Reserved
    std::memcpy(instance.data(), &channel, sizeof(channel));
    return instance;
}

NodeRange describeNode(platform::KsFilter& filter, const NodeControl& control)
{
    NodeRange range;
    if (control.kind == ControlKind::OutputType) {
        // Room for the size and count words plus at most 32 kinds.
        std::vector<ULONG> list(2 + 32, 0);  // size, count, kinds
        platform::KsPropertyRequest request{KSPROPSETID_VendorOutputType, KSPROPERTY_VENDOROUTPUTTYPE_LIST,
                                            KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, control.node, {}};
        const auto answer = filter.property(request, list.data(), static_cast<ULONG>(list.size() * sizeof(ULONG)));
        if (NT_SUCCESS(answer.status) && answer.valueSize >= 2 * sizeof(ULONG)) {
            // Clamped both by the count the device claims and by the words actually returned: a
            // valueSize of 20 holds 5 ULONGs, so at most 3 kinds.
            const ULONG count = std::min<ULONG>(list[1], (answer.valueSize / sizeof(ULONG)) - 2);
            range.kinds.assign(list.begin() + 2, list.begin() + 2 + count);
        }
        return range;
    }
    std::vector<BYTE> buffer(4096, 0);
    platform::KsPropertyRequest request{control.set, control.id,
                                        KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY, control.node, {}};
    const auto answer = filter.property(request, buffer.data(), static_cast<ULONG>(buffer.size()));
    const ULONG fixed = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER);
    // A reply holding no more than the two headers has no ranges to read.
    if (!NT_SUCCESS(answer.status) || answer.valueSize <= fixed) {
        return range;
    }
    KSPROPERTY_MEMBERSHEADER members;
    std::memcpy(&members, buffer.data() + sizeof(KSPROPERTY_DESCRIPTION), sizeof(members));
    // Only stepping ranges of LONG values are read; any other member type leaves the range empty.
    if (members.MembersSize == sizeof(KSPROPERTY_STEPPING_LONG) && members.MembersCount != 0) {
        // One stepping entry per channel follows the headers, counted as at least 1; only the
        // first entry's stepping is kept.
        range.channels = std::max<ULONG>(1, (answer.valueSize - fixed) / sizeof(KSPROPERTY_STEPPING_LONG));
        KSPROPERTY_STEPPING_LONG stepping;
        std::memcpy(&stepping, buffer.data() + fixed, sizeof(stepping));
        range.stepping = stepping;
    }
    return range;
}

NTSTATUS setValue(platform::KsFilter& filter, const NodeControl& control, const std::vector<ULONG>& channels, LONG value)
{
    for (ULONG channel : channels) {
        platform::KsPropertyRequest request{control.set, control.id, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY,
                                            control.node, channelInstance(channel)};
        // Mux and output-type controls are set without a channel instance.
        if (control.kind == ControlKind::Mux || control.kind == ControlKind::OutputType) {
            request.instance.clear();
        }
        // Copied into a local so the call gets a writable buffer of its own.
        LONG buffer = value;
        const auto answer = filter.property(request, &buffer, sizeof(buffer));
        // Stops at the first failing channel; channels before it keep the new value.
        if (!NT_SUCCESS(answer.status)) {
            return answer.status;
        }
    }
    // An empty channel list sends nothing and still succeeds.
    return STATUS_SUCCESS;
}

// The device's topology filter, opened through its device interface.
NTSTATUS openTopologyFilter(DriverSession& session, std::unique_ptr<platform::KsFilter>* filter)
{
    // The first path that opens and reports itself as a topology filter wins; paths that fail to
    // open are passed over silently.
    for (const std::u16string& path : session.interfacePaths(KSCATEGORY_TOPOLOGY)) {
        std::unique_ptr<platform::KsFilter> candidate;
        if (NT_SUCCESS(platform::KsFilter::open(path, &candidate)) &&
            candidate->kind() == platform::SubdeviceKind::Topology) {
            *filter = std::move(candidate);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

