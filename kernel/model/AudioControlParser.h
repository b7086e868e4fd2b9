// The AudioControl walk: entities from the class-specific descriptors, their
// elements chained, then every entity's first element linked to its upstream entities.
#pragma once
#include "ModelInterfaces.h"

// pInterface: the AudioControl interface descriptor; ulLength: bytes from it to the end
// of the configuration descriptor.
NTSTATUS ParseAudioControl10(PAUDIOHAL pHal, PAUDIOGRAPH pGraph, const UCHAR* pucInterface, ULONG ulLength,
                             USHORT usVendorId, USHORT usProductId);

// The class 2.0 walk: clock sources, extension units (as mixers) and the class 2.0
// feature unit and terminals; protocol 0x20.
NTSTATUS ParseAudioControl20(PAUDIOHAL pHal, PAUDIOGRAPH pGraph, const UCHAR* pucInterface, ULONG ulLength,
                             USHORT usVendorId, USHORT usProductId);

// The link pass alone (also used by the chip-specific and class 2.0 walks).
NTSTATUS LinkEntities(PAUDIOGRAPH pGraph);
