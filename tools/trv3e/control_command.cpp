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

#include "codec_report.h"
#include "commands.h"
#include "device_names.h"
#include "json_writer.h"
#include "numbers.h"
#include "output.h"
#include "public/TopologyNames.h"
#include "public/VendorPropertySets.h"
#include "session.h"
#include "start_report.h"
#include "topology_controls.h"

namespace {

// NODE is an index or a name that exactly one controllable node carries.
NodeControl resolveNode(const PCFILTER_DESCRIPTOR& descriptor, const std::string& text)
{
    // NODE is tried as a whole number first. When it parses, it selects a node by index and is
    // never compared with names, so text such as "2" means node 2. indexError only satisfies the
    // parser's signature.
    std::string indexError;
    const std::optional<int64_t> index = parseWholeNumber(text, 0, UINT32_MAX, &indexError);
    std::vector<NodeControl> matches;
    std::string present;
    for (ULONG i = 0; i < descriptor.NodeCount; ++i) {
        NodeControl control;
        control.node = i;
        // A node without a known control is skipped. The exception is a node the index names
        // exactly, which gets its own message instead of the generic "no node" one.
        if (!controlOf(nodeAt(descriptor, i), &control)) {
            if (index && *index == i) {
                throw UsageError("node " + text + " has no control this command knows");
            }
            continue;
        }
        // present gathers every controllable node for the error messages below, for example
        // "volume (node 3), mute (node 4)".
        present += (present.empty() ? "" : ", ") + control.name + " (node " + std::to_string(i) + ")";
        if (index ? *index == i : control.name == text) {
            matches.push_back(control);
        }
    }
    // One match resolves. An index matches at most one node, so several matches can only come from
    // a shared name, and the user is then asked for the index.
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
    // With no match, the order of the checks picks the message: first a parsed index with no node,
    // then text that looks numeric but did not parse (empty, a leading digit or a minus, such as
    // "-1" or "3x"), then a known control name this device lacks, then anything else.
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

// Levels are signed fixed point in dB with 16 fraction bits, so -655360 prints as "-10.00 dB". The
// minus-infinity sentinel is tested first, so it prints as -inf instead of its numeric value.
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

// Gives the text for what a node accepts; node listings and every refusal from parseValue use it.
// Bounds come from the driver's stepping range when describeNode found one, and a generic phrase
// is used otherwise. Mux bounds are plain input numbers, while level bounds are fixed-point dB.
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
        // An empty kinds list means the node reported no kinds; the generic phrase is used, and
        // parseValue then accepts any kind.
        return range.kinds.empty() ? "an output kind" : kindsText(range.kinds);
    }
    return "";
}

// Formats a value in the same units rangeDescription uses; a switch shows any nonzero value as on.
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
// option: the option or event the value came with, as the messages name it.
LONG parseValue(const NodeControl& control, const NodeRange& range, const std::string& text, const std::string& option)
{
    // accepted is built up front because every refusal below appends it.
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
            // An output kind can be a name that streamTypeFromName knows or a raw number up to
            // UINT32_MAX. The number's own parse error is dropped because the single refusal below
            // covers both forms.
            if (auto number = parseWholeNumber(text, 0, UINT32_MAX, &ignored)) {
                kind = static_cast<uint32_t>(*number);
            }
        }
        // With an empty kinds list there is nothing to check against, so any parsed kind passes.
        if (!kind || (!range.kinds.empty() && std::find(range.kinds.begin(), range.kinds.end(), *kind) == range.kinds.end())) {
            throw UsageError("--set: '" + text + "' is not an output kind of this node; " + accepted);
        }
        return static_cast<LONG>(*kind);
    }
    if (control.kind == ControlKind::Mux) {
        // When no stepping range was read, the mux bounds default to 0 through INT32_MAX, which
        // keeps the later cast to LONG in range.
        const int64_t min = range.stepping ? range.stepping->Bounds.SignedMinimum : 0;
        const int64_t max = range.stepping ? range.stepping->Bounds.SignedMaximum : INT32_MAX;
        std::string error;
        const auto input = parseWholeNumber(text, min, max, &error);
        if (!input) {
            throw UsageError(option + ": " + error + " (" + accepted + ")");
        }
        return static_cast<LONG>(*input);
    }
    // Everything else is a level: "-inf" and "mute" both give the minus-infinity sentinel, and any
    // other text must be decibels.
    if (text == "-inf" || text == "mute") {
        return kLevelMinusInfinity;
    }
    // Without a stepping range, the limits span the whole 16.16 format, -32768 to 32767 dB.
    const double min = range.stepping ? range.stepping->Bounds.SignedMinimum / 65536.0 : -32768.0;
    const double max = range.stepping ? range.stepping->Bounds.SignedMaximum / 65536.0 : 32767.0;
    std::string error;
    const auto decibel = parseDecimalNumber(text, min, max, &error);
    if (!decibel) {
        // Only the part of the parser's message before its first ':' is kept, and the accepted
        // range is added after it.
        throw UsageError(option + ": " + error.substr(0, error.find(':')) + "; " + accepted);
    }
    // Decibels become 16.16 fixed point with rounding: -6.5 dB gives -425984, and 0.1 dB gives
    // 6554 (6553.6 rounded).
    return static_cast<LONG>(std::lround(*decibel * 65536.0));
}

// status holds the first failing request's NTSTATUS, and values holds only the channels read
// before it.
struct ControlResult {
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<LONG> values;  // per channel (one for mux and output type)
};

// Sends one GET per channel in order and stops at the first failure, so after a failure values is
// shorter than channels.
ControlResult getValues(platform::KsFilter& filter, const NodeControl& control, const std::vector<ULONG>& channels)
{
    ControlResult result;
    for (ULONG channel : channels) {
        LONG value = 0;
        platform::KsPropertyRequest request{control.set, control.id, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
                                            control.node, channelInstance(channel)};
        // Output type is read through the vendor property set with no channel instance, whatever
        // set and id the node's control names. Mux keeps the node's property but drops the channel
        // instance.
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

} // namespace

// Resolves the node and parses the value exactly as setControl would, on a filter of its own, then
// discards the parsed value. A failure surfaces only as the UsageError thrown by resolveNode or
// parseValue, or as a RunError when the filter does not open.
void checkControl(DriverSession& session, const std::string& node, const std::string& value, const std::string& option)
{
    std::unique_ptr<platform::KsFilter> filter;
    const NTSTATUS status = openTopologyFilter(session, &filter);
    if (!NT_SUCCESS(status)) {
        throw RunError("the topology filter did not open: NTSTATUS " + statusText(status));
    }
    const NodeControl control = resolveNode(filter->descriptor(), node);
    parseValue(control, describeNode(*filter, control), value, option);
}

// If the filter does not open, status carries that NTSTATUS and the returned text says so.
// Otherwise status is setValue's result, and the text names the new value even when that status is
// a failure.
std::string setControl(DriverSession& session, const std::string& node, const std::string& value, NTSTATUS* status)
{
    std::unique_ptr<platform::KsFilter> filter;
    *status = openTopologyFilter(session, &filter);
    if (!NT_SUCCESS(*status)) {
        return "the topology filter did not open";
    }
    const NodeControl control = resolveNode(filter->descriptor(), node);
    const NodeRange range = describeNode(*filter, control);
    const LONG newValue = parseValue(control, range, value, "--set");
    // Channel 0 is always written. Level and switch nodes add channels 1 through range.channels -
    // 1, so a stereo volume writes both channels, while mux and output type write channel 0 only.
    std::vector<ULONG> channels{0};
    for (ULONG c = 1; c < range.channels && control.kind != ControlKind::Mux && control.kind != ControlKind::OutputType; ++c) {
        channels.push_back(c);
    }
    *status = setValue(*filter, control, channels, newValue);
    return control.name + " (node " + std::to_string(control.node) + ") set to " + valueText(control, newValue);
}

// Returns an empty list when the topology filter does not open, and leaves out nodes without a
// known control. A node whose read fails still gets a line, showing its status instead of values.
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
        // Mux and output type are read once; other nodes are read once per channel the range
        // reports.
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

// The order of steps matters here. Arguments are checked and the value parsed before anything
// changes on the device, events are subscribed before the set, and every handle is dropped before
// the session finishes.
int runControl(const Arguments& arguments)
{
    const std::string nodeText = arguments.operands[0];
    // The has() results are summed as counts, so any two of the three modes together are refused,
    // and giving none means a plain get.
    const int modes = arguments.has("get") + arguments.has("set") + arguments.has("list");
    if (modes > 1) {
        throw UsageError("give one of --get, --set and --list");
    }
    // This check runs before startSession, so the json destination is examined before any driver
    // session starts.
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
    // Mux and output type have one value, so --channel is refused for them instead of being
    // ignored.
    if (control.kind == ControlKind::Mux || control.kind == ControlKind::OutputType) {
        if (arguments.has("channel")) {
            throw UsageError("--channel: " + control.name + " has no channels");
        }
        channels = {0};
    } else if (arguments.has("channel")) {
        // --channel is bounded by the node's channel count; for two channels it accepts 0 or 1.
        channels = {static_cast<ULONG>(*arguments.wholeNumber("channel", 0, range.channels - 1))};
    } else {
        for (ULONG c = 0; c < range.channels; ++c) {
            channels.push_back(c);
        }
    }
    // The value is parsed before the subscriptions and the set, so a bad value throws with nothing
    // changed on the device.
    std::optional<LONG> newValue;
    if (arguments.has("set")) {
        newValue = parseValue(control, range, arguments.get("set"), "--set");
    }

    // Every node that raises control-change events is listened to, so the report shows
    // exactly which nodes the driver says changed.
    std::vector<std::unique_ptr<platform::KsEventSubscription>> subscriptions;
    std::vector<ULONG> events;
    std::mutex eventsMutex;
    // A node that refuses the subscription is skipped without error, so that node never appears in
    // events.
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

    // The write count is taken before the set, so the codec lines list only the writes made from
    // this point on.
    const std::size_t codecWritesBefore = codecWriteCount(session->port());
    if (newValue) {
        status = setValue(*filter, control, channels, *newValue);
        session->machine().runFor(10 * platform::kMillisecond);  // the device answers, events arrive
    }
    // Values are read back after the set instead of echoing the requested value, so the report
    // shows what the driver holds.
    ControlResult result = getValues(*filter, control, channels);
    // A failed set keeps its status; a failed read replaces the status only when the set succeeded
    // or no set was made.
    if (NT_SUCCESS(status)) {
        status = result.status;
    }
    // The subscriptions and the filter are released before the codec report and finish, so finish
    // runs with none of this command's handles still held.
    subscriptions.clear();
    filter.reset();
    const std::vector<std::string> codec = describeCodec(session->port(), codecWritesBefore);
    std::vector<std::string> verifier;
    session->finish(&verifier);

    if (!jsonOnStandardOutput(arguments)) {
        std::cout << control.name << " (node " << control.node << ")";
        for (std::size_t i = 0; i < result.values.size(); ++i) {
            std::cout << (i == 0 ? ": " : ", ");
            // Channel labels appear when several channels are shown or when one was chosen with
            // --channel.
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
        for (const auto& line : codec) {
            std::cout << "codec " << line << "\n";
        }
    }
    // Verifier lines go to standard error even when the JSON goes to standard output.
    for (const auto& line : verifier) {
        std::cerr << "verifier: " << line << "\n";
    }
    if (arguments.has("json")) {
        JsonWriter json;
        json.beginObject().key("node").value(static_cast<uint64_t>(control.node)).key("name").value(control.name);
        json.key("value");
        // "value" is a bare number for a single channel and an array otherwise, while "valueText"
        // is always an array.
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
    // The text report and the JSON are written before a failed status throws, so a failing request
    // still shows what was read.
    if (!NT_SUCCESS(status)) {
        throw RunError("the " + control.name + " request failed: NTSTATUS " + statusText(status));
    }
    // Any verifier line turns an otherwise successful run into kExitFailed.
    return verifier.empty() ? kExitOk : kExitFailed;
}
