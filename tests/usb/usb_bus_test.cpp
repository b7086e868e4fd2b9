// The USB bus answering a function driver's requests the way the driver sends them:
// IRPs to the physical device object, URBs through IOCTL_INTERNAL_USB_SUBMIT_URB, and
// each injected fault seen from the driver's side.
#include <gtest/gtest.h>
#include <usb/usbbusif.h>
#include <usb/usbdlib.h>
#include <usb/usbioctl.h>

#include <platform/io_manager.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "host/usb/usb_bus.h"
#include "sim/profiles/profiles.h"
#include "support/machine_fixture.h"

namespace {

using host::ControlFault;

// The result of one request: returned tells whether the bus completed at once or pended (tests
// check for STATUS_PENDING to prove asynchronous completion); status is the IRP's final status
// either way.
struct Sent {
    NTSTATUS returned = STATUS_SUCCESS;  // what IofCallDriver returned
    NTSTATUS status = STATUS_SUCCESS;    // the final status
};

class UsbBusTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // The bus is built only after MachineTest::SetUp and destroyed in TearDown before
        // MachineTest::TearDown, so its whole life lies inside the machine's; holding it in
        // std::optional is what allows that explicit order and a full rebuild in the seed test.
        bus_.emplace();
        // findProfile's result is dereferenced unchecked, so the profile must exist. plug returns
        // a reference to a port owned by the bus, so port_ is only valid until bus_ is reset or
        // re-emplaced.
        port_ = &bus_->plug(sim::makeDevice(*sim::findProfile("headphone-amp")));
    }
    void TearDown() override
    {
        // port_ points into the destroyed bus after this line and must not be used.
        bus_.reset();
        MachineTest::TearDown();
    }

    // Sends an internal request and waits like the driver's SubmitUrb: 500 ms, then cancel.
    Sent internalRequest(ULONG code, PVOID argument1)
    {
        // The event and IO_STATUS_BLOCK live on this stack frame, so the function must not return
        // before the IRP completes; every path below ensures that.
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // The TRUE argument builds an internal device control IRP. There are no buffers; the
        // argument travels in Argument1 of the stack location the PDO will see.
        PIRP irp = IoBuildDeviceIoControlRequest(code, pdo(), nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
        // Argument1 is a URB for SUBMIT_URB, a ULONG to fill for GET_PORT_STATUS, or nullptr for
        // reset and cycle.
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
        Sent sent;
        sent.returned = IofCallDriver(pdo(), irp);
        if (sent.returned == STATUS_PENDING) {
            LARGE_INTEGER timeout;
            // A negative time is relative: 500 ms from now in the platform's time units.
            timeout.QuadPart = -500 * platform::kMillisecond;
            // On time-out the IRP is cancelled and then waited for without limit. This relies on
            // the bus completing a cancelled IRP, and it keeps event and iosb alive until it does.
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
                IoCancelIrp(irp);
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            }
            // iosb.Status is written at completion, so it is read only after the event is
            // signalled.
            sent.status = iosb.Status;
        } else {
            // A request completed synchronously already returned its final status.
            sent.status = sent.returned;
        }
        return sent;
    }
    Sent submit(URB& urb) { return internalRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb); }

    // The caller keeps the URB so it can inspect UrbHeader.Status and the updated
    // TransferBufferLength afterwards. The buffer's size is the requested length; 0x0409 is passed
    // as the language ID.
    Sent getDescriptor(UCHAR type, UCHAR index, std::vector<UCHAR>& buffer, URB& urb)
    {
        urb = {};
        UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, 0x0409,
                                     buffer.data(), nullptr, static_cast<ULONG>(buffer.size()), nullptr);
        return submit(urb);
    }

    // A class request to an interface, device to host, asking for 2 bytes with request 0x81, value
    // 0x0200 and index 0x0200. USBD_SHORT_TRANSFER_OK lets the device answer with fewer bytes
    // without failing the request.
    Sent classGetCur(UCHAR buffer[2], URB& urb)
    {
        urb = {};
        UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x81, 0x0200, 0x0200, buffer,
                              nullptr, 2, nullptr);
        return submit(urb);
    }

    // Every IRP in these tests goes straight to this PDO.
    PDEVICE_OBJECT pdo() { return port_->physicalDeviceObject(); }

    std::optional<host::UsbBus> bus_;
    host::UsbPort* port_ = nullptr;
};

TEST_F(UsbBusTest, DescriptorRequestsPendAndCompleteOnALaterFrame)
{
    // The 64-byte buffer is larger than a device descriptor, so the reported length shows how much
    // the device actually returned.
    std::vector<UCHAR> buffer(64, 0xEE);
    URB urb;
    const ULONG before = host::UsbPort::currentFrame();
    Sent sent = getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, buffer, urb);
    EXPECT_EQ(sent.returned, STATUS_PENDING);
    ASSERT_EQ(sent.status, STATUS_SUCCESS);
    // The frame counter must have moved, so the request completed on a later frame than the one it
    // was submitted in.
    EXPECT_GT(host::UsbPort::currentFrame(), before);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
    // The bus replaces the requested 64 with the 18 bytes actually transferred.
    ASSERT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    const auto* device = reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(buffer.data());
    EXPECT_EQ(device->idVendor, 0x1D6B);
    EXPECT_EQ(device->idProduct, 0x3E01);

    // 256 bytes hold any string descriptor, since bLength is a single byte.
    std::vector<UCHAR> text(256);
    ASSERT_EQ(getDescriptor(USB_STRING_DESCRIPTOR_TYPE, device->iProduct, text, urb).status, STATUS_SUCCESS);
    const auto* string = reinterpret_cast<PUSB_STRING_DESCRIPTOR>(text.data());
    // A string descriptor is a 2-byte header followed by UTF-16 code units, so it holds (bLength -
    // 2) / 2 characters; the 26-character product name needs bLength 54.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text.data() + 2), (string->bLength - 2) / 2),
              u"TRV-3E Headphone Amplifier");
}

TEST_F(UsbBusTest, SelectConfigurationAndInterfaceHandOutPipes)
{
    // The parse and request functions work on this copy of the device's configuration descriptor
    // bytes.
    std::vector<UCHAR> config = port_->device().descriptors().configuration;
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    // Entries 0 and 1 get interfaces 0 and 1 at alternate setting 0; entry 2 stays zeroed and ends
    // the list.
    USBD_INTERFACE_LIST_ENTRY list[3] = {};
    for (LONG number = 0; number < 2; ++number) {
        list[number].InterfaceDescriptor =
            USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, number, 0, -1, -1, -1);
        ASSERT_NE(list[number].InterfaceDescriptor, nullptr);
    }
    // The URB comes from pool, and each list entry's Interface is pointed at its slot inside the
    // URB, which the bus fills in on completion.
    PURB select = USBD_CreateConfigurationRequestEx(descriptor, list);
    ASSERT_NE(select, nullptr);
    Sent sent = internalRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, select);
    EXPECT_EQ(sent.status, STATUS_SUCCESS);
    // This handle is what later select-interface requests must name.
    USBD_CONFIGURATION_HANDLE configuration = select->UrbSelectConfiguration.ConfigurationHandle;
    EXPECT_NE(configuration, nullptr);
    EXPECT_EQ(list[1].Interface->SubClass, 2) << "AudioStreaming";
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 0u) << "alternate 0 has no endpoint";
    // list[].Interface points into this URB, so every check on it has to come before the free.
    ExFreePool(select);
    EXPECT_EQ(port_->device().configurationValue(), 1);

    URB block{};  // larger than a one-pipe select-interface request
    auto* urb = &block;
    // Interface 1, alternate setting 2, with room for one pipe.
    UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(1), configuration, 1, 2);
    ASSERT_EQ(submit(block).status, STATUS_SUCCESS);
    // The pipe information was written into the URB by the bus.
    const USBD_PIPE_INFORMATION& pipe = urb->UrbSelectInterface.Interface.Pipes[0];
    EXPECT_EQ(pipe.EndpointAddress, 0x01);
    EXPECT_EQ(pipe.PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(pipe.MaximumPacketSize, 78);
    EXPECT_NE(pipe.PipeHandle, nullptr);
    EXPECT_EQ(port_->device().alternateSetting(1), 2);

    // Alternate setting 3 is rejected by the bus itself with STATUS_INVALID_PARAMETER.
    UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(1), configuration, 1, 3);
    EXPECT_EQ(submit(block).status, STATUS_INVALID_PARAMETER) << "no alternate setting 3";
    port_->injectControlFault(ControlFault::Stall);
    UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(1), configuration, 1, 1);
    EXPECT_EQ(submit(block).status, STATUS_UNSUCCESSFUL) << "the device refuses the alternate setting";
    EXPECT_EQ(port_->device().alternateSetting(1), 2);
}

TEST_F(UsbBusTest, ClassRequestsGoToTheDeviceModel)
{
    UCHAR data[2] = {};
    URB urb;
    Sent sent = classGetCur(data, urb);
    // With no request handler installed, the device model stalls every class request, which
    // reaches the driver as STATUS_UNSUCCESSFUL.
    EXPECT_EQ(sent.status, STATUS_UNSUCCESSFUL) << "no handler: the device stalls";
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);

    // The handler gets the setup packet and a buffer sized to the requested length, and answers
    // with stall() or ack(byte count). It accepts only device-to-host class requests to an
    // interface (0xA1) asking for 2 bytes.
    port_->device().setRequestHandler([](const sim::SetupPacket& setup, std::span<uint8_t> buffer) {
        if (setup.requestType != 0xA1 || buffer.size() != 2) {
            return sim::ControlResult::stall();
        }
        buffer[0] = 0x00;
        buffer[1] = 0xF6;  // -10 dB
        return sim::ControlResult::ack(2);
    });
    ASSERT_EQ(classGetCur(data, urb).status, STATUS_SUCCESS);
    EXPECT_EQ(data[1], 0xF6);
    // The length acknowledged by the handler becomes the URB's TransferBufferLength.
    EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 2u);
    // The port records every control request, including the stalled one, so the second request
    // sits at index 1.
    ASSERT_EQ(port_->controlRequests().size(), 2u);
    EXPECT_EQ(port_->controlRequests()[1].value, 0x0200);
}

TEST_F(UsbBusTest, InjectedControlFaultsReachTheDriverAsWindowsReportsThem)
{
    struct Case {
        const char* fault;
        NTSTATUS status;
        USBD_STATUS usbdStatus;
    };
    const Case cases[] = {
        {"stall", STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID},
        {"hang", STATUS_CANCELLED, USBD_STATUS_CANCELED},  // cancelled after 500 ms
        {"gone", STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE},
    };
    std::vector<UCHAR> buffer(18);
    URB urb;
    for (const Case& c : cases) {
        // applyFaultText returns std::nullopt when it understands the text, and an error otherwise
        // (see "explode" at the end).
        ASSERT_EQ(host::applyFaultText(*port_, c.fault), std::nullopt);
        const ULONG before = host::UsbPort::currentFrame();
        EXPECT_EQ(getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, buffer, urb).status, c.status) << c.fault;
        EXPECT_EQ(urb.UrbHeader.Status, c.usbdStatus) << c.fault;
        // A hang is never answered, so only internalRequest's 500 ms wait ends it; the frame count
        // must show at least 500 frames of that wait.
        if (c.status == STATUS_CANCELLED) {
            EXPECT_GE(host::UsbPort::currentFrame() - before, 500u) << "held until the caller gave up";
        }
        // Every case, the cancelled one included, must leave no control request held by the port.
        EXPECT_EQ(port_->pendingControlRequests(), 0u) << c.fault;
    }
    // After the loop the device is still gone, and only setDeviceGone(false) brings it back.
    EXPECT_EQ(getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, buffer, urb).status, STATUS_DEVICE_NOT_CONNECTED)
        << "a gone device stays gone";
    port_->setDeviceGone(false);
    // The stall and the hang each struck once and do not recur.
    EXPECT_EQ(getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, buffer, urb).status, STATUS_SUCCESS)
        << "one-shot faults are used up";

    EXPECT_NE(host::applyFaultText(*port_, "explode"), std::nullopt);
}

TEST_F(UsbBusTest, PortStatusResetAndCycle)
{
    // GET_PORT_STATUS takes the address of a ULONG in Argument1 and writes the port flags into it.
    auto portStatus = [&](ULONG& status) { return internalRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status).status; };
    ULONG status = 0;
    ASSERT_EQ(portStatus(status), STATUS_SUCCESS);
    EXPECT_EQ(status, ULONG{USBD_PORT_CONNECTED | USBD_PORT_ENABLED});

    // Exactly the next two port status requests fail; the third one succeeds again.
    port_->failNextPortStatusRequests(2);
    EXPECT_EQ(portStatus(status), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(portStatus(status), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(portStatus(status), STATUS_SUCCESS);

    // A disconnected port is not an error: the request succeeds and only the connected bit is
    // cleared.
    port_->setPortConnected(false);
    ASSERT_EQ(portStatus(status), STATUS_SUCCESS);
    EXPECT_EQ(status & USBD_PORT_CONNECTED, 0u);
    port_->setPortConnected(true);

    // Each reset is counted, and a reset does not count as a cycle.
    EXPECT_EQ(internalRequest(IOCTL_INTERNAL_USB_RESET_PORT, nullptr).status, STATUS_SUCCESS);
    EXPECT_EQ(port_->resetCount(), 1u);
    EXPECT_FALSE(port_->portCycled());
    EXPECT_EQ(internalRequest(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr).status, STATUS_SUCCESS);
    EXPECT_TRUE(port_->portCycled());
}

TEST_F(UsbBusTest, CyclingThePortOfAPulledOutDeviceBringsNothingBack)
{
    port_->unplug();
    // With nothing on the port, cycling fails with STATUS_NO_SUCH_DEVICE and the port is not
    // marked as cycled.
    EXPECT_EQ(internalRequest(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr).status, STATUS_NO_SUCH_DEVICE);
    EXPECT_FALSE(port_->portCycled()) << "the hub finds no device to enumerate again";
}

TEST_F(UsbBusTest, EnumeratesWithUsbIdsAndOffersTheUsbdiInterface)
{
    // The device ID and hardware IDs are built from the vendor and product IDs; the hardware ID
    // list puts the variant with the revision first.
    platform::DeviceNode* node = machine().io().enumerate(pdo());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->deviceId, u"USB\\VID_1D6B&PID_3E01");
    EXPECT_EQ(node->hardwareIds, (std::vector<std::u16string>{u"USB\\VID_1D6B&PID_3E01&REV_0100",
                                                              u"USB\\VID_1D6B&PID_3E01"}));
    EXPECT_FALSE(node->instanceId.empty());

    USB_BUS_INTERFACE_USBDI_V1 bus{};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, pdo(), nullptr, 0, nullptr, &event, &iosb);
    // A PnP IRP has to start out as STATUS_NOT_SUPPORTED, so that a driver which does not handle
    // it leaves it unchanged.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    // The query asks for the USBDI interface, version 1, and has the bus fill the caller's
    // structure.
    stack->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    stack->Parameters.QueryInterface.Size = sizeof(bus);
    stack->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
    if (IofCallDriver(pdo(), irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    ASSERT_EQ(iosb.Status, STATUS_SUCCESS);
    ASSERT_NE(bus.BusContext, nullptr);
    EXPECT_EQ(bus.Version, USB_BUSIF_USBDI_VERSION_1);
    EXPECT_TRUE(bus.IsDeviceHighSpeed(bus.BusContext));

    // Simulated time is advanced first, so both frame queries below read a frame number that has
    // moved.
    machine().runFor(7 * platform::kMillisecond);
    ULONG frame = 0;
    ASSERT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_SUCCESS);
    // QueryBusTime, the GET_CURRENT_FRAME_NUMBER URB and the port's counter must all report the
    // same frame.
    EXPECT_EQ(frame, host::UsbPort::currentFrame());
    URB urb{};
    urb.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    urb.UrbHeader.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
    ASSERT_EQ(submit(urb).status, STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbGetCurrentFrameNumber.FrameNumber, frame);

    // The successful query took one reference on the interface, and InterfaceDereference gives it
    // back.
    EXPECT_EQ(port_->busInterfaceReferences(), 1);
    bus.InterfaceDereference(bus.BusContext);
    EXPECT_EQ(port_->busInterfaceReferences(), 0);
}

// Isochronous traffic on interface 1, alternate setting 1 (its OUT endpoint 0x01).
class UsbBusIsochronousTest : public UsbBusTest {
protected:
    // Each test here starts with the configuration selected and interface 1 on alternate setting
    // 1, so pipe_ names endpoint 0x01.
    void SetUp() override
    {
        UsbBusTest::SetUp();
        selectStreaming();
    }
    // Also called after the bus is rebuilt in the seed test; it sets configuration_ and pipe_ for
    // the current bus.
    void selectStreaming()
    {
        std::vector<UCHAR> config = port_->device().descriptors().configuration;
        auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        USBD_INTERFACE_LIST_ENTRY list[3] = {};
        for (LONG number = 0; number < 2; ++number) {
            list[number].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, number, 0, -1, -1, -1);
        }
        PURB select = USBD_CreateConfigurationRequestEx(descriptor, list);
        ASSERT_EQ(internalRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, select).status, STATUS_SUCCESS);
        configuration_ = select->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePool(select);
        ASSERT_EQ(selectAlternate(1), STATUS_SUCCESS);
    }
    // pipe_ is replaced only when the selection succeeds, so a failed selection leaves the
    // previous handle in place. Selecting again is also one of the ways to clear a halt.
    NTSTATUS selectAlternate(UCHAR alternate)
    {
        URB block{};
        UsbBuildSelectInterfaceRequest(&block, GET_SELECT_INTERFACE_REQUEST_SIZE(1), configuration_, 1, alternate);
        NTSTATUS status = submit(block).status;
        if (NT_SUCCESS(status)) {
            pipe_ = block.UrbSelectInterface.Interface.Pipes[0].PipeHandle;
        }
        return status;
    }
    // One OUT transfer of 8 frames (as soon as possible), waited for without a time-out.
    std::pair<NTSTATUS, USBD_STATUS> transfer()
    {
        constexpr ULONG packets = 8;
        // GET_ISO_URB_SIZE(8) makes room for eight packet descriptors, which URB's union alone
        // does not provide.
        std::vector<UCHAR> urbSpace(GET_ISO_URB_SIZE(packets));
        // Eight bytes per packet, 64 bytes in all.
        std::vector<UCHAR> data(packets * 8, 0);
        auto* urb = reinterpret_cast<PURB>(urbSpace.data());
        auto& iso = urb->UrbIsochronousTransfer;
        // The header length is the full block, packet descriptors included.
        iso.Hdr.Length = static_cast<USHORT>(urbSpace.size());
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.PipeHandle = pipe_;
        // ASAP start, so StartFrame is left unset.
        iso.TransferFlags = USBD_TRANSFER_DIRECTION_OUT | USBD_START_ISO_TRANSFER_ASAP;
        iso.TransferBuffer = data.data();
        iso.TransferBufferLength = static_cast<ULONG>(data.size());
        iso.NumberOfPackets = packets;
        for (ULONG i = 0; i < packets; ++i) {
            // The packets lie back to back in the buffer at offsets 0, 8, …, 56.
            iso.IsoPacket[i].Offset = i * 8;
        }
        const Sent sent = submit(*urb);
        // The URB lives in urbSpace, so its status is read before that vector goes out of scope.
        return {sent.status, iso.Hdr.Status};
    }
    // Abort and reset-pipe both take a _URB_PIPE_REQUEST naming pipe_.
    NTSTATUS pipeRequest(USHORT function)
    {
        URB urb{};
        urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
        urb.UrbHeader.Function = function;
        urb.UrbPipeRequest.PipeHandle = pipe_;
        return submit(urb).status;
    }

    USBD_CONFIGURATION_HANDLE configuration_ = nullptr;
    USBD_PIPE_HANDLE pipe_ = nullptr;
};

// A failed transfer is one transfer; a stall halts the endpoint until its pipe is reset
// or its interface selected again, as a host controller's halted endpoint does.
TEST_F(UsbBusIsochronousTest, TransferErrorsAreOneOffAndStallsHaltTheEndpointUntilReset)
{
    using Result = std::pair<NTSTATUS, USBD_STATUS>;
    const Result ok{STATUS_SUCCESS, USBD_STATUS_SUCCESS};
    const Result halted{STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED};
    ASSERT_EQ(transfer(), ok);

    // A transfer error is one-off: it fails this transfer only, and the next one succeeds.
    port_->isochronous().injectFault(host::IsochronousFault::TransferError);
    EXPECT_EQ(transfer(), Result(STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED));
    EXPECT_EQ(transfer(), ok);

    struct Clearing {
        const char* name;
        std::function<NTSTATUS()> clear;
    };
    // Each of the two ways of clearing the halt runs the same sequence from a freshly injected
    // stall.
    const Clearing clearings[] = {
        {"reset pipe", [&] { return pipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL); }},
        {"select again", [&] { return selectAlternate(1); }},
    };
    for (const Clearing& c : clearings) {
        port_->isochronous().injectFault(host::IsochronousFault::Stall);
        // The stalled transfer reports STALL_PID; every transfer after it reports ENDPOINT_HALTED
        // until the halt is cleared.
        EXPECT_EQ(transfer(), Result(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID)) << c.name;
        EXPECT_EQ(transfer(), halted) << c.name;
        EXPECT_EQ(pipeRequest(URB_FUNCTION_ABORT_PIPE), STATUS_SUCCESS);
        EXPECT_EQ(transfer(), halted) << "an abort does not clear a halt";
        ASSERT_EQ(c.clear(), STATUS_SUCCESS) << c.name;
        EXPECT_EQ(transfer(), ok) << c.name;
    }
}

// The device vanishes with a control request held by the device and a transfer on the
// bus: both end at once with the status Windows gives, nothing waits for a time-out.
TEST_F(UsbBusIsochronousTest, UnplugEndsEveryPendingRequestAtOnce)
{
    // The device holds the next control request and never answers it.
    port_->injectControlFault(ControlFault::NeverComplete);
    std::vector<UCHAR> buffer(18);
    URB control{};
    UsbBuildGetDescriptorRequest(&control, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 buffer.data(), nullptr, 18, nullptr);
    // The IRP is built here by hand, not through internalRequest, because the test must leave it
    // pending while it unplugs the device; internalRequest would wait for it and cancel it.
    KEVENT controlDone;
    KeInitializeEvent(&controlDone, NotificationEvent, FALSE);
    IO_STATUS_BLOCK controlStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo(), nullptr, 0, nullptr, 0, TRUE,
                                             &controlDone, &controlStatus);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &control;
    ASSERT_EQ(IofCallDriver(pdo(), irp), STATUS_PENDING);
    // 50 ms pass, so the request is shown to be held rather than merely slow.
    machine().runFor(50 * platform::kMillisecond);
    ASSERT_EQ(port_->pendingControlRequests(), 1u) << "held by the device";

    const LONGLONG before = machine().now();
    port_->unplug();
    // Simulated time must not move, so unplugging completes the held request directly and not
    // through a time-out.
    EXPECT_EQ(machine().now(), before);
    EXPECT_EQ(KeReadStateEvent(&controlDone), 1);
    EXPECT_EQ(controlStatus.Status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(control.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(port_->pendingControlRequests(), 0u);
    // A transfer submitted after the unplug fails at once, with the same pair of statuses as the
    // control request.
    EXPECT_EQ(transfer(), std::make_pair(NTSTATUS{STATUS_DEVICE_NOT_CONNECTED}, USBD_STATUS{USBD_STATUS_DEVICE_GONE}));
    EXPECT_EQ(port_->isochronous().pending(), 0u);
    ULONG status = 0xFF;
    EXPECT_EQ(internalRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status).status, STATUS_SUCCESS);
    EXPECT_EQ(status & USBD_PORT_CONNECTED, 0u);
}

// A plan's faults come from its seed: the same seed strikes the same transfers.
TEST_F(UsbBusIsochronousTest, APlanStrikesTheSameTransfersForTheSameSeed)
{
    // Each run rebuilds the bus and re-plugs the device, so the only state carried between runs is
    // the seed; port_ has to be reassigned because the old port is destroyed.
    auto run = [&](std::uint64_t seed) {
        bus_.reset();
        bus_.emplace();
        port_ = &bus_->plug(sim::makeDevice(*sim::findProfile("headphone-amp")));
        selectStreaming();
        host::FaultPlan plan;
        plan.seed = seed;
        // Each transfer has a 0.3 chance of a planned transfer error.
        plan.transferError = 0.3;
        port_->setFaultPlan(plan);
        std::vector<NTSTATUS> outcomes;
        for (int i = 0; i < 40; ++i) outcomes.push_back(transfer().first);
        return outcomes;
    };
    const std::vector<NTSTATUS> first = run(11);
    // This reads the last bus built, the one for seed 11; since the plan injects only transfer
    // errors, its count must equal the number of STATUS_UNSUCCESSFUL results.
    EXPECT_EQ(port_->plannedFaults().transferErrors,
              static_cast<std::size_t>(std::count(first.begin(), first.end(), STATUS_UNSUCCESSFUL)));
    EXPECT_GT(port_->plannedFaults().transferErrors, 0u);
    EXPECT_EQ(run(11), first);
    // A different seed must strike a different set of the 40 transfers.
    EXPECT_NE(run(12), first);
}

TEST(FaultPlan, ParsesProbabilitiesAndRefusesWhatIsNotOne)
{
    std::string error;
    // Keys may be separated by commas or spaces, and a probability of exactly 1 is accepted.
    std::optional<host::FaultPlan> plan = host::FaultPlan::parse("error=0.01,stall=0.002 refuse=1 seed=9", &error);
    ASSERT_TRUE(plan.has_value()) << error;
    // text() prints every key in a fixed order, with seed first and unset probabilities as 0.
    EXPECT_EQ(plan->text(), "seed=9 error=0.01 stall=0.002 refuse=1 hang=0 unplug=0");
    EXPECT_EQ(host::FaultPlan::parse(plan->text(), &error)->text(), plan->text()) << "the printed plan reads back";
    // A missing value, a probability outside [0, 1], a non-number, an unknown key, a negative seed
    // and an empty seed must each be refused with a non-empty error.
    for (const char* bad : {"error", "error=2", "error=-0.1", "error=x", "explode=0.1", "seed=-1", "seed="}) {
        error.clear();
        EXPECT_FALSE(host::FaultPlan::parse(bad, &error).has_value()) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

} // namespace
