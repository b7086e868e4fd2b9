// What a run wrote to the registry: a snapshot of every value before, compared with the
// registry after.
#pragma once
#include <km/wdm.h>
#include <platform/registry_store.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct RegistryChange {
    std::string key;    // NT path, \Registry\Machine\...
    std::string name;   // value name ("" for the default value)
    ULONG type = 0;
    std::string value;  // readable: text, number, or hex bytes
};

class RegistrySnapshot {
public:
    explicit RegistrySnapshot(const platform::RegistryStore& registry);
    // Values added or changed since the snapshot, in key order.
    std::vector<RegistryChange> changesIn(const platform::RegistryStore& registry) const;

private:
    using Entries = std::map<std::pair<std::u16string, std::u16string>, platform::RegistryValue>;
    static Entries collect(const platform::RegistryStore& registry);
    Entries before_;
};

std::string describeRegistryValue(const platform::RegistryValue& value);

} // namespace host
