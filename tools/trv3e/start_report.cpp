#include "start_report.h"

#include <cstdint>
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "device_names.h"
#include "json_writer.h"

std::string statusText(NTSTATUS status)
{
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%08X", static_cast<unsigned>(status));
    return buffer;
}

namespace {

std::string entityName(const StartReport& r, const host::EntityReport& entity)
{
    std::optional<uint16_t> terminalType;
    for (const auto& [id, type] : r.terminalTypes) {
        if (id == entity.id) {
            terminalType = type;
        }
    }
    return entityKindName(entity.kind, terminalType);
}

std::string hex4(unsigned value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof(buffer), "%04X", value & 0xFFFF);
    return buffer;
}
} // namespace

std::string listText(const std::vector<int32_t>& values)
{
    std::string text = values.empty() ? " -" : "";
    for (int32_t value : values) {
        text += " " + std::to_string(value);
    }
    return text;
}

void writeList(JsonWriter& json, const std::vector<int32_t>& values)
{
    json.beginArray();
    for (int32_t value : values) {
        json.value(static_cast<int64_t>(value));
    }
    json.endArray();
}

void printStartReport(const StartReport& r)
{
    std::cout << "device      VID_" << hex4(r.vendorId) << " PID_" << hex4(r.productId) << "  \"" << r.product << "\" by \""
              << r.manufacturer << "\"  " << (r.highSpeed ? "high speed" : "full speed") << "\n";
    for (const auto& id : r.hardwareIds) {
        std::cout << "hardware ID " << id << "\n";
    }
    if (!r.note.empty()) {
        std::cout << "note        " << r.note << "\n";
    }
    std::cout << "configuration " << r.configurationValue << (r.selected.empty() ? " (none selected)" : "") << "\n";
    for (const auto& i : r.selected) {
        std::cout << "  interface " << i.number << " alternate " << i.alternate << "  "
                  << interfaceClassName(i.interfaceClass, i.subclass) << " (class " << i.interfaceClass << " subclass "
                  << i.subclass << " protocol " << i.protocol << ")\n";
    }
    if (r.hal) {
        const auto& hal = *r.hal;
        std::printf("HAL         %s  mask 0x%08X  extra %u  feature %u  (build %s)\n", hal.halClass.c_str(), hal.mask,
                    hal.extra, hal.feature, statusText(hal.buildStatus).c_str());
        std::cout << "entities:\n";
        for (const auto& e : hal.entities) {
            std::cout << "  " << e.id << "  " << entityName(r, e) << "  sources" << listText(e.sources) << "\n";
        }
        std::cout << "nodes:\n";
        for (const auto& n : hal.nodes) {
            std::cout << "  " << n.id << "  " << nodeKindName(n.kind) << "  sources" << listText(n.sources);
            if (n.channels != 0) {
                std::cout << "  channels " << n.channels;
            }
            if (!n.values.empty()) {
                std::cout << "  " << (n.values.size() > 1 ? "values" : "value");
                for (std::size_t i = 0; i < n.values.size(); ++i) {
                    std::cout << (i == 0 ? " " : ", ") << nodeValueText(n.kind, n.values[i]);
                }
            }
            if (n.range) {
                std::cout << "  range " << nodeValueText(n.kind, (*n.range)[1]) << " to "
                          << nodeValueText(n.kind, (*n.range)[0]) << " in steps of "
                          << nodeValueText(n.kind, (*n.range)[2]);
            }
            if (!n.rates.empty()) {
                std::cout << "  rates";
                for (uint32_t rate : n.rates) std::cout << " " << rate;
            }
            std::cout << "\n";
        }
    }
    if (!r.engines.empty()) {
        std::cout << "engines:\n";
    }
    for (const auto& e : r.engines) {
        std::cout << "  " << (e.name.empty() ? "(unnamed)" : e.name) << "  " << (e.capture ? "capture" : "render")
                  << "  stream type " << streamTypeName(e.streamType) << "  elements" << listText(e.elements) << "\n";
        for (const auto& f : e.formats) {
            std::cout << "    " << f.channels << " ch " << f.rate << " Hz " << f.validBits << "/" << f.bits << " bit "
                      << f.subFormat << "  alternate " << f.altSetting << "\n";
        }
    }
    if (!r.subdevices.empty()) {
        std::cout << "subdevices:\n";
    }
    for (const auto& f : r.subdevices) {
        std::cout << "  " << f.kind << " \"" << f.name << "\"  " << f.pins.size() << " pins, " << f.nodes.size()
                  << " nodes, " << f.connections.size() << " connections\n";
    }
    for (const auto& p : r.physicalConnections) {
        std::cout << "  physical connection: " << p.fromFilter << " pin " << p.fromPin << " -> " << p.toFilter
                  << " pin " << p.toPin << "\n";
    }
    std::cout << "registry values written:" << (r.registry.empty() ? " none" : "") << "\n";
    const std::string* lastKey = nullptr;
    for (const auto& change : r.registry) {
        if (lastKey == nullptr || *lastKey != change.key) {
            std::cout << "  [" << change.key << "]\n";
            lastKey = &change.key;
        }
        std::cout << "      " << (change.name.empty() ? "@" : change.name) << " = " << change.value << "\n";
    }
    if (!r.importNote.empty()) {
        std::cout << "settings file: " << r.importNote << "\n";
    }
    std::cout << "device interfaces:\n";
    for (const auto& i : r.interfaces) {
        std::cout << "  " << (i.className.front() == '{' ? "" : i.className + " ") << i.classGuid << "  \"" << i.reference << "\"  "
                  << (i.enabled ? "enabled" : "registered, not enabled") << "\n";
    }
    std::cout << "debug output:\n";
    for (const auto& line : r.log) {
        std::cout << "  " << line << "\n";
    }
    for (const auto& line : r.verifier) {
        std::cout << "verifier: " << line << "\n";
    }
    std::cout << "start " << (r.started ? "succeeded" : "stopped") << ": NTSTATUS " << statusText(r.status) << "\n";
}

std::string startReportJson(const StartReport& r)
{
    JsonWriter json;
    json.beginObject();
    json.key("started").value(r.started).key("status").value(statusText(r.status));
    json.key("device").beginObject();
    json.key("vendorId").value(r.vendorId).key("productId").value(r.productId);
    json.key("product").value(r.product).key("manufacturer").value(r.manufacturer).key("highSpeed").value(r.highSpeed);
    json.key("hardwareIds").beginArray();
    for (const auto& id : r.hardwareIds) {
        json.value(id);
    }
    json.endArray().endObject();
    json.key("configuration").beginObject().key("value").value(r.configurationValue).key("interfaces").beginArray();
    for (const auto& i : r.selected) {
        json.beginObject().key("number").value(i.number).key("alternate").value(i.alternate);
        json.key("class").value(i.interfaceClass).key("subclass").value(i.subclass).key("protocol").value(i.protocol);
        json.key("className").value(interfaceClassName(i.interfaceClass, i.subclass));
        json.endObject();
    }
    json.endArray().endObject();
    if (r.hal) {
        const auto& hal = *r.hal;
        json.key("hal").beginObject().key("class").value(hal.halClass).key("mask").value(hal.mask);
        json.key("extra").value(hal.extra).key("feature").value(hal.feature);
        json.key("buildStatus").value(statusText(hal.buildStatus)).endObject();
        json.key("entities").beginArray();
        for (const auto& e : hal.entities) {
            json.beginObject().key("id").value(static_cast<int64_t>(e.id)).key("kind").value(static_cast<int64_t>(e.kind));
            json.key("kindName").value(entityName(r, e));
            json.key("sources");
            writeList(json, e.sources);
            json.endObject();
        }
        json.endArray();
        json.key("nodes").beginArray();
        for (const auto& n : hal.nodes) {
            json.beginObject().key("id").value(static_cast<int64_t>(n.id)).key("kind").value(static_cast<int64_t>(n.kind));
            json.key("kindName").value(nodeKindName(n.kind));
            json.key("sources");
            writeList(json, n.sources);
            json.key("channels").value(static_cast<uint64_t>(n.channels)).key("values");
            writeList(json, n.values);
            json.key("valueTexts").beginArray();
            for (int32_t value : n.values) {
                json.value(nodeValueText(n.kind, value));
            }
            json.endArray();
            if (n.range) {
                json.key("range").beginObject().key("max").value(static_cast<int64_t>((*n.range)[0]));
                json.key("min").value(static_cast<int64_t>((*n.range)[1])).key("step").value(static_cast<int64_t>((*n.range)[2]));
                json.endObject();
            }
            if (!n.rates.empty()) {
                json.key("rates").beginArray();
                for (uint32_t rate : n.rates) json.value(static_cast<uint64_t>(rate));
                json.endArray();
            }
            json.endObject();
        }
        json.endArray();
    }
    json.key("engines").beginArray();
    for (const auto& e : r.engines) {
        json.beginObject().key("name").value(e.name).key("capture").value(e.capture);
        json.key("streamType").value(static_cast<uint64_t>(e.streamType));
        json.key("streamTypeName").value(streamTypeName(e.streamType)).key("formats").beginArray();
        for (const auto& f : e.formats) {
            json.beginObject().key("channels").value(f.channels).key("rate").value(static_cast<uint64_t>(f.rate));
            json.key("bits").value(f.bits).key("validBits").value(f.validBits).key("subFormat").value(f.subFormat);
            json.key("altSetting").value(static_cast<int64_t>(f.altSetting)).endObject();
        }
        json.endArray().key("elements");
        writeList(json, e.elements);
        json.endObject();
    }
    json.endArray();
    json.key("subdevices");
    writeFiltersJson(json, r.subdevices);
    json.key("physicalConnections").beginArray();
    for (const auto& p : r.physicalConnections) {
        json.beginObject().key("from").value(p.fromFilter).key("fromPin").value(p.fromPin);
        json.key("to").value(p.toFilter).key("toPin").value(p.toPin).endObject();
    }
    json.endArray();
    json.key("registry").beginArray();
    for (const auto& change : r.registry) {
        json.beginObject().key("key").value(change.key).key("name").value(change.name);
        json.key("type").value(static_cast<unsigned>(change.type)).key("value").value(change.value).endObject();
    }
    json.endArray();
    json.key("interfaces").beginArray();
    for (const auto& i : r.interfaces) {
        json.beginObject().key("class").value(i.classGuid).key("className").value(i.className).key("reference").value(i.reference);
        json.key("link").value(i.link).key("enabled").value(i.enabled).endObject();
    }
    json.endArray();
    json.key("log").beginArray();
    for (const auto& line : r.log) {
        json.value(line);
    }
    json.endArray();
    json.key("verifier").beginArray();
    for (const auto& line : r.verifier) {
        json.value(line);
    }
    json.endArray();
    if (!r.note.empty()) {
        json.key("note").value(r.note);
    }
    if (!r.importNote.empty()) {
        json.key("settingsFile").value(r.importNote);
    }
    json.endObject();
    return json.str() + "\n";
}
