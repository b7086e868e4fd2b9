// Registry keys handed to the adapter (PcNewRegistryKey, IPort::NewRegistryKey) and
// device properties read from the physical device object.
#include <platform/com_object.h>
#include "device_context.h"

namespace platform::portcls {

namespace {

// Owns one open kernel registry handle from construction until destruction, when the handle is
// closed. Each query, enumerate, set and delete method passes that handle to the matching Zw call
// and returns its status unchanged.
class RegistryKey final : public ComObject<IRegistryKey> {
public:
    explicit RegistryKey(HANDLE handle) : handle_(handle) {}
    ~RegistryKey() override { ZwClose(handle_); }

    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        return querySingleInterface<IRegistryKey>(this, IID_IRegistryKey, riid, object);
    }
    NTSTATUS QueryKey(KEY_INFORMATION_CLASS c, PVOID info, ULONG length, PULONG result) override
    {
        return ZwQueryKey(handle_, c, info, length, result);
    }
    NTSTATUS EnumerateKey(ULONG index, KEY_INFORMATION_CLASS c, PVOID info, ULONG length, PULONG result) override
    {
        return ZwEnumerateKey(handle_, index, c, info, length, result);
    }
    NTSTATUS QueryValueKey(PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS c, PVOID info, ULONG length,
                           PULONG result) override
    {
        return ZwQueryValueKey(handle_, name, c, info, length, result);
    }
    NTSTATUS EnumerateValueKey(ULONG index, KEY_VALUE_INFORMATION_CLASS c, PVOID info, ULONG length,
                               PULONG result) override
    {
        return ZwEnumerateValueKey(handle_, index, c, info, length, result);
    }
    NTSTATUS SetValueKey(PUNICODE_STRING name, ULONG type, PVOID data, ULONG size) override
    {
        // The title index is always passed as 0.
        return ZwSetValueKey(handle_, name, 0, type, data, size);
    }
    // The name is resolved relative to this key, because handle_ is the RootDirectory, and it
    // matches case-insensitively. The handle is a kernel handle. The unnamed IUnknown argument is
    // ignored. On failure *subKey is null, and on success the new RegistryKey owns the new handle.
    NTSTATUS NewSubKey(IRegistryKey** subKey, PUNKNOWN, ACCESS_MASK access, PUNICODE_STRING name, ULONG options,
                       PULONG disposition) override
    {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, handle_, nullptr);
        HANDLE handle = nullptr;
        NTSTATUS status = ZwCreateKey(&handle, access, &attributes, 0, nullptr, options, disposition);
        if (!NT_SUCCESS(status)) {
            *subKey = nullptr;
            return status;
        }
        *subKey = new RegistryKey(handle);
        return STATUS_SUCCESS;
    }
    NTSTATUS DeleteKey() override { return ZwDeleteKey(handle_); }

private:
    HANDLE handle_;
};

} // namespace

} // namespace platform::portcls

using namespace platform::portcls;

extern "C" {

// *OutRegistryKey is cleared first, so every failure path leaves it null. The unnamed
// outer-unknown and subdevice arguments are ignored.
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN, ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                          PVOID DeviceObject, PVOID, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                          PULONG Disposition)
{
    PAGED_CODE();
    *OutRegistryKey = nullptr;
    HANDLE handle = nullptr;
    NTSTATUS status;
    switch (RegistryKeyType) {
    // A general key is opened or created from the caller's object attributes, which must be given.
    case GeneralRegistryKey:
        if (ObjectAttributes == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        status = ZwCreateKey(&handle, DesiredAccess, ObjectAttributes, 0, nullptr, CreateOptions, Disposition);
        break;
    case DriverRegistryKey:
    case DeviceRegistryKey: {
        // Driver and device keys belong to the physical device recorded in the device context, so
        // DeviceObject must be a device that has a context.
        DeviceContext* context = contextOf(static_cast<PDEVICE_OBJECT>(DeviceObject));
        if (context == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        status = IoOpenDeviceRegistryKey(context->pdo,
                                         RegistryKeyType == DriverRegistryKey ? PLUGPLAY_REGKEY_DRIVER
                                                                              : PLUGPLAY_REGKEY_DEVICE,
                                         DesiredAccess, &handle);
        break;
    }
    // Any other key type is refused.
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *OutRegistryKey = new RegistryKey(handle);
    return STATUS_SUCCESS;
}

NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength)
{
    PAGED_CODE();
    DeviceContext* context = contextOf(static_cast<PDEVICE_OBJECT>(DeviceObject));
    // When DeviceObject has a context, the query goes to the physical device recorded there.
    // Otherwise the object passed in is queried as it stands.
    PDEVICE_OBJECT pdo = context != nullptr ? context->pdo : static_cast<PDEVICE_OBJECT>(DeviceObject);
    return IoGetDeviceProperty(pdo, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
}

} // extern "C"
