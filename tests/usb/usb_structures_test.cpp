// The URB layouts are what every driver and the bus agree on byte for byte: a field at
// the wrong offset passes every size check and still corrupts requests.
#include <gtest/gtest.h>
#include <usb/usbbusif.h>
#include <usb/usbdlib.h>
#include <usb/usbioctl.h>

#include <cstddef>

namespace {

// actual is the offset the header gives the field; expected is its offset on x64.
struct Layout {
    const char* field;
    std::size_t actual;
    std::size_t expected;
};

// The offsets assume 8-byte pointers. The header has Status at 4, the device handle at 8 and the
// flags at 16. In every control request the setup fields begin at 128, after the header, the
// transfer fields and the host-controller area.
TEST(UsbStructures, FieldsSitAtTheirX64Offsets)
{
    const Layout layouts[] = {
        {"_URB_HEADER.Status", offsetof(_URB_HEADER, Status), 4},
        {"_URB_HEADER.UsbdDeviceHandle", offsetof(_URB_HEADER, UsbdDeviceHandle), 8},
        {"_URB_HEADER.UsbdFlags", offsetof(_URB_HEADER, UsbdFlags), 16},
        {"descriptor.TransferBufferLength", offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength), 36},
        {"descriptor.TransferBuffer", offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBuffer), 40},
        {"descriptor.UrbLink", offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, UrbLink), 56},
        {"descriptor.Index", offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Index), 130},
        {"descriptor.DescriptorType", offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType), 131},
        {"descriptor.LanguageId", offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId), 132},
        {"vendor.TransferFlags", offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags), 32},
        {"vendor.RequestTypeReservedBits",
         offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, RequestTypeReservedBits), 128},
        {"vendor.Request", offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request), 129},
        {"vendor.Value", offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value), 130},
        {"vendor.Index", offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index), 132},
        {"control.SetupPacket", offsetof(_URB_CONTROL_TRANSFER, SetupPacket), 128},
        {"bulk.TransferBuffer", offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer), 40},
        {"isoch.StartFrame", offsetof(_URB_ISOCH_TRANSFER, StartFrame), 128},
        {"isoch.NumberOfPackets", offsetof(_URB_ISOCH_TRANSFER, NumberOfPackets), 132},
        {"isoch.ErrorCount", offsetof(_URB_ISOCH_TRANSFER, ErrorCount), 136},
        {"isoch.IsoPacket", offsetof(_URB_ISOCH_TRANSFER, IsoPacket), 140},
        {"select-config.ConfigurationHandle", offsetof(_URB_SELECT_CONFIGURATION, ConfigurationHandle), 32},
        {"select-config.Interface", offsetof(_URB_SELECT_CONFIGURATION, Interface), 40},
        {"select-interface.Interface", offsetof(_URB_SELECT_INTERFACE, Interface), 32},
        {"frame.FrameNumber", offsetof(_URB_GET_CURRENT_FRAME_NUMBER, FrameNumber), 24},
        {"interface.InterfaceHandle", offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle), 8},
        {"interface.NumberOfPipes", offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes), 16},
        {"interface.Pipes", offsetof(USBD_INTERFACE_INFORMATION, Pipes), 24},
        {"pipe.PipeType", offsetof(USBD_PIPE_INFORMATION, PipeType), 4},
        {"pipe.PipeHandle", offsetof(USBD_PIPE_INFORMATION, PipeHandle), 8},
        {"pipe.MaximumTransferSize", offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize), 16},
        {"device.idVendor", offsetof(USB_DEVICE_DESCRIPTOR, idVendor), 8},
        {"device.iManufacturer", offsetof(USB_DEVICE_DESCRIPTOR, iManufacturer), 14},
        {"config.wTotalLength", offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength), 2},
        {"endpoint.wMaxPacketSize", offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize), 4},
        {"busif.QueryBusTime", offsetof(USB_BUS_INTERFACE_USBDI_V1, QueryBusTime), 40},
        {"busif.IsDeviceHighSpeed", offsetof(USB_BUS_INTERFACE_USBDI_V1, IsDeviceHighSpeed), 64},
    };
    // Every mismatch is reported by field name, and the loop does not stop at the first one.
    for (const Layout& layout : layouts) {
        EXPECT_EQ(layout.actual, layout.expected) << layout.field;
    }
}

TEST(UsbStructures, RequestSizesCountEveryPipeAndInterface)
{
    // The pipes array starts at offset 24, so each pipe adds 24 bytes: (72 - 24) / 2.
    EXPECT_EQ(GET_USBD_INTERFACE_SIZE(0), 24u);  // an alternate setting without endpoints
    EXPECT_EQ(GET_USBD_INTERFACE_SIZE(2), 72u);
    // 88 bytes is a select-configuration request with one interface and one pipe; a second
    // interface with its own pipe adds 48, and the third pipe adds 24.
    EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 3), 88u + 48u + 24u);
    // 80 bytes is a select-interface request with one pipe; the second pipe adds 24.
    EXPECT_EQ(GET_SELECT_INTERFACE_REQUEST_SIZE(2), 80u + 24u);
    // IsoPacket starts at 140, so one 12-byte packet descriptor gives 152; each of the other seven
    // packets adds 12, for 236.
    EXPECT_EQ(GET_ISO_URB_SIZE(8), 152u + 7 * 12u);
    // Version 1 is version 0 plus one function pointer.
    EXPECT_EQ(sizeof(USB_BUS_INTERFACE_USBDI_V1), sizeof(USB_BUS_INTERFACE_USBDI_V0) + sizeof(PVOID));
}

TEST(UsbStructures, InternalIoctlCodesAreTheHubsOnes)
{
    EXPECT_EQ(IOCTL_INTERNAL_USB_SUBMIT_URB, 0x220003u);
    EXPECT_EQ(IOCTL_INTERNAL_USB_RESET_PORT, 0x220007u);
    EXPECT_EQ(IOCTL_INTERNAL_USB_GET_PORT_STATUS, 0x220013u);
    EXPECT_EQ(IOCTL_INTERNAL_USB_CYCLE_PORT, 0x22001Fu);
    EXPECT_EQ(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, 0x220027u);
}

TEST(UsbStructures, BuildersFillTheRequestAndLeaveTheRestAlone)
{
    URB urb{};
    UCHAR buffer[18];
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, 2, 0x0409,
                                 buffer, nullptr, sizeof(buffer), nullptr);
    EXPECT_EQ(urb.UrbHeader.Function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    // Length is the size argument passed in, the 136 bytes of a descriptor request.
    EXPECT_EQ(urb.UrbHeader.Length, 136);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.DescriptorType, USB_STRING_DESCRIPTOR_TYPE);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.Index, 2);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.LanguageId, 0x0409);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBuffer, buffer);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);

    URB vendor{};
    UsbBuildVendorRequest(&vendor, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x81, 0x0201, 0x0200, buffer,
                          nullptr, 2, nullptr);
    EXPECT_EQ(vendor.UrbHeader.Function, URB_FUNCTION_CLASS_INTERFACE);
    EXPECT_EQ(vendor.UrbControlVendorClassRequest.Request, 0x81);
    EXPECT_EQ(vendor.UrbControlVendorClassRequest.Value, 0x0201);
    EXPECT_EQ(vendor.UrbControlVendorClassRequest.Index, 0x0200);
    EXPECT_EQ(vendor.UrbControlVendorClassRequest.TransferFlags, ULONG{USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK});

    // A block exactly as large as the request: the builders must stay inside it.
    alignas(8) UCHAR selectBlock[GET_SELECT_INTERFACE_REQUEST_SIZE(1)] = {};
    // The block is exactly GET_SELECT_INTERFACE_REQUEST_SIZE(1) bytes, and alignas(8) lets it be
    // used as a URB that holds pointers.
    auto* select = reinterpret_cast<_URB_SELECT_INTERFACE*>(selectBlock);
    UsbBuildSelectInterfaceRequest(selectBlock, sizeof(selectBlock),
                                   reinterpret_cast<USBD_CONFIGURATION_HANDLE>(0x1234), 1, 2);
    EXPECT_EQ(select->Hdr.Function, URB_FUNCTION_SELECT_INTERFACE);
    EXPECT_EQ(select->Interface.InterfaceNumber, 1);
    EXPECT_EQ(select->Interface.AlternateSetting, 2);
    // The interface length is that of an interface with one pipe, 48 bytes.
    EXPECT_EQ(select->Interface.Length, GET_USBD_INTERFACE_SIZE(1));
}

} // namespace
