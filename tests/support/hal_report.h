// Test seam: what the driver's HAL built for a device, read through the HAL's own
// interfaces: its class and capability record, the AudioControl entities and the topology
// nodes with their cached values. A probe registered before the start receives it when
// the HAL has run its BuildFunction (also when the start stops later, or in BuildFunction
// itself).
#pragma once
#include <km/wdm.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trvtest {

struct EntityReport {
    int32_t id = 0;
    int32_t kind = 0;
    std::vector<int32_t> sources;
};

struct NodeReport : EntityReport {
    uint32_t channels = 0;
    std::vector<int32_t> values;                // per channel; a selector's input; an output type
    std::optional<std::array<int32_t, 3>> range;  // level nodes: max, min, step
    std::vector<uint32_t> rates;                // clock nodes: the sampling frequencies, device order
};

struct HalReport {
    NTSTATUS buildStatus = 0;
    std::string halClass;
    uint32_t mask = 0, extra = 0, feature = 0;
    std::vector<EntityReport> entities;
    std::vector<NodeReport> nodes;
};

// A registration on the HAL's "built" announcement (\Callback\AudioHalBuilt): the
// callback gets the HAL's IAudioHalInfo (Argument1) and the build status (Argument2)
// while the HAL exists. Create inside a running machine; unregisters when destroyed.
class HalBuiltListener {
public:
    HalBuiltListener(void (*callback)(void* context, void* argument1, void* argument2), void* context);
    ~HalBuiltListener();
    HalBuiltListener(const HalBuiltListener&) = delete;
    HalBuiltListener& operator=(const HalBuiltListener&) = delete;

private:
    void* callbackObject_ = nullptr;
    void* registration_ = nullptr;
};

// Create inside a running machine, before the device starts; keep it until after.
class HalReportProbe {
public:
    HalReportProbe();
    ~HalReportProbe();
    HalReportProbe(const HalReportProbe&) = delete;
    HalReportProbe& operator=(const HalReportProbe&) = delete;

    // The last HAL built while the probe was registered.
    const std::optional<HalReport>& report() const { return report_; }

private:
    static void onBuilt(void* context, void* argument1, void* argument2);

    std::optional<HalReport> report_;
    HalBuiltListener listener_{&HalReportProbe::onBuilt, this};
};

} // namespace trvtest
