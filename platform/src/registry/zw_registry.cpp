// Zw registry calls over the machine's RegistryStore. Changes reach the store's file the
// way Windows writes hives: lazily shortly after a change, when the machine shuts down,
// and at once on ZwFlushKey.
#include <km/zw.h>

#include <platform/machine.h>
#include <platform/objects.h>
#include <platform/registry_store.h>

#include "registry/info_image.h"
#include "registry/key_object.h"
#include "registry/passive_level.h"
#include "registry/registry_names.h"

#include <vector>

namespace {

using platform::InfoImage;
using platform::KeyObject;

// Returned by ZwDeleteKey both for a key that still has subkeys and when the store refuses to
// delete the key.
constexpr NTSTATUS kStatusCannotDelete = static_cast<NTSTATUS>(0xC0000121L);
// Like the GENERIC_* bits, this bit is stripped from the granted mask and turned into key rights
// by grantedKeyAccess.
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000L;

// Each call looks up the registry of Machine::current() again rather than keeping a reference.
platform::RegistryStore& store() { return platform::Machine::current().registry(); }

// Builds the rights a new handle keeps. Generic bits and kMaximumAllowed are removed and replaced
// by key rights, and other bits pass through unchanged: GENERIC_READ | DELETE becomes KEY_READ |
// DELETE, and kMaximumAllowed alone becomes KEY_ALL_ACCESS. The requested access is not checked
// against the key itself.
ACCESS_MASK grantedKeyAccess(ACCESS_MASK desired)
{
    ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | kMaximumAllowed);
    if (desired & (GENERIC_READ | GENERIC_EXECUTE)) granted |= KEY_READ;
    if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
    if (desired & (GENERIC_ALL | kMaximumAllowed)) granted |= KEY_ALL_ACCESS;
    return granted;
}

// Turns a counted UNICODE_STRING into Length / 2 UTF-16 units. It fails on a null string, an odd
// byte length, or a null buffer with a nonzero length; a null buffer with Length 0 gives an empty
// view. The view borrows the caller's buffer, so it is only used within the call.
bool viewOf(PCUNICODE_STRING text, std::u16string_view& view)
{
    if (text == nullptr || text->Length % 2 != 0 || (text->Buffer == nullptr && text->Length != 0)) {
        return false;
    }
    view = std::u16string_view(text->Buffer, text->Length / 2);
    return true;
}

// Looks the handle up and checks that its key still exists and that it was opened
// with the access the call needs.
NTSTATUS referenceKey(HANDLE handle, ACCESS_MASK needed, KeyObject*& key)
{
    // lookup filters by ObjectType::Key, so a handle to another kind of object fails the same way
    // as an unknown handle.
    key = static_cast<KeyObject*>(platform::Machine::current().handles().lookup(handle, platform::ObjectType::Key));
    if (key == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // The id recorded when the handle was opened must still equal the store's id for that path;
    // any mismatch, including a removed key, is reported as STATUS_KEY_DELETED.
    if (store().keyId(key->path) != key->id) {
        return STATUS_KEY_DELETED;
    }
    // A needed mask of 0 always passes here; callers pass 0 when the call only needs a live key
    // handle.
    if ((key->access & needed) != needed) {
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

// Absolute names start at \Registry; with a RootDirectory the name is relative to that
// key (and may be empty: the key itself).
NTSTATUS resolvePath(POBJECT_ATTRIBUTES attributes, std::u16string& path, KeyObject** root)
{
    std::u16string_view name;
    // Both the attributes and a well-formed name are required before a root handle is even looked
    // at.
    if (attributes == nullptr || !viewOf(attributes->ObjectName, name)) {
        return STATUS_INVALID_PARAMETER;
    }
    *root = nullptr;
    if (attributes->RootDirectory != nullptr) {
        // The root only has to be a live key here; ZwCreateKey checks its KEY_CREATE_SUB_KEY right
        // later, and only when it actually creates a key.
        NTSTATUS status = referenceKey(attributes->RootDirectory, 0, *root);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        if (!name.empty() && name[0] == u'\\') {
            return STATUS_OBJECT_NAME_INVALID;
        }
        // With root \Registry\Machine and name Software the path is \Registry\Machine\Software; an
        // empty name leaves the root's own path, so the call reaches the root key itself.
        path = (*root)->path;
        if (!name.empty()) {
            path += u'\\';
            path += name;
        }
    } else {
        if (name.empty() || name[0] != u'\\') {
            return STATUS_OBJECT_NAME_INVALID;
        }
        path = name;
    }
    std::vector<std::u16string_view> parts;
    // The leading backslash is skipped and splitComponents judges the remaining components. Only
    // its verdict is used: the parts are discarded and the path is kept exactly as assembled.
    if (!platform::splitComponents(std::u16string_view(path).substr(1), parts)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    return STATUS_SUCCESS;
}

NTSTATUS openHandle(const std::u16string& path, ACCESS_MASK desired, PHANDLE handle)
{
    // The object records the path, the store's id at open time for referenceKey to compare later,
    // and the granted rights.
    auto* body = platform::createObject<KeyObject>(platform::ObjectType::Key, 0);
    body->path = path;
    body->id = store().keyId(path);
    body->access = grantedKeyAccess(desired);
    *handle = platform::Machine::current().handles().insert(body);
    platform::dereferenceObject(body);  // the handle holds the only reference now
    // A null handle from insert is reported as STATUS_INSUFFICIENT_RESOURCES, with *handle left
    // null.
    return *handle != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}


// Length in bytes of UTF-16 text, the unit NameLength and the Max*Len fields use; "Run" gives 6.
uint32_t byteLength(std::u16string_view text) { return static_cast<uint32_t>(text.size() * sizeof(char16_t)); }

// Builds the reply for ZwQueryKey and ZwEnumerateKey. Only KeyBasicInformation and
// KeyFullInformation are handled; any other class sets STATUS_INVALID_PARAMETER and returns an
// empty image.
InfoImage keyInformation(const std::u16string& path, KEY_INFORMATION_CLASS infoClass, NTSTATUS& status)
{
    status = STATUS_SUCCESS;
    if (infoClass == KeyBasicInformation) {
        // The reply carries the store's canonical name for the path, which may be spelled
        // differently from the caller's name.
        std::u16string name = store().canonicalName(path);
        // The fixed part ends at Name, so the name bytes appended next begin exactly at the Name
        // field.
        InfoImage image(offsetof(KEY_BASIC_INFORMATION, Name));
        KEY_BASIC_INFORMATION header{};
        header.NameLength = byteLength(name);
        image.setFixed(header);
        image.append(name.data(), header.NameLength);
        return image;
    }
    if (infoClass == KeyFullInformation) {
        KEY_FULL_INFORMATION header{};
        header.ClassOffset = MAXULONG;  // no class
        std::vector<std::u16string> subKeys = store().subKeys(path);
        header.SubKeys = static_cast<ULONG>(subKeys.size());
        for (const auto& subKey : subKeys) {
            // MaxNameLen is the longest subkey name in bytes: subkeys A and Beta give 2 and 8, so
            // 8.
            header.MaxNameLen = std::max(header.MaxNameLen, byteLength(subKey));
        }
        std::vector<std::u16string> values = store().valueNames(path);
        header.Values = static_cast<ULONG>(values.size());
        for (const auto& value : values) {
            header.MaxValueNameLen = std::max(header.MaxValueNameLen, byteLength(value));
            // A name that valueNames lists but value() no longer finds still counts toward Values
            // and MaxValueNameLen, but not toward MaxValueDataLen.
            if (auto data = store().value(path, value)) {
                header.MaxValueDataLen = std::max(header.MaxValueDataLen, static_cast<ULONG>(data->data.size()));
            }
        }
        // The image ends at Class and carries no class bytes, which matches ClassOffset MAXULONG.
        InfoImage image(offsetof(KEY_FULL_INFORMATION, Class));
        image.setFixed(header);
        return image;
    }
    status = STATUS_INVALID_PARAMETER;
    return InfoImage(0);
}

// Builds the reply for ZwQueryValueKey and ZwEnumerateValueKey from one stored value. The name is
// whatever the caller wants reported and is used only by the basic and full classes.
InfoImage valueInformation(std::u16string_view name, const platform::RegistryValue& value,
                           KEY_VALUE_INFORMATION_CLASS infoClass, NTSTATUS& status)
{
    status = STATUS_SUCCESS;
    ULONG dataLength = static_cast<ULONG>(value.data.size());
    switch (infoClass) {
    case KeyValueBasicInformation: {
        InfoImage image(offsetof(KEY_VALUE_BASIC_INFORMATION, Name));
        KEY_VALUE_BASIC_INFORMATION header{};
        header.Type = value.type;
        header.NameLength = byteLength(name);
        image.setFixed(header);
        image.append(name.data(), header.NameLength);
        return image;
    }
    case KeyValueFullInformation: {
        InfoImage image(offsetof(KEY_VALUE_FULL_INFORMATION, Name));
        KEY_VALUE_FULL_INFORMATION header{};
        header.Type = value.type;
        header.NameLength = byteLength(name);
        header.DataLength = dataLength;
        // In the full class the name comes first and the fixed header is written last. DataOffset
        // is read from image.size() after the name and padTo(8), so it is the offset at which the
        // following append places the data.
        image.append(name.data(), header.NameLength);
        image.padTo(8);
        header.DataOffset = static_cast<ULONG>(image.size());
        image.setFixed(header);
        image.append(value.data.data(), dataLength);
        return image;
    }
    case KeyValuePartialInformation: {
        // The partial class has no name: the type, the length and the data, which starts at Data.
        InfoImage image(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
        KEY_VALUE_PARTIAL_INFORMATION header{};
        header.Type = value.type;
        header.DataLength = dataLength;
        image.setFixed(header);
        image.append(value.data.data(), dataLength);
        return image;
    }
    }
    // Reached for every class other than the three cases above.
    status = STATUS_INVALID_PARAMETER;
    return InfoImage(0);
}

} // namespace

extern "C" {

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    // Every Zw routine here first runs checkPassiveLevel with its own name.
    platform::checkPassiveLevel(__func__);
    if (KeyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *KeyHandle = nullptr;
    std::u16string path;
    KeyObject* root = nullptr;
    NTSTATUS status = resolvePath(ObjectAttributes, path, &root);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    ULONG disposition = REG_OPENED_EXISTING_KEY;
    // An existing key is simply opened; no creation right is needed for that.
    if (!store().keyExists(path)) {
        // Like Windows, one call creates one key: the parent must exist already.
        std::u16string parent = path.substr(0, path.rfind(u'\\'));
        // Only the final component may be missing: for \Registry\Machine\A\B with A absent the
        // call returns STATUS_OBJECT_NAME_NOT_FOUND.
        if (!store().keyExists(parent)) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // An absolute name has no root handle, so no creation right is checked on that path.
        if (root != nullptr && (root->access & KEY_CREATE_SUB_KEY) == 0) {
            return STATUS_ACCESS_DENIED;
        }
        if (!store().createKey(path)) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        disposition = REG_CREATED_NEW_KEY;
    }
    // For a new key, openHandle reads the id that createKey has just produced.
    status = openHandle(path, DesiredAccess, KeyHandle);
    // Disposition is written only on success and only if the caller supplied it.
    if (NT_SUCCESS(status) && Disposition != nullptr) {
        *Disposition = disposition;
    }
    return status;
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    platform::checkPassiveLevel(__func__);
    if (KeyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *KeyHandle = nullptr;
    std::u16string path;
    KeyObject* root = nullptr;
    NTSTATUS status = resolvePath(ObjectAttributes, path, &root);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // Unlike ZwCreateKey, this never creates anything; a missing key is
    // STATUS_OBJECT_NAME_NOT_FOUND.
    if (!store().keyExists(path)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return openHandle(path, DesiredAccess, KeyHandle);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle)
{
    platform::checkPassiveLevel(__func__);
    KeyObject* key = nullptr;
    // Deleting needs the DELETE right on the handle.
    NTSTATUS status = referenceKey(KeyHandle, DELETE, key);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // A key that still has subkeys is refused before the store is asked. A refusal from the store
    // itself gets the same status.
    if (!store().subKeys(key->path).empty()) {
        return kStatusCannotDelete;
    }
    if (!store().deleteKey(key->path)) {
        return kStatusCannotDelete;  // a hive
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle)
{
    platform::checkPassiveLevel(__func__);
    KeyObject* key = nullptr;
    // Any live key handle is enough, and flush() takes no path, so the whole store is written out,
    // not only this key.
    NTSTATUS status = referenceKey(KeyHandle, 0, key);
    if (status == STATUS_SUCCESS) {
        store().flush();
    }
    return status;
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength)
{
    platform::checkPassiveLevel(__func__);
    KeyObject* key = nullptr;
    // KeyBasicInformation needs only a live handle; every other class needs KEY_QUERY_VALUE.
    NTSTATUS status = referenceKey(KeyHandle, KeyInformationClass == KeyBasicInformation ? 0 : KEY_QUERY_VALUE, key);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    InfoImage image = keyInformation(key->path, KeyInformationClass, status);
    // The image reaches the caller's buffer only when the class was handled; otherwise the class
    // error is returned as it is.
    return NT_SUCCESS(status) ? image.deliver(KeyInformation, Length, ResultLength) : status;
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    platform::checkPassiveLevel(__func__);
    KeyObject* key = nullptr;
    NTSTATUS status = referenceKey(KeyHandle, KEY_ENUMERATE_SUB_KEYS, key);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    std::vector<std::u16string> subKeys = store().subKeys(key->path);
    // The subkey list is read again on every call, so Index is a position in the current list:
    // with three subkeys, Index 3 ends the enumeration. Keys added or removed between calls shift
    // the later indexes.
    if (Index >= subKeys.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    // The child's path is the parent's path joined to the subkey name with a backslash.
    InfoImage image = keyInformation(key->path + u"\\" + subKeys[Index], KeyInformationClass, status);
    return NT_SUCCESS(status) ? image.deliver(KeyInformation, Length, ResultLength) : status;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength)
{
    platform::checkPassiveLevel(__func__);
    KeyObject* key = nullptr;
    NTSTATUS status = referenceKey(KeyHandle, KEY_QUERY_VALUE, key);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    std::u16string_view name;
    if (!viewOf(ValueName, name)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The lookup uses the caller's spelling of the name.
    std::optional<platform::RegistryValue> value = store().value(key->path, name);
    if (!value) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Report the name as stored, as an enumeration would.
    std::u16string storedName(name);
    // Keeps the last name that matches without regard to case; if none matches, the caller's
    // spelling stays.
    for (const auto& candidate : store().valueNames(key->path)) {
        if (platform::equalsNoCase(candidate, name)) {
            storedName = candidate;
        }
    }
    InfoImage image = valueInformation(storedName, *value, KeyValueInformationClass, status);
    return NT_SUCCESS(status) ? image.deliver(KeyValueInformation, Length, ResultLength) : status;
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    platform::checkPassiveLevel(__func__);
    KeyObject* key = nullptr;
    NTSTATUS status = referenceKey(KeyHandle, KEY_QUERY_VALUE, key);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // Same index rule as ZwEnumerateKey: the names are read again each call, and an index past the
    // end is STATUS_NO_MORE_ENTRIES.
    std::vector<std::u16string> names = store().valueNames(key->path);
    if (Index >= names.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    std::optional<platform::RegistryValue> value = store().value(key->path, names[Index]);
    if (!value) {
        return STATUS_NO_MORE_ENTRIES;  // removed meanwhile
    }
    InfoImage image = valueInformation(names[Index], *value, KeyValueInformationClass, status);
    return NT_SUCCESS(status) ? image.deliver(KeyValueInformation, Length, ResultLength) : status;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize)
{
    platform::checkPassiveLevel(__func__);
    KeyObject* key = nullptr;
    NTSTATUS status = referenceKey(KeyHandle, KEY_SET_VALUE, key);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    std::u16string_view name;
    // Data may be null only together with DataSize 0, which stores an empty value.
    if (!viewOf(ValueName, name) || (Data == nullptr && DataSize != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    platform::RegistryValue value;
    value.type = Type;
    const auto* bytes = static_cast<const uint8_t*>(Data);
    // The bytes are copied into the value, so the caller may reuse its buffer once the call
    // returns.
    value.data.assign(bytes, bytes + DataSize);
    // setValue failing is reported as STATUS_KEY_DELETED.
    if (!store().setValue(key->path, name, std::move(value))) {
        return STATUS_KEY_DELETED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    platform::checkPassiveLevel(__func__);
    KeyObject* key = nullptr;
    NTSTATUS status = referenceKey(KeyHandle, KEY_SET_VALUE, key);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    std::u16string_view name;
    if (!viewOf(ValueName, name)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A value that deleteValue does not remove is reported as STATUS_OBJECT_NAME_NOT_FOUND.
    if (!store().deleteValue(key->path, name)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

} // extern "C"
