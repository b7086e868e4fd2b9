// The private property set the wave and topology filters answer: id 1 returns the HAL's
// stream record of the filter's engine.
#pragma once
#include <ks/portcls.h>

DEFINE_GUID(KSPROPSETID_VendorTopology, 0x1B4400F0, 0x9627, 0x4EE7, 0xA5, 0x93, 0xB3, 0x7C, 0x03, 0x4E, 0xF0, 0xDE);
#define KSPROPERTY_VENDORTOPOLOGY_STREAMINFO 1
