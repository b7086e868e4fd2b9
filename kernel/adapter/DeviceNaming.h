// Naming the device after its USB strings: the hardware key's "FriendlyName" and "Mfg",
// and the friendly names of its audio endpoints.
#pragma once
#include <ks/portcls.h>

#define FRIENDLY_NAME_MAX_CHARS 99

// Writes one value into the device's hardware key, found by hardware ID and instance name
// ("\Registry\Machine\SYSTEM\CurrentControlSet\Enum\<id>\<instance>", else the older
// "\Registry\Machine\Enum\..."). Succeeds when at least one hardware ID's key took it.
NTSTATUS WriteHardwareKeyValue(PDEVICE_OBJECT pDeviceObject, PDEVICE_OBJECT pPhysicalDeviceObject,
                               PCWSTR pwszValueName, ULONG ulType, PVOID pvData, ULONG cbData);

// Gives every audio interface of the device the product name: plainly for a device with
// one endpoint per direction, appended once ("Done" mark) for a multi-endpoint device.
VOID NameAudioInterfaces(PDEVICE_OBJECT pPhysicalDeviceObject, PCWSTR pwszProduct, BOOLEAN bMultiEndpoint);

// Extracts the text of a string descriptor read into a zeroed buffer of cbBuffer bytes,
// with trailing spaces removed. False when the descriptor is malformed or empty.
BOOLEAN StringDescriptorText(PUCHAR pucDescriptor, ULONG cbBuffer, PWSTR pwszText, ULONG cchText);
