// The hub port's interrupt endpoint and device power as a function driver meets them: an
// interrupt transfer pends until the device has something to say and then carries the
// device's bytes; abort and cancel end it; a suspend ends what is pending, a suspended
// device takes no transfer, and resuming it costs a real resume's time.
#include <gtest/gtest.h>
#include <usb/usbdlib.h>
#include <usb/usbioctl.h>

#include <sim/audio/audio_device.h>

#include <optional>

#include "host/usb/usb_bus.h"
#include "sim/profiles/profiles.h"
#include "support/machine_fixture.h"

namespace {

// A request in flight: sent, and waited for only when the test asks.
struct InFlight {
    // The built IRP signals this notification event when it completes. returned holds what
    // IofCallDriver gave back, and iosb holds the final status.
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = nullptr;
    NTSTATUS returned = STATUS_SUCCESS;

    // Checks the event without blocking, so a test can see that a request is still pending.
    bool completed() { return KeReadStateEvent(&done) != 0; }
    NTSTATUS wait()
    {
        // Waits with no timeout and returns the final status from iosb, not the status
        // IofCallDriver returned.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return iosb.Status;
    }
};

class InterruptAndPowerTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        bus_.emplace();
        // port_ points into the bus and stays valid until bus_ is reset.
        port_ = &bus_->plug(sim::makeAudioDevice(*sim::findProfile("t1aa")));
        configure();
    }
    void TearDown() override
    {
        // The bus is destroyed before the machine's own teardown runs.
        bus_.reset();
        MachineTest::TearDown();
    }

    // Selects the configuration and keeps the AudioControl interface's status pipe.
    void configure()
    {
        // The descriptor bytes are copied, and parsing and the select URB work on this copy.
        std::vector<UCHAR> config = port_->device().descriptors().configuration;
        auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        // The list has one entry per interface plus a zeroed last entry that ends it for
        // USBD_CreateConfigurationRequestEx.
        std::vector<USBD_INTERFACE_LIST_ENTRY> list(descriptor->bNumInterfaces + 1u);
        for (UCHAR number = 0; number < descriptor->bNumInterfaces; ++number) {
            // Takes alternate setting 0 of each interface number; the three -1 values accept any
            // class, subclass and protocol.
            list[number].InterfaceDescriptor =
                USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, number, 0, -1, -1, -1);
            ASSERT_NE(list[number].InterfaceDescriptor, nullptr);
        }
        PURB select = USBD_CreateConfigurationRequestEx(descriptor, list.data());
        ASSERT_NE(select, nullptr);
        InFlight sent;
        send(sent, IOCTL_INTERNAL_USB_SUBMIT_URB, select);
        ASSERT_EQ(sent.wait(), STATUS_SUCCESS);
        // Once the select completes, entry 0's Interface has been filled in; it must have exactly
        // one pipe, an interrupt pipe with 6-byte packets.
        ASSERT_EQ(list[0].Interface->NumberOfPipes, 1u);
        const USBD_PIPE_INFORMATION& pipe = list[0].Interface->Pipes[0];
        EXPECT_EQ(pipe.PipeType, UsbdPipeTypeInterrupt);
        EXPECT_EQ(pipe.MaximumPacketSize, 6);
        statusPipe_ = pipe.PipeHandle;
        // The select URB is freed only after the pipe handle has been kept.
        ExFreePool(select);
    }

    void send(InFlight& request, ULONG code, PVOID argument1)
    {
        // The event is re-initialised on every send, which lets tests reuse one InFlight for
        // several requests.
        KeInitializeEvent(&request.done, NotificationEvent, FALSE);
        request.irp = IoBuildDeviceIoControlRequest(code, port_->physicalDeviceObject(), nullptr, 0, nullptr, 0, TRUE,
                                                    &request.done, &request.iosb);
        // Internal USB requests carry their URB in Argument1 of the next stack location; the IRP
        // has no buffers.
        IoGetNextIrpStackLocation(request.irp)->Parameters.Others.Argument1 = argument1;
        request.returned = IofCallDriver(port_->physicalDeviceObject(), request.irp);
    }

    void readStatus(InFlight& request, _URB_BULK_OR_INTERRUPT_TRANSFER& urb, UCHAR* buffer, ULONG length)
    {
        urb = {};
        // USBD_SHORT_TRANSFER_OK lets the device return fewer bytes, and TransferBufferLength then
        // holds the count actually sent.
        UsbBuildInterruptOrBulkTransferRequest(reinterpret_cast<PURB>(&urb), sizeof(urb), statusPipe_, buffer, nullptr,
                                               length, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
        send(request, IOCTL_INTERNAL_USB_SUBMIT_URB, &urb);
    }

    void setPower(DEVICE_POWER_STATE state)
    {
        POWER_STATE power;
        power.DeviceState = state;
        // Only the acceptance of the power request is checked here; its effect is read afterwards
        // from the port's state.
        ASSERT_EQ(PoRequestPowerIrp(port_->physicalDeviceObject(), IRP_MN_SET_POWER, power, nullptr, nullptr, nullptr),
                  STATUS_PENDING);
    }

    void changeVolumeOnDevice()
    {
        // The device's control is changed while the port's device lock is held.
        auto lock = port_->lockDevice();
        sim::audioDeviceOf(port_->device())->changeControl(6, 2, 0, -256);
    }

    std::optional<host::UsbBus> bus_;
    host::UsbPort* port_ = nullptr;
    USBD_PIPE_HANDLE statusPipe_ = nullptr;
};

TEST_F(InterruptAndPowerTest, AnInterruptTransferPendsUntilTheDeviceSpeaksAndCarriesItsBytes)
{
    UCHAR buffer[6] = {};
    _URB_BULK_OR_INTERRUPT_TRANSFER urb;
    InFlight read;
    readStatus(read, urb, buffer, sizeof(buffer));
    EXPECT_EQ(read.returned, STATUS_PENDING);
    // After 50 ms of simulated time with nothing to report, the transfer must still be pending.
    machine().runFor(50 * platform::kMillisecond);
    EXPECT_FALSE(read.completed()) << "nothing to report: the transfer stays pending";

    changeVolumeOnDevice();
    ASSERT_EQ(read.wait(), STATUS_SUCCESS);
    EXPECT_EQ(urb.TransferBufferLength, 6u);
    const UCHAR expected[6] = {0x00, 0x01, 0x00, 0x02, 0x00, 0x06};  // CUR, volume of unit 6 on interface 0
    EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + 6), std::vector<UCHAR>(expected, expected + 6));

    // A message the device queued before the transfer goes out on the next frame.
    changeVolumeOnDevice();
    // The same urb and buffer are reused for the second transfer.
    InFlight next;
    readStatus(next, urb, buffer, sizeof(buffer));
    EXPECT_EQ(next.wait(), STATUS_SUCCESS);
}

TEST_F(InterruptAndPowerTest, AbortAndCancelEndAPendingTransferAsCancelled)
{
    UCHAR buffer[6] = {};
    _URB_BULK_OR_INTERRUPT_TRANSFER urb;
    InFlight read;
    readStatus(read, urb, buffer, sizeof(buffer));
    // Cancelling ends the IRP with STATUS_CANCELLED, and the URB's own status becomes
    // USBD_STATUS_CANCELED.
    IoCancelIrp(read.irp);
    EXPECT_EQ(read.wait(), STATUS_CANCELLED);
    EXPECT_EQ(urb.Hdr.Status, USBD_STATUS_CANCELED);

    // The same InFlight is reused for the next transfer, since send re-initialises its event.
    readStatus(read, urb, buffer, sizeof(buffer));
    _URB_PIPE_REQUEST abort{};
    abort.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
    abort.Hdr.Length = sizeof(abort);
    abort.PipeHandle = statusPipe_;
    InFlight aborted;
    send(aborted, IOCTL_INTERNAL_USB_SUBMIT_URB, &abort);
    EXPECT_EQ(aborted.wait(), STATUS_SUCCESS);
    // Aborting the pipe completes the pending read as cancelled and leaves the port with no
    // pending interrupt transfers.
    EXPECT_EQ(read.wait(), STATUS_CANCELLED);
    EXPECT_EQ(port_->interrupts().pending(), 0u);
}

TEST_F(InterruptAndPowerTest, ASuspendedDeviceTakesNoTransferAndResumingTakesTime)
{
    UCHAR buffer[6] = {};
    _URB_BULK_OR_INTERRUPT_TRANSFER urb;
    InFlight caught;
    readStatus(caught, urb, buffer, sizeof(buffer));
    setPower(PowerDeviceD2);
    EXPECT_TRUE(port_->suspended());
    EXPECT_EQ(caught.wait(), STATUS_DEVICE_POWERED_OFF) << "the suspend ends the transfer it found pending";
    EXPECT_EQ(urb.Hdr.Status, USBD_STATUS_REQUEST_FAILED);
    InFlight read;
    readStatus(read, urb, buffer, sizeof(buffer));
    EXPECT_EQ(read.wait(), STATUS_DEVICE_POWERED_OFF);

    changeVolumeOnDevice();  // the device keeps what happened for after the resume
    const LONGLONG before = machine().now();
    setPower(PowerDeviceD0);
    // Resuming advances simulated time by at least kResumeTime before setPower returns.
    EXPECT_GE(machine().now() - before, host::UsbPort::kResumeTime);
    EXPECT_FALSE(port_->suspended());
    EXPECT_EQ(port_->suspendCount(), 1u);
    EXPECT_EQ(port_->resumeCount(), 1u);
    readStatus(read, urb, buffer, sizeof(buffer));
    EXPECT_EQ(read.wait(), STATUS_SUCCESS);
    // The message kept over the suspend arrives after the resume, ending in the same 0x06 byte the
    // first test expects.
    EXPECT_EQ(buffer[5], 6);
}

} // namespace
