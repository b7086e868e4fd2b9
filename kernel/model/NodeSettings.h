// Persisted control values in the device's Settings key, REG_BINARY:
//   per channel  "Unit%02d_%2d_%d"  node ID, selection, channel ("Unit03_ 0_1")
//   per node     "Unit%02d_"        node ID (selector input, output-type kind)
#pragma once
#include <ks/portcls.h>

NTSTATUS NodeChannelValue(PDEVICE_OBJECT pDeviceObject, ULONG ulMode, LONG lNodeId, ULONG ulSelection,
                          ULONG ulChannel, PVOID pvData, ULONG cbData);
NTSTATUS NodeValue(PDEVICE_OBJECT pDeviceObject, ULONG ulMode, LONG lNodeId, PVOID pvData, ULONG cbData);
