/*
 * Turns a StartReport into the two outputs of trv3e start: a text listing on standard output and a
 * JSON document. statusText renders an NTSTATUS as eight hex digits and is shared by both outputs
 * and by the start command's error message. printStartReport prints most sections only when they
 * hold something, but the device, configuration, registry, device-interface, debug-output and
 * final status lines always appear. startReportJson writes every array even when it is empty, and
 * adds note and settingsFile only when they are set.
 */
#include "start_report.h"

#include <cstdint>
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "device_names.h"
#include "json_writer.h"

// Formats the status as its 32-bit pattern, 0x plus eight upper-case digits; STATUS_UNSUCCESSFUL
// becomes "0xC0000001". The cast makes a negative NTSTATUS print as its bits, and the 16-byte
// buffer holds the 11 characters.
std::string statusText(NTSTATUS status)
{
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%08X", static_cast<unsigned>(status));
    return buffer;
}

namespace {

// Gives four upper-case hex digits of the low 16 bits: 0x45E gives "045E". Higher bits are
// dropped, so 0x12345 gives "2345".
std::string hex4(unsigned value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof(buffer), "%04X", value & 0xFFFF);
    return buffer;
}
} // namespace

void printStartReport(const StartReport& r)
{
    // Speed is shown as one of two words: any device whose highSpeed is false is called full
    // speed.
    std::cout << "device      VID_" << hex4(r.vendorId) << " PID_" << hex4(r.productId) << "  \"" << r.product << "\" by \""
              << r.manufacturer << "\"  " << (r.highSpeed ? "high speed" : "full speed") << "\n";
    for (const auto& id : r.hardwareIds) {
        std::cout << "hardware ID " << id << "\n";
    }
    if (!r.note.empty()) {
        std::cout << "note        " << r.note << "\n";
    }
    // An empty selection covers both configuration 0 and a configuration in which no setting
    // matched.
    std::cout << "configuration " << r.configurationValue << (r.selected.empty() ? " (none selected)" : "") << "\n";
    for (const auto& i : r.selected) {
        std::cout << "  interface " << i.number << " alternate " << i.alternate << "  "
                  << interfaceClassName(i.interfaceClass, i.subclass) << " (class " << i.interfaceClass << " subclass "
                  << i.subclass << " protocol " << i.protocol << ")\n";
    }
    if (!r.engines.empty()) {
        std::cout << "engines:\n";
    }
    for (const auto& e : r.engines) {
        std::cout << "  " << e.name << "  " << (e.capture ? "capture" : "render");
        // The stream record is optional; only engines that carry one show its mask, extra and
        // feature values.
        if (e.record) {
            std::printf("  stream record mask 0x%08X extra %u feature %u", e.record->mask, e.record->extra,
                        e.record->feature);
        }
        std::cout << "\n";
        for (const auto& f : e.formats) {
            std::cout << "    " << f.wave.Format.nChannels << " ch " << f.wave.Format.nSamplesPerSec << " Hz "
                      << f.wave.Samples.wValidBitsPerSample << "/" << f.wave.Format.wBitsPerSample << " bit "
                      << f.subFormat << "  interface " << f.interfaceNumber << " alternate " << f.alternateSetting
                      << "\n";
        }
    }
    if (!r.clocks.empty()) {
        std::cout << "clocks:\n";
    }
    for (const auto& c : r.clocks) {
        // Each clock gets one line with its kind, start-of-frame sync and frequency control, then
        // a second line of the rates it offers. Empty lists print "none" and "none offered"
        // instead.
        std::cout << "  clock " << c.id << "  " << c.kind << (c.syncedToStartOfFrame ? ", synced to start of frame" : "")
                  << ", frequency " << c.frequencyControl << "  interfaces";
        for (unsigned number : c.interfaces) {
            std::cout << " " << number;
        }
        std::cout << (c.interfaces.empty() ? " none" : "") << "\n    rates";
        for (uint32_t rate : c.rates) {
            std::cout << " " << rate;
        }
        std::cout << (c.rates.empty() ? " none offered" : " Hz") << "\n";
    }
    if (!r.controls.empty()) {
        std::cout << "controls:\n";
        for (const auto& line : r.controls) {
            std::cout << "  " << line << "\n";
        }
    }
    if (!r.codec.empty()) {
        std::cout << "codec:\n";
        for (const auto& line : r.codec) {
            std::cout << "  " << line << "\n";
        }
    }
    if (!r.subdevices.empty()) {
        std::cout << "subdevices:\n";
    }
    // Subdevices are summarised by counts only; the JSON carries the full filters.
    for (const auto& f : r.subdevices) {
        std::cout << "  " << f.kind << " \"" << f.name << "\"  " << f.pins.size() << " pins, " << f.nodes.size()
                  << " nodes, " << f.connections.size() << " connections\n";
    }
    // Physical connections print under the subdevices heading, with no heading of their own.
    for (const auto& p : r.physicalConnections) {
        std::cout << "  physical connection: " << p.fromFilter << " pin " << p.fromPin << " -> " << p.toFilter
                  << " pin " << p.toPin << "\n";
    }
    std::cout << "registry values written:" << (r.registry.empty() ? " none" : "") << "\n";
    // Prints a [key] header whenever the key differs from the previous change's, so a key's
    // changes share one header only when they arrive next to each other. The pointer stays valid
    // because r.registry is not modified during the loop.
    const std::string* lastKey = nullptr;
    for (const auto& change : r.registry) {
        if (lastKey == nullptr || *lastKey != change.key) {
            std::cout << "  [" << change.key << "]\n";
            lastKey = &change.key;
        }
        // An empty value name stands for the key's default value, shown as "@".
        std::cout << "      " << (change.name.empty() ? "@" : change.name) << " = " << change.value << "\n";
    }
    if (!r.importNote.empty()) {
        std::cout << "settings file: " << r.importNote << "\n";
    }
    std::cout << "device interfaces:\n";
    for (const auto& i : r.interfaces) {
        // className repeats the GUID when the category has no name, and then starts with '{'. So a
        // name is printed only when it adds something.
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
    // The verdict word follows started, and the status is printed either way.
    std::cout << "start " << (r.started ? "succeeded" : "stopped") << ": NTSTATUS " << statusText(r.status) << "\n";
}

// Built with JsonWriter's chained calls, each beginObject or beginArray closed by its end call
// before the next key at the same level. The result ends with a newline.
std::string startReportJson(const StartReport& r)
{
    JsonWriter json;
    json.beginObject();
    json.key("started").value(r.started).key("status").value(statusText(r.status));
    json.key("device").beginObject();
    // vendorId and productId go out as plain numbers, not as the hex text the listing shows.
    json.key("vendorId").value(r.vendorId).key("productId").value(r.productId);
    json.key("product").value(r.product).key("manufacturer").value(r.manufacturer).key("highSpeed").value(r.highSpeed);
    json.key("hardwareIds").beginArray();
    for (const auto& id : r.hardwareIds) {
        json.value(id);
    }
    json.endArray().endObject();
    // An unconfigured device gives value 0 with an empty interfaces array.
    json.key("configuration").beginObject().key("value").value(r.configurationValue).key("interfaces").beginArray();
    for (const auto& i : r.selected) {
        json.beginObject().key("number").value(i.number).key("alternate").value(i.alternate);
        json.key("class").value(i.interfaceClass).key("subclass").value(i.subclass).key("protocol").value(i.protocol);
        json.key("className").value(interfaceClassName(i.interfaceClass, i.subclass));
        json.endObject();
    }
    json.endArray().endObject();
    json.key("engines").beginArray();
    for (const auto& e : r.engines) {
        json.beginObject().key("name").value(e.name).key("capture").value(e.capture);
        if (e.record) {
            json.key("streamRecord").beginObject().key("mask").value(e.record->mask);
            json.key("extra").value(e.record->extra).key("feature").value(e.record->feature).endObject();
        }
        json.key("formats").beginArray();
        for (const auto& f : e.formats) {
            json.beginObject().key("channels").value(unsigned{f.wave.Format.nChannels});
            json.key("rate").value(static_cast<uint64_t>(f.wave.Format.nSamplesPerSec));
            json.key("bits").value(unsigned{f.wave.Format.wBitsPerSample});
            json.key("validBits").value(unsigned{f.wave.Samples.wValidBitsPerSample}).key("subFormat").value(f.subFormat);
            json.key("interface").value(f.interfaceNumber).key("altSetting").value(f.alternateSetting).endObject();
        }
        json.endArray().endObject();
    }
    json.endArray();
    json.key("clocks").beginArray();
    for (const auto& c : r.clocks) {
        json.beginObject().key("id").value(c.id).key("kind").value(c.kind);
        json.key("syncedToStartOfFrame").value(c.syncedToStartOfFrame).key("frequencyControl").value(c.frequencyControl);
        json.key("interfaces").beginArray();
        for (unsigned number : c.interfaces) {
            json.value(number);
        }
        json.endArray().key("rates").beginArray();
        for (uint32_t rate : c.rates) {
            json.value(static_cast<uint64_t>(rate));
        }
        json.endArray().endObject();
    }
    json.endArray();
    json.key("controls").beginArray();
    for (const auto& line : r.controls) {
        json.value(line);
    }
    json.endArray();
    json.key("codec").beginArray();
    for (const auto& line : r.codec) {
        json.value(line);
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
        // The registry value type is written as its numeric value.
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
    // note and settingsFile are optional keys for a reader, unlike the arrays above, which are
    // always present.
    if (!r.note.empty()) {
        json.key("note").value(r.note);
    }
    if (!r.importNote.empty()) {
        json.key("settingsFile").value(r.importNote);
    }
    json.endObject();
    return json.str() + "\n";
}
