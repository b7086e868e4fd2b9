/*
 * Reduces a port-class filter descriptor to plain view structs of name strings and numbers, then
 * renders those views as indented text on standard output, as a JSON array, or as a Graphviz
 * digraph. describeFilter is the only function here that reads driver descriptors, and the three
 * renderers read only the views. The text and Graphviz forms also show physical connections
 * between filters; the JSON form takes none. GUIDs become names through ksGuidName throughout.
 */
#include "filter_report.h"

#include <iostream>
#include <sstream>

#include "json_writer.h"
#include "ks_names.h"

namespace {

// A value outside the five enumerators prints as its number.
std::string communicationName(KSPIN_COMMUNICATION communication)
{
    switch (communication) {
    case KSPIN_COMMUNICATION_NONE: return "none";
    case KSPIN_COMMUNICATION_SINK: return "sink";
    case KSPIN_COMMUNICATION_SOURCE: return "source";
    case KSPIN_COMMUNICATION_BOTH: return "both";
    case KSPIN_COMMUNICATION_BRIDGE: return "bridge";
    }
    return std::to_string(static_cast<int>(communication));
}

DataRangeView describeRange(const KSDATARANGE& range)
{
    DataRangeView view;
    view.majorFormat = ksGuidName(range.MajorFormat);
    view.subFormat = ksGuidName(range.SubFormat);
    view.specifier = ksGuidName(range.Specifier);
    // Audio limits are read only when the range is at least KSDATARANGE_AUDIO in size, has the
    // audio major format, and has a specifier other than NONE; otherwise audio stays false and
    // only the three names are set.
    if (range.FormatSize >= sizeof(KSDATARANGE_AUDIO) && IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
        !IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE)) {
        const auto& audio = reinterpret_cast<const KSDATARANGE_AUDIO&>(range);
        view.audio = true;
        view.maximumChannels = audio.MaximumChannels;
        view.minimumBits = audio.MinimumBitsPerSample;
        view.maximumBits = audio.MaximumBitsPerSample;
        view.minimumRate = audio.MinimumSampleFrequency;
        view.maximumRate = audio.MaximumSampleFrequency;
    }
    return view;
}

// KSFILTER_NODE marks a filter pin: pin 2 of the filter gives "pin 2", and pin 1 of node 4 gives
// "node 4.1".
std::string endpointText(uint32_t node, uint32_t pin)
{
    return node == KSFILTER_NODE ? "pin " + std::to_string(pin)
                                 : "node " + std::to_string(node) + "." + std::to_string(pin);
}

// An audio range reads like "<subformat>, 2 ch, 16..24 bit, 44100..48000 Hz"; a non-audio range
// shows only its subformat name.
std::string rangeText(const DataRangeView& range)
{
    if (!range.audio) {
        return range.subFormat;
    }
    std::ostringstream out;
    out << range.subFormat << ", " << range.maximumChannels << " ch, " << range.minimumBits << ".."
        << range.maximumBits << " bit, " << range.minimumRate << ".." << range.maximumRate << " Hz";
    return out.str();
}

// Replaces every character that is not alphanumeric with '_' to form a Graphviz id, e.g. ("Wave",
// "pin3") gives "Wave_pin3".
std::string dotId(const std::string& filter, const std::string& what)
{
    std::string id = filter + "_" + what;
    for (char& c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return id;
}

} // namespace

FilterView describeFilter(const PCFILTER_DESCRIPTOR& descriptor, std::string name, std::string kind)
{
    // Fills name and kind; categories, pins, nodes and connections start out empty.
    FilterView view{std::move(name), std::move(kind), {}, {}, {}, {}};
    for (ULONG i = 0; i < descriptor.CategoryCount; ++i) {
        view.categories.push_back(ksGuidName(descriptor.Categories[i]));
    }
    for (ULONG i = 0; i < descriptor.PinCount; ++i) {
        // Pin entries lie PinSize bytes apart, which may be more than sizeof(PCPIN_DESCRIPTOR);
        // only the leading PCPIN_DESCRIPTOR part of each entry is read.
        const auto& pin = *reinterpret_cast<const PCPIN_DESCRIPTOR*>(
            reinterpret_cast<const uint8_t*>(descriptor.Pins) + i * descriptor.PinSize);
        const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
        PinView pinView;
        pinView.index = i;
        // A null category or name pointer gives an empty string.
        pinView.category = ks.Category != nullptr ? ksGuidName(*ks.Category) : "";
        pinView.name = ks.Name != nullptr ? ksGuidName(*ks.Name) : "";
        // Any data flow other than IN prints as "out".
        pinView.dataFlow = ks.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out";
        pinView.communication = communicationName(ks.Communication);
        pinView.maxInstances = pin.MaxFilterInstanceCount;
        for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
            pinView.dataRanges.push_back(describeRange(*ks.DataRanges[r]));
        }
        view.pins.push_back(std::move(pinView));
    }
    for (ULONG i = 0; i < descriptor.NodeCount; ++i) {
        // Node entries use the same NodeSize stride rule as pins.
        const auto& node = *reinterpret_cast<const PCNODE_DESCRIPTOR*>(
            reinterpret_cast<const uint8_t*>(descriptor.Nodes) + i * descriptor.NodeSize);
        view.nodes.push_back({i, node.Type != nullptr ? ksGuidName(*node.Type) : "",
                              node.Name != nullptr ? ksGuidName(*node.Name) : ""});
    }
    // Connections form a plain array and are indexed without a stride.
    for (ULONG i = 0; i < descriptor.ConnectionCount; ++i) {
        const auto& c = descriptor.Connections[i];
        view.connections.push_back({c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin});
    }
    return view;
}

// Prints each filter as a header line with its categories, then pins with their ranges, then
// nodes, then connections; the physical section appears only when there is at least one physical
// connection.
void printFilters(const std::vector<FilterView>& filters, const std::vector<PhysicalConnectionView>& physical)
{
    for (const auto& filter : filters) {
        std::cout << filter.kind << " filter \"" << filter.name << "\"";
        for (const auto& category : filter.categories) {
            std::cout << " " << category;
        }
        std::cout << "\n  pins:\n";
        for (const auto& pin : filter.pins) {
            std::cout << "    " << pin.index << ": " << pin.dataFlow << ", " << pin.communication << ", "
                      << pin.category;
            if (!pin.name.empty()) {
                std::cout << " named " << pin.name;
            }
            std::cout << "\n";
            for (const auto& range : pin.dataRanges) {
                std::cout << "       range " << rangeText(range) << "\n";
            }
        }
        std::cout << "  nodes:\n";
        for (const auto& node : filter.nodes) {
            std::cout << "    " << node.index << ": " << node.type;
            if (!node.name.empty()) {
                std::cout << " named " << node.name;
            }
            std::cout << "\n";
        }
        std::cout << "  connections:\n";
        for (const auto& c : filter.connections) {
            std::cout << "    " << endpointText(c.fromNode, c.fromPin) << " -> " << endpointText(c.toNode, c.toPin)
                      << "\n";
        }
    }
    if (!physical.empty()) {
        std::cout << "physical connections:\n";
        for (const auto& p : physical) {
            std::cout << "  " << p.fromFilter << " pin " << p.fromPin << " -> " << p.toFilter << " pin " << p.toPin
                      << "\n";
        }
    }
}

// Each pin carries only a count of its data ranges; the ranges themselves are listed once per
// filter in a separate "dataRanges" array tagged with the pin index, with the audio limits present
// only for audio ranges. Neither maxInstances nor majorFormat is written.
void writeFiltersJson(JsonWriter& json, const std::vector<FilterView>& filters)
{
    json.beginArray();
    for (const auto& filter : filters) {
        json.beginObject().key("name").value(filter.name).key("kind").value(filter.kind);
        json.key("categories").beginArray();
        for (const auto& category : filter.categories) {
            json.value(category);
        }
        json.endArray().key("pins").beginArray();
        for (const auto& pin : filter.pins) {
            json.beginObject()
                .key("index").value(pin.index)
                .key("dataFlow").value(pin.dataFlow)
                .key("communication").value(pin.communication)
                .key("category").value(pin.category)
                .key("name").value(pin.name)
                .key("dataRanges").value(static_cast<unsigned>(pin.dataRanges.size()))
                .endObject();
        }
        json.endArray().key("nodes").beginArray();
        for (const auto& node : filter.nodes) {
            json.beginObject().key("index").value(node.index).key("type").value(node.type).key("name").value(node.name)
                .endObject();
        }
        json.endArray().key("connections").beginArray();
        for (const auto& c : filter.connections) {
            json.beginObject()
                .key("fromNode").value(static_cast<int64_t>(static_cast<int32_t>(c.fromNode)))
                .key("fromPin").value(c.fromPin)
                .key("toNode").value(static_cast<int64_t>(static_cast<int32_t>(c.toNode)))
                .key("toPin").value(c.toPin)
                .endObject();
        }
        json.endArray().key("dataRanges").beginArray();
        for (const auto& pin : filter.pins) {
            for (const auto& range : pin.dataRanges) {
                json.beginObject().key("pin").value(pin.index).key("subFormat").value(range.subFormat)
                    .key("specifier").value(range.specifier);
                if (range.audio) {
                    json.key("maximumChannels").value(range.maximumChannels)
                        .key("minimumBits").value(range.minimumBits)
                        .key("maximumBits").value(range.maximumBits)
                        .key("minimumRate").value(range.minimumRate)
                        .key("maximumRate").value(range.maximumRate);
                }
                json.endObject();
            }
        }
        json.endArray().endObject();
    }
    json.endArray();
}

std::string filtersDot(const std::vector<FilterView>& filters, const std::vector<PhysicalConnectionView>& physical)
{
    std::ostringstream dot;
    dot << "digraph filters {\n  rankdir=LR;\n  node [fontname=\"Helvetica\"];\n";
    for (const auto& filter : filters) {
        // Each filter becomes a subgraph whose name starts with "cluster", which Graphviz draws as
        // a labelled box; its id is dotId(name, ""), e.g. "Wave_".
        dot << "  subgraph cluster_" << dotId(filter.name, "") << " {\n    label=\"" << filter.kind << ": "
            << filter.name << "\";\n";
        for (const auto& pin : filter.pins) {
            dot << "    " << dotId(filter.name, "pin" + std::to_string(pin.index)) << " [shape=box, label=\"pin "
                << pin.index << "\\n" << pin.category << "\"];\n";
        }
        for (const auto& node : filter.nodes) {
            dot << "    " << dotId(filter.name, "node" + std::to_string(node.index)) << " [shape=ellipse, label=\""
                << node.index << ": " << node.type << "\"];\n";
        }
        // A filter-pin endpoint maps to that pin's box; a node endpoint maps to the node's ellipse
        // and drops the node's pin number.
        auto endpoint = [&](uint32_t node, uint32_t pin) {
            return node == KSFILTER_NODE ? dotId(filter.name, "pin" + std::to_string(pin))
                                         : dotId(filter.name, "node" + std::to_string(node));
        };
        for (const auto& c : filter.connections) {
            dot << "    " << endpoint(c.fromNode, c.fromPin) << " -> " << endpoint(c.toNode, c.toPin);
            // The node pin number appears as a head label only when the target is a node, because
            // a pin box already shows its own number.
            if (c.toNode != KSFILTER_NODE) {
                dot << " [headlabel=\"" << c.toPin << "\"]";
            }
            dot << ";\n";
        }
        dot << "  }\n";
    }
    // Physical edges join pin boxes across clusters using the same dotId ids; a filter name that
    // has no cluster gets a bare node, which Graphviz creates on first mention.
    for (const auto& p : physical) {
        dot << "  " << dotId(p.fromFilter, "pin" + std::to_string(p.fromPin)) << " -> "
            << dotId(p.toFilter, "pin" + std::to_string(p.toPin)) << " [style=bold, color=blue];\n";
    }
    dot << "}\n";
    return dot.str();
}
