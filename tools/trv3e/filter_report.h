// A registered filter as a person reads it: pins with categories, names and data
// ranges, nodes with types, connections; printed as text, JSON or Graphviz.
#pragma once
#include <ks/portcls.h>

#include <cstdint>
#include <string>
#include <vector>

class JsonWriter;

struct DataRangeView {
    std::string majorFormat;
    std::string subFormat;
    std::string specifier;
    bool audio = false;  // the KSDATARANGE_AUDIO fields below are set
    unsigned maximumChannels = 0;
    unsigned minimumBits = 0;
    unsigned maximumBits = 0;
    unsigned minimumRate = 0;
    unsigned maximumRate = 0;
};

struct PinView {
    unsigned index = 0;
    std::string category;
    std::string name;  // empty when the pin has none
    std::string dataFlow;       // "in" or "out"
    std::string communication;  // "none", "sink", ...
    unsigned maxInstances = 0;
    std::vector<DataRangeView> dataRanges;
};

struct NodeView {
    unsigned index = 0;
    std::string type;
    std::string name;
};

struct ConnectionView {
    uint32_t fromNode = 0;  // KSFILTER_NODE for a filter pin
    uint32_t fromPin = 0;
    uint32_t toNode = 0;
    uint32_t toPin = 0;
};

struct FilterView {
    std::string name;
    std::string kind;  // "topology" or "wave"
    std::vector<std::string> categories;
    std::vector<PinView> pins;
    std::vector<NodeView> nodes;
    std::vector<ConnectionView> connections;
};

// A connection between two registered filters, by subdevice name and pin.
struct PhysicalConnectionView {
    std::string fromFilter;
    unsigned fromPin = 0;
    std::string toFilter;
    unsigned toPin = 0;
};

FilterView describeFilter(const PCFILTER_DESCRIPTOR& descriptor, std::string name, std::string kind);

void printFilters(const std::vector<FilterView>& filters, const std::vector<PhysicalConnectionView>& physical);
void writeFiltersJson(JsonWriter& json, const std::vector<FilterView>& filters);
std::string filtersDot(const std::vector<FilterView>& filters, const std::vector<PhysicalConnectionView>& physical);
