// IRPs: allocation, stack locations, IofCallDriver, IofCompleteRequest with completion
// routines, cancellation, and the IRPs the I/O manager builds for device controls.
#include <km/wdm.h>
#include <platform/io_manager.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <cstdlib>

using platform::Machine;

namespace {
// The one spin lock that IoAcquireCancelSpinLock and IoReleaseCancelSpinLock take, and that
// IoCancelIrp holds while it takes an IRP's cancel routine away.
KSPIN_LOCK g_cancelLock = 0;
constexpr ULONG kBufferTag = 0x66754249;  // 'IBuf'

// An IRP the I/O manager owns: when it completes, the I/O manager finishes and frees it.
PIRP allocateThreadedIrp(PDEVICE_OBJECT device)
{
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp != nullptr) {
        auto& io = Machine::current().io();
        // The IRP is tracked again with the threaded flag set, so that IofCompleteRequest sends it
        // to finishThreadedIrp when it reaches the top, instead of reporting it.
        io.untrackIrp(irp);
        io.trackIrp(irp, true);
    }
    return irp;
}
}

extern "C" {

USHORT IoSizeOfIrp(CCHAR StackSize)
{
    // The stack locations come right after the header, so StackSize 3 gives sizeof(IRP) plus three
    // times sizeof(IO_STACK_LOCATION).
    return static_cast<USHORT>(sizeof(IRP) + static_cast<std::size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    RtlZeroMemory(Irp, PacketSize);
    Irp->Type = 6;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // Both the index and the pointer start one past the last location. IofCallDriver lowers both
    // before it dispatches, so with StackSize 3 the first call uses location 3, which is
    // stacks[2].
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    // The stack array lives in the same allocation, just after the IRP header, because IoSizeOfIrp
    // sized the whole packet that way.
    auto* stacks = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1);
    Irp->Tail.Overlay.CurrentStackLocation = stacks + StackSize;
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN)
{
    // CCHAR is signed, so zero and negative sizes are both rejected here rather than giving a
    // packet with no locations.
    if (StackSize < 1) {
        platform::verifierReport("irp", "IoAllocateIrp with a stack size of %d", StackSize);
        return nullptr;
    }
    USHORT size = IoSizeOfIrp(StackSize);
    auto* irp = static_cast<PIRP>(std::calloc(1, size));
    if (irp == nullptr) {
        return nullptr;
    }
    IoInitializeIrp(irp, size, StackSize);
    // The flag is false, so this IRP is not threaded. Its owner must reclaim it through a
    // completion routine that returns STATUS_MORE_PROCESSING_REQUIRED, or completion reports it.
    Machine::current().io().trackIrp(irp, false);
    return irp;
}

VOID IoFreeIrp(PIRP Irp)
{
    auto& io = Machine::current().io();
    // Only IRPs still in the tracking set may be freed, which catches a second IoFreeIrp of the
    // same pointer before free runs.
    if (!io.irpTracked(Irp)) {
        platform::verifierReport("irp", "IoFreeIrp of %p, which is not a live IRP (freed twice?)", static_cast<void*>(Irp));
        return;
    }
    if (Irp->CancelRoutine != nullptr) {
        platform::verifierReport("irp", "IoFreeIrp of %p with a cancel routine still set", static_cast<void*>(Irp));
    }
    io.untrackIrp(Irp);
    std::free(Irp);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    // IoInitializeIrp zeroes the whole packet, so AllocationFlags is saved first and put back
    // after. resetCompleted then lets the reused IRP be completed once more.
    UCHAR allocationFlags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
    Machine::current().io().resetCompleted(Irp);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // The index is lowered before the check. With StackSize 1 the first call goes from 2 to 1 and
    // is allowed, but forwarding again goes to 0, is undone and fails without dispatching.
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0) {
        platform::verifierReport("irp", "IRP %p sent to %p with no stack location left", static_cast<void*>(Irp),
                                 static_cast<void*>(DeviceObject));
        Irp->CurrentLocation++;
        return STATUS_INVALID_PARAMETER;
    }
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = DeviceObject;
    // The IRQL is saved so that a dispatch routine returning at a different IRQL than it was
    // called at gets reported.
    KIRQL irqlBefore = KeGetCurrentIrql();
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    NTSTATUS status = dispatch(DeviceObject, Irp);
    if (KeGetCurrentIrql() != irqlBefore) {
        platform::verifierReport("irql", "dispatch routine for major %u returned at IRQL %u, called at %u",
                                 stack->MajorFunction, KeGetCurrentIrql(), irqlBefore);
    }
    return status;
}

VOID IofCompleteRequest(PIRP Irp, CCHAR)
{
    auto& io = Machine::current().io();
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        platform::verifierReport("irp", "IRP %p completed with STATUS_PENDING", static_cast<void*>(Irp));
    }
    // A location above StackCount + 1, or a markCompleted refusal, counts as a second completion,
    // and the unwind is skipped altogether.
    if (Irp->CurrentLocation > Irp->StackCount + 1 || !io.markCompleted(Irp)) {
        platform::verifierReport("irp", "IRP %p completed twice", static_cast<void*>(Irp));
        return;
    }
    if (Irp->CancelRoutine != nullptr) {
        platform::verifierReport("irp", "IRP %p completed with its cancel routine still set", static_cast<void*>(Irp));
    }
    // Each pass pops one location, from the current one up to the top. The popped location's
    // completion routine is read before the next-higher location becomes current.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        // PendingReturned shows whether the location just popped was marked pending, so each
        // completion routine sees the flag for its own level.
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        NTSTATUS status = Irp->IoStatus.Status;
        // A routine runs only if its SL_INVOKE flag matches the outcome. A cancelled IRP that
        // failed runs it if either the error flag or the cancel flag is set.
        bool invoke = routine != nullptr &&
                      ((NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                       (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                       (Irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL)));
        // The fields are cleared before the call, so a routine that reuses or resends the IRP does
        // not find its own entry still armed.
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        stack->Control = 0;
        if (invoke) {
            // The device passed to the routine is the one at the location that is now current,
            // which is the level that set it. At the top there is no such level, so it gets null.
            PDEVICE_OBJECT upper = Irp->CurrentLocation <= Irp->StackCount
                                       ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                       : nullptr;
            if (routine(upper, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
                // The routine took the IRP back: its owner may complete or reuse it again.
                io.resetCompleted(Irp);
                return;
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
    }
    // Threaded IRPs from the IoBuild functions are finished by the I/O manager once they reach the
    // top. Any other IRP reaching here was never reclaimed by its owner.
    if (io.isThreaded(Irp)) {
        io.finishThreadedIrp(Irp);
        return;
    }
    platform::verifierReport("irp",
                             "IRP %p from IoAllocateIrp completed to the top without a completion routine returning "
                             "STATUS_MORE_PROCESSING_REQUIRED",
                             static_cast<void*>(Irp));
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancelLock, Irql); }
VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelLock, Irql); }

BOOLEAN IoCancelIrp(PIRP Irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Cancel is set before the routine is swapped out, so a driver that checks the flag later sees
    // it even when no routine was set.
    Irp->Cancel = TRUE;
    // Exchanging the routine with null lets only one caller get it, and a cleared routine makes
    // this return FALSE without calling anything.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The IRQL is stored in the IRP so the cancel routine can release the cancel spin lock back to
    // it.
    Irp->CancelIrql = irql;
    // Null is passed when the IRP has already unwound past its last location.
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                : nullptr;
    routine(device, Irp);  // releases the cancel spin lock
    return TRUE;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = allocateThreadedIrp(DeviceObject);
    if (irp == nullptr) {
        return nullptr;
    }
    auto& io = Machine::current().io();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    // One system buffer serves both directions and is sized for the larger. Input 16 and output 64
    // give 64 bytes, with the first 16 copied from InputBuffer. setBufferedOutput records the
    // caller's output pointer and length with the I/O manager.
    case METHOD_BUFFERED: {
        ULONG length = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        if (length > 0) {
            PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, length, kBufferTag);
            if (buffer == nullptr) {
                // The IRP is already tracked, so IoFreeIrp accepts it on this failure path.
                IoFreeIrp(irp);
                return nullptr;
            }
            if (InputBuffer != nullptr && InputBufferLength > 0) {
                RtlCopyMemory(buffer, InputBuffer, InputBufferLength);
            }
            irp->AssociatedIrp.SystemBuffer = buffer;
            io.setBufferedOutput(irp, OutputBuffer, OutputBufferLength);
        }
        break;
    }
    case METHOD_NEITHER:
        // METHOD_NEITHER hands the caller's raw input and output pointers straight to the driver.
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    default:
        // The other methods put the input pointer in SystemBuffer and the output pointer in
        // UserBuffer, with no copy made.
        irp->AssociatedIrp.SystemBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    irp->UserEvent = Event;
    irp->UserIosb = IoStatusBlock;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = allocateThreadedIrp(DeviceObject);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(MajorFunction);
    // Length and offset go through the Read member of the parameters union, whatever MajorFunction
    // was given.
    next->Parameters.Read.Length = Length;
    // With no StartingOffset the offset stays zero, from the zero-filled allocation.
    if (StartingOffset != nullptr) {
        next->Parameters.Read.ByteOffset = *StartingOffset;
    }
    irp->UserBuffer = Buffer;
    irp->UserEvent = Event;
    irp->UserIosb = IoStatusBlock;
    return irp;
}

} // extern "C"
