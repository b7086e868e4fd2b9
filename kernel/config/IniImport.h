// Import of the settings file shipped with the driver ("TRV-3E.INI" under \SystemRoot\)
// into the device's Settings key, once per increase of the file's version.
#pragma once
#include <wdm.h>

// Called from the adapter's Init at PASSIVE_LEVEL. Optional step: every failure is silent
// and leaves whatever was already written.
VOID ImportIniFile(PDEVICE_OBJECT pDeviceObject);
