/*
 * Reports through the verifier, naming the calling function, any call made at DISPATCH_LEVEL or
 * above.
 */
#include "registry/passive_level.h"

#include <platform/verifier.h>

#include <km/ke.h>

namespace platform {

void checkPassiveLevel(const char* function)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql >= DISPATCH_LEVEL) {
        verifierReport("irql", "%s called at IRQL %u; it is PASSIVE_LEVEL only", function, static_cast<unsigned>(irql));
    }
}

} // namespace platform
