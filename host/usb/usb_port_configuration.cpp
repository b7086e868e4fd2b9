/*
 * Handles the two USBD selection URBs. selectConfiguration walks the interface entries packed
 * after the URB header, while selectInterface takes its single entry. Both call describeInterface
 * to fill class codes and pipe handles from the device's layout, then send the matching standard
 * request through runStandard. runStandard logs the setup, consults injected faults synchronously
 * and runs the request on the device under its lock, so these requests finish at once rather than
 * on a frame. The configuration handle handed out is the address of configurationValue_, which
 * selectInterface checks.
 */
#include "host/usb/usb_port.h"

#include "host/usb/irp_completion.h"

namespace host {

using detail::completeUrb;

// ---- configuration ----
bool UsbPort::runStandard(const sim::SetupPacket& setup)
{
    {
        // Logged before the fault check, so a request that an injected fault stalls still shows in
        // controlRequests().
        std::lock_guard lock(stateMutex_);
        controlLog_.push_back(setup);
    }
    if (takeFault(setup, true)) {
        return false;
    }
    auto device = lockDevice();
    // These standard requests carry no data, so the span is empty and only the stalled flag
    // decides success.
    return !device_.control(setup, {}).stalled;
}

// Fills one USBD_INTERFACE_INFORMATION for the alternate setting it names, giving each
// endpoint a pipe handle. `room` is what the URB leaves for this entry.
NTSTATUS UsbPort::describeInterface(USBD_INTERFACE_INFORMATION& info, ULONG room)
{
    const sim::AlternateSettingInfo* alternate = device_.layout().find(info.InterfaceNumber, info.AlternateSetting);
    if (alternate == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::size_t needed = GET_USBD_INTERFACE_SIZE(alternate->endpoints.size());
    if (info.Length < needed || room < needed) {
        return STATUS_INVALID_PARAMETER;
    }
    info.Class = alternate->interfaceClass;
    info.SubClass = alternate->interfaceSubClass;
    info.Protocol = alternate->interfaceProtocol;
    // The interface handle is the address of a byte indexed by interface number, one slot for each
    // of the 256 possible numbers, so it stays the same across selections.
    info.InterfaceHandle = &interfaceHandles_[info.InterfaceNumber];
    info.NumberOfPipes = static_cast<ULONG>(alternate->endpoints.size());
    PUSBD_PIPE_INFORMATION pipes = info.Pipes;
    for (std::size_t i = 0; i < alternate->endpoints.size(); ++i) {
        const sim::EndpointInfo& endpoint = alternate->endpoints[i];
        // operator[] creates the record the first time an address is seen and reuses it
        // afterwards, so reselecting an endpoint gives back the same handle. std::map nodes do not
        // move when other entries are inserted.
        Pipe& pipe = pipes_[endpoint.address];
        pipe.interfaceNumber = info.InterfaceNumber;
        pipes[i].MaximumPacketSize = endpoint.maxPacketSize;
        pipes[i].EndpointAddress = endpoint.address;
        pipes[i].Interval = endpoint.interval;
        pipes[i].PipeType = static_cast<USBD_PIPE_TYPE>(endpoint.attributes & USB_ENDPOINT_TYPE_MASK);
        pipes[i].PipeHandle = &pipe;
        // A maximum transfer size the caller supplied is kept; zero is replaced by the default.
        if (pipes[i].MaximumTransferSize == 0) {
            pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        // The port's own copy, which later transfers read for pipe type, direction, packet size
        // and interval.
        pipe.info = pipes[i];
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbPort::selectConfiguration(PURB urb)
{
    auto& request = urb->UrbSelectConfiguration;
    if (request.ConfigurationDescriptor == nullptr) {  // unconfigure
        runStandard({0, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0});
        configurationValue_ = 0;
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    const auto* begin = reinterpret_cast<PUCHAR>(urb);
    const auto* end = begin + urb->UrbHeader.Length;
    auto* entry = reinterpret_cast<PUCHAR>(&request.Interface);
    const UCHAR interfaceCount = request.ConfigurationDescriptor->bNumInterfaces;
    std::vector<PUSBD_INTERFACE_INFORMATION> entries;
    for (UCHAR i = 0; i < interfaceCount; ++i) {
        // Each entry must at least reach its Pipes array before its header fields are read.
        // describeInterface then checks the full size against the bytes that remain.
        if (end - entry < static_cast<std::ptrdiff_t>(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes))) {
            urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
            return STATUS_INVALID_PARAMETER;
        }
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(entry);
        NTSTATUS status = describeInterface(*info, static_cast<ULONG>(end - entry));
        if (!NT_SUCCESS(status)) {
            urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
            return status;
        }
        entries.push_back(info);
        // Entries vary in length, so the caller's Length is what steps to the next one.
        entry += info->Length;
    }
    const UCHAR value = device_.layout().configurationValue();
    // SET_CONFIGURATION goes out only after every entry was described, so a bad entry sends
    // nothing to the device. Alternate 0 gets no SET_INTERFACE because it is the setting in force
    // after SET_CONFIGURATION.
    if (!runStandard({0, USB_REQUEST_SET_CONFIGURATION, value, 0, 0})) {
        urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
        return STATUS_UNSUCCESSFUL;
    }
    for (PUSBD_INTERFACE_INFORMATION info : entries) {
        if (info->AlternateSetting != 0 &&
            !runStandard({BMREQUEST_TO_INTERFACE, USB_REQUEST_SET_INTERFACE, info->AlternateSetting,
                          info->InterfaceNumber, 0})) {
            urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
            return STATUS_UNSUCCESSFUL;
        }
    }
    // Updated only on full success; a stall leaves the previous value, and so the previous handle,
    // in place.
    configurationValue_ = value;
    request.ConfigurationHandle = &configurationValue_;
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS UsbPort::selectInterface(PURB urb)
{
    auto& request = urb->UrbSelectInterface;
    // Fails any handle before a configuration is selected, and any handle that is not this port's
    // own.
    if (configurationValue_ == 0 || request.ConfigurationHandle != &configurationValue_) {
        urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    // The bytes left for the interface entry. A URB Length that does not reach past the Interface
    // offset gives 0, which describeInterface rejects.
    const ULONG room = urb->UrbHeader.Length > FIELD_OFFSET(_URB_SELECT_INTERFACE, Interface)
                           ? urb->UrbHeader.Length - static_cast<ULONG>(FIELD_OFFSET(_URB_SELECT_INTERFACE, Interface))
                           : 0;
    NTSTATUS status = describeInterface(request.Interface, room);
    if (!NT_SUCCESS(status)) {
        urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
        return status;
    }
    if (!runStandard({BMREQUEST_TO_INTERFACE, USB_REQUEST_SET_INTERFACE, request.Interface.AlternateSetting,
                      request.Interface.InterfaceNumber, 0})) {
        urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
        return STATUS_UNSUCCESSFUL;
    }
    // A newly selected setting starts with fresh pipes: no endpoint stays halted.
    for (ULONG i = 0; i < request.Interface.NumberOfPipes; ++i) {
        isochronous_->resetPipe(request.Interface.Pipes[i].PipeHandle);
    }
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

} // namespace host
