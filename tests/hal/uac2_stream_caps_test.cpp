// The class 2.0 HAL's capability records per direction and stream type: what a wave
// filter of each endpoint may offer, and the S/PDIF feature that only a device with one
// stream engine reports.
#include <gtest/gtest.h>

#include "adapter/UsbAudioAdapter.h"
#include "hal/AudioHal.h"
#include "support/machine_fixture.h"

namespace {

// A class 2.0 HAL with a given record (a "T1AA" chip's) and a given number of engines.
class RecordHal final : public CAudioHalUac2 {
public:
    RecordHal(CUSBAudioAdapter* adapter, ULONG engines) : CAudioHalUac2(nullptr, adapter), engines_(engines)
    {
        m_Caps.ulMask = 0x3FE06F;
        m_Caps.ulExtra = 7;
        m_Caps.ulFeature = 3;
    }
    ULONG GetStreamEngineCount() override { return engines_; }

private:
    ULONG engines_;
};

class Uac2StreamCaps : public MachineTest {};

TEST_F(Uac2StreamCaps, RecordFollowsDirectionTypeAndEngineCount)
{
    struct Case {
        const char* what;
        ULONG engines, direction, type;
        ULONG mask, feature;
    };
    const Case cases[] = {
        {"S/PDIF render, the only engine", 1, 0, 3, 0, 3},
        {"S/PDIF render beside a capture engine", 2, 0, 3, 0, 0},
        {"headphone render", 2, 0, 2, 0x3FE06F & 0x3FE0FF, 3},
        {"microphone capture", 2, 1, 7, 0x3FE06F & 0x28000, 18},
        {"line capture", 2, 1, 6, 0, 18},
        {"S/PDIF capture", 2, 1, 3, 0, 0},
    };
    auto* adapter = new (NonPagedPool, 'PcCr') CUSBAudioAdapter(nullptr);
    adapter->AddRef();
    for (const Case& c : cases) {
        auto* hal = new (NonPagedPool, 'UAC2') RecordHal(adapter, c.engines);
        hal->NonDelegatingAddRef();
        StreamCapsRecord record = {};
        EXPECT_EQ(hal->GetStreamCaps(c.direction, c.type, &record), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(record.ulMask, c.mask) << c.what;
        EXPECT_EQ(record.ulExtra, 0u) << c.what;
        EXPECT_EQ(record.ulFeature, c.feature) << c.what;
        hal->NonDelegatingRelease();
    }
    adapter->Release();
}

} // namespace
