// The Win32 registry calls (ANSI) over the machine's registry store. HKEY_CLASSES_ROOT is
// the machine's SOFTWARE\Classes, as on Windows for a machine-wide registration. Text
// values are kept as Windows keeps them: UTF-16 with a terminator.
#include <um/windows.h>

#include <platform/machine.h>
#include <platform/registry_store.h>

#include <cstring>
#include <string>

namespace {

// The record behind each HKEY that isn't predefined: the key's full store path, allocated by
// handleFor and freed by RegCloseKey.
struct OpenKey {
    std::u16string path;
};

// Any key other than these three gives an empty path, which isPredefined reads as an ordinary
// handle.
std::u16string rootPath(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE) {
        return u"\\Registry\\Machine";
    }
    if (key == HKEY_CLASSES_ROOT) {
        return u"\\Registry\\Machine\\SOFTWARE\\Classes";
    }
    if (key == HKEY_CURRENT_USER) {
        return u"\\Registry\\User\\CurrentUser";
    }
    return {};
}

bool isPredefined(HKEY key) { return !rootPath(key).empty(); }

// The full path of key\subKey; empty when the key is no open key.
std::u16string pathOf(HKEY key, LPCSTR subKey)
{
    // A non-null HKEY that isn't predefined is taken as an OpenKey pointer; a null key gives an
    // empty path, which callers report as ERROR_INVALID_HANDLE.
    std::u16string path = isPredefined(key) ? rootPath(key)
                          : key != nullptr  ? reinterpret_cast<OpenKey*>(key)->path
                                            : std::u16string();
    if (path.empty()) {
        return path;
    }
    // An empty subkey names the key itself; HKEY_LOCAL_MACHINE with SOFTWARE gives
    // \Registry\Machine\SOFTWARE.
    if (subKey != nullptr && *subKey != 0) {
        path += u'\\';
        path += platform::toU16(subKey);
    }
    return path;
}

HKEY handleFor(const std::u16string& path) { return reinterpret_cast<HKEY>(new OpenKey{path}); }

// Reads at most bytes bytes, stopping at the first NUL, and adds one UTF-16 terminator: "abc" with
// a size of 4 becomes 8 bytes.
std::vector<uint8_t> utf16Text(const char* text, DWORD bytes)
{
    std::string narrow(text, strnlen(text, bytes));
    std::u16string wide = platform::toU16(narrow);
    std::vector<uint8_t> data((wide.size() + 1) * 2, 0);
    std::memcpy(data.data(), wide.data(), wide.size() * 2);
    return data;
}

// Trailing NULs are stripped before conversion so the stored terminator doesn't reach the ANSI
// text; an odd last byte is dropped.
std::string ansiText(const std::vector<uint8_t>& data)
{
    std::u16string wide(data.size() / 2, u'\0');
    std::memcpy(wide.data(), data.data(), wide.size() * 2);
    while (!wide.empty() && wide.back() == 0) {
        wide.pop_back();
    }
    return platform::toUtf8(wide);
}

platform::RegistryStore& store() { return platform::Machine::current().registry(); }

} // namespace

extern "C" {

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult)
{
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string path = pathOf(hKey, lpSubKey);
    if (path.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    if (!store().keyExists(path)) {
        return ERROR_FILE_NOT_FOUND;
    }
    *phkResult = handleFor(path);
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                        PHKEY phkResult, LPDWORD lpdwDisposition)
{
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string path = pathOf(hKey, lpSubKey);
    if (path.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    // An existing key is opened, not recreated, and the disposition tells the caller which
    // happened.
    bool existed = store().keyExists(path);
    if (!existed && !store().createKey(path)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (lpdwDisposition != nullptr) {
        *lpdwDisposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    }
    *phkResult = handleFor(path);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey)
{
    if (hKey == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    // A predefined key has no OpenKey behind it, so closing one just succeeds.
    if (!isPredefined(hKey)) {
        delete reinterpret_cast<OpenKey*>(hKey);
    }
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    std::u16string path = pathOf(hKey, nullptr);
    if (path.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    if (lpData == nullptr && cbData != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    platform::RegistryValue value;
    value.type = dwType;
    // Text types are stored as UTF-16 with a terminator; every other type is stored byte for byte.
    if (dwType == REG_SZ || dwType == REG_EXPAND_SZ) {
        value.data = utf16Text(reinterpret_cast<const char*>(lpData), cbData);
    } else {
        value.data.assign(lpData, lpData + cbData);
    }
    // A null value name selects the key's unnamed value, kept under an empty name.
    std::u16string name = lpValueName != nullptr ? platform::toU16(lpValueName) : std::u16string();
    return store().setValue(path, name, value) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    std::u16string path = pathOf(hKey, nullptr);
    if (path.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    if (lpData != nullptr && lpcbData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string name = lpValueName != nullptr ? platform::toU16(lpValueName) : std::u16string();
    std::optional<platform::RegistryValue> value = store().value(path, name);
    if (!value) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::vector<uint8_t> data = value->data;
    // Text goes back to ANSI with one terminator, so the size reported is the ANSI size: a stored
    // u"abc" of 8 bytes comes back as 4.
    if (value->type == REG_SZ || value->type == REG_EXPAND_SZ) {
        std::string text = ansiText(value->data);
        data.assign(text.begin(), text.end());
        data.push_back(0);
    }
    if (lpType != nullptr) {
        *lpType = value->type;
    }
    // Without a size pointer only the type is reported; with a size but no buffer the call is a
    // size query.
    if (lpcbData == nullptr) {
        return ERROR_SUCCESS;
    }
    DWORD room = *lpcbData;
    *lpcbData = static_cast<DWORD>(data.size());
    if (lpData == nullptr) {
        return ERROR_SUCCESS;
    }
    // Nothing is copied into a buffer too small, but *lpcbData already holds the size needed for a
    // retry.
    if (room < data.size()) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpData, data.data(), data.size());
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR, LPDWORD, PVOID)
{
    std::u16string path = pathOf(hKey, nullptr);
    if (path.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    if (lpName == nullptr || lpcchName == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // dwIndex indexes the list subKeys returns, fetched anew on each call.
    std::vector<std::u16string> children = store().subKeys(path);
    if (dwIndex >= children.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    std::string name = platform::toUtf8(children[dwIndex]);
    // lpcchName counts the terminator on entry but not on return: a 5-character name needs 6 and
    // comes back as 5.
    if (name.size() + 1 > *lpcchName) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    std::u16string path = pathOf(hKey, lpSubKey);
    if (path.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    if (!store().keyExists(path)) {
        return ERROR_FILE_NOT_FOUND;
    }
    // A key with subkeys is refused; only a leaf is deleted.
    if (!store().subKeys(path).empty()) {
        return ERROR_ACCESS_DENIED;
    }
    return store().deleteKey(path) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

} // extern "C"
