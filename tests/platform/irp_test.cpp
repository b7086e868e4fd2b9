// IRPs through a two-device stack: completion routines, pending, cancellation, the
// buffered copy of device controls, and the verifier's IRP checks.
#include <km/wdm.h>
#include <platform/io_manager.h>

#include "support/machine_fixture.h"

namespace {

// Sends IRPs from the test, acting as the upper device, into a fake lower device. Its dispatch
// routine completes each IRP at once, from a 2 ms timer DPC, or holds it until it is cancelled,
// depending on LowerDevice::mode. Every send installs onComplete, which records what the
// completion saw, sets an event, and takes the IRP back so the test can reuse or free it. The
// fixture builds the driver and device and constructs LowerDevice in the device extension;
// TearDown cancels the timer before deleting the device. A separate fixture completes and frees
// IRPs wrongly on purpose and checks each verifier report.
enum class LowerMode { CompleteAtOnce, CompleteFromTimer, HoldUntilCancelled };

struct LowerDevice {
    LowerMode mode = LowerMode::CompleteAtOnce;
    KTIMER timer;
    KDPC dpc;
    // The IRP the lower device has pended; it is cleared before that IRP is completed, whether by
    // the timer or by cancellation.
    PIRP held = nullptr;
};

LowerDevice* lowerOf(PDEVICE_OBJECT device) { return static_cast<LowerDevice*>(device->DeviceExtension); }

VOID completeHeld(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* lower = static_cast<LowerDevice*>(context);
    // The IRP is detached from the device before completion, so nothing can reach it through
    // `held` afterwards.
    PIRP irp = lower->held;
    lower->held = nullptr;
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Overwrites the length set in dispatch, which is why the buffered test gets 4 bytes copied
    // back although the output buffer is 6 bytes long.
    irp->IoStatus.Information = 4;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID cancelHeld(PDEVICE_OBJECT device, PIRP irp)
{
    // A cancel routine is entered holding the cancel spin lock; it releases the lock at the IRQL
    // saved in CancelIrql before it completes the IRP.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    lowerOf(device)->held = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS lowerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    LowerDevice* lower = lowerOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Only buffered device controls carry a SystemBuffer. Byte i becomes buffer[0] + i, so an
    // input of 10 with an output length of 6 gives 10 through 15.
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && irp->AssociatedIrp.SystemBuffer != nullptr) {
        auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        for (ULONG i = 0; i < stack->Parameters.DeviceIoControl.OutputBufferLength; ++i) {
            buffer[i] = static_cast<UCHAR>(buffer[0] + i);
        }
        irp->IoStatus.Information = stack->Parameters.DeviceIoControl.OutputBufferLength;
    }
    switch (lower->mode) {
    case LowerMode::CompleteAtOnce:
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    case LowerMode::CompleteFromTimer: {
        // The IRP must be marked pending before STATUS_PENDING is returned. The timer fires 2 ms
        // later, and completeHeld completes the IRP from its DPC.
        IoMarkIrpPending(irp);
        lower->held = irp;
        LARGE_INTEGER due;
        due.QuadPart = -2 * 10000;
        KeSetTimer(&lower->timer, due, &lower->dpc);
        return STATUS_PENDING;
    }
    case LowerMode::HoldUntilCancelled:
        IoMarkIrpPending(irp);
        lower->held = irp;
        // With a cancel routine set, IoCancelIrp can complete the held IRP; nothing else ever
        // completes it in this mode.
        IoSetCancelRoutine(irp, cancelHeld);
        return STATUS_PENDING;
    }
    return STATUS_UNSUCCESSFUL;
}

struct Completion {
    KEVENT event;
    PDEVICE_OBJECT deviceSeen = nullptr;
    BOOLEAN pendingReturned = FALSE;
    KIRQL irql = PASSIVE_LEVEL;
    NTSTATUS status = STATUS_PENDING;
};

NTSTATUS onComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* completion = static_cast<Completion*>(context);
    completion->deviceSeen = device;
    completion->pendingReturned = irp->PendingReturned;
    completion->irql = KeGetCurrentIrql();
    completion->status = irp->IoStatus.Status;
    KeSetEvent(&completion->event, 0, FALSE);
    // Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this location and leaves the
    // IRP owned by the sender.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class Irps : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        driver_ = machine().io().createDriver(u"\\Driver\\Lower", [](PDRIVER_OBJECT driver, PUNICODE_STRING) {
            for (auto& entry : driver->MajorFunction) {
                entry = lowerDispatch;
            }
            return STATUS_SUCCESS;
        });
        IoCreateDevice(driver_, sizeof(LowerDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_);
        // IoCreateDevice only reserved sizeof(LowerDevice) bytes, so placement new constructs the
        // struct in the extension before its timer and DPC are initialised.
        lower_ = new (device_->DeviceExtension) LowerDevice;
        KeInitializeTimer(&lower_->timer);
        KeInitializeDpc(&lower_->dpc, completeHeld, lower_);
    }
    void TearDown() override
    {
        // The timer and DPC live in the device extension, so a timer still set must be cancelled
        // before the device is deleted.
        KeCancelTimer(&lower_->timer);
        IoDeleteDevice(device_);
        machine().io().unloadDriver(driver_);
        MachineTest::TearDown();
    }
    // Sends an IRP of our own (one location for us, one for the lower device).
    NTSTATUS send(PIRP irp, Completion* completion)
    {
        KeInitializeEvent(&completion->event, NotificationEvent, FALSE);
        // Advancing the IRP once makes the first stack location ours. The next location is the
        // lower device's, given an internal device control so that its dispatch skips the
        // buffered-copy path.
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = nullptr;
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        // The three TRUE arguments run onComplete on success, on error and on cancel alike.
        IoSetCompletionRoutine(irp, onComplete, completion, TRUE, TRUE, TRUE);
        return IoCallDriver(device_, irp);
    }
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    LowerDevice* lower_ = nullptr;
};

TEST_F(Irps, CompletionRoutinesSeePendingAndRunAtTheCompletersLevel)
{
    struct Case { LowerMode mode; NTSTATUS returned; BOOLEAN pending; KIRQL irql; };
    const Case cases[] = {
        {LowerMode::CompleteAtOnce, STATUS_SUCCESS, FALSE, PASSIVE_LEVEL},
        {LowerMode::CompleteFromTimer, STATUS_PENDING, TRUE, DISPATCH_LEVEL},
    };
    for (const Case& c : cases) {
        lower_->mode = c.mode;
        // Two stack locations: the sender's own and the lower device's.
        PIRP irp = IoAllocateIrp(2, FALSE);
        Completion completion;
        // CompleteAtOnce completes inside IoCallDriver at PASSIVE_LEVEL without PendingReturned.
        // CompleteFromTimer returns STATUS_PENDING, then completes from the DPC at DISPATCH_LEVEL
        // with PendingReturned set.
        EXPECT_EQ(send(irp, &completion), c.returned);
        KeWaitForSingleObject(&completion.event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(completion.status, STATUS_SUCCESS);
        EXPECT_EQ(completion.pendingReturned, c.pending);
        EXPECT_EQ(completion.irql, c.irql);
        // Our completion routine took the IRP back: reuse it once, then free it.
        IoReuseIrp(irp, STATUS_SUCCESS);
        lower_->mode = LowerMode::CompleteAtOnce;
        // The second send completes at once and onComplete takes the IRP back again, which leaves
        // it free to release.
        send(irp, &completion);
        IoFreeIrp(irp);
    }
}

TEST_F(Irps, CancellingAHeldIrpCompletesItWithCancelled)
{
    lower_->mode = LowerMode::HoldUntilCancelled;
    PIRP irp = IoAllocateIrp(2, FALSE);
    Completion completion;
    EXPECT_EQ(send(irp, &completion), STATUS_PENDING);
    // TRUE because a cancel routine was set; cancelHeld completes the IRP synchronously, so its
    // status is already recorded on the next line.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(completion.status, STATUS_CANCELLED);
    EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine any more
    IoFreeIrp(irp);
}

TEST_F(Irps, BufferedDeviceControlsCopyTheOutputBackAndFreeThemselves)
{
    lower_->mode = LowerMode::CompleteFromTimer;
    UCHAR input[4] = {10, 0, 0, 0};
    UCHAR output[6] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // Builds a buffered control IRP. The I/O manager signals `event` and fills `iosb` when the IRP
    // completes, copies the reported bytes back into `output`, and frees the IRP itself.
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                             device_, input, sizeof(input), output, sizeof(output), FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device_, irp), STATUS_PENDING);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);  // the lower device says how much it wrote
    // With input 10, dispatch writes 10 through 15, but Information is 4, so only 10, 11, 12 and
    // 13 reach `output`; the last two bytes stay zero.
    EXPECT_EQ(std::vector<UCHAR>(output, output + 6), (std::vector<UCHAR>{10, 11, 12, 13, 0, 0}));
    EXPECT_EQ(machine().io().liveIrps(), 0u);
}

class IrpChecks : public MachineTest {};

TEST_F(IrpChecks, CompletionMistakesAndLeakedIrpsAreReported)
{
    auto takeKinds = [] {
        std::vector<std::string> kinds;
        for (const auto& report : platform::Verifier::instance().takeReports()) {
            kinds.push_back(report.kind);
        }
        return kinds;
    };
    // Our own IRP, sent "down" one location, with a completion routine that lets it go on.
    PIRP irp = IoAllocateIrp(2, FALSE);
    // One location is advanced for the sender, the completion routine is set for it, and then the
    // IRP is advanced again before it is completed.
    IoSetNextIrpStackLocation(irp);
    // The routine returns STATUS_SUCCESS rather than STATUS_MORE_PROCESSING_REQUIRED, so
    // completion runs on past the last location.
    IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }, nullptr, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(takeKinds(), std::vector<std::string>{"irp"});  // reached the top without being taken back
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(takeKinds(), std::vector<std::string>{"irp"});  // completed twice
    IoFreeIrp(irp);
    IoFreeIrp(irp);
    EXPECT_EQ(takeKinds(), std::vector<std::string>{"irp"});  // freed twice

    // This IRP is never freed; shutting the machine down must turn it into a single "irp-leak"
    // report.
    IoAllocateIrp(1, FALSE);
    shutdownMachine();
    EXPECT_EQ(takeKinds(), std::vector<std::string>{"irp-leak"});
}

} // namespace
