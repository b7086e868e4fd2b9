// Filter and pin objects behind kernel-streaming handles, and the IRPs that make, use
// and end them.
#include "ks_objects.h"

#include <algorithm>

#include <platform/io_manager.h>

#include "data_formats.h"
#include "filter_descriptor.h"
#include "property_dispatch.h"

namespace platform::portcls {

namespace {

// FsContext2 of a file the port made: tells our objects from anything else.
constexpr ULONG_PTR kKsObjectMarker = 0x4B534F42;  // 'KSOB'

// The miniport is the major target, there is no minor target and no IRP, and the node and item
// come from the entry. The handler's status is returned unchanged.
NTSTATUS callEventHandler(PortCore& port, PKSEVENT_ENTRY entry, ULONG verb)
{
    PCEVENT_REQUEST request{};
    request.MajorTarget = port.miniport();
    request.MinorTarget = nullptr;
    request.Node = entry->NodeId;
    request.EventItem = entry->EventItem;
    request.EventEntry = entry;
    request.Verb = verb;
    request.Irp = nullptr;
    return entry->EventItem->Handler(&request);
}

// The miniport's handler is asked to remove the entry only while the miniport still exists. The
// entry is always taken off the port's list and freed, so the caller must not use it afterwards.
void disable(PortCore& port, PKSEVENT_ENTRY entry)
{
    if (port.miniport() != nullptr) {
        callEventHandler(port, entry, PCEVENT_VERB_REMOVE);
    }
    port.events().remove(entry);
    delete entry;
}

// Items are reached through elementAt with PropertyItemSize as the stride, so a table may use
// items larger than PCPROPERTY_ITEM. Items with a null Set never match, and a null table matches
// nothing.
bool itemInTable(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id)
{
    if (table == nullptr) {
        return false;
    }
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM* item = elementAt(table->Properties, table->PropertyItemSize, i);
        if (item->Set != nullptr && IsEqualGUID(*item->Set, set) && item->Id == id) {
            return true;
        }
    }
    return false;
}

// The request as the port reads it from the input buffer: a KSNODEPROPERTY when the
// flags carry KSPROPERTY_TYPE_TOPOLOGY, else a KSPROPERTY; the instance data follows.
NTSTATUS readPropertyRequest(const BYTE* input, ULONG inputLength, KsPropertyRequest* request)
{
    if (input == nullptr || inputLength < sizeof(KSPROPERTY)) {
        return STATUS_INVALID_PARAMETER;
    }
    KSPROPERTY property;
    RtlCopyMemory(&property, input, sizeof(property));
    request->set = property.Set;
    request->id = property.Id;
    request->flags = property.Flags;
    ULONG header = sizeof(KSPROPERTY);
    if ((property.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0) {
        if (inputLength < sizeof(KSNODEPROPERTY)) {
            return STATUS_INVALID_PARAMETER;
        }
        KSNODEPROPERTY node;
        RtlCopyMemory(&node, input, sizeof(node));
        request->node = node.NodeId;
        header = sizeof(KSNODEPROPERTY);
    }
    // Everything after the header becomes the instance, which may be empty. For example, a plain
    // KSPROPERTY followed by 8 bytes gives 8 instance bytes.
    request->instance.assign(input + header, input + inputLength);
    return STATUS_SUCCESS;
}

// A filter handle answers the items of its own table; any other item, sent with a
// KSP_PIN, is addressed to that pin's table, with PinId and Reserved left in the
// handler's instance.
KsPropertyResult filterProperty(PortCore& port, const KsPropertyRequest& request, void* value, ULONG valueSize)
{
    const PCFILTER_DESCRIPTOR* descriptor = port.descriptor();
    const bool topology = (request.flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
    if (descriptor != nullptr && !topology && !itemInTable(descriptor->AutomationTable, request.set, request.id) &&
        request.instance.size() >= sizeof(KSP_PIN) - sizeof(KSPROPERTY)) {
        ULONG pinId;
        // The first ULONG of the instance is the PinId of the KSP_PIN.
        RtlCopyMemory(&pinId, request.instance.data(), sizeof(pinId));
        return routeProperty(port, nullptr, pinId, request, request.instance, value, valueSize);
    }
    return routeProperty(port, nullptr, std::nullopt, request, request.instance, value, valueSize);
}

// The port owns the connection state of its pins.
KsPropertyResult pinConnectionProperty(PinObject& pin, const KsPropertyRequest& request, void* value, ULONG valueSize)
{
    if (request.id != KSPROPERTY_CONNECTION_STATE) {
        return {STATUS_NOT_FOUND, 0};
    }
    // A short buffer reports the size it needs, sizeof(KSSTATE).
    if (valueSize < sizeof(KSSTATE)) {
        return {STATUS_BUFFER_TOO_SMALL, sizeof(KSSTATE)};
    }
    // Flags are compared exactly, so GET or SET combined with any other bit falls through to
    // STATUS_INVALID_PARAMETER.
    if (request.flags == KSPROPERTY_TYPE_GET) {
        const KSSTATE state = pin.state();
        RtlCopyMemory(value, &state, sizeof(state));
        return {STATUS_SUCCESS, sizeof(KSSTATE)};
    }
    if (request.flags == KSPROPERTY_TYPE_SET) {
        ULONG target;
        RtlCopyMemory(&target, value, sizeof(target));
        // KSSTATE runs in order from STOP to RUN, so any value above KSSTATE_RUN is not a state.
        if (target > KSSTATE_RUN) {
            return {STATUS_INVALID_PARAMETER, 0};
        }
        return {pin.setState(static_cast<KSSTATE>(target)), sizeof(KSSTATE)};
    }
    return {STATUS_INVALID_PARAMETER, 0};
}

// information always takes the size from the result, even when the call fails. For example, a
// short buffer for the connection state reports sizeof(KSSTATE).
NTSTATUS propertyIrp(KsObject& object, const BYTE* input, ULONG inputLength, void* output, ULONG outputLength,
                     ULONG_PTR* information)
{
    KsPropertyRequest request;
    NTSTATUS status = readPropertyRequest(input, inputLength, &request);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KsPropertyResult result;
    if (object.type() == KsObject::Type::Filter) {
        result = filterProperty(object.port(), request, output, outputLength);
    } else {
        auto& pin = static_cast<PinObject&>(object);
        // The pin's state is answered by the port. Every other set goes to the routing with the
        // miniport stream and the pin id.
        if (IsEqualGUID(request.set, KSPROPSETID_Connection)) {
            result = pinConnectionProperty(pin, request, output, outputLength);
        } else {
            result = routeProperty(pin.port(), pin.stream(), pin.id(), request, request.instance, output,
                                   outputLength);
        }
    }
    *information = result.valueSize;
    return result.status;
}

// Only filter handles take events. The output buffer is the client's KSEVENTDATA, and the port
// keeps its address for as long as the event stays enabled.
NTSTATUS enableEventIrp(KsObject& object, const BYTE* input, ULONG inputLength, void* output, ULONG outputLength)
{
    if (object.type() != KsObject::Type::Filter) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (input == nullptr || inputLength < sizeof(KSEVENT) || output == nullptr || outputLength < sizeof(KSEVENTDATA)) {
        return STATUS_INVALID_PARAMETER;
    }
    KSEVENT event;
    RtlCopyMemory(&event, input, sizeof(event));
    ULONG node = KSFILTER_NODE;
    if ((event.Flags & KSEVENT_TYPE_TOPOLOGY) != 0) {
        if (inputLength < sizeof(KSE_NODE)) {
            return STATUS_INVALID_PARAMETER;
        }
        KSE_NODE nodeEvent;
        RtlCopyMemory(&nodeEvent, input, sizeof(nodeEvent));
        node = nodeEvent.NodeId;
    }
    return static_cast<FilterObject&>(object).enableEvent(event, node, static_cast<PKSEVENTDATA>(output));
}

} // namespace

// Each object holds a reference on the port's unknown and counts as one open handle. The
// destructor undoes both in reverse order.
KsObject::KsObject(Type type, PortCore* port) : type_(type), port_(port)
{
    port_->unknown()->AddRef();
    port_->openHandle();
}

KsObject::~KsObject()
{
    port_->closeHandle();
    port_->unknown()->Release();
}

KsObject* KsObject::of(PFILE_OBJECT file)
{
    // The marker tells a file the port attached an object to from any other file, whose FsContext
    // could hold anything.
    if (file == nullptr || reinterpret_cast<ULONG_PTR>(file->FsContext2) != kKsObjectMarker) {
        return nullptr;
    }
    return static_cast<KsObject*>(file->FsContext);
}

void KsObject::attach(PFILE_OBJECT file)
{
    file->FsContext = this;
    file->FsContext2 = reinterpret_cast<PVOID>(kKsObjectMarker);
}

// Disables every entry still enabled through this handle before the handle goes away.
FilterObject::~FilterObject()
{
    for (PKSEVENT_ENTRY entry : events_) {
        disable(port(), entry);
    }
}

NTSTATUS FilterObject::enableEvent(const KSEVENT& event, ULONG node, PKSEVENTDATA data)
{
    PAGED_CODE();
    // The checks run in order: device still present, DPC notification with a DPC, an event table
    // for the node, an item with a handler, and that item allowing enable.
    if (port().miniport() == nullptr) {
        return STATUS_DEVICE_REMOVED;
    }
    if (data->NotificationType != KSEVENTF_DPC || data->Dpc.Dpc == nullptr) {
        return STATUS_INVALID_PARAMETER;  // kernel-mode clients here are notified by DPC
    }
    const PCAUTOMATION_TABLE* table = nullptr;
    NTSTATUS status = eventTable(*port().descriptor(), node, &table);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const PCEVENT_ITEM* item = findEventItem(table, event.Set, event.Id);
    if (item == nullptr || item->Handler == nullptr) {
        return STATUS_NOT_FOUND;
    }
    if ((item->Flags & PCEVENT_ITEM_FLAG_ENABLE) == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto* entry = new _KSEVENT_ENTRY{};
    entry->Set = event.Set;
    entry->EventId = event.Id;
    // A PinId of all ones marks an event enabled at filter level, not on a pin.
    entry->PinId = static_cast<ULONG>(-1);
    entry->NodeId = node;
    entry->EventItem = item;
    entry->EventData = data;
    status = callEventHandler(port(), entry, PCEVENT_VERB_ADD);
    if (!NT_SUCCESS(status)) {
        port().events().remove(entry);
        delete entry;
        return status;
    }
    // The lock covers only the list update. The miniport's ADD handler runs before the lock is
    // taken.
    std::lock_guard lock(mutex_);
    events_.push_back(entry);
    return STATUS_SUCCESS;
}

// Looks the entry up by the KSEVENTDATA address stored at enable. The entry is taken off the list
// under the lock, and the miniport is told outside it. An unknown address gives
// STATUS_UNSUCCESSFUL.
NTSTATUS FilterObject::disableEvent(PKSEVENTDATA data)
{
    PKSEVENT_ENTRY entry = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(events_.begin(), events_.end(),
                               [data](PKSEVENT_ENTRY candidate) { return candidate->EventData == data; });
        if (it == events_.end()) {
            return STATUS_UNSUCCESSFUL;
        }
        entry = *it;
        events_.erase(it);
    }
    disable(port(), entry);
    return STATUS_SUCCESS;
}

// The checks run in order: wave cyclic port, miniport present, a sink or both-ways pin, then the
// sizes, then the ranges.
NTSTATUS checkPinFormat(PortCore& port, ULONG pinId, const KSDATAFORMAT& format, ULONG formatSize)
{
    if (port.kind() != SubdeviceKind::WaveCyclic) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (port.miniport() == nullptr) {
        return STATUS_DEVICE_REMOVED;
    }
    const PCPIN_DESCRIPTOR* pin = pinDescriptorOf(*port.descriptor(), pinId);
    if (pin == nullptr || (pin->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK &&
                           pin->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_BOTH)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The header must fit in the bytes supplied, and FormatSize must lie between the header size
    // and formatSize. For example, FormatSize 120 with formatSize 100 is rejected.
    if (formatSize < sizeof(KSDATAFORMAT) || format.FormatSize < sizeof(KSDATAFORMAT) || format.FormatSize > formatSize) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    const bool fits = std::any_of(ks.DataRanges, ks.DataRanges + ks.DataRangesCount,
                                  [&](PKSDATARANGE range) { return formatFitsRange(format, *range); });
    return fits ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

// The new object belongs to the file from now on, and closeObject deletes it.
NTSTATUS createFilter(PortCore* port, PFILE_OBJECT file)
{
    PAGED_CODE();
    if (port->miniport() == nullptr) {
        return STATUS_DEVICE_REMOVED;
    }
    (new FilterObject(port))->attach(file);
    return STATUS_SUCCESS;
}

// The name is "\<KSSTRING_Pin>\" followed by the KSPIN_CONNECT and the data format.
NTSTATUS createPin(FilterObject& filter, PFILE_OBJECT file)
{
    PAGED_CODE();
    const std::u16string prefix = u"\\" KSSTRING_Pin u"\\";
    const auto* name = reinterpret_cast<const BYTE*>(file->FileName.Buffer);
    const ULONG nameLength = file->FileName.Length;
    const ULONG prefixLength = static_cast<ULONG>(prefix.size() * sizeof(WCHAR));
    // The name must hold the prefix, a KSPIN_CONNECT and at least a KSDATAFORMAT header. The
    // prefix is compared without regard to case.
    if (name == nullptr || nameLength < prefixLength + sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) ||
        upperCase(std::u16string(file->FileName.Buffer, prefix.size())) != upperCase(prefix)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    KSPIN_CONNECT connect;
    RtlCopyMemory(&connect, name + prefixLength, sizeof(connect));
    const BYTE* formatBytes = name + prefixLength + sizeof(KSPIN_CONNECT);
    // Every byte after the KSPIN_CONNECT is offered as the format. checkPinFormat then makes sure
    // that FormatSize does not exceed this count.
    const ULONG formatSize = nameLength - prefixLength - static_cast<ULONG>(sizeof(KSPIN_CONNECT));
    // The format, with its specifier's data, in a block of its own: the name has no
    // alignment to offer.
    std::vector<BYTE> format(formatBytes, formatBytes + formatSize);
    const auto& header = *reinterpret_cast<const KSDATAFORMAT*>(format.data());
    PortCore& port = filter.port();
    NTSTATUS status = checkPinFormat(port, connect.PinId, header, formatSize);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Trims the copy to the size the format header declares, which checkPinFormat has already
    // bounded.
    format.resize(header.FormatSize);
    // checkPinFormat succeeded for this pin, so its descriptor exists. A pin whose data flows out
    // of the filter is opened as a capture stream.
    const PCPIN_DESCRIPTOR* descriptor = pinDescriptorOf(*port.descriptor(), connect.PinId);
    auto* pin = new PinObject(&port, connect.PinId, descriptor->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT,
                              std::move(format));
    status = pin->open();
    if (!NT_SUCCESS(status)) {
        // The object is attached to the file only after the stream opens; on failure it is deleted
        // here and the file stays without an object.
        delete pin;
        return status;
    }
    pin->attach(file);
    return STATUS_SUCCESS;
}

void closeObject(PFILE_OBJECT file)
{
    PAGED_CODE();
    if (KsObject* object = KsObject::of(file)) {
        // The file is cleared before the object is deleted, so of() finds nothing afterwards.
        file->FsContext = nullptr;
        file->FsContext2 = nullptr;
        delete object;
    }
}

NTSTATUS ksDeviceControl(PIRP irp, ULONG_PTR* information)
{
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    KsObject* object = KsObject::of(stack->FileObject);
    if (object == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The input and output are taken straight from Type3InputBuffer and UserBuffer with no
    // copying. Only property requests set information.
    const auto* input = static_cast<const BYTE*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    void* output = irp->UserBuffer;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
        return propertyIrp(*object, input, inputLength, output, outputLength, information);
    case IOCTL_KS_ENABLE_EVENT:
        return enableEventIrp(*object, input, inputLength, output, outputLength);
    case IOCTL_KS_DISABLE_EVENT:
        // For a disable, the input buffer is the client's KSEVENTDATA, whose address identifies
        // the entry to remove.
        if (object->type() != KsObject::Type::Filter || input == nullptr || inputLength < sizeof(KSEVENTDATA)) {
            return STATUS_INVALID_PARAMETER;
        }
        return static_cast<FilterObject*>(object)->disableEvent(
            reinterpret_cast<PKSEVENTDATA>(const_cast<BYTE*>(input)));
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

} // namespace platform::portcls
