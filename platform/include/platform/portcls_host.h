// What the host and tests may ask of the emulated port class: its version, the requests
// it dispatched, the subdevices, physical connections and power management registered
// per device.
#pragma once
#include <ks/portcls.h>

#include <string>
#include <vector>

namespace platform {

struct PortClsRequest {
    UCHAR major;
    UCHAR minor;
    std::u16string fileName;  // create, close and device control only
    LONGLONG time;            // interrupt time when it reached the port class
};

enum class SubdeviceKind { Topology, WaveCyclic };

// A registered subdevice. The descriptor belongs to the miniport and stays valid while
// the device is present.
struct PortClsSubdevice {
    std::u16string name;
    PUNKNOWN port;
    SubdeviceKind kind;
    const PCFILTER_DESCRIPTOR* descriptor;
    std::vector<std::u16string> interfaceLinks;  // one per filter category
};

struct PortClsConnection {
    std::u16string fromSubdevice;
    ULONG fromPin;
    std::u16string toSubdevice;
    ULONG toPin;
};

void setPortClsVersion(DWORD version);  // default kVersionWin10
DWORD portClsVersion();
std::vector<PortClsRequest> portClsRequests(PDEVICE_OBJECT fdo);
std::vector<PortClsSubdevice> portClsSubdevices(PDEVICE_OBJECT fdo);
std::vector<PortClsConnection> portClsConnections(PDEVICE_OBJECT fdo);

// Every content id a driver forwarded to a lower device (PcForwardContentToDeviceObject).
struct ContentForward {
    ULONG contentId;
    PDEVICE_OBJECT device;
    PFILE_OBJECT fileObject;
    PVOID context;
};
std::vector<ContentForward> portClsContentForwards();
bool portClsPowerRegistered(PDEVICE_OBJECT fdo);
PDEVICE_OBJECT portClsFunctionalDevice(PDEVICE_OBJECT pdo);

} // namespace platform
