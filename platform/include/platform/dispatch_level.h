// Raises the calling thread to DISPATCH_LEVEL for the scope's life, as the hardware side
// of the machine (a host controller completing, a device changing by itself) runs. DPCs
// queued meanwhile run when the scope lowers the level again.
#pragma once
#include <km/wdm.h>

namespace platform {

class DispatchLevelScope {
public:
    DispatchLevelScope() { KeRaiseIrql(DISPATCH_LEVEL, &previous_); }
    ~DispatchLevelScope() { KeLowerIrql(previous_); }
    DispatchLevelScope(const DispatchLevelScope&) = delete;
    DispatchLevelScope& operator=(const DispatchLevelScope&) = delete;

private:
    KIRQL previous_ = PASSIVE_LEVEL;
};

} // namespace platform
