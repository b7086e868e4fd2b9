// Property and event requests routed through a miniport's automation tables: to the
// filter's, a pin's or a node's table, with the port's checks on the verb and its own
// basic-support answer for items that leave it to the port.
#pragma once
#include <platform/ks_client.h>

#include <optional>

#include "port_core.h"

namespace platform::portcls {

// A request to the filter (no pin, no KSPROPERTY_TYPE_TOPOLOGY), to a pin's table, or
// to a node (KSPROPERTY_TYPE_TOPOLOGY); the stream is the MinorTarget of requests on an
// open pin. Handlers run at PASSIVE_LEVEL.
KsPropertyResult routeProperty(PortCore& port, PUNKNOWN stream, std::optional<ULONG> pin,
                               const KsPropertyRequest& request, std::vector<BYTE> instance, void* value,
                               ULONG valueSize);

// The automation table holding events of the filter (node KSFILTER_NODE) or of a node;
// STATUS_INVALID_DEVICE_REQUEST for a node the filter lacks.
NTSTATUS eventTable(const PCFILTER_DESCRIPTOR& filter, ULONG node, const PCAUTOMATION_TABLE** table);
const PCEVENT_ITEM* findEventItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id);

} // namespace platform::portcls
