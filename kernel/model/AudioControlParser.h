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

// The class 1.0 walk of a chip with fixed unit IDs: pfnNewEntity is asked first for
// every entity descriptor (pucDescriptor: the whole class-specific descriptor, checked
// to be at least 3 bytes and within the block) and returns the chip's own class, not yet
// referenced, or nullptr for the class 1.0 one.
class CAudioEntity;
typedef CAudioEntity* (*PFN_NEW_CHIP_ENTITY)(PVOID pvContext, const UCHAR* pucDescriptor, ULONG ulTag);
NTSTATUS ParseAudioControlChip(PAUDIOHAL pHal, PAUDIOGRAPH pGraph, const UCHAR* pucInterface, ULONG ulLength,
                               USHORT usVendorId, USHORT usProductId, PFN_NEW_CHIP_ENTITY pfnNewEntity,
                               PVOID pvContext);

// The link pass alone (also used by the chip-specific and class 2.0 walks).
NTSTATUS LinkEntities(PAUDIOGRAPH pGraph);
