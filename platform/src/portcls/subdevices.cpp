// Subdevice and physical-connection registration: one enabled device interface per
// category of the filter, the reference string naming the subdevice.
#include <platform/driver_activity.h>
#include <platform/io_manager.h>

#include "device_context.h"

namespace platform::portcls {

namespace {

// Registers and enables the interface; on failure nothing stays enabled.
NTSTATUS registerInterface(PDEVICE_OBJECT pdo, const GUID& category, PWSTR name, std::u16string* linkText)
{
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, name);
    UNICODE_STRING link{};
    NTSTATUS status = IoRegisterDeviceInterface(pdo, &category, &reference, &link);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // If enabling fails, the link is freed and the status returned with linkText unchanged.
    status = IoSetDeviceInterfaceState(&link, TRUE);
    if (NT_SUCCESS(status)) {
        // UNICODE_STRING Length counts bytes, so it is divided by sizeof(WCHAR) to get characters.
        linkText->assign(link.Buffer, link.Length / sizeof(WCHAR));
    }
    RtlFreeUnicodeString(&link);
    return status;
}

// Pins are numbered from 0 to PinCount - 1; for example, pin 2 needs PinCount of at least 3. A
// port without a descriptor has no pins.
bool pinExists(const PortCore* port, ULONG pin)
{
    return port->descriptor() != nullptr && pin < port->descriptor()->PinCount;
}

// This is a linear search on the port pointer. Callers hold context.mutex while it runs.
const SubdeviceRecord* findByPort(const DeviceContext& context, const PortCore* port)
{
    for (const SubdeviceRecord& subdevice : context.subdevices) {
        if (subdevice.port == port) {
            return &subdevice;
        }
    }
    return nullptr;
}

} // namespace

} // namespace platform::portcls

using namespace platform;
using namespace platform::portcls;

extern "C" {

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown)
{
    PAGED_CODE();
    DeviceContext* context = contextOf(DeviceObject);
    PortCore* port = PortCore::from(Unknown);
    if (context == nullptr || Name == nullptr || port == nullptr || port->descriptor() == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    SubdeviceRecord record{std::u16string(Name), port, {}};
    {
        std::lock_guard lock(context->mutex);
        // Names compare after upperCase, so "Wave" and "WAVE" collide. The lock covers only this
        // check and is released before the interfaces are registered.
        for (const SubdeviceRecord& subdevice : context->subdevices) {
            if (upperCase(subdevice.name) == upperCase(record.name)) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
        }
    }
    const PCFILTER_DESCRIPTOR& descriptor = *port->descriptor();
    // One enabled interface is made per filter category. If any registration fails, the links
    // already enabled are disabled and that status is returned.
    for (ULONG i = 0; i < descriptor.CategoryCount; ++i) {
        std::u16string link;
        NTSTATUS status = registerInterface(context->pdo, descriptor.Categories[i], Name, &link);
        if (!NT_SUCCESS(status)) {
            disableInterfaces(record.interfaceLinks);
            return status;
        }
        record.interfaceLinks.push_back(std::move(link));
    }
    // The reference on Unknown is taken only after every interface has succeeded, so failed
    // registrations hold no reference.
    Unknown->AddRef();
    port->registeredAs(record.name);
    DriverActivity activity;
    activity.kind = DriverActivityKind::SubdeviceRegistered;
    activity.subdevice = record.name;
    {
        std::lock_guard lock(context->mutex);
        context->subdevices.push_back(std::move(record));
    }
    recordDriverActivity(std::move(activity));
    return STATUS_SUCCESS;
}

// Both ends must be subdevices registered on the device, and the pins must exist.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin)
{
    PAGED_CODE();
    DeviceContext* context = contextOf(DeviceObject);
    PortCore* from = PortCore::from(FromUnknown);
    PortCore* to = PortCore::from(ToUnknown);
    if (context == nullptr || from == nullptr || to == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(context->mutex);
    // Both ends must already be registered subdevices on this device, and both pin numbers must be
    // in range. An identical connection is not rejected and is stored again.
    if (findByPort(*context, from) == nullptr || findByPort(*context, to) == nullptr || !pinExists(from, FromPin) ||
        !pinExists(to, ToPin)) {
        return STATUS_INVALID_PARAMETER;
    }
    context->connections.push_back({from, FromPin, to, ToPin});
    // Both lookups find a record here, because they were checked above under the same lock.
    recordConnection(DriverActivityKind::ConnectionRegistered, findByPort(*context, from)->name, FromPin,
                     findByPort(*context, to)->name, ToPin);
    return STATUS_SUCCESS;
}

} // extern "C"

namespace platform {

// Each record is copied under the lock, so the caller's list stays valid after the subdevices
// change. An unknown device gives an empty list.
std::vector<PortClsSubdevice> portClsSubdevices(PDEVICE_OBJECT fdo)
{
    DeviceContext* context = contextOf(fdo);
    if (context == nullptr) {
        return {};
    }
    std::lock_guard lock(context->mutex);
    std::vector<PortClsSubdevice> subdevices;
    for (const SubdeviceRecord& subdevice : context->subdevices) {
        subdevices.push_back({subdevice.name, subdevice.port->unknown(), subdevice.port->kind(),
                              subdevice.port->descriptor(), subdevice.interfaceLinks});
    }
    return subdevices;
}

std::vector<PortClsConnection> portClsConnections(PDEVICE_OBJECT fdo)
{
    DeviceContext* context = contextOf(fdo);
    if (context == nullptr) {
        return {};
    }
    std::lock_guard lock(context->mutex);
    std::vector<PortClsConnection> connections;
    for (const ConnectionRecord& connection : context->connections) {
        // Each end's subdevice name is looked up by its port pointer while the lock is held.
        connections.push_back({findByPort(*context, connection.from)->name, connection.fromPin,
                               findByPort(*context, connection.to)->name, connection.toPin});
    }
    return connections;
}

} // namespace platform
