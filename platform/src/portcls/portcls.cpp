// The port class: adapter registration, PnP handling around the adapter's StartDevice,
// ports answering IPortClsVersion, subdevice registration, registry keys.
#include <platform/io_manager.h>
#include <platform/machine.h>
#include <platform/portcls_host.h>
#include <platform/verifier.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

namespace {

// Shared by every port and read on each GetVersion call, so setPortClsVersion also changes the
// answer of ports that already exist.
std::atomic<DWORD> gVersion{static_cast<DWORD>(kVersionWin10)};
// contextOf compares this against the stored block, which rejects device extensions whose first
// bytes were not set by PcAddAdapterDevice.
constexpr ULONG kPortClsMagic = 0x50434C53;  // 'PCLS'

// Reference counting for the objects in this file: the count starts at 1, so whoever calls new
// owns one reference, and Release deletes the object when the count reaches zero.
template <typename Interface>
class ComObject : public Interface {
public:
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override
    {
        ULONG remaining = --references_;
        if (remaining == 0) {
            delete this;
        }
        return remaining;
    }

protected:
    // The destructor is protected and virtual, so only Release destroys an object and delete this
    // runs the derived destructor.
    virtual ~ComObject() = default;
    std::atomic<ULONG> references_{1};
};

// The port class's own block, pointed to from the first bytes of the device extension.
struct DeviceContext {
    ULONG magic = kPortClsMagic;
    PCPFNSTARTDEVICE_PTR startDevice = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    // Guards requests, subdevices and subdeviceLinks only; power and started are read and written
    // without it.
    std::mutex mutex;
    // One entry is logged for every IRP that PcDispatchIrp receives, in arrival order.
    std::vector<PortClsRequest> requests;
    // PcRegisterSubdevice appends to this and to subdeviceLinks in pairs, and each subdevice entry
    // holds a reference on its port.
    std::vector<PortClsSubdevice> subdevices;
    std::vector<std::u16string> subdeviceLinks;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    bool started = false;
};

// Reads the pointer stored in the first bytes of the extension. It returns null for a null device,
// a null extension, a cleared slot (as after IRP_MN_REMOVE_DEVICE) or a magic mismatch.
DeviceContext* contextOf(PDEVICE_OBJECT fdo)
{
    if (fdo == nullptr || fdo->DeviceExtension == nullptr) {
        return nullptr;
    }
    auto* context = *static_cast<DeviceContext**>(fdo->DeviceExtension);
    return context != nullptr && context->magic == kPortClsMagic ? context : nullptr;
}

// An empty list that is handed to the adapter's StartDevice.
class ResourceList final : public ComObject<IResourceList> {
public:
    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IResourceList)) {
            *object = static_cast<IResourceList*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG NumberOfEntries() override { return 0; }
};

// What the topology and wave-cyclic ports share: the bound miniport, the version and
// subdevice unregistration.
template <typename PortInterface, typename MiniportInterface>
class Port : public ComObject<PortInterface>, public IPortClsVersion, public IUnregisterSubdevice {
public:
    Port(const GUID& portId, const GUID& miniportId) : portId_(portId), miniportId_(miniportId) {}
    // Releases the reference that a successful Init took on the miniport.
    ~Port() override
    {
        if (miniport_ != nullptr) {
            miniport_->Release();
        }
    }

    // IUnknown, IPort and the port's own interface all give the PortInterface pointer; each
    // success adds one reference.
    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IPort) || IsEqualGUID(riid, portId_)) {
            *object = static_cast<PortInterface*>(this);
        } else if (IsEqualGUID(riid, IID_IPortClsVersion)) {
            *object = static_cast<IPortClsVersion*>(this);
        } else if (IsEqualGUID(riid, IID_IUnregisterSubdevice)) {
            *object = static_cast<IUnregisterSubdevice*>(this);
        } else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ComObject<PortInterface>::AddRef(); }
    ULONG Release() override { return ComObject<PortInterface>::Release(); }

    DWORD GetVersion() override { return gVersion.load(); }

    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                  PRESOURCELIST ResourceList) override
    {
        PAGED_CODE();
        if (UnknownMiniport == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        MiniportInterface* miniport = nullptr;
        NTSTATUS status = UnknownMiniport->QueryInterface(miniportId_, reinterpret_cast<PVOID*>(&miniport));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Set before the miniport's Init so that its callbacks to GetDeviceProperty and
        // NewRegistryKey find the device.
        device_ = DeviceObject;
        status = miniport->Init(UnknownAdapter, ResourceList, this);
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return status;
        }
        miniport_ = miniport;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer, PULONG result) override
    {
        return PcGetDeviceProperty(device_, property, length, buffer, result);
    }

    NTSTATUS NewRegistryKey(PREGISTRYKEY* key, PUNKNOWN outer, ULONG type, ACCESS_MASK access,
                            POBJECT_ATTRIBUTES attributes, ULONG options, PULONG disposition) override
    {
        return PcNewRegistryKey(key, outer, type, access, device_, nullptr, attributes, options, disposition);
    }

    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;

protected:
    GUID portId_;
    GUID miniportId_;
    PDEVICE_OBJECT device_ = nullptr;
    MiniportInterface* miniport_ = nullptr;
};

class TopologyPort final : public Port<IPortTopology, IMiniportTopology> {
public:
    TopologyPort() : Port(IID_IPortTopology, IID_IMiniportTopology) {}
};

class WaveCyclicPort final : public Port<IPortWaveCyclic, IMiniportWaveCyclic> {
public:
    WaveCyclicPort() : Port(IID_IPortWaveCyclic, IID_IMiniportWaveCyclic) {}
    // Forwards straight to the group's RequestService on the caller's thread; a null group is
    // ignored.
    void Notify(PSERVICEGROUP ServiceGroup) override
    {
        if (ServiceGroup != nullptr) {
            ServiceGroup->RequestService();
        }
    }
};

// A service group forwards every service request to its members, immediately or after
// a delay on a kernel timer.
class ServiceGroup final : public ComObject<IServiceGroup> {
public:
    // The DPC gets this object as its context, so when the timer expires it runs the same fan-out
    // as an immediate RequestService.
    ServiceGroup()
    {
        KeInitializeSpinLock(&lock_);
        KeInitializeTimer(&timer_);
        KeInitializeDpc(&dpc_, [](PKDPC, PVOID context, PVOID, PVOID) {
            static_cast<ServiceGroup*>(context)->RequestService();
        }, this);
    }
    // Cancels any pending timer, then drops the references that AddMember took.
    ~ServiceGroup() override
    {
        KeCancelTimer(&timer_);
        for (PSERVICESINK member : members_) {
            member->Release();
        }
    }

    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IServiceSink) ||
            IsEqualGUID(riid, IID_IServiceGroup)) {
            *object = static_cast<IServiceGroup*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }

    // The member list is copied and referenced under the spin lock, and members are called outside
    // it. A member can therefore add or remove members of this group from its own RequestService
    // without deadlock. Example: with members A and B, if B is removed during A's call, B is still
    // serviced this round, and it stays alive until its own call returns.
    void RequestService() override
    {
        KIRQL oldIrql;
        KeAcquireSpinLock(&lock_, &oldIrql);
        std::vector<PSERVICESINK> members = members_;
        for (PSERVICESINK member : members) {
            member->AddRef();
        }
        KeReleaseSpinLock(&lock_, oldIrql);
        for (PSERVICESINK member : members) {
            member->RequestService();
            member->Release();
        }
    }
    // A null sink is rejected. The reference is taken before the lock. Adding the same sink twice
    // stores it twice, so it is serviced twice per request.
    NTSTATUS AddMember(PSERVICESINK sink) override
    {
        if (sink == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        sink->AddRef();
        KIRQL oldIrql;
        KeAcquireSpinLock(&lock_, &oldIrql);
        members_.push_back(sink);
        KeReleaseSpinLock(&lock_, oldIrql);
        return STATUS_SUCCESS;
    }
    // Removes only the first matching entry; a sink that is not a member is a no-op. The reference
    // is released outside the spin lock.
    void RemoveMember(PSERVICESINK sink) override
    {
        PSERVICESINK removed = nullptr;
        KIRQL oldIrql;
        KeAcquireSpinLock(&lock_, &oldIrql);
        for (auto it = members_.begin(); it != members_.end(); ++it) {
            if (*it == sink) {
                removed = *it;
                members_.erase(it);
                break;
            }
        }
        KeReleaseSpinLock(&lock_, oldIrql);
        if (removed != nullptr) {
            removed->Release();
        }
    }
    // Delayed service works without this call.
    void SupportDelayedService() override {}
    // The delay is used directly as KeSetTimer's due time: negative means relative, in 100 ns
    // units, and positive means absolute. For example, -10000 fires about 1 ms later. Calling
    // again while the timer is pending resets it.
    void RequestDelayedService(ULONGLONG delay) override
    {
        LARGE_INTEGER due;
        due.QuadPart = static_cast<LONGLONG>(delay);
        KeSetTimer(&timer_, due, &dpc_);
    }
    void CancelDelayedService() override { KeCancelTimer(&timer_); }

private:
    KSPIN_LOCK lock_;
    KTIMER timer_;
    KDPC dpc_;
    std::vector<PSERVICESINK> members_;
};

// Owns a registry handle and closes it when the last reference goes.
class RegistryKey final : public ComObject<IRegistryKey> {
public:
    explicit RegistryKey(HANDLE handle) : handle_(handle) {}
    ~RegistryKey() override { ZwClose(handle_); }

    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IRegistryKey)) {
            *object = static_cast<IRegistryKey*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS QueryKey(KEY_INFORMATION_CLASS c, PVOID info, ULONG length, PULONG result) override
    {
        return ZwQueryKey(handle_, c, info, length, result);
    }
    NTSTATUS EnumerateKey(ULONG index, KEY_INFORMATION_CLASS c, PVOID info, ULONG length, PULONG result) override
    {
        return ZwEnumerateKey(handle_, index, c, info, length, result);
    }
    NTSTATUS QueryValueKey(PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS c, PVOID info, ULONG length,
                           PULONG result) override
    {
        return ZwQueryValueKey(handle_, name, c, info, length, result);
    }
    NTSTATUS EnumerateValueKey(ULONG index, KEY_VALUE_INFORMATION_CLASS c, PVOID info, ULONG length,
                               PULONG result) override
    {
        return ZwEnumerateValueKey(handle_, index, c, info, length, result);
    }
    NTSTATUS SetValueKey(PUNICODE_STRING name, ULONG type, PVOID data, ULONG size) override
    {
        return ZwSetValueKey(handle_, name, 0, type, data, size);
    }
    // Opens or creates the subkey relative to this key, case-insensitively, as a kernel handle;
    // the outer unknown is ignored. On failure *subKey is null.
    NTSTATUS NewSubKey(IRegistryKey** subKey, PUNKNOWN, ACCESS_MASK access, PUNICODE_STRING name, ULONG options,
                       PULONG disposition) override
    {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, handle_, nullptr);
        HANDLE handle = nullptr;
        NTSTATUS status = ZwCreateKey(&handle, access, &attributes, 0, nullptr, options, disposition);
        if (!NT_SUCCESS(status)) {
            *subKey = nullptr;
            return status;
        }
        *subKey = new RegistryKey(handle);
        return STATUS_SUCCESS;
    }
    // The handle stays open after deletion and is still closed by the destructor.
    NTSTATUS DeleteKey() override { return ZwDeleteKey(handle_); }

private:
    HANDLE handle_;
};

// Sends the IRP down and waits. The completion routine signals the event and returns
// STATUS_MORE_PROCESSING_REQUIRED, which leaves the IRP with the caller, who must complete it
// (dispatchPnp does so through completeIrp). A status other than pending is returned directly,
// without waiting.
NTSTATUS forwardSynchronously(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IofCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

// Only the status is set, and the same status is returned so callers can return it from dispatch.
NTSTATUS completeIrp(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Skipping the stack location gives the lower driver this driver's parameters. The IRP is not
// returned here and must not be touched afterwards.
NTSTATUS passDown(DeviceContext* context, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(context->lower, irp);
}

// Both lists are taken out under the lock, then the interfaces are disabled and the port
// references released outside it. Because the lists are left empty, a second call, such as removal
// after surprise removal, does nothing.
void unregisterAll(DeviceContext* context)
{
    std::vector<std::u16string> links;
    std::vector<PortClsSubdevice> subdevices;
    {
        std::lock_guard lock(context->mutex);
        links.swap(context->subdeviceLinks);
        subdevices.swap(context->subdevices);
    }
    for (auto& link : links) {
        Machine::current().io().setInterfaceState(link, false);
    }
    for (auto& subdevice : subdevices) {
        subdevice.port->Release();
    }
}

NTSTATUS dispatchPnp(DeviceContext* context, PDEVICE_OBJECT fdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    // The lower stack starts first, then the adapter's StartDevice runs with an empty resource
    // list. This reference is dropped afterwards, and started records the outcome.
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = forwardSynchronously(context->lower, irp);
        if (NT_SUCCESS(status)) {
            auto* resources = new ResourceList;
            status = context->startDevice(fdo, irp, resources);
            resources->Release();
            context->started = NT_SUCCESS(status);
        }
        return completeIrp(irp, status);
    }
    // Query and cancel requests always succeed here and continue down the stack.
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(context, irp);
    case IRP_MN_STOP_DEVICE:
        context->started = false;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(context, irp);
    // Subdevices are unregistered as soon as the device disappears. The later remove repeats this
    // step, which then finds nothing.
    case IRP_MN_SURPRISE_REMOVAL:
        context->started = false;
        unregisterAll(context);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(context, irp);
    // Order matters here: unregister, release power management, pass down, detach, then clear the
    // extension slot so that contextOf returns null for this device before the block is deleted
    // and the device itself is deleted.
    case IRP_MN_REMOVE_DEVICE: {
        context->started = false;
        unregisterAll(context);
        if (context->power != nullptr) {
            context->power->Release();
            context->power = nullptr;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = passDown(context, irp);
        IoDetachDevice(context->lower);
        *static_cast<DeviceContext**>(fdo->DeviceExtension) = nullptr;
        delete context;
        IoDeleteDevice(fdo);
        return status;
    }
    default:
        return passDown(context, irp);
    }
}

} // namespace

// Finds the subdevice by pointer identity of its port. Links are chosen when they are longer than
// the name and end with it, compared upper-cased. For example, a link ending in "\WAVE" matches
// the name "Wave". Interfaces are disabled outside the lock, then the reference from
// PcRegisterSubdevice is released. Returns STATUS_NOT_FOUND if the port is not registered.
template <typename PortInterface, typename MiniportInterface>
NTSTATUS Port<PortInterface, MiniportInterface>::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown)
{
    DeviceContext* context = contextOf(DeviceObject);
    if (context == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<std::u16string> links;
    PUNKNOWN released = nullptr;
    {
        std::lock_guard lock(context->mutex);
        for (auto it = context->subdevices.begin(); it != context->subdevices.end(); ++it) {
            if (it->port == Unknown) {
                released = it->port;
                for (auto& link : context->subdeviceLinks) {
                    if (link.size() > it->name.size() &&
                        upperCase(link.substr(link.size() - it->name.size())) == upperCase(it->name)) {
                        links.push_back(link);
                    }
                }
                context->subdevices.erase(it);
                break;
            }
        }
    }
    if (released == nullptr) {
        return STATUS_NOT_FOUND;
    }
    for (auto& link : links) {
        Machine::current().io().setInterfaceState(link, false);
    }
    released->Release();
    return STATUS_SUCCESS;
}

void setPortClsVersion(DWORD version) { gVersion = version; }
DWORD portClsVersion() { return gVersion.load(); }

// Returns a copy taken under the lock; a device without the port-class context yields an empty
// list.
std::vector<PortClsRequest> portClsRequests(PDEVICE_OBJECT fdo)
{
    DeviceContext* context = contextOf(fdo);
    if (context == nullptr) {
        return {};
    }
    std::lock_guard lock(context->mutex);
    return context->requests;
}

std::vector<PortClsSubdevice> portClsSubdevices(PDEVICE_OBJECT fdo)
{
    DeviceContext* context = contextOf(fdo);
    if (context == nullptr) {
        return {};
    }
    std::lock_guard lock(context->mutex);
    return context->subdevices;
}

// Read without the mutex.
bool portClsPowerRegistered(PDEVICE_OBJECT fdo)
{
    DeviceContext* context = contextOf(fdo);
    return context != nullptr && context->power != nullptr;
}

// Walks up the stack attached above pdo to the first device that carries a port-class context, and
// returns null if there is none. pdo must not be null.
PDEVICE_OBJECT portClsFunctionalDevice(PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = pdo->AttachedDevice;
    while (device != nullptr && contextOf(device) == nullptr) {
        device = device->AttachedDevice;
    }
    return device;
}

} // namespace platform

using namespace platform;

extern "C" {

// Every major function goes to PcDispatchIrp, which handles devices without a context itself.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING, PDRIVER_ADD_DEVICE AddDevice)
{
    PAGED_CODE();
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
    // Zero selects the default size. Anything smaller is refused, since the context pointer lives
    // at the start of the extension.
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
    auto* context = new DeviceContext;
    context->startDevice = StartDevice;
    context->fdo = fdo;
    context->pdo = PhysicalDeviceObject;
    context->lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    *static_cast<DeviceContext**>(fdo->DeviceExtension) = context;
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    // Initialization is cleared only after the context is stored, so no IRP reaches the device
    // before contextOf can find it.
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
    {
        // Every IRP is logged with its codes, file name and time before it is dispatched,
        // including those that fail.
        PortClsRequest request{stack->MajorFunction, stack->MinorFunction, {}, Machine::current().now()};
        if (stack->FileObject != nullptr && stack->FileObject->FileName.Buffer != nullptr) {
            // Length is in bytes, so it is halved to get the character count.
            request.fileName.assign(stack->FileObject->FileName.Buffer, stack->FileObject->FileName.Length / sizeof(WCHAR));
        }
        std::lock_guard lock(context->mutex);
        context->requests.push_back(request);
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return dispatchPnp(context, DeviceObject, Irp);
    // Only device power changes to a set-power state reach the registered adapter, and they do so
    // before the IRP goes down. Power IRPs always report success.
    case IRP_MJ_POWER:
        if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState &&
            context->power != nullptr) {
            context->power->PowerChangeState(stack->Parameters.Power.State);
        }
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(context, Irp);
    case IRP_MJ_CREATE: {
        // A create names one of the subdevices this device registered.
        std::u16string name;
        if (stack->FileObject != nullptr && stack->FileObject->FileName.Buffer != nullptr) {
            name.assign(stack->FileObject->FileName.Buffer, stack->FileObject->FileName.Length / sizeof(WCHAR));
        }
        bool found = false;
        {
            std::lock_guard lock(context->mutex);
            for (const auto& subdevice : context->subdevices) {
                // The create's file name must equal a backslash plus the registered name, ignoring
                // case. For example, the subdevice "Wave" matches a create of "\wave". The IRP is
                // only completed and no object is built.
                if (upperCase(u"\\" + subdevice.name) == upperCase(name)) {
                    found = true;
                }
            }
        }
        return completeIrp(Irp, found ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND);
    }
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return completeIrp(Irp, STATUS_SUCCESS);
    // Other requests are failed here and not passed down.
    default:
        return completeIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT, PIRP Irp, NTSTATUS Status) { return completeIrp(Irp, Status); }

NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext* context = contextOf(DeviceObject);
    return context == nullptr ? STATUS_INVALID_PARAMETER : forwardSynchronously(context->lower, Irp);
}

// Only wave-cyclic and topology ports exist. The new object's initial reference goes to the
// caller.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId)
{
    PAGED_CODE();
    if (IsEqualGUID(ClassId, CLSID_PortWaveCyclic)) {
        *OutPort = new WaveCyclicPort;
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(ClassId, CLSID_PortTopology)) {
        *OutPort = new TopologyPort;
        return STATUS_SUCCESS;
    }
    *OutPort = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// The interface is registered under KSCATEGORY_AUDIO with Name as its reference string and then
// enabled. Only after both steps succeed is the port referenced and recorded, so a failure leaves
// nothing to undo.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown)
{
    PAGED_CODE();
    DeviceContext* context = contextOf(DeviceObject);
    if (context == nullptr || Name == nullptr || Unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, Name);
    UNICODE_STRING link{};
    NTSTATUS status = IoRegisterDeviceInterface(context->pdo, &KSCATEGORY_AUDIO, &reference, &link);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string linkText(link.Buffer, link.Length / sizeof(WCHAR));
    RtlFreeUnicodeString(&link);
    status = Machine::current().io().setInterfaceState(linkText, true);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Unknown->AddRef();
    std::lock_guard lock(context->mutex);
    context->subdevices.push_back({std::u16string(Name), Unknown});
    context->subdeviceLinks.push_back(linkText);
    return STATUS_SUCCESS;
}

// Records nothing; it succeeds for any port-class device.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN, ULONG, PUNKNOWN, ULONG)
{
    return contextOf(DeviceObject) == nullptr ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// The outer unknown is ignored; the caller receives the group's initial reference.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN)
{
    if (OutServiceGroup == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutServiceGroup = new ServiceGroup;
    return STATUS_SUCCESS;
}

// A new registration replaces and releases the previous one. The reference from QueryInterface is
// kept until removal or the next replacement.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID DeviceObject)
{
    PAGED_CODE();
    DeviceContext* context = contextOf(static_cast<PDEVICE_OBJECT>(DeviceObject));
    if (context == nullptr || Unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PADAPTERPOWERMANAGEMENT power = nullptr;
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (context->power != nullptr) {
        context->power->Release();
    }
    context->power = power;
    return STATUS_SUCCESS;
}

NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN, ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                          PVOID DeviceObject, PVOID, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                          PULONG Disposition)
{
    PAGED_CODE();
    *OutRegistryKey = nullptr;
    HANDLE handle = nullptr;
    NTSTATUS status;
    switch (RegistryKeyType) {
    // A general key is created from the caller's attributes alone. Driver and device keys need a
    // port-class device and are opened from its PDO.
    case GeneralRegistryKey:
        if (ObjectAttributes == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        status = ZwCreateKey(&handle, DesiredAccess, ObjectAttributes, 0, nullptr, CreateOptions, Disposition);
        break;
    case DriverRegistryKey:
    case DeviceRegistryKey: {
        DeviceContext* context = contextOf(static_cast<PDEVICE_OBJECT>(DeviceObject));
        if (context == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        status = IoOpenDeviceRegistryKey(context->pdo,
                                         RegistryKeyType == DriverRegistryKey ? PLUGPLAY_REGKEY_DRIVER
                                                                              : PLUGPLAY_REGKEY_DEVICE,
                                         DesiredAccess, &handle);
        break;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *OutRegistryKey = new RegistryKey(handle);
    return STATUS_SUCCESS;
}

NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength)
{
    PAGED_CODE();
    // A device with a port-class context is answered from its PDO; any other device object is
    // queried as given.
    DeviceContext* context = contextOf(static_cast<PDEVICE_OBJECT>(DeviceObject));
    PDEVICE_OBJECT pdo = context != nullptr ? context->pdo : static_cast<PDEVICE_OBJECT>(DeviceObject);
    return IoGetDeviceProperty(pdo, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
}

} // extern "C"
