// The device-interface classes of the driver's two private interfaces. The low-latency
// (ASIO) interface is enabled while a stream engine can serve it; the enumeration
// interface is always enabled and also names the driver's filters as a category.
#pragma once
#if defined(_WIN32)
// The Windows build of the ASIO driver: the toolchain's GUID definitions, one shared
// instance of each identifier per module.
#include <windows.h>
#include <initguid.h>
#else
#include <km/ntdef.h>
#endif

DEFINE_GUID(GUID_NXEnumPrivateInterface, 0xC57265F1, 0x1652, 0x410B, 0x8C, 0xCB, 0x0A, 0x2D, 0xC8, 0x72, 0x81, 0xAE);
DEFINE_GUID(GUID_NXASIOPrivateInterface, 0x71B1C16C, 0x9058, 0x455C, 0x8A, 0x98, 0xAD, 0x33, 0x01, 0x83, 0x55, 0xD7);

// Reference strings of the two interfaces, as they appear at the end of their paths.
#define NX_ENUM_PRIVATE_REFERENCE "NXEnumPrivateInterface"
#define NX_ASIO_PRIVATE_REFERENCE "NXASIOPrivateInterface"
