/*
 * Builds the names of a node's persisted values and passes each read or write, chosen by ulMode,
 * on to the settings layer. Per-channel values go through the indexed access with the channel as
 * index, and per-node values are a single REG_BINARY value.
 */
#include "NodeSettings.h"

#include <ntstrsafe.h>

#include "config/Settings.h"

NTSTATUS NodeChannelValue(PDEVICE_OBJECT pDeviceObject, ULONG ulMode, LONG lNodeId, ULONG ulSelection,
                          ULONG ulChannel, PVOID pvData, ULONG cbData)
{
    PAGED_CODE();
    if (pDeviceObject == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    WCHAR wszBase[32];
    // The node ID is zero-padded to two digits and the selection is space-padded to width 2, so
    // node 3 with selection 0 gives "Unit03_ 0_".
    NTSTATUS ntStatus = RtlStringCbPrintfW(wszBase, sizeof(wszBase), u"%s%02d_%2d_", u"Unit", lNodeId, ulSelection);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    return SettingsAccessIndexed(pDeviceObject, ulMode, pvData, cbData, wszBase, ulChannel);
}

NTSTATUS NodeValue(PDEVICE_OBJECT pDeviceObject, ULONG ulMode, LONG lNodeId, PVOID pvData, ULONG cbData)
{
    PAGED_CODE();
    if (pDeviceObject == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    WCHAR wszName[32];
    NTSTATUS ntStatus = RtlStringCbPrintfW(wszName, sizeof(wszName), u"%s%02d_", u"Unit", lNodeId);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    return SettingsAccess(pDeviceObject, ulMode, nullptr, wszName, REG_BINARY, pvData, cbData);
}
