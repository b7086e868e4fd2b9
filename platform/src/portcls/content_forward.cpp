// Content ids forwarded to the device below the driver. Windows hands them to that
// device's DRM property; here the bus driver has no rights to enforce, so the port class
// keeps the record for the host to see.
#include <platform/portcls_host.h>

#include <mutex>
#include <vector>

namespace platform {

namespace {

std::mutex gForwardsMutex;
std::vector<ContentForward> gForwards;

} // namespace

std::vector<ContentForward> portClsContentForwards()
{
    std::lock_guard lock(gForwardsMutex);
    return gForwards;
}

} // namespace platform

extern "C" NTSTATUS PcForwardContentToDeviceObject(ULONG ContentId, PVOID, PCDRMFORWARD DrmForward)
{
    PAGED_CODE();
    if (DrmForward == nullptr || DrmForward->DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(platform::gForwardsMutex);
    platform::gForwards.push_back({ContentId, DrmForward->DeviceObject, DrmForward->FileObject, DrmForward->Context});
    return STATUS_SUCCESS;
}
