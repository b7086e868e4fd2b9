// The driver's block of the device extension, after the port class's own bytes.
#pragma once
#include <ks/portcls.h>

#include "hal/AudioHalInterfaces.h"
#include "public/PrivateInterfaces.h"

typedef struct _TRV_DEVICE_EXTENSION {
    PAUDIOHAL pAdapter;                  // set at the end of a successful start; one reference
    PDEVICE_OBJECT pFunctionalDeviceObject;
    PDEVICE_OBJECT pLowerDeviceObject;   // referenced in AddDevice, dereferenced after removal
    PDEVICE_OBJECT pPhysicalDeviceObject;
    UCHAR aucOutNameCounter[22];         // one counter per stream type, "Out" names
    UCHAR aucInNameCounter[22];          // one counter per stream type, "In" names
    BOOLEAN bAsioLinkAllocated;
    UNICODE_STRING usAsioSymbolicLink;
    BOOLEAN bAsioEnabled;
    BOOLEAN bEnumLinkAllocated;
    UNICODE_STRING usEnumSymbolicLink;
    BOOLEAN bEnumEnabled;
    KMUTEX DeviceMutex;                  // held by the wave miniport while it tears itself down
} TRV_DEVICE_EXTENSION, *PTRV_DEVICE_EXTENSION;

inline PTRV_DEVICE_EXTENSION GetTrvExtension(PDEVICE_OBJECT pDeviceObject)
{
    return reinterpret_cast<PTRV_DEVICE_EXTENSION>(static_cast<PUCHAR>(pDeviceObject->DeviceExtension) +
                                                   PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

#define TRV_DEVICE_EXTENSION_SIZE (PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(TRV_DEVICE_EXTENSION))

// The private interfaces' reference strings and the file names opened on them.

extern UNICODE_STRING g_usAsioReference;
extern UNICODE_STRING g_usAsioFileName;
extern UNICODE_STRING g_usEnumReference;
extern UNICODE_STRING g_usEnumFileName;

DRIVER_ADD_DEVICE AddDevice;
PCPFNSTARTDEVICE StartDevice;

// Builds "%sOut%02d" or "%sIn%02d" for an engine and advances the counter of its
// (direction, stream type). pwszName holds at least 51 characters.
NTSTATUS BuildEngineName(PTRV_DEVICE_EXTENSION pExtension, BOOLEAN bCapture, ULONG ulStreamType, PWSTR pwszName,
                         SIZE_T cbName);
