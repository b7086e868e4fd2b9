// trv3e control NODE [--get | --set VALUE] [--channel C]: a topology node's control as a
// Windows application reaches it, through the topology filter's properties, with the
// control-change events the driver raises.
#include <platform/ks_client.h>
#include <platform/portcls_host.h>
#include <platform/registry_store.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "device_names.h"
#include "json_writer.h"
#include "numbers.h"
#include "output.h"
#include "public/TopologyNames.h"
#include "public/VendorPropertySets.h"
#include "session.h"
#include "start_report.h"

namespace {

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
bool controlOf(const PCNODE_DESCRIPTOR& node, NodeControl* control)
{
    struct Known {
        const GUID* type;
        const GUID* name;  // null: any
        const char* label;
        ControlKind kind;
        ULONG id;
    };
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
    return *reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const uint8_t*>(descriptor.Nodes) +
                                                      index * descriptor.NodeSize);
}

// NODE is an index or a name that exactly one controllable node carries.
NodeControl resolveNode(const PCFILTER_DESCRIPTOR& descriptor, const std::string& text)
{
    std::string indexError;
    const std::optional<int64_t> index = parseWholeNumber(text, 0, UINT32_MAX, &indexError);
    std::vector<NodeControl> matches;
    std::string present;
    for (ULONG i = 0; i < descriptor.NodeCount; ++i) {
        NodeControl control;
        control.node = i;
        if (!controlOf(nodeAt(descriptor, i), &control)) {
            if (index && *index == i) {
                throw UsageError("node " + text + " has no control this command knows");
            }
            continue;
        }
        present += (present.empty() ? "" : ", ") + control.name + " (node " + std::to_string(i) + ")";
        if (index ? *index == i : control.name == text) {
            matches.push_back(control);
        }
    }
    if (matches.size() == 1) {
        return matches.front();
    }
    if (matches.size() > 1) {
        std::string nodes;
        for (const auto& m : matches) {
            nodes += " " + std::to_string(m.node);
        }
        throw UsageError("'" + text + "' names nodes" + nodes + "; give the node index");
    }
    const std::string offered = present.empty() ? "it has no controls" : "its controls: " + present;
    if (index) {
        throw UsageError("the topology filter has no node " + text + "; " + offered);
    }
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-') {
        throw UsageError("'" + text + "' is no node name or index; " + offered);
    }
    static const char* kKnownNames[] = {"mute", "volume", "bass", "mid", "treble", "agc", "loudness", "mux", "output-type"};
    for (const char* name : kKnownNames) {
        if (text == name) {
            throw UsageError("this device has no " + text + " node; " + offered);
        }
    }
    throw UsageError("no control is named '" + text + "'; " + offered);
}

std::vector<BYTE> channelInstance(ULONG channel)
{
    std::vector<BYTE> instance(sizeof(ULONG) * 2, 0);  // Channel, Reserved
    std::memcpy(instance.data(), &channel, sizeof(channel));
    return instance;
}

// What a node accepts: its channels and, for levels, its range; for an output-type
// selector, the kinds it can switch to.
struct NodeRange {
    ULONG channels = 1;
    std::optional<KSPROPERTY_STEPPING_LONG> stepping;  // the first channel's
    std::vector<ULONG> kinds;
};

NodeRange describeNode(platform::KsFilter& filter, const NodeControl& control)
{
    NodeRange range;
    if (control.kind == ControlKind::OutputType) {
        std::vector<ULONG> list(2 + 32, 0);  // size, count, kinds
        platform::KsPropertyRequest request{KSPROPSETID_VendorOutputType, KSPROPERTY_VENDOROUTPUTTYPE_LIST,
                                            KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, control.node, {}};
        const auto answer = filter.property(request, list.data(), static_cast<ULONG>(list.size() * sizeof(ULONG)));
        if (NT_SUCCESS(answer.status) && answer.valueSize >= 2 * sizeof(ULONG)) {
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
    if (!NT_SUCCESS(answer.status) || answer.valueSize <= fixed) {
        return range;
    }
    KSPROPERTY_MEMBERSHEADER members;
    std::memcpy(&members, buffer.data() + sizeof(KSPROPERTY_DESCRIPTION), sizeof(members));
    if (members.MembersSize == sizeof(KSPROPERTY_STEPPING_LONG) && members.MembersCount != 0) {
        range.channels = std::max<ULONG>(1, (answer.valueSize - fixed) / sizeof(KSPROPERTY_STEPPING_LONG));
        KSPROPERTY_STEPPING_LONG stepping;
        std::memcpy(&stepping, buffer.data() + fixed, sizeof(stepping));
        range.stepping = stepping;
    }
    return range;
}

std::string decibels(LONG level)
{
    if (level == kLevelMinusInfinity) {
        return "-inf dB";
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f dB", level / 65536.0);
    return text;
}

std::string kindsText(const std::vector<ULONG>& kinds)
{
    std::string text;
    for (ULONG kind : kinds) {
        text += (text.empty() ? "" : ", ") + streamTypeName(kind);
    }
    return text;
}

std::string rangeDescription(const NodeControl& control, const NodeRange& range)
{
    switch (control.kind) {
    case ControlKind::Switch:
        return "on or off";
    case ControlKind::Level:
        if (range.stepping) {
            return "from " + decibels(range.stepping->Bounds.SignedMinimum) + " to " +
                   decibels(range.stepping->Bounds.SignedMaximum) + " in steps of " +
                   decibels(static_cast<LONG>(range.stepping->SteppingDelta)) + ", or -inf";
        }
        return "a level in dB, or -inf";
    case ControlKind::Mux:
        if (range.stepping) {
            return "input " + std::to_string(range.stepping->Bounds.SignedMinimum) + " to " +
                   std::to_string(range.stepping->Bounds.SignedMaximum);
        }
        return "an input number";
    case ControlKind::OutputType:
        return range.kinds.empty() ? "an output kind" : kindsText(range.kinds);
    }
    return "";
}

std::string valueText(const NodeControl& control, LONG value)
{
    switch (control.kind) {
    case ControlKind::Switch:
        return value != 0 ? "on" : "off";
    case ControlKind::Level:
        return decibels(value);
    case ControlKind::Mux:
        return "input " + std::to_string(value);
    case ControlKind::OutputType:
        return streamTypeName(static_cast<ULONG>(value));
    }
    return std::to_string(value);
}

// The value --set names, checked against what the node accepts; a value outside is
// refused with the accepted range rather than clamped, so the user never believes a
// setting took that did not.
LONG parseValue(const NodeControl& control, const NodeRange& range, const std::string& text)
{
    const std::string accepted = control.name + " takes " + rangeDescription(control, range);
    if (control.kind == ControlKind::Switch) {
        if (text == "on" || text == "1" || text == "true") {
            return 1;
        }
        if (text == "off" || text == "0" || text == "false") {
            return 0;
        }
        throw UsageError("--set: '" + text + "' is not a switch position; " + accepted);
    }
    if (control.kind == ControlKind::OutputType) {
        std::optional<uint32_t> kind = streamTypeFromName(text);
        std::string ignored;
        if (!kind) {
            if (auto number = parseWholeNumber(text, 0, UINT32_MAX, &ignored)) {
                kind = static_cast<uint32_t>(*number);
            }
        }
        if (!kind || (!range.kinds.empty() && std::find(range.kinds.begin(), range.kinds.end(), *kind) == range.kinds.end())) {
            throw UsageError("--set: '" + text + "' is not an output kind of this node; " + accepted);
        }
        return static_cast<LONG>(*kind);
    }
    if (control.kind == ControlKind::Mux) {
        const int64_t min = range.stepping ? range.stepping->Bounds.SignedMinimum : 0;
        const int64_t max = range.stepping ? range.stepping->Bounds.SignedMaximum : INT32_MAX;
        std::string error;
        const auto input = parseWholeNumber(text, min, max, &error);
        if (!input) {
            throw UsageError("--set: " + error + " (" + accepted + ")");
        }
        return static_cast<LONG>(*input);
    }
    if (text == "-inf" || text == "mute") {
        return kLevelMinusInfinity;
    }
    const double min = range.stepping ? range.stepping->Bounds.SignedMinimum / 65536.0 : -32768.0;
    const double max = range.stepping ? range.stepping->Bounds.SignedMaximum / 65536.0 : 32767.0;
    std::string error;
    const auto decibel = parseDecimalNumber(text, min, max, &error);
    if (!decibel) {
        throw UsageError("--set: " + error.substr(0, error.find(':')) + "; " + accepted);
    }
    return static_cast<LONG>(std::lround(*decibel * 65536.0));
}

struct ControlResult {
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<LONG> values;  // per channel (one for mux and output type)
};

ControlResult getValues(platform::KsFilter& filter, const NodeControl& control, const std::vector<ULONG>& channels)
{
    ControlResult result;
    for (ULONG channel : channels) {
        LONG value = 0;
        platform::KsPropertyRequest request{control.set, control.id, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
                                            control.node, channelInstance(channel)};
        if (control.kind == ControlKind::OutputType) {
            request = {KSPROPSETID_VendorOutputType, KSPROPERTY_VENDOROUTPUTTYPE_CURRENT,
                       KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, control.node, {}};
        } else if (control.kind == ControlKind::Mux) {
            request.instance.clear();
        }
        const auto answer = filter.property(request, &value, sizeof(value));
        if (!NT_SUCCESS(answer.status)) {
            result.status = answer.status;
            return result;
        }
        result.values.push_back(value);
    }
    return result;
}

NTSTATUS setValue(platform::KsFilter& filter, const NodeControl& control, const std::vector<ULONG>& channels, LONG value)
{
    for (ULONG channel : channels) {
        platform::KsPropertyRequest request{control.set, control.id, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY,
                                            control.node, channelInstance(channel)};
        if (control.kind == ControlKind::Mux || control.kind == ControlKind::OutputType) {
            request.instance.clear();
        }
        LONG buffer = value;
        const auto answer = filter.property(request, &buffer, sizeof(buffer));
        if (!NT_SUCCESS(answer.status)) {
            return answer.status;
        }
    }
    return STATUS_SUCCESS;
}

// The device's topology filter, opened through its device interface.
NTSTATUS openTopologyFilter(DriverSession& session, std::unique_ptr<platform::KsFilter>* filter)
{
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

} // namespace

std::vector<std::string> describeControls(DriverSession& session)
{
    std::vector<std::string> lines;
    std::unique_ptr<platform::KsFilter> filter;
    if (!NT_SUCCESS(openTopologyFilter(session, &filter))) {
        return lines;
    }
    const PCFILTER_DESCRIPTOR& descriptor = filter->descriptor();
    for (ULONG i = 0; i < descriptor.NodeCount; ++i) {
        NodeControl control;
        if (!controlOf(nodeAt(descriptor, i), &control)) {
            continue;
        }
        control.node = i;
        const NodeRange range = describeNode(*filter, control);
        std::vector<ULONG> channels;
        const ULONG count = control.kind == ControlKind::Mux || control.kind == ControlKind::OutputType ? 1 : range.channels;
        for (ULONG c = 0; c < count; ++c) {
            channels.push_back(c);
        }
        const ControlResult result = getValues(*filter, control, channels);
        std::string line = std::to_string(i) + "  " + control.name + "  ";
        if (!NT_SUCCESS(result.status)) {
            line += "cannot be read: NTSTATUS " + statusText(result.status);
        } else {
            for (std::size_t c = 0; c < result.values.size(); ++c) {
                line += (c == 0 ? "" : ", ") + valueText(control, result.values[c]);
            }
            line += "  (" + rangeDescription(control, range) + ")";
        }
        lines.push_back(line);
    }
    return lines;
}

int runControl(const Arguments& arguments)
{
    const std::string nodeText = arguments.operands[0];
    const int modes = arguments.has("get") + arguments.has("set") + arguments.has("list");
    if (modes > 1) {
        throw UsageError("give one of --get, --set and --list");
    }
    checkOutputWritable(arguments, "json");
    std::unique_ptr<DriverSession> session = startSession(arguments);
    std::unique_ptr<platform::KsFilter> filter;
    NTSTATUS status = openTopologyFilter(*session, &filter);
    if (!NT_SUCCESS(status)) {
        throw RunError("the topology filter did not open: NTSTATUS " + statusText(status));
    }
    const NodeControl control = resolveNode(filter->descriptor(), nodeText);
    const NodeRange range = describeNode(*filter, control);
    std::vector<ULONG> channels;
    if (control.kind == ControlKind::Mux || control.kind == ControlKind::OutputType) {
        if (arguments.has("channel")) {
            throw UsageError("--channel: " + control.name + " has no channels");
        }
        channels = {0};
    } else if (arguments.has("channel")) {
        channels = {static_cast<ULONG>(*arguments.wholeNumber("channel", 0, range.channels - 1))};
    } else {
        for (ULONG c = 0; c < range.channels; ++c) {
            channels.push_back(c);
        }
    }
    std::optional<LONG> newValue;
    if (arguments.has("set")) {
        newValue = parseValue(control, range, arguments.get("set"));
    }

    // Every node that raises control-change events is listened to, so the report shows
    // exactly which nodes the driver says changed.
    std::vector<std::unique_ptr<platform::KsEventSubscription>> subscriptions;
    std::vector<ULONG> events;
    std::mutex eventsMutex;
    for (ULONG node = 0; node < filter->descriptor().NodeCount; ++node) {
        std::unique_ptr<platform::KsEventSubscription> subscription;
        if (NT_SUCCESS(filter->enableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, node, &subscription,
                                           [node, &events, &eventsMutex] {
                                               std::lock_guard lock(eventsMutex);
                                               events.push_back(node);
                                           }))) {
            subscriptions.push_back(std::move(subscription));
        }
    }

    if (newValue) {
        status = setValue(*filter, control, channels, *newValue);
        session->machine().runFor(10 * platform::kMillisecond);  // the device answers, events arrive
    }
    ControlResult result = getValues(*filter, control, channels);
    if (NT_SUCCESS(status)) {
        status = result.status;
    }
    subscriptions.clear();
    filter.reset();
    std::vector<std::string> verifier;
    session->finish(&verifier);

    if (!jsonOnStandardOutput(arguments)) {
        std::cout << control.name << " (node " << control.node << ")";
        for (std::size_t i = 0; i < result.values.size(); ++i) {
            std::cout << (i == 0 ? ": " : ", ");
            if (channels.size() > 1 || arguments.has("channel")) {
                std::cout << "channel " << channels[i] << " ";
            }
            std::cout << valueText(control, result.values[i]);
        }
        std::cout << "\n";
        if (arguments.has("list")) {
            std::cout << "  accepts " << rangeDescription(control, range) << "\n";
        }
        for (ULONG node : events) {
            std::cout << "control-change event on node " << node << "\n";
        }
    }
    for (const auto& line : verifier) {
        std::cerr << "verifier: " << line << "\n";
    }
    if (arguments.has("json")) {
        JsonWriter json;
        json.beginObject().key("node").value(static_cast<uint64_t>(control.node)).key("name").value(control.name);
        json.key("value");
        if (result.values.size() == 1) {
            json.value(static_cast<int64_t>(result.values[0]));
        } else {
            json.beginArray();
            for (LONG v : result.values) {
                json.value(static_cast<int64_t>(v));
            }
            json.endArray();
        }
        json.key("valueText").beginArray();
        for (LONG v : result.values) {
            json.value(valueText(control, v));
        }
        json.endArray();
        json.key("accepts").value(rangeDescription(control, range));
        json.key("status").value(statusText(status));
        json.key("events").beginArray();
        for (ULONG node : events) {
            json.value(static_cast<uint64_t>(node));
        }
        json.endArray().endObject();
        writeOutput(arguments, "json", json.str() + "\n");
    }
    if (!NT_SUCCESS(status)) {
        throw RunError("the " + control.name + " request failed: NTSTATUS " + statusText(status));
    }
    return verifier.empty() ? kExitOk : kExitFailed;
}
