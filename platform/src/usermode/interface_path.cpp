/*
 * Returns the device path of the first present interface of a class, or an empty string when there
 * is none or a SetupAPI call fails. The device information set is destroyed on every path once it
 * has been created.
 */
#include <platform/interface_path.h>

#include <um/setupapi.h>

#include <vector>

namespace platform {

std::string firstPresentInterfacePath(const GUID& interfaceClass)
{
    HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string path;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, 0, &data)) {
        DWORD required = 0;
        // This first call passes no buffer only to learn the size in required. The second call
        // passes a buffer of that size, but cbSize must be the fixed structure size, not the
        // buffer size.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        std::vector<char> buffer(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) {
            path = detail->DevicePath;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

} // namespace platform
