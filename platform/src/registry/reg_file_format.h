// The Windows .reg export format ("Windows Registry Editor Version 5.00"), as UTF-8 text:
// writing a snapshot of keys, and reading a (possibly hand-edited) file into edits.
#pragma once
#include <platform/registry_store.h>

#include <string>
#include <utility>
#include <vector>

namespace platform {

struct RegFileKey {
    std::u16string path;  // NT path, \Registry\Machine\...
    std::vector<std::pair<std::u16string, RegistryValue>> values;
};

struct RegFileEdit {
    enum class Kind { CreateKey, DeleteKeyTree, SetValue, DeleteValue };
    Kind kind;
    std::u16string path;
    std::u16string name;
    RegistryValue value;
};

std::string formatRegFile(const std::vector<RegFileKey>& keys);

// Accepts what regedit writes and what a person typically edits in: blank lines, ";"
// comments, hex lists continued with a trailing backslash, "[-key]" and "name"=- removals,
// CR LF or LF line ends, a UTF-8 byte order mark. On error returns false and names the line.
bool parseRegFile(const std::string& text, std::vector<RegFileEdit>& edits, std::string& error);

// \Registry\Machine\X <-> HKEY_LOCAL_MACHINE\X (and \Registry\User <-> HKEY_USERS).
std::u16string regFileKeyName(std::u16string_view ntPath);
bool ntPathFromRegFileKeyName(std::u16string_view name, std::u16string& ntPath);

} // namespace platform
