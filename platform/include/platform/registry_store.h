// The registry: a tree of keys with typed values, names compared without regard to case,
// persisted as a Windows .reg export (UTF-8 text) so a person can read and edit it.
// Paths are NT paths: \Registry\Machine\SYSTEM\... ; HKEY_LOCAL_MACHINE in the file.
// Changes reach the file as Windows' lazy flusher writes hives: shortly after the last
// change, on flush() (ZwFlushKey) and when the store is destroyed; never once per value.
// The file is replaced atomically, so a process killed at any moment leaves either the
// old file or the new one.
#pragma once
#include <km/ntdef.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct RegistryValue {
    ULONG type = 0;
    std::vector<uint8_t> data;
    bool operator==(const RegistryValue&) const = default;
};

class RegistryStore {
public:
    // Loads the file when it exists; empty: memory only. lazyFlushDelay: how long after a
    // change the store writes its file by itself (Windows' lazy writer waits about five
    // seconds, so a burst of changes costs one write).
    explicit RegistryStore(std::filesystem::path file,
                           std::chrono::milliseconds lazyFlushDelay = std::chrono::seconds(5));
    ~RegistryStore();

    bool keyExists(std::u16string_view path) const;
    bool createKey(std::u16string_view path);  // creates missing parents; false when the path is invalid
    bool deleteKey(std::u16string_view path);  // only a key without subkeys
    std::optional<RegistryValue> value(std::u16string_view path, std::u16string_view name) const;
    bool setValue(std::u16string_view path, std::u16string_view name, RegistryValue value);  // false: no such key
    bool deleteValue(std::u16string_view path, std::u16string_view name);
    std::vector<std::u16string> subKeys(std::u16string_view path) const;       // names as stored
    std::vector<std::u16string> valueNames(std::u16string_view path) const;   // in insertion order
    std::u16string canonicalName(std::u16string_view path) const;  // stored spelling of the last component
    // Identity of the key at path, unique for the store's lifetime (0: no such key). A key
    // deleted and created again gets a new identity, so an open handle can tell it is stale.
    uint64_t keyId(std::u16string_view path) const;
    std::filesystem::path file() const;  // empty when memory only

    void save() const;   // writes the .reg file now (no-op when memory only)
    void flush() const;  // writes it when something changed since the last write
    bool hasUnsavedChanges() const;
    std::string exportText() const;          // the .reg text
    bool importText(const std::string& text);  // merges a .reg text; false on a syntax error
    // As importText, and tells what was wrong and on which line (nothing is merged on error).
    bool importText(const std::string& text, std::string& error);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::u16string toU16(std::string_view utf8);
std::string toUtf8(std::u16string_view text);

} // namespace platform
