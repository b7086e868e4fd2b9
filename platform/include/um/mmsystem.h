// Multimedia timer: milliseconds since the machine booted, wrapping at 2^32.
#pragma once
#include "windows.h"

extern "C" {
DWORD timeGetTime(VOID);
}
