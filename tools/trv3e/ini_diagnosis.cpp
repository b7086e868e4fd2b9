/*
 * Reads a settings INI text the way a line reader would and explains what an import did with it.
 * parse walks the lines, drops everything after ';', tracks the current upper-cased section, takes
 * IniVersion from [VERSION], and collects the value names of the section that the device's
 * hardware-ID line points to. describeIniImport counts the registry changes under the settings key
 * whose names are in that set. When it finds none, it reports the first reason that holds, in a
 * fixed order: bare LF line ends, no version, a version that is not newer, no hardware-ID line, or
 * an empty section.
 */
#include "ini_diagnosis.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "numbers.h"

namespace {

// Upper-cases byte by byte through unsigned char, so bytes above 0x7F never reach toupper as
// negative values. Every section, key and name comparison here goes through this function, which
// makes them all case-blind.
std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    const auto last = text.find_last_not_of(" \t\r");
    // An all-blank text gives npos for first and returns empty. Otherwise a non-blank exists, so
    // last is valid too: "  a b\r" gives "a b".
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// Splits on '\n' alone; a trailing '\r' stays in the line for trim to remove. A final newline adds
// no empty line and an empty text gives no lines: "a\nb\n" gives {"a","b"}.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The result of parse. version stays empty when no IniVersion line parsed, and valueNames stays
// empty when no hardware-ID line matched.
struct ParsedIni {
    std::optional<uint32_t> version;
    bool hasDeviceLine = false;
    std::set<std::string> valueNames;  // upper case, from the device's sections
};

ParsedIni parse(const std::string& text, const std::string& hardwareId)
{
    ParsedIni ini;
    std::string section;
    std::string deviceSection;
    // Entries are kept until the whole text is read because the hardware-ID line that names the
    // device's section may come after that section.
    std::vector<std::pair<std::string, std::string>> entries;  // section, line
    for (const std::string& raw : lines(text)) {
        // Everything from the first ';' on is dropped, even a ';' inside a value.
        std::string line = trim(raw.substr(0, raw.find(';')));
        if (line.empty()) {
            continue;
        }
        // A header needs both brackets after trimming; "[ Version ]" becomes section "VERSION".
        if (line.front() == '[' && line.back() == ']') {
            section = upper(trim(line.substr(1, line.size() - 2)));
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = trim(line.substr(0, equals));
        const std::string value = trim(line.substr(equals + 1));
        if (section == "VERSION" && upper(key) == "INIVERSION") {
            std::string ignored;
            // The hex form needs at least one digit after the prefix, so "0x" alone goes to
            // parseWholeNumber; "0x10" gives 16.
            const bool hex = value.size() > 2 && (value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0);
            if (hex) {
                ini.version = static_cast<uint32_t>(std::stoul(value.substr(2), nullptr, 16));
            } else if (auto number = parseWholeNumber(value, 0, UINT32_MAX, &ignored)) {
                ini.version = static_cast<uint32_t>(*number);
            }
        } else if (upper(key) == upper(hardwareId)) {
            ini.hasDeviceLine = true;
            deviceSection = upper(value);
        }
        // Every key=value line is recorded, including the version and hardware-ID lines
        // themselves.
        entries.emplace_back(section, upper(key));
    }
    for (const auto& [entrySection, key] : entries) {
        // A section belongs to the device when it equals the device section or starts with it
        // followed by ':'. So "DEV1" takes [DEV1] and [DEV1:X] but not [DEV10]. An empty device
        // section takes nothing.
        if (!deviceSection.empty() && (entrySection == deviceSection || entrySection.rfind(deviceSection + ":", 0) == 0)) {
            ini.valueNames.insert(key);
        }
    }
    return ini;
}

// True at the first '\n' with no '\r' just before it, including a '\n' at position 0. A text with
// no '\n' at all gives false.
bool hasBareLineFeeds(const std::string& text)
{
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        if (at == 0 || text[at - 1] != '\r') {
            return true;
        }
    }
    return false;
}

} // namespace

std::string describeIniImport(const IniImportFacts& facts, const std::vector<host::RegistryChange>& changes)
{
    const ParsedIni ini = parse(facts.text, facts.firstHardwareId);
    const std::string settings = upper(facts.settingsKey);
    std::size_t written = 0;
    for (const auto& change : changes) {
        const std::string key = upper(change.key);
        // The key prefix test also counts changes under subkeys of the settings key. Each change
        // counts once, so two changes with the same name count twice.
        if (key.rfind(settings, 0) == 0 && ini.valueNames.count(upper(change.name)) != 0) {
            ++written;
        }
    }
    // For example, version 3 gives " (version 3)". It is added only to the success message.
    const std::string version = ini.version ? " (version " + std::to_string(*ini.version) + ")" : "";
    if (written != 0) {
        return "the import wrote " + std::to_string(written) + " value" + (written == 1 ? "" : "s") + version;
    }
    std::string why;
    if (hasBareLineFeeds(facts.text)) {
        why = "its lines end with LF alone, and the driver reads only lines that end with CR LF";
    } else if (!ini.version) {
        why = "it has no [VERSION] section with an IniVersion";
    } else if (facts.recordedVersion && *ini.version <= *facts.recordedVersion) {
        why = "its version " + std::to_string(*ini.version) + " is not newer than version " +
              std::to_string(*facts.recordedVersion) + ", already imported";
    } else if (!ini.hasDeviceLine) {
        why = "it has no line for this device's hardware ID " + facts.firstHardwareId;
    } else {
        why = "the device's section holds no values";
    }
    return "the import wrote no values: " + why;
}
