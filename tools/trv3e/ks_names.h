// Readable names for the kernel-streaming GUIDs a filter description carries.
#pragma once
#include <km/wdm.h>

#include <string>

// The symbolic name (KSNODETYPE_VOLUME, KSCATEGORY_AUDIO, ...) or the GUID in braces.
std::string ksGuidName(const GUID& guid);
