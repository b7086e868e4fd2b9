// Access to the device's settings: one value in the Settings key of its driver key
// (optionally in a subkey), and the few values kept in its hardware keys.
#pragma once
#include <ks/portcls.h>

#define SETTINGS_READ 1
#define SETTINGS_WRITE 2

// Reads (mode 1) or writes (mode 2) one value. A read copies the stored bytes into pvData
// and fails when more than ulSize bytes are stored; fewer leave the rest as preset.
NTSTATUS SettingsAccess(PDEVICE_OBJECT pDeviceObject, ULONG ulMode, PCWSTR pwszSubKey, PCWSTR pwszValueName,
                        ULONG ulType, PVOID pvData, ULONG ulSize);

// The same with the value name "%s%d" of a base name and an index; type REG_BINARY.
NTSTATUS SettingsAccessIndexed(PDEVICE_OBJECT pDeviceObject, ULONG ulMode, PVOID pvData, ULONG ulSize,
                               PCWSTR pwszBaseName, ULONG ulIndex);

// Reads at most 4 bytes from the device's "Device Parameters" key.
NTSTATUS ReadDeviceParametersValue(PDEVICE_OBJECT pPhysicalDeviceObject, PCWSTR pwszValueName, PULONG pulValue);
