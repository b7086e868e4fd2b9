// Property handler of the topology filter itself: the private interface
// version, and per pin its jack descriptions and its capability record.
#include "PropertyRequest.h"
#include "TopologyTables.h"
#include "public/VendorPropertySets.h"

// The per-pin properties allow get and basic support, and nothing else.
#define FILTER_PIN_ACCESS_FLAGS (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT)

// Basic support of the per-pin properties: no value type, no member list.
static NTSTATUS PinPropertyBasicSupport(PPCPROPERTY_REQUEST pRequest)
{
    // A buffer smaller than a ULONG gets nothing written, and ValueSize is reset to 0.
    if (!ValueFits(pRequest, sizeof(ULONG))) {
        pRequest->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A buffer of at least a ULONG but smaller than a full description gets only the access flags.
    if (!ValueFits(pRequest, sizeof(KSPROPERTY_DESCRIPTION))) {
        WriteValueUlong(pRequest, 0, FILTER_PIN_ACCESS_FLAGS);
        pRequest->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    KSPROPERTY_DESCRIPTION Description;
    // Zeroing leaves PropTypeSet and MembersListCount empty, so no value type or member list is
    // reported.
    RtlZeroMemory(&Description, sizeof(Description));
    Description.AccessFlags = FILTER_PIN_ACCESS_FLAGS;
    Description.DescriptionSize = sizeof(Description);
    WriteValue(pRequest, 0, &Description, sizeof(Description));
    pRequest->ValueSize = sizeof(Description);
    return STATUS_SUCCESS;
}

// {ULONG size, ULONG count} and one KSJACK_DESCRIPTION per jack of the pin.
static NTSTATUS JackDescriptions(PPCPROPERTY_REQUEST pRequest, PTERMINALINFO pInfo)
{
    ULONG ulJacks = pInfo->GetJackCount(0);
    // A pin with no jacks does not support the property at all.
    if (ulJacks == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Two jacks need 8 + 2 * sizeof(KSJACK_DESCRIPTION) bytes: the size and count ULONGs, then the
    // array.
    ULONG cbNeeded = 2 * sizeof(ULONG) + ulJacks * sizeof(KSJACK_DESCRIPTION);
    // A zero-length buffer is a size query: the needed size is returned with
    // STATUS_BUFFER_OVERFLOW.
    if (pRequest->ValueSize == 0) {
        pRequest->ValueSize = cbNeeded;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (!ValueFits(pRequest, cbNeeded)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // JackRecord is a different type from KSJACK_DESCRIPTION, so the records are read into a
    // temporary buffer and converted one field at a time.
    ULONG cbRecords = ulJacks * sizeof(JackRecord);
    auto pRecords = static_cast<PJackRecord>(ExAllocatePoolWithTag(PagedPool, cbRecords, POOLTAG_TOPOLOGY_MINIPORT));
    if (pRecords == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pRecords, cbRecords);
    NTSTATUS ntStatus = pInfo->GetJackDescriptions(cbRecords, pRecords, 0);
    if (NT_SUCCESS(ntStatus)) {
        // The first ULONG is the total size written (cbNeeded), and the second is the jack count.
        WriteValueUlong(pRequest, 0, cbNeeded);
        WriteValueUlong(pRequest, sizeof(ULONG), ulJacks);
        for (ULONG ulIdx = 0; ulIdx < ulJacks; ulIdx++) {
            const JackRecord& Record = pRecords[ulIdx];
            KSJACK_DESCRIPTION Jack;
            Jack.ChannelMapping = Record.ChannelMapping;
            Jack.Color = Record.Color;
            Jack.ConnectionType = Record.ConnectionType;
            Jack.GeoLocation = Record.GeoLocation;
            Jack.GenLocation = Record.GenLocation;
            Jack.PortConnection = Record.PortConnection;
            Jack.IsConnected = Record.IsConnected;
            WriteValue(pRequest, 2 * sizeof(ULONG) + ulIdx * sizeof(Jack), &Jack, sizeof(Jack));
        }
        pRequest->ValueSize = cbNeeded;
    }
    // The temporary buffer is freed whether or not GetJackDescriptions succeeded.
    ExFreePoolWithTag(pRecords, POOLTAG_TOPOLOGY_MINIPORT);
    return ntStatus;
}

static NTSTATUS CapabilityRecord(PPCPROPERTY_REQUEST pRequest, PTERMINALINFO pInfo)
{
    // Uses the same size-query pattern as JackDescriptions: a zero ValueSize returns the record's
    // size.
    if (pRequest->ValueSize == 0) {
        pRequest->ValueSize = sizeof(StreamCapsRecord);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (!ValueFits(pRequest, sizeof(StreamCapsRecord))) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    StreamCapsRecord Record;
    // Zeroed so that fields GetCapabilityRecord leaves unset are returned as 0.
    RtlZeroMemory(&Record, sizeof(Record));
    NTSTATUS ntStatus = pInfo->GetCapabilityRecord(&Record);
    if (NT_SUCCESS(ntStatus)) {
        WriteValue(pRequest, 0, &Record, sizeof(Record));
        pRequest->ValueSize = sizeof(Record);
    }
    return ntStatus;
}

// Jack descriptions and capability record: the instance is the pin index.
static NTSTATUS PinPropertyRequest(PPCPROPERTY_REQUEST pRequest, BOOLEAN bJacks)
{
    CRequestTarget Target;
    NTSTATUS ntStatus = Target.OpenFilter(pRequest->MajorTarget);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ULONG ulPin = 0;
    // The instance is checked even for basic support, so an invalid pin fails before any verb is
    // handled.
    if (!GetRequestInstance(pRequest, &ulPin) || ulPin >= Target.Filter()->GetPinCount()) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        return PinPropertyBasicSupport(pRequest);
    }
    // Set is not allowed here; only get reaches the pin element.
    if (!(pRequest->Verb & KSPROPERTY_TYPE_GET)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PAUDIOELEMENT pElement = nullptr;
    ntStatus = Target.Filter()->GetPinElement(ulPin, &pElement);
    PTERMINALINFO pInfo = nullptr;
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pElement->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID*>(&pInfo));
    }
    // Failing to find the element, or an element without terminal info, clears ValueSize so
    // nothing is reported as written.
    if (!NT_SUCCESS(ntStatus)) {
        pRequest->ValueSize = 0;
        return ntStatus;
    }
    ntStatus = bJacks ? JackDescriptions(pRequest, pInfo) : CapabilityRecord(pRequest, pInfo);
    // Releases the reference QueryInterface took, after either handler has finished with pInfo.
    pInfo->Release();
    return ntStatus;
}

NTSTATUS PropertyHandler_Filter(PPCPROPERTY_REQUEST pRequest)
{
    PAGED_CODE();
    if (pRequest == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsPropertyItem(pRequest, KSPROPSETID_VendorTopology, KSPROPERTY_VENDORTOPOLOGY_VERSION)) {
        // The version is get-only; a basic-support request is rejected as well.
        if (!(pRequest->Verb & KSPROPERTY_TYPE_GET) || (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // A buffer too small for the version fails with STATUS_INVALID_PARAMETER, not with a size
        // query as the pin properties do.
        if (!ValueFits(pRequest, sizeof(ULONG))) {
            return STATUS_INVALID_PARAMETER;
        }
        WriteValueUlong(pRequest, 0, VENDOR_TOPOLOGY_VERSION);
        pRequest->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (IsPropertyItem(pRequest, KSPROPSETID_VendorTopology, KSPROPERTY_VENDORTOPOLOGY_JACK_DESCRIPTIONS)) {
        // Jack descriptions and the capability record share the pin lookup; the flag chooses which
        // one is written.
        return PinPropertyRequest(pRequest, TRUE);
    }
    if (IsPropertyItem(pRequest, KSPROPSETID_VendorPinCaps, KSPROPERTY_VENDORPINCAPS_RECORD)) {
        return PinPropertyRequest(pRequest, FALSE);
    }
    // Any other property routed to this handler is not supported.
    return STATUS_INVALID_DEVICE_REQUEST;
}
