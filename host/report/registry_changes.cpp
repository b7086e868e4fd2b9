/*
 * Captures every value under the machine hive into a map keyed by key path and value name, and
 * compares a later capture with it. Values whose contents are new or different are reported,
 * rendered readably by describeRegistryValue.
 */
#include "registry_changes.h"

#include <cstdio>

namespace host {

namespace {

const std::u16string kRoot = u"\\Registry\\Machine";

// Depth first: a key's values, then each subkey, whose path is joined with a backslash. A name
// whose value read comes back empty is left out.
void walk(const platform::RegistryStore& registry, const std::u16string& path,
          std::map<std::pair<std::u16string, std::u16string>, platform::RegistryValue>& entries)
{
    for (const auto& name : registry.valueNames(path)) {
        if (auto value = registry.value(path, name)) {
            entries[{path, name}] = *value;
        }
    }
    for (const auto& sub : registry.subKeys(path)) {
        walk(registry, path + u"\\" + sub, entries);
    }
}

// Reads little-endian UTF-16 units from `from` until a NUL and sets *end just past that NUL. Bytes
// 'A',0,0,0 give "A" with end 4; a trailing odd byte is ignored.
std::u16string utf16(const std::vector<uint8_t>& data, std::size_t from, std::size_t* end)
{
    std::u16string text;
    std::size_t i = from;
    for (; i + 1 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) {
            i += 2;
            break;
        }
        text += c;
    }
    *end = i;
    return text;
}

} // namespace

std::string describeRegistryValue(const platform::RegistryValue& value)
{
    std::size_t end = 0;
    switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        return "\"" + platform::toUtf8(utf16(value.data, 0, &end)) + "\"";
    case REG_DWORD:
        if (value.data.size() == 4) {
            // The top byte is widened before the shift by 24 so it cannot overflow int. A DWORD of
            // any other size falls through to hex.
            uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                              (static_cast<uint32_t>(value.data[3]) << 24);
            return std::to_string(number);
        }
        break;
    case REG_MULTI_SZ: {
        std::string text = "[";
        std::size_t at = 0;
        bool first = true;
        // Stops at the empty string that ends the list or at the end of the data, so "a\0b\0\0"
        // gives ["a", "b"].
        while (at + 1 < value.data.size() && (value.data[at] != 0 || value.data[at + 1] != 0)) {
            text += (first ? "\"" : ", \"") + platform::toUtf8(utf16(value.data, at, &end)) + "\"";
            first = false;
            at = end;
        }
        return text + "]";
    }
    default:
        break;
    }
    // Every other type and malformed DWORD is rendered as spaced hex bytes, e.g. {0x01, 0xab}
    // gives "hex:01 ab".
    std::string hex;
    for (uint8_t byte : value.data) {
        char buffer[4];
        std::snprintf(buffer, sizeof(buffer), "%02x", byte);
        hex += hex.empty() ? "" : " ";
        hex += buffer;
    }
    return "hex:" + hex;
}

RegistrySnapshot::RegistrySnapshot(const platform::RegistryStore& registry) : before_(collect(registry)) {}

RegistrySnapshot::Entries RegistrySnapshot::collect(const platform::RegistryStore& registry)
{
    Entries entries;
    walk(registry, kRoot, entries);
    return entries;
}

std::vector<RegistryChange> RegistrySnapshot::changesIn(const platform::RegistryStore& registry) const
{
    std::vector<RegistryChange> changes;
    for (const auto& [where, value] : collect(registry)) {
        auto it = before_.find(where);
        // A value counts as unchanged only when both the key and name exist before and the value
        // compares equal.
        if (it != before_.end() && it->second == value) {
            continue;
        }
        changes.push_back({platform::toUtf8(where.first), platform::toUtf8(where.second), value.type,
                           describeRegistryValue(value)});
    }
    return changes;
}

} // namespace host
