// What the host and tests may ask of the emulated port class: its version, the requests
// it dispatched, the subdevices and power management registered per device.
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

struct PortClsSubdevice {
    std::u16string name;
    PUNKNOWN port;
};

void setPortClsVersion(DWORD version);  // default kVersionWin10
DWORD portClsVersion();
std::vector<PortClsRequest> portClsRequests(PDEVICE_OBJECT fdo);
std::vector<PortClsSubdevice> portClsSubdevices(PDEVICE_OBJECT fdo);
bool portClsPowerRegistered(PDEVICE_OBJECT fdo);
PDEVICE_OBJECT portClsFunctionalDevice(PDEVICE_OBJECT pdo);

} // namespace platform
