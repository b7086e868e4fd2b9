// The body of a registry key handle: which key it names, and which key exactly (so a
// handle to a deleted key stays stale even when a key of the same name is created again).
#pragma once
#include <km/ntdef.h>

#include <string>

namespace platform {

struct KeyObject {
    std::u16string path;  // absolute NT path, as the caller spelled it
    uint64_t id = 0;      // RegistryStore::keyId at open time
    ACCESS_MASK access = 0;
};

} // namespace platform
