// What `start --ini` did with the settings file, in words: how many values the import
// wrote, or why it wrote none. The driver says nothing when it skips a file, so the
// reasons are read from the file the way the driver reads it.
#pragma once
#include <host/report/registry_changes.h>

#include <optional>
#include <string>
#include <vector>

struct IniImportFacts {
    std::string text;                          // the file as copied to SystemRoot
    std::string firstHardwareId;               // the device's first hardware ID
    std::optional<uint32_t> recordedVersion;   // "IniVersion" in the Settings key before the start
    std::string settingsKey;                   // NT path of the device's Settings key
};

std::string describeIniImport(const IniImportFacts& facts, const std::vector<host::RegistryChange>& changes);
