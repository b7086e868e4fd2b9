// The port class's block for one adapter device: PnP state, the adapter's power
// management, the subdevices and physical connections registered on it, and a log of
// the requests it dispatched. Pointed to from the first bytes of the device extension.
#pragma once
#include <platform/driver_activity.h>
#include <platform/portcls_host.h>

#include <mutex>
#include <string>
#include <vector>

#include "port_core.h"

namespace platform::portcls {

struct SubdeviceRecord {
    std::u16string name;
    PortCore* port;  // referenced
    std::vector<std::u16string> interfaceLinks;
};

struct ConnectionRecord {
    PortCore* from;
    ULONG fromPin;
    PortCore* to;
    ULONG toPin;
};

struct DeviceContext {
    static constexpr ULONG kMagic = 0x50434C53;  // 'PCLS'
    ULONG magic = kMagic;
    PCPFNSTARTDEVICE_PTR startDevice = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    std::mutex mutex;
    std::vector<PortClsRequest> requests;
    std::vector<SubdeviceRecord> subdevices;
    std::vector<ConnectionRecord> connections;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    bool started = false;
};

DeviceContext* contextOf(PDEVICE_OBJECT fdo);  // null for a device the port class does not own

// The registered ports, each with a reference the caller releases.
std::vector<PortCore*> referencedSubdevicePorts(DeviceContext& context);

void disableInterfaces(const std::vector<std::u16string>& links);

void recordConnection(DriverActivityKind kind, std::u16string from, ULONG fromPin, std::u16string to, ULONG toPin);

// Disables the subdevice's interfaces, forgets it and its connections and lets the port
// drop its miniport once no filter or pin is open on it. Returns false when the port is not registered on the device.
bool unregisterSubdevice(DeviceContext& context, PortCore* port);
// Every subdevice: at surprise removal (releaseMiniports false) only their interfaces
// close; at removal they are unregistered and their ports let go of their miniports.
void unregisterAllSubdevices(DeviceContext& context, bool releaseMiniports);

} // namespace platform::portcls
