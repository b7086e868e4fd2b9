/*
 * Routes a property request to the automation table it targets and to one item in that table. The
 * port then either answers the request itself or calls the item's handler with a
 * PCPROPERTY_REQUEST built from the request. routeProperty is the entry point: propertyTable picks
 * the filter, pin or node table, findPropertyItem checks first that the set exists and then finds
 * the id, and the verb checks run between those two lookups. The port answers set support itself,
 * and basic support for items that do not claim it. eventTable and findEventItem do the same table
 * and item lookup for events, with no verb handling.
 */
#include "property_dispatch.h"

#include "filter_descriptor.h"

namespace platform::portcls {

namespace {

// Steps through the items with elementAt and the table's own item size, so a miniport item larger
// than sizeof(Item) is still walked correctly. An item with a null Set never matches. Without an
// id, the first item of the set matches, which is how a caller asks whether the set exists at all.
template <typename Item>
const Item* findItem(const Item* items, ULONG count, ULONG itemSize, const GUID& set, std::optional<ULONG> id)
{
    for (ULONG i = 0; i < count; ++i) {
        const Item* item = elementAt(items, itemSize, i);
        if (item->Set != nullptr && IsEqualGUID(*item->Set, set) && (!id || item->Id == *id)) {
            return item;
        }
    }
    return nullptr;
}

const PCPROPERTY_ITEM* findPropertyItem(const PCAUTOMATION_TABLE* table, const GUID& set, std::optional<ULONG> id)
{
    return table == nullptr ? nullptr
                            : findItem(table->Properties, table->PropertyCount, table->PropertyItemSize, set, id);
}

// Only get and set are reported as access flags in a basic-support answer.
constexpr ULONG kAccessVerbs = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
// A request must carry exactly one of these verbs to reach an item.
constexpr ULONG kHandlerVerbs = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT |
                                KSPROPERTY_TYPE_DEFAULTVALUES;

// For an item that leaves basic support to the port: the access flags alone, or a
// description without member lists, as the caller's buffer allows.
KsPropertyResult answerBasicSupport(const PCPROPERTY_ITEM& item, void* value, ULONG valueSize)
{
    const ULONG access = item.Flags & kAccessVerbs;
    if (valueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
        KSPROPERTY_DESCRIPTION description{};
        description.AccessFlags = access;
        description.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        description.PropTypeSet.Set = KSPROPTYPESETID_General;
        description.MembersListCount = 0;
        RtlCopyMemory(value, &description, sizeof(description));
        return {STATUS_SUCCESS, sizeof(KSPROPERTY_DESCRIPTION)};
    }
    if (valueSize >= sizeof(ULONG)) {
        RtlCopyMemory(value, &access, sizeof(access));
        return {STATUS_SUCCESS, sizeof(ULONG)};
    }
    // A zero-length buffer is a size query and gets the full description size, while 1 to 3 bytes
    // fail with the ULONG size. For example, valueSize 4 gets only the access flags, and valueSize
    // 0 gets STATUS_BUFFER_OVERFLOW with sizeof(KSPROPERTY_DESCRIPTION).
    if (valueSize == 0) {
        return {STATUS_BUFFER_OVERFLOW, sizeof(KSPROPERTY_DESCRIPTION)};
    }
    return {STATUS_BUFFER_TOO_SMALL, sizeof(ULONG)};
}

// verb & (verb - 1) clears the lowest set bit, so the result is zero only when exactly one bit is
// set. For example, GET|SET keeps one bit and is rejected.
bool isSingleVerb(ULONG verb) { return verb != 0 && (verb & (verb - 1)) == 0; }

// The table a property request lands on, or STATUS_INVALID_DEVICE_REQUEST for a pin or
// node the filter lacks.
NTSTATUS propertyTable(const PCFILTER_DESCRIPTOR& filter, std::optional<ULONG> pin, const KsPropertyRequest& request,
                       const PCAUTOMATION_TABLE** table)
{
    // The topology flag is checked before the pin, so a node request made on an open pin goes to
    // the node's table.
    if ((request.flags & KSPROPERTY_TYPE_TOPOLOGY) != 0) {
        const PCNODE_DESCRIPTOR* node = nodeDescriptorOf(filter, request.node);
        *table = node != nullptr ? node->AutomationTable : nullptr;
        return node != nullptr ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
    }
    if (pin) {
        const PCPIN_DESCRIPTOR* descriptor = pinDescriptorOf(filter, *pin);
        *table = descriptor != nullptr ? descriptor->AutomationTable : nullptr;
        return descriptor != nullptr ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
    }
    *table = filter.AutomationTable;
    return STATUS_SUCCESS;
}

} // namespace

// KSFILTER_NODE selects the filter's own table, and any other value is looked up as a node index.
NTSTATUS eventTable(const PCFILTER_DESCRIPTOR& filter, ULONG node, const PCAUTOMATION_TABLE** table)
{
    if (node == KSFILTER_NODE) {
        *table = filter.AutomationTable;
        return STATUS_SUCCESS;
    }
    const PCNODE_DESCRIPTOR* descriptor = nodeDescriptorOf(filter, node);
    *table = descriptor != nullptr ? descriptor->AutomationTable : nullptr;
    return descriptor != nullptr ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
}

const PCEVENT_ITEM* findEventItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id)
{
    return table == nullptr ? nullptr : findItem(table->Events, table->EventCount, table->EventItemSize, set, id);
}

KsPropertyResult routeProperty(PortCore& port, PUNKNOWN stream, std::optional<ULONG> pin,
                               const KsPropertyRequest& request, std::vector<BYTE> instance, void* value,
                               ULONG valueSize)
{
    PAGED_CODE();
    // A port without a miniport answers STATUS_DEVICE_REMOVED before it reads the descriptor.
    if (port.miniport() == nullptr) {
        return {STATUS_DEVICE_REMOVED, 0};
    }
    const PCAUTOMATION_TABLE* table = nullptr;
    NTSTATUS status = propertyTable(*port.descriptor(), pin, request, &table);
    if (!NT_SUCCESS(status)) {
        return {status, 0};
    }
    // Only the topology bit is removed, so any other modifier bit left in the flags makes the
    // single-verb or handler-verb test fail.
    const ULONG verb = request.flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    // The set is checked first, so an unknown set gives STATUS_NOT_FOUND even for a set-support
    // query.
    if (findPropertyItem(table, request.set, std::nullopt) == nullptr) {
        return {STATUS_NOT_FOUND, 0};
    }
    // Set support is answered here with no bytes; success only says the set is present.
    if (verb == KSPROPERTY_TYPE_SETSUPPORT) {
        return {STATUS_SUCCESS, 0};
    }
    if (!isSingleVerb(verb) || (verb & kHandlerVerbs) == 0) {
        return {STATUS_INVALID_PARAMETER, 0};
    }
    const PCPROPERTY_ITEM* item = findPropertyItem(table, request.set, request.id);
    if (item == nullptr) {
        return {STATUS_NOT_FOUND, 0};
    }
    // The port answers basic support unless the item's flag hands it to the handler.
    if (verb == KSPROPERTY_TYPE_BASICSUPPORT && (item->Flags & PCPROPERTY_ITEM_FLAG_BASICSUPPORT) == 0) {
        return answerBasicSupport(*item, value, valueSize);
    }
    // item->Flags is tested against the verb's own bit, so an item that does not list the verb, or
    // has no handler, reads as not found.
    if ((item->Flags & verb) == 0 || item->Handler == nullptr) {
        return {STATUS_NOT_FOUND, 0};
    }
    PCPROPERTY_REQUEST call{};
    call.MajorTarget = port.miniport();
    call.MinorTarget = stream;
    // Filter and pin requests reach the handler with KSFILTER_NODE.
    call.Node = (request.flags & KSPROPERTY_TYPE_TOPOLOGY) != 0 ? request.node : KSFILTER_NODE;
    call.PropertyItem = item;
    call.Verb = verb;
    // The instance vector is taken by value, so its data stays alive for the whole handler call.
    // An empty instance is passed as a null pointer.
    call.InstanceSize = static_cast<ULONG>(instance.size());
    call.Instance = instance.empty() ? nullptr : instance.data();
    call.ValueSize = valueSize;
    call.Value = value;
    call.Irp = nullptr;
    status = item->Handler(&call);
    // The handler may change ValueSize to the bytes it wrote or needs, and that value is what the
    // caller gets back.
    return {status, call.ValueSize};
}

} // namespace platform::portcls
