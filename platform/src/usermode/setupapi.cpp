// SetupAPI enumeration over the I/O manager's device interfaces: a device information
// set is a snapshot of the interface paths of one class, in user-mode spelling (\\?\...).
#include <um/setupapi.h>

#include <platform/io_manager.h>
#include <platform/machine.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The object behind an HDEVINFO: the class it was built for and the paths it found, fixed at
// creation. The handle is the raw pointer, and SetupDiDestroyDeviceInfoList deletes it.
struct DeviceInfoSet {
    GUID classGuid;
    std::vector<std::string> paths;
};

std::string userPath(const std::u16string& link)
{
    std::u16string path = link.rfind(u"\\??\\", 0) == 0 ? u"\\\\?\\" + link.substr(4) : link;
    std::string ansi;
    for (char16_t c : path) {
        ansi += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return ansi;
}

} // namespace

extern "C" {

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR, HWND, DWORD Flags)
{
    // Only interface enumeration is supported, so a call without DIGCF_DEVICEINTERFACE fails.
    if (ClassGuid == nullptr || (Flags & DIGCF_DEVICEINTERFACE) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new DeviceInfoSet{*ClassGuid, {}};
    for (const platform::DeviceInterface& entry : platform::Machine::current().io().interfaces()) {
        // With DIGCF_PRESENT only enabled interfaces are collected; without it, disabled ones are
        // collected too. Paths keep the order of the I/O manager's list.
        bool present = entry.enabled || (Flags & DIGCF_PRESENT) == 0;
        if (present && IsEqualGUID(entry.classGuid, *ClassGuid)) {
            set->paths.push_back(userPath(entry.symbolicLink));
        }
    }
    return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA, const GUID* InterfaceClassGuid,
                                 DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    auto* set = static_cast<::DeviceInfoSet*>(DeviceInfoSet);
    if (set == nullptr || DeviceInfoSet == INVALID_HANDLE_VALUE || DeviceInterfaceData == nullptr ||
        DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A different class or an index past the end reports ERROR_NO_MORE_ITEMS. That is the result
    // that ends a caller's loop over MemberIndex 0, 1, 2 and so on.
    if (InterfaceClassGuid == nullptr || !IsEqualGUID(*InterfaceClassGuid, set->classGuid) ||
        MemberIndex >= set->paths.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    DeviceInterfaceData->InterfaceClassGuid = set->classGuid;
    DeviceInterfaceData->Flags = 1;  // SPINT_ACTIVE
    // Reserved carries the index into paths; SetupDiGetDeviceInterfaceDetailA reads it back to
    // find the path.
    DeviceInterfaceData->Reserved = MemberIndex;
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA)
{
    auto* set = static_cast<::DeviceInfoSet*>(DeviceInfoSet);
    if (set == nullptr || DeviceInfoSet == INVALID_HANDLE_VALUE || DeviceInterfaceData == nullptr ||
        DeviceInterfaceData->Reserved >= set->paths.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string& path = set->paths[DeviceInterfaceData->Reserved];
    // The size needed is the header up to DevicePath plus the path and its terminator, so a
    // 20-character path needs the offset plus 21 bytes. RequiredSize is filled even when the call
    // then fails for lack of a buffer.
    DWORD required = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (RequiredSize != nullptr) {
        *RequiredSize = required;
    }
    if (DeviceInterfaceDetailData == nullptr || DeviceInterfaceDetailDataSize < required) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    // nullptr and INVALID_HANDLE_VALUE, which a failed SetupDiGetClassDevsA returns, are rejected
    // instead of deleted.
    if (DeviceInfoSet == nullptr || DeviceInfoSet == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete static_cast<::DeviceInfoSet*>(DeviceInfoSet);
    return TRUE;
}

} // extern "C"
