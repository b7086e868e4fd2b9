// Io* routines for device objects, device properties and registry keys, device
// interfaces, work items, MDLs and power requests.
#include <platform/io_manager.h>
#include <platform/machine.h>
#include <platform/registry_store.h>
#include <platform/threads.h>
#include <platform/user_process.h>
#include <km/wow64.h>
#include <platform/verifier.h>

#include <cstdlib>
#include <cstring>

using platform::Machine;

namespace {

constexpr ULONG kInterfaceListTag = 0x6C664949;  // 'IIfl'
constexpr ULONG kRtlStringTag = 0x72745352;      // 'RStr', freed by RtlFreeUnicodeString

// Opens the key at an absolute registry path with ZwCreateKey, so a key missing from the store is
// created rather than reported absent. The handle is a kernel handle, the lookup is
// case-insensitive and the key is non-volatile.
NTSTATUS openKeyByPath(const std::u16string& path, ACCESS_MASK access, PHANDLE handle)
{
    UNICODE_STRING name;
    // name points into path's buffer, which stays alive until ZwCreateKey returns because both
    // live in this call.
    RtlInitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwCreateKey(handle, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

} // namespace

// Backing block of a PIO_WORKITEM. It holds the device that stays referenced while the item is
// queued, the routine and context captured by IoQueueWorkItem, and a queued flag that
// IoQueueWorkItem and IoFreeWorkItem check.
struct _IO_WORKITEM {
    PDEVICE_OBJECT device;
    PIO_WORKITEM_ROUTINE routine;
    PVOID context;
    bool queued;
};

extern "C" {

// Places the extension right after the DEVICE_OBJECT in the same allocation and pushes the device
// at the head of the driver's DeviceObject list, so the newest device is listed first. The name
// and exclusive arguments are ignored, and the only return is STATUS_SUCCESS.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING, ULONG DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN, PDEVICE_OBJECT* DeviceObject)
{
    auto* device = platform::createObject<DEVICE_OBJECT>(platform::ObjectType::Device, DeviceExtensionSize + 16);
    // Zeroes the object and its whole extension, so drivers see a cleared extension.
    RtlZeroMemory(device, sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->Type = 3;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->ReferenceCount = 0;
    device->DriverObject = DriverObject;
    // device + 1 is the first byte past the DEVICE_OBJECT. A zero-size request gets a null
    // extension pointer.
    device->DeviceExtension = DeviceExtensionSize != 0 ? reinterpret_cast<PUCHAR>(device + 1) : nullptr;
    device->DeviceType = DeviceType;
    device->Characteristics = DeviceCharacteristics;
    // A device on no stack needs one location. IoAttachDeviceToDeviceStack raises this to one more
    // than the device it lands on.
    device->StackSize = 1;
    device->Flags = DO_DEVICE_INITIALIZING;
    // Head insertion: the new device links to the old head, then becomes the head.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Reports deletion while another device is still attached above, but deletes anyway. It then
// unlinks the device from its driver's list and drops the object reference.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    if (DeviceObject->AttachedDevice != nullptr) {
        platform::verifierReport("device", "IoDeleteDevice of %p with a device still attached above it",
                                 static_cast<void*>(DeviceObject));
    }
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    // Walks pointers to the links, so unlinking the head and unlinking a later device use the same
    // assignment. A device not in the list is left alone.
    for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
        if (*link == DeviceObject) {
            *link = DeviceObject->NextDevice;
            break;
        }
    }
    platform::dereferenceObject(DeviceObject);
}

// Follows AttachedDevice up to the top of the stack. With B attached to A and C attached to B, any
// of A, B or C returns C.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    return top;
}

// Adds a reference to the top device. The caller must drop it, as PoRequestPowerIrp does through
// powerRequestDone.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    platform::referenceObject(top);
    return top;
}

// Attaches above the current top of TargetDevice's stack rather than directly on TargetDevice. It
// returns the device it landed on, which is where the new device passes IRPs.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(TargetDevice);
    top->AttachedDevice = SourceDevice;
    SourceDevice->LowerDevice = top;
    // Example: if the top has StackSize 2, SourceDevice gets 3, one location for each device from
    // here down.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    return top;
}

// Clears only the link between TargetDevice and the device above it. The upper device's StackSize
// is left unchanged.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (upper != nullptr) {
        upper->LowerDevice = nullptr;
    }
    TargetDevice->AttachedDevice = nullptr;
}

// Follows LowerDevice to the bottom of the stack. IoManager keys device nodes and interfaces by
// that bottom device, so callers may pass any device of the stack.
static PDEVICE_OBJECT bottomOf(PDEVICE_OBJECT device)
{
    while (device->LowerDevice != nullptr) {
        device = device->LowerDevice;
    }
    return device;
}

// Builds the property as UTF-16 with its terminators. ResultLength is set before the size check,
// so a caller can pass a null buffer to learn the needed byte count.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength)
{
    PAGED_CODE();
    platform::DeviceNode* node = Machine::current().io().node(bottomOf(DeviceObject));
    if (node == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string data;
    switch (DeviceProperty) {
    case DevicePropertyHardwareID:
    // MULTI_SZ layout: each ID ends in a null and one more null closes the list. For IDs "A" and
    // "BC" that is "A\0BC\0\0", 6 characters or 12 bytes. An empty list yields 2 bytes.
    case DevicePropertyCompatibleIDs: {
        const auto& ids = DeviceProperty == DevicePropertyHardwareID ? node->hardwareIds : node->compatibleIds;
        for (const auto& id : ids) {
            data += id;
            data += u'\0';
        }
        data += u'\0';
        break;
    }
    case DevicePropertyDriverKeyName:
        // For a key built by enumerate, driverKey is the class root plus "{class-guid}\NNNN". This
        // keeps the text from the first brace, for example "{...}\0000".
        data = node->driverKey.substr(node->driverKey.find(u"{")) + u'\0';
        break;
    case DevicePropertyPhysicalDeviceObjectName:
        data = u"\\Device\\USBPDO-" + node->instanceId + u'\0';
        break;
    case DevicePropertyEnumeratorName:
        // Takes the device ID up to its first backslash. For "USB\VID_1" the result is "USB". With
        // no backslash, find returns npos and the whole ID is used.
        data = node->deviceId.substr(0, node->deviceId.find(u'\\')) + u'\0';
        break;
    case DevicePropertyDeviceDescription:
        // Same fixed text that enumerate stores as DeviceDesc when none exists.
        data = std::u16string(u"TRV-3E USB Audio Device") + u'\0';
        break;
    default:
        return STATUS_INVALID_PARAMETER_2;
    }
    ULONG bytes = static_cast<ULONG>(data.size() * sizeof(WCHAR));
    if (ResultLength != nullptr) {
        *ResultLength = bytes;
    }
    // A null buffer takes this path even when BufferLength is large, with the size already in
    // ResultLength.
    if (BufferLength < bytes || PropertyBuffer == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(PropertyBuffer, data.data(), bytes);
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey)
{
    PAGED_CODE();
    platform::DeviceNode* node = Machine::current().io().node(bottomOf(DeviceObject));
    if (node == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The device key is the instance's "Device Parameters" subkey; with the current hardware
    // profile it is the instance key under Hardware Profiles\Current, whose own name is the
    // instance ID. The driver key is the device's software key under its class.
    std::u16string path;
    // The driver bit is tested first, so if both flags are set the driver key is opened. Any of
    // the three keys is created if missing, through openKeyByPath.
    if (DevInstKeyType & PLUGPLAY_REGKEY_DRIVER) {
        path = node->driverKey;
    } else if (DevInstKeyType & PLUGPLAY_REGKEY_CURRENT_HWPROFILE) {
        path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Enum\\" +
               node->instancePath();
    } else {
        path = node->enumKey() + u"\\Device Parameters";
    }
    return openKeyByPath(path, DesiredAccess, DevInstRegKey);
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    PAGED_CODE();
    std::u16string reference;
    if (ReferenceString != nullptr && ReferenceString->Buffer != nullptr) {
        // Copies Length bytes rather than reading to a terminator, because UNICODE_STRING buffers
        // need not end in a null.
        reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    }
    std::u16string link;
    NTSTATUS status = Machine::current().io().registerInterface(bottomOf(PhysicalDeviceObject), *InterfaceClassGuid,
                                                                reference, &link);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Room for a terminator. A 40-character link gives Length 80 and MaximumLength 82 bytes.
    std::size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kRtlStringTag));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buffer, link.c_str(), bytes);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    PAGED_CODE();
    // Built from Length alone. IoManager upper-cases the link for lookup, so letter case does not
    // matter.
    std::u16string link(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR));
    return Machine::current().io().setInterfaceState(link, Enable != FALSE);
}

// A null PDO lists the class across all devices. Links come from the registry, so interfaces
// registered in earlier runs are listed only with DEVICE_INTERFACE_INCLUDE_NONACTIVE unless
// enabled in this run.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PWSTR* SymbolicLinkList)
{
    PAGED_CODE();
    auto links = Machine::current().io().interfaceLinks(
        *InterfaceClassGuid, PhysicalDeviceObject != nullptr ? bottomOf(PhysicalDeviceObject) : nullptr,
        (Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) != 0);
    // One character for the final terminator plus each link and its null. Links of 10 and 12
    // characters need 11 + 13 + 1 = 25. No links still allocate one character and return success.
    std::size_t chars = 1;
    for (const auto& link : links) {
        chars += link.size() + 1;
    }
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kInterfaceListTag));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PWSTR cursor = buffer;
    for (const auto& link : links) {
        // Copies each link with its own null, so the cursor lands on the next free slot.
        std::memcpy(cursor, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
        cursor += link.size() + 1;
    }
    *cursor = 0;
    *SymbolicLinkList = buffer;
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                          PHANDLE DeviceInterfaceKey)
{
    PAGED_CODE();
    std::u16string link(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR));
    auto entry = Machine::current().io().interfaceByLink(link);
    if (!entry) {
        // Registered in an earlier run: find the key from the link's own text.
        auto& registry = Machine::current().registry();
        std::u16string rest = link.substr(link.find(u"\\??\\") == 0 ? 4 : 0);
        // The class GUID is the last "#{" segment. For "USB#VID_1#0000#{g}\Ref" it starts at
        // "#{g}", with reference "Ref".
        std::size_t guidStart = rest.rfind(u"#{");
        if (guidStart == std::u16string::npos) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        std::size_t refStart = rest.find(u'\\', guidStart);
        std::u16string guid = rest.substr(guidStart + 1, (refStart == std::u16string::npos ? rest.size() : refStart) - guidStart - 1);
        std::u16string reference = refStart == std::u16string::npos ? u"" : rest.substr(refStart + 1);
        // The instance keeps its "#{g}" suffix, matching the subkey name registerInterface writes
        // under DeviceClasses.
        std::u16string instance = rest.substr(0, refStart == std::u16string::npos ? rest.size() : refStart);
        std::u16string key = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" + guid +
                             u"\\##?#" + instance + u"\\#" + reference;
        // The check is needed because openKeyByPath creates keys. Without it, an unknown link
        // would create a stray registry key instead of failing.
        if (!registry.keyExists(key)) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // Device Parameters is the subkey registerInterface creates under each reference key.
        return openKeyByPath(key + u"\\Device Parameters", DesiredAccess, DeviceInterfaceKey);
    }
    return openKeyByPath(entry->registryKey + u"\\Device Parameters", DesiredAccess, DeviceInterfaceKey);
}

// ---- work items ----
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    // Returns null on allocation failure. The tag matches the one IoFreeWorkItem frees with.
    auto* item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_IO_WORKITEM), 0x6B726F57));  // 'Work'
    if (item != nullptr) {
        item->device = DeviceObject;
        item->routine = nullptr;
        item->context = nullptr;
        item->queued = false;
    }
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    // Freeing a queued item is reported, but the memory is still released.
    if (IoWorkItem->queued) {
        platform::verifierReport("work-item", "IoFreeWorkItem of %p while it is queued", static_cast<void*>(IoWorkItem));
    }
    ExFreePoolWithTag(IoWorkItem, 0x6B726F57);
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE, PVOID Context)
{
    // A second queue is reported and ignored, so the first routine and context remain. The queue
    // type is ignored and every item goes to the machine's work queue.
    if (IoWorkItem->queued) {
        platform::verifierReport("work-item", "work item %p queued twice", static_cast<void*>(IoWorkItem));
        return;
    }
    IoWorkItem->routine = WorkerRoutine;
    IoWorkItem->context = Context;
    IoWorkItem->queued = true;
    // The device object stays referenced while the item is queued, as on Windows.
    platform::referenceObject(IoWorkItem->device);
    Machine::current().workQueue().queue(
        [](PVOID parameter) {
            // Fields are copied to locals and queued is cleared before the routine runs, so the
            // routine may requeue or free the item. The device reference is then released through
            // the local copy.
            auto* item = static_cast<PIO_WORKITEM>(parameter);
            PDEVICE_OBJECT device = item->device;
            PIO_WORKITEM_ROUTINE routine = item->routine;
            PVOID context = item->context;
            item->queued = false;
            routine(device, context);
            platform::dereferenceObject(device);
        },
        IoWorkItem);
}

// ---- MDLs: memory here is always resident; a mapping is the same address ----
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN, BOOLEAN, PIRP Irp)
{
    // Only the MDL header is allocated, with no page array. Zeroing leaves MappedSystemVa null
    // until MmBuildMdlForNonPagedPool sets it.
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), 0x206C644D));  // 'Mdl '
    if (mdl == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(mdl, sizeof(MDL));
    mdl->Size = sizeof(MDL);
    mdl->StartVa = VirtualAddress;
    mdl->ByteCount = Length;
    // Sets the IRP's MdlAddress to this MDL.
    if (Irp != nullptr) {
        Irp->MdlAddress = mdl;
    }
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl) { ExFreePoolWithTag(Mdl, 0x206C644D); }
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    MemoryDescriptorList->MappedSystemVa = MemoryDescriptorList->StartVa;
}
// A kernel-mode mapping is the block itself; a user-mode one is a second view in the
// current process, so both sides see each other's writes at once.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE, PVOID,
                                   ULONG, ULONG)
{
    if (AccessMode == KernelMode) {
        return MemoryDescriptorList->StartVa;
    }
    platform::UserProcess* process = platform::UserProcess::current();
    if (process == nullptr) {
        platform::verifierReport("user-mapping", "MmMapLockedPagesSpecifyCache(UserMode) outside a user process");
        return nullptr;
    }
    // The user view covers ByteCount bytes from StartVa in the current process.
    return process->mapView(MemoryDescriptorList->StartVa, MemoryDescriptorList->ByteCount);
}
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    // An address equal to StartVa counts as the kernel-mode mapping. Any other address must be a
    // view of the current process, or it is reported.
    if (BaseAddress == MemoryDescriptorList->StartVa) {
        return;  // the kernel-mode mapping
    }
    platform::UserProcess* process = platform::UserProcess::current();
    if (process == nullptr || !process->unmapView(BaseAddress)) {
        platform::verifierReport("user-mapping", "MmUnmapLockedPages of %p, which is not a view of the current process",
                                 BaseAddress);
    }
}

BOOLEAN IoIs32bitProcess(PIRP)
{
    // The IRP is ignored. The answer comes from the current user process, and is FALSE when none
    // is current.
    platform::UserProcess* process = platform::UserProcess::current();
    return process != nullptr && process->is32bit() ? TRUE : FALSE;
}
// Returns StartVa directly, ignoring the priority argument.
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG) { return Mdl->StartVa; }

// ---- power ----
struct PowerRequest {
    // State of one PoRequestPowerIrp call: the completion and the values it receives, the
    // referenced top device, the IRP, and a work item used only for deferred dispatch. It is
    // heap-allocated and deleted in powerRequestDone.
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
    POWER_STATE state;
    UCHAR minor;
    PDEVICE_OBJECT target;
    PIRP irp;
    WORK_QUEUE_ITEM dispatch;
};

// Power IRPs of pageable stacks reach their drivers at PASSIVE_LEVEL: a request made
// from a completion routine or a DPC is sent from a system worker.
static VOID sendPowerRequest(PVOID parameter)
{
    auto* request = static_cast<PowerRequest*>(parameter);
    // Runs on a system worker thread at PASSIVE_LEVEL.
    IofCallDriver(request->target, request->irp);
}

static NTSTATUS powerRequestDone(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    auto* request = static_cast<PowerRequest*>(Context);
    if (request->completion != nullptr) {
        // The completion receives the top device that was referenced, not the device the caller
        // passed.
        request->completion(request->target, request->minor, request->state, request->context, &Irp->IoStatus);
    }
    platform::dereferenceObject(request->target);
    delete request;
    IoFreeIrp(Irp);
    // The IRP was freed just above, so STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from
    // touching it again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    // One extra location is for the requester. If the top StackSize is 3, the IRP gets 4
    // locations: one here and 3 for the drivers below.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
    if (irp == nullptr) {
        platform::dereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Moves onto the extra location and records the top device there.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = top;
    auto* request = new PowerRequest{CompletionFunction, Context, PowerState, MinorFunction, top, irp, {}};
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = PowerState;
    // Power IRPs start as STATUS_NOT_SUPPORTED until a driver sets a status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // Runs on success, error and cancel, so the request is always freed.
    IoSetCompletionRoutine(irp, powerRequestDone, request, TRUE, TRUE, TRUE);
    if (Irp != nullptr) {
        *Irp = irp;
    }
    // Above PASSIVE_LEVEL the send is deferred to DelayedWorkQueue. At PASSIVE_LEVEL it is sent on
    // this thread.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        ExInitializeWorkItem(&request->dispatch, sendPowerRequest, request);
        ExQueueWorkItem(&request->dispatch, DelayedWorkQueue);
    } else {
        IofCallDriver(top, irp);
    }
    // STATUS_PENDING in both paths. The outcome arrives only through CompletionFunction.
    return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IofCallDriver(DeviceObject, Irp); }
// No power IRP ordering is tracked here, so there is nothing to release.
VOID PoStartNextPowerIrp(PIRP) {}
POWER_STATE PoSetPowerState(PDEVICE_OBJECT, POWER_STATE_TYPE, POWER_STATE State) { return State; }

} // extern "C"
