#include "topology_mute.h"

#include <platform/portcls_host.h>

#include <cstring>
#include <vector>

#include "start_report.h"

namespace {

std::u16string topologyFilterName(PDEVICE_OBJECT fdo)
{
    for (const auto& subdevice : platform::portClsSubdevices(fdo)) {
        if (subdevice.kind == platform::SubdeviceKind::Topology) {
            return subdevice.name;
        }
    }
    return {};
}

std::vector<BYTE> channelInstance(ULONG channel)
{
    std::vector<BYTE> instance(sizeof(ULONG) * 2, 0);  // Channel, Reserved
    std::memcpy(instance.data(), &channel, sizeof(channel));
    return instance;
}

// A mute's basic support asks for one stepping per channel after the description and
// the members header; a reply without members is a one-channel control.
ULONG muteChannels(platform::KsFilter& filter, ULONG node)
{
    platform::KsPropertyRequest request{KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                                        KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY, node, {}};
    const auto result = filter.property(request, nullptr, 0);
    const ULONG fixed = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER);
    return result.valueSize <= fixed ? 1 : (result.valueSize - fixed) / sizeof(KSPROPERTY_STEPPING_LONG);
}

} // namespace

std::unique_ptr<TopologyMute> TopologyMute::open(PDEVICE_OBJECT fdo, std::string* error)
{
    std::unique_ptr<platform::KsFilter> filter;
    const NTSTATUS status = platform::KsFilter::open(fdo, topologyFilterName(fdo), &filter);
    if (!NT_SUCCESS(status)) {
        *error = "the topology filter did not open: NTSTATUS " + statusText(status);
        return nullptr;
    }
    const PCFILTER_DESCRIPTOR& descriptor = filter->descriptor();
    for (ULONG i = 0; i < descriptor.NodeCount; ++i) {
        const auto& node = *reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const uint8_t*>(descriptor.Nodes) +
                                                                       i * descriptor.NodeSize);
        if (node.Type != nullptr && IsEqualGUID(*node.Type, KSNODETYPE_MUTE)) {
            const ULONG channels = muteChannels(*filter, i);
            return std::unique_ptr<TopologyMute>(new TopologyMute(std::move(filter), i, channels));
        }
    }
    *error = "the topology filter has no mute node";
    return nullptr;
}

NTSTATUS TopologyMute::set(bool muted)
{
    for (ULONG channel = 0; channel < channels_; ++channel) {
        platform::KsPropertyRequest request{KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                                            KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY, node_, channelInstance(channel)};
        ULONG value = muted ? 1 : 0;
        const auto answer = filter_->property(request, &value, sizeof(value));
        if (!NT_SUCCESS(answer.status)) {
            return answer.status;
        }
    }
    return STATUS_SUCCESS;
}
