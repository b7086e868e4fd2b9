/*
 * Serves the PnP and bus-interface side of the port's PDO. pnp dispatches on the minor code:
 * interface, ID and capability queries are answered here, start, stop and remove requests succeed
 * without action, and anything else completes with its status unchanged. queryId builds device,
 * hardware and instance IDs from the descriptors and returns them as a pool list ending in a
 * double zero. queryInterface fills a USBDI V0 or V1 bus interface whose functions get the port
 * back through BusContext.
 */
#include "host/usb/usb_port.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/usb/irp_completion.h"

namespace host {
namespace {

using detail::complete;

constexpr ULONG kIdTag = 0x44496255;  // 'UbID'

// A REG_MULTI_SZ-style list in pool, which the PnP manager frees with ExFreePool.
PWSTR multiSz(const std::vector<std::u16string>& strings)
{
    // One unit for the final terminator, plus each string and its own terminator. For example,
    // {"AB","C"} needs 1 + 3 + 2 = 6 WCHARs.
    std::size_t units = 1;
    for (const auto& s : strings) {
        units += s.size() + 1;
    }
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, units * sizeof(WCHAR), kIdTag));
    if (buffer == nullptr) {
        return nullptr;
    }
    PWSTR p = buffer;
    for (const auto& s : strings) {
        p = std::copy(s.begin(), s.end(), p);
        *p++ = 0;
    }
    *p = 0;
    return buffer;
}

// Each char becomes one UTF-16 unit, which is correct for the ASCII text built in this file.
std::u16string widen(const std::string& text) { return {text.begin(), text.end()}; }

std::string hex4(unsigned value)
{
    char buffer[8];
    // Masks to 16 bits and pads to four upper-case hex digits, so 0x46D gives "046D". The 8-byte
    // buffer holds the four digits and the terminator.
    std::snprintf(buffer, sizeof(buffer), "%04X", value & 0xFFFF);
    return buffer;
}
} // namespace

// ---- IRP_MJ_PNP ----
NTSTATUS UsbPort::pnp(PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_QUERY_INTERFACE:
        return queryInterface(irp);
    case IRP_MN_QUERY_ID:
        return queryId(irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return queryCapabilities(irp);
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:  // the PDO stays while the device is plugged in
        return complete(irp, STATUS_SUCCESS);
    default: {
        // A bus driver leaves requests it does not handle as they came.
        NTSTATUS status = irp->IoStatus.Status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
}

NTSTATUS UsbPort::queryInterface(PIRP irp)
{
    auto& query = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
    if (query.InterfaceType == nullptr || !IsEqualGUID(*query.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID)) {
        NTSTATUS status = irp->IoStatus.Status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // V1 is offered only when the caller's buffer holds the larger V1 structure; V0 needs only its
    // own size.
    const bool v1 = query.Version == USB_BUSIF_USBDI_VERSION_1 && query.Size >= sizeof(USB_BUS_INTERFACE_USBDI_V1);
    const bool v0 = query.Version == USB_BUSIF_USBDI_VERSION_0 && query.Size >= sizeof(USB_BUS_INTERFACE_USBDI_V0);
    if (query.Interface == nullptr || !(v0 || v1)) {
        return complete(irp, STATUS_NOT_SUPPORTED);
    }
    // Written through the V1 type for both versions. IsDeviceHighSpeed, the member V1 adds, is
    // written only after the V1 size was checked.
    auto* bus = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(query.Interface);
    bus->Size = static_cast<USHORT>(v1 ? sizeof(USB_BUS_INTERFACE_USBDI_V1) : sizeof(USB_BUS_INTERFACE_USBDI_V0));
    bus->Version = v1 ? USB_BUSIF_USBDI_VERSION_1 : USB_BUSIF_USBDI_VERSION_0;
    bus->BusContext = this;
    bus->InterfaceReference = referenceBusInterface;
    bus->InterfaceDereference = dereferenceBusInterface;
    bus->GetUSBDIVersion = getUsbdiVersion;
    bus->QueryBusTime = queryBusTime;
    bus->SubmitIsoOutUrb = submitIsoOutUrb;
    bus->QueryBusInformation = queryBusInformation;
    if (v1) {
        bus->IsDeviceHighSpeed = isDeviceHighSpeed;
    }
    referenceBusInterface(this);  // the caller dereferences when done
    return complete(irp, STATUS_SUCCESS);
}

NTSTATUS UsbPort::queryId(PIRP irp)
{
    const auto& descriptors = device_.descriptors();
    const std::u16string device =
        widen("USB\\VID_" + hex4(descriptors.vendorId()) + "&PID_" + hex4(descriptors.productId()));
    std::vector<std::u16string> ids;
    // Argument1 carries the ID type. Compatible IDs and any other type are left with their status
    // as they came.
    switch (reinterpret_cast<ULONG_PTR>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1)) {
    case 0:  // BusQueryDeviceID
        ids = {device};
        break;
    case 1:  // BusQueryHardwareIDs
        // Listed most specific first. For example, VID 0x1234, PID 0x0001 and bcdDevice 0x0100
        // give USB\VID_1234&PID_0001&REV_0100, then USB\VID_1234&PID_0001.
        ids = {device + widen("&REV_" + hex4(descriptors.bcdDevice())), device};
        break;
    case 3: {  // BusQueryInstanceID: the serial number, else the port's location
        // The byte at offset 16 of the device descriptor is taken as the serial string index. A
        // shorter descriptor, index 0 or a missing string falls back to an ID built from the port
        // number.
        const UCHAR serialIndex = descriptors.device.size() > 16 ? descriptors.device[16] : 0;
        auto serial = descriptors.strings.find(serialIndex);
        ids = {serialIndex != 0 && serial != descriptors.strings.end()
                   ? serial->second
                   : widen("5&1D6B3E&0&" + std::to_string(portNumber_))};
        break;
    }
    default: {
        NTSTATUS status = irp->IoStatus.Status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
    PWSTR buffer = multiSz(ids);
    if (buffer == nullptr) {
        return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    // The pool list goes back in IoStatus.Information, and the caller frees it.
    return complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(buffer));
}

NTSTATUS UsbPort::queryCapabilities(PIRP irp)
{
    PDEVICE_CAPABILITIES capabilities = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities == nullptr) {
        return complete(irp, STATUS_INVALID_PARAMETER);
    }
    // Working maps to D0 and every state from Sleeping1 up maps to D3; no wake capability is
    // reported.
    capabilities->Removable = 1;
    capabilities->SurpriseRemovalOK = 1;
    capabilities->Address = portNumber_;
    capabilities->UINumber = portNumber_;
    capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int state = PowerSystemSleeping1; state < PowerSystemMaximum; ++state) {
        capabilities->DeviceState[state] = PowerDeviceD3;
    }
    capabilities->SystemWake = PowerSystemUnspecified;
    capabilities->DeviceWake = PowerDeviceUnspecified;
    return complete(irp, STATUS_SUCCESS);
}

// ---- USBDI bus interface ----
void UsbPort::referenceBusInterface(PVOID context)
{
    // Interlocked because references and dereferences may come from any thread; the count is read
    // only through busInterfaceReferences().
    InterlockedIncrement(&static_cast<UsbPort*>(context)->busInterfaceReferences_);
}

void UsbPort::dereferenceBusInterface(PVOID context)
{
    InterlockedDecrement(&static_cast<UsbPort*>(context)->busInterfaceReferences_);
}

void UsbPort::getUsbdiVersion(PVOID, PUSBD_VERSION_INFORMATION version, PULONG capabilities)
{
    if (version != nullptr) {
        version->USBDI_Version = 0x600;
        version->Supported_USB_Version = 0x200;
    }
    if (capabilities != nullptr) {
        *capabilities = 0;
    }
}

// Reads the same frame counter that GET_CURRENT_FRAME_NUMBER URBs report.
NTSTATUS UsbPort::queryBusTime(PVOID, PULONG currentUsbFrame)
{
    if (currentUsbFrame == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *currentUsbFrame = currentFrame();
    return STATUS_SUCCESS;
}

// These entries return STATUS_NOT_SUPPORTED without touching their arguments.
NTSTATUS UsbPort::submitIsoOutUrb(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }

NTSTATUS UsbPort::queryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; }

BOOLEAN UsbPort::isDeviceHighSpeed(PVOID context) { return static_cast<UsbPort*>(context)->highSpeed() ? TRUE : FALSE; }

} // namespace host
