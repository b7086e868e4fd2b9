// The adapter driver's IRPs: registration of the driver and its devices, PnP around the
// adapter's StartDevice, device power (the adapter, then the miniports), and the
// kernel-streaming handles: filters, pins and the requests on them.
#include <platform/io_manager.h>
#include <platform/machine.h>

#include <platform/com_object.h>
#include "device_context.h"
#include "ks_objects.h"

namespace platform::portcls {

namespace {

// The resource list handed to the adapter's StartDevice; it always reports zero entries.
class ResourceList final : public ComObject<IResourceList> {
public:
    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        return querySingleInterface<IResourceList>(this, IID_IResourceList, riid, object);
    }
    ULONG NumberOfEntries() override { return 0; }
};

NTSTATUS forwardSynchronously(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
            // Returning STATUS_MORE_PROCESSING_REQUIRED stops the IRP from completing in the lower
            // driver, so the caller can still complete it after reading its status.
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IofCallDriver(lower, irp);
    // The wait happens only on STATUS_PENDING; a synchronous return already carries the final
    // status.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS completeIrp(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS passDown(DeviceContext* context, PIRP irp)
{
    // Skipping the stack location passes this driver's parameters unchanged to the lower driver,
    // which then owns and completes the IRP.
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(context->lower, irp);
}

std::u16string fileNameOf(PIO_STACK_LOCATION stack)
{
    if (stack->FileObject == nullptr || stack->FileObject->FileName.Buffer == nullptr) {
        return {};
    }
    // FileName.Length is in bytes, so a 12-byte name gives 6 characters.
    return {stack->FileObject->FileName.Buffer, stack->FileObject->FileName.Length / sizeof(WCHAR)};
}

void logRequest(DeviceContext* context, PIO_STACK_LOCATION stack)
{
    // The request is built before the mutex is taken; only the append runs under it.
    PortClsRequest request{stack->MajorFunction, stack->MinorFunction, fileNameOf(stack), Machine::current().now()};
    std::lock_guard lock(context->mutex);
    context->requests.push_back(std::move(request));
}

NTSTATUS dispatchPnp(DeviceContext* context, PDEVICE_OBJECT fdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower stack starts first, so StartDevice runs on a started bus device. A lower
        // failure skips StartDevice and completes the IRP with that status.
        NTSTATUS status = forwardSynchronously(context->lower, irp);
        if (NT_SUCCESS(status)) {
            auto* resources = new ResourceList;
            status = context->startDevice(fdo, irp, resources);
            resources->Release();
            // started follows StartDevice's status, so a failed start leaves the device not
            // started and the IRP completes with that failure.
            context->started = NT_SUCCESS(status);
        }
        return completeIrp(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        // The status is set to success before passing down, so every query and cancel is accepted
        // here.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(context, irp);
    case IRP_MN_STOP_DEVICE:
        context->started = false;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(context, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        context->started = false;
        unregisterAllSubdevices(*context, false);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(context, irp);
    case IRP_MN_REMOVE_DEVICE: {
        context->started = false;
        // Teardown runs in this order: subdevices and their miniports first, then the adapter's
        // power interface, then the lower stack sees the removal before this device detaches.
        unregisterAllSubdevices(*context, true);
        if (context->power != nullptr) {
            context->power->Release();
            context->power = nullptr;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = passDown(context, irp);
        IoDetachDevice(context->lower);
        *static_cast<DeviceContext**>(fdo->DeviceExtension) = nullptr;
        // The extension pointer is cleared before the context is freed, so a later contextOf on
        // this device returns null rather than a freed block.
        delete context;
        IoDeleteDevice(fdo);
        return status;
    }
    default:
        return passDown(context, irp);
    }
}

// The adapter hears of a device power change first, then every miniport that asked for
// power notifications.
void notifyDevicePowerChange(DeviceContext* context, POWER_STATE state)
{
    if (context->power != nullptr) {
        context->power->PowerChangeState(state);
    }
    // Each port comes referenced. Ports with a null miniport are skipped, and a miniport is
    // notified only when it answers IPowerNotify. The port reference is released after each.
    for (PortCore* port : referencedSubdevicePorts(*context)) {
        PPOWERNOTIFY notify = nullptr;
        PUNKNOWN miniport = port->miniport();
        if (miniport != nullptr &&
            NT_SUCCESS(miniport->QueryInterface(IID_IPowerNotify, reinterpret_cast<PVOID*>(&notify)))) {
            notify->PowerChangeNotify(state);
            notify->Release();
        }
        port->unknown()->Release();
    }
}

// Running streams pause before the device leaves D0, so none has a transfer failing on a
// suspended device, and go back to what their clients asked for once the device is in D0
// again, as the port class does on Windows.
void holdStreamsForPower(DeviceContext* context, bool hold)
{
    for (PortCore* port : referencedSubdevicePorts(*context)) {
        // Each port's pins are visited between lockPins and unlockPins, and then the reference
        // from referencedSubdevicePorts is released.
        port->lockPins();
        for (PinObject* pin : port->pins()) {
            if (hold) {
                pin->holdForPower();
            } else {
                pin->releaseAfterPower();
            }
        }
        port->unlockPins();
        port->unknown()->Release();
    }
}

PortCore* subdeviceNamed(DeviceContext* context, const std::u16string& fileName)
{
    std::lock_guard lock(context->mutex);
    for (const SubdeviceRecord& subdevice : context->subdevices) {
        // The comparison ignores case and the file name carries a leading backslash, so a
        // subdevice named Wave matches a create for \wave or \WAVE.
        if (upperCase(u"\\" + subdevice.name) == upperCase(fileName)) {
            return subdevice.port;
        }
    }
    return nullptr;
}

// A create relative to a filter's handle makes a pin; otherwise the name is a subdevice's.
NTSTATUS dispatchCreate(DeviceContext* context, PIO_STACK_LOCATION stack)
{
    PFILE_OBJECT file = stack->FileObject;
    if (file == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (file->RelatedFileObject != nullptr) {
        KsObject* parent = KsObject::of(file->RelatedFileObject);
        // Only a filter can parent a pin; a related handle to a pin or an unknown object fails
        // with STATUS_INVALID_DEVICE_REQUEST.
        if (parent == nullptr || parent->type() != KsObject::Type::Filter) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        return createPin(static_cast<FilterObject&>(*parent), file);
    }
    PortCore* port = subdeviceNamed(context, fileNameOf(stack));
    return port != nullptr ? createFilter(port, file) : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS dispatchDeviceControl(PIRP irp)
{
    ULONG_PTR information = 0;
    NTSTATUS status = ksDeviceControl(irp, &information);
    // Information is always written, 0 unless ksDeviceControl set it, and the IRP is completed
    // here whatever the status.
    irp->IoStatus.Information = information;
    return completeIrp(irp, status);
}

} // namespace

} // namespace platform::portcls

using namespace platform::portcls;

extern "C" {

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING, PDRIVER_ADD_DEVICE AddDevice)
{
    PAGED_CODE();
    // Every major function goes to PcDispatchIrp, which completes the ones it does not handle with
    // STATUS_INVALID_DEVICE_REQUEST.
    for (auto& entry : DriverObject->MajorFunction) {
        entry = PcDispatchIrp;
    }
    DriverObject->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE_PTR StartDevice, ULONG, ULONG DeviceExtensionSize)
{
    PAGED_CODE();
    // Zero selects the default extension size; a size below the default is rejected, as is a
    // missing StartDevice.
    if (DeviceExtensionSize == 0) {
        DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    }
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE || StartDevice == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The context lives on the heap; only its pointer is written into the extension's first bytes.
    auto* context = new DeviceContext;
    context->startDevice = StartDevice;
    context->fdo = fdo;
    context->pdo = PhysicalDeviceObject;
    context->lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    *static_cast<DeviceContext**>(fdo->DeviceExtension) = context;
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    // Clearing DO_DEVICE_INITIALIZING lets the I/O manager send requests to the new device.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext* context = contextOf(DeviceObject);
    if (context == nullptr) {
        return completeIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Every request for an owned device is logged before dispatch, including those that later
    // fail.
    logRequest(context, stack);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return dispatchPnp(context, DeviceObject, Irp);
    case IRP_MJ_POWER:
        if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
            // Powering up, the bus powers the device before the adapter touches it; powering
            // down, the adapter finishes with the device before the bus suspends it.
            const POWER_STATE state = stack->Parameters.Power.State;
            platform::DriverActivity activity;
            activity.kind = platform::DriverActivityKind::DevicePower;
            activity.powerState = state.DeviceState;
            platform::recordDriverActivity(std::move(activity));
            // On power-up the IRP goes down synchronously first. The adapter and miniports then
            // hear of D0 and streams resume, and only then is the IRP completed with the lower
            // status.
            if (state.DeviceState == PowerDeviceD0) {
                Irp->IoStatus.Status = STATUS_SUCCESS;
                NTSTATUS status = forwardSynchronously(context->lower, Irp);
                notifyDevicePowerChange(context, state);
                holdStreamsForPower(context, false);
                return completeIrp(Irp, status);
            }
            // On power-down, streams pause and the adapter and miniports are notified before the
            // IRP passes down. Other power IRPs, system power included, pass down with success.
            holdStreamsForPower(context, true);
            notifyDevicePowerChange(context, state);
        }
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(context, Irp);
    case IRP_MJ_CREATE:
        return completeIrp(Irp, dispatchCreate(context, stack));
    case IRP_MJ_DEVICE_CONTROL:
        return dispatchDeviceControl(Irp);
    case IRP_MJ_CLOSE:
        // closeObject handles the filter or pin behind the file object; cleanup only succeeds.
        closeObject(stack->FileObject);
        return completeIrp(Irp, STATUS_SUCCESS);
    case IRP_MJ_CLEANUP:
        return completeIrp(Irp, STATUS_SUCCESS);
    default:
        return completeIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// The device object is ignored; the IRP is completed with the given status and no priority boost.
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT, PIRP Irp, NTSTATUS Status) { return completeIrp(Irp, Status); }

NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext* context = contextOf(DeviceObject);
    // The caller still owns the IRP afterwards and must complete it.
    return context == nullptr ? STATUS_INVALID_PARAMETER : forwardSynchronously(context->lower, Irp);
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID DeviceObject)
{
    PAGED_CODE();
    DeviceContext* context = contextOf(static_cast<PDEVICE_OBJECT>(DeviceObject));
    if (context == nullptr || Unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PADAPTERPOWERMANAGEMENT power = nullptr;
    // The queried reference stays in the context until another registration or device removal
    // releases it.
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A second registration replaces the first and releases the earlier interface.
    if (context->power != nullptr) {
        context->power->Release();
    }
    context->power = power;
    return STATUS_SUCCESS;
}

} // extern "C"
