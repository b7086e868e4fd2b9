// The host's view of a device's port class block: dispatched requests, power
// registration, the functional device above a physical one.
#include "device_context.h"

namespace platform {

using portcls::contextOf;
using portcls::DeviceContext;

std::vector<PortClsRequest> portClsRequests(PDEVICE_OBJECT fdo)
{
    DeviceContext* context = contextOf(fdo);
    if (context == nullptr) {
        return {};
    }
    std::lock_guard lock(context->mutex);
    return context->requests;
}

bool portClsPowerRegistered(PDEVICE_OBJECT fdo)
{
    DeviceContext* context = contextOf(fdo);
    return context != nullptr && context->power != nullptr;
}

PDEVICE_OBJECT portClsFunctionalDevice(PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = pdo->AttachedDevice;
    while (device != nullptr && contextOf(device) == nullptr) {
        device = device->AttachedDevice;
    }
    return device;
}

} // namespace platform
