// The private kernel-streaming property sets the product's own applications use.
// The topology filter serves VendorTopology IDs 2 to 4, VendorNodeName,
// VendorOutputType and VendorPinCaps; the wave filter serves VendorTopology ID 1.
#pragma once
#include <ks/portcls.h>

DEFINE_GUID(KSPROPSETID_VendorTopology, 0x1B4400F0, 0x9627, 0x4EE7, 0xA5, 0x93, 0xB3, 0x7C, 0x03, 0x4E, 0xF0, 0xDE);
DEFINE_GUID(KSPROPSETID_VendorNodeName, 0x00A34C4A, 0x26E6, 0x4095, 0x98, 0xE9, 0x77, 0xFA, 0xE2, 0xF1, 0x1F, 0xB6);
DEFINE_GUID(KSPROPSETID_VendorOutputType, 0xED76304D, 0xB322, 0x4ECB, 0x9B, 0x9E, 0x8E, 0x13, 0xC1, 0x46, 0x5F, 0x04);
DEFINE_GUID(KSPROPSETID_VendorPinCaps, 0xA210D309, 0x0822, 0x456B, 0xBD, 0x3C, 0x21, 0x96, 0x56, 0x7C, 0xAD, 0xA7);

// KSPROPSETID_VendorTopology
#define KSPROPERTY_VENDORTOPOLOGY_STREAM_RECORD 1      // wave filter: 32-byte stream record
#define KSPROPERTY_VENDORTOPOLOGY_VERSION 2            // topology filter: ULONG interface version
#define KSPROPERTY_VENDORTOPOLOGY_LEVEL_EVENT 3        // volume and tone nodes: set the level, raise the event
#define KSPROPERTY_VENDORTOPOLOGY_JACK_DESCRIPTIONS 4  // topology filter, pin instance

// KSPROPSETID_VendorNodeName
#define KSPROPERTY_VENDORNODENAME_NAME 1  // the node's name GUID

// KSPROPSETID_VendorOutputType
#define KSPROPERTY_VENDOROUTPUTTYPE_LIST 1     // {ULONG size, ULONG count, count ULONG kinds}
#define KSPROPERTY_VENDOROUTPUTTYPE_CURRENT 2  // ULONG kind

// KSPROPSETID_VendorPinCaps
#define KSPROPERTY_VENDORPINCAPS_RECORD 1  // the pin's 32-byte capability record

// The interface version the topology filter reports.
#define VENDOR_TOPOLOGY_VERSION 0x00030000
