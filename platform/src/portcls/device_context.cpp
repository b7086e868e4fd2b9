/*
 * Keeps each device's lists of registered subdevices and their connections, and tears them down.
 * Lookups and list changes run under the context mutex. Unregistering moves records out under the
 * lock, then disables interfaces, logs, retires the miniport and drops the record's port reference
 * once the lock is released.
 */
#include "device_context.h"

#include <algorithm>

namespace platform::portcls {

namespace {

void recordUnregistered(const SubdeviceRecord& subdevice, bool byRemoval)
{
    DriverActivity activity;
    activity.kind = DriverActivityKind::SubdeviceUnregistered;
    activity.subdevice = subdevice.name;
    activity.byRemoval = byRemoval;
    recordDriverActivity(std::move(activity));
}

void forgetConnectionsOf(DeviceContext& context, PortCore* port)
{
    // Removes every connection that has the port at either end; callers hold the context mutex.
    std::erase_if(context.connections,
                  [port](const ConnectionRecord& connection) { return connection.from == port || connection.to == port; });
}

} // namespace

void disableInterfaces(const std::vector<std::u16string>& links)
{
    // Each link is copied so the UNICODE_STRING gets a writable buffer; lengths are in bytes, so a
    // 10-character link gives 20.
    for (std::u16string text : links) {
        UNICODE_STRING name{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(text.size() * sizeof(WCHAR)), text.data()};
        IoSetDeviceInterfaceState(&name, FALSE);
    }
}

void recordConnection(DriverActivityKind kind, std::u16string from, ULONG fromPin, std::u16string to, ULONG toPin)
{
    DriverActivity activity;
    activity.kind = kind;
    activity.subdevice = std::move(from);
    activity.fromPin = fromPin;
    activity.toSubdevice = std::move(to);
    activity.toPin = toPin;
    recordDriverActivity(std::move(activity));
}

DeviceContext* contextOf(PDEVICE_OBJECT fdo)
{
    if (fdo == nullptr || fdo->DeviceExtension == nullptr) {
        return nullptr;
    }
    // The first pointer-sized bytes of the extension hold the context pointer. A device whose
    // pointer is null, as after removal, or whose block lacks the magic value yields null.
    auto* context = *static_cast<DeviceContext**>(fdo->DeviceExtension);
    return context != nullptr && context->magic == DeviceContext::kMagic ? context : nullptr;
}

std::vector<PortCore*> referencedSubdevicePorts(DeviceContext& context)
{
    std::lock_guard lock(context.mutex);
    std::vector<PortCore*> ports;
    for (const SubdeviceRecord& subdevice : context.subdevices) {
        // The AddRef taken under the lock keeps each port alive after the lock is released; the
        // caller owes one Release per entry.
        subdevice.port->unknown()->AddRef();
        ports.push_back(subdevice.port);
    }
    return ports;
}

bool unregisterSubdevice(DeviceContext& context, PortCore* port)
{
    SubdeviceRecord removed;
    {
        std::lock_guard lock(context.mutex);
        auto it = std::find_if(context.subdevices.begin(), context.subdevices.end(),
                               [port](const SubdeviceRecord& subdevice) { return subdevice.port == port; });
        if (it == context.subdevices.end()) {
            return false;
        }
        // The record is moved out before erasing, so its port reference and interface links
        // outlive the list entry; the work after this block runs without the mutex held.
        removed = std::move(*it);
        context.subdevices.erase(it);
        forgetConnectionsOf(context, port);
    }
    disableInterfaces(removed.interfaceLinks);
    recordUnregistered(removed, false);
    removed.port->retireMiniport();
    // Drops the reference the record held on the port.
    removed.port->unknown()->Release();
    return true;
}

void unregisterAllSubdevices(DeviceContext& context, bool releaseMiniports)
{
    std::vector<SubdeviceRecord> subdevices;
    {
        std::lock_guard lock(context.mutex);
        if (!releaseMiniports) {
            // A surprise removal only closes the interfaces: the subdevices stay registered
            // until the removal retires their miniports, or those would never be released.
            for (const SubdeviceRecord& subdevice : context.subdevices) {
                disableInterfaces(subdevice.interfaceLinks);
            }
            return;
        }
        // Swapping empties the device's list in one step under the lock, so each record is torn
        // down exactly once below.
        subdevices.swap(context.subdevices);
        context.connections.clear();
    }
    for (const SubdeviceRecord& subdevice : subdevices) {
        disableInterfaces(subdevice.interfaceLinks);
        recordUnregistered(subdevice, true);
        subdevice.port->retireMiniport();
        subdevice.port->unknown()->Release();
    }
}

} // namespace platform::portcls
