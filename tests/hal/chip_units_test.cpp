// The chips with fixed unit IDs: each unit's level rule between the device's value and the
// KS level, and what the device receives and what the user is shown once the chip starts.
#include <usb/usbaudio.h>

#include <sim/profiles/profiles.h>

#include "hal/started_hal.h"
#include "kernel/model/ChipFeatureUnits.h"

namespace {

using namespace trvtest;

// Converts decibels to the 16.16 fixed-point level the KS interfaces use: dB(-3) is -196608, and
// dB(1.5) is 0x18000, the 1.5 dB step seen in the range cases below.
constexpr LONG dB(double decibels) { return static_cast<LONG>(decibels * 65536.0); }
// The most negative LONG, which the read cases expect for the device value 0x8000 and the write
// cases turn back into 0x8000.
constexpr LONG kMinusInfinity = static_cast<LONG>(0x80000000);

// Each case feeds one device value through ChipLevelRead. The R3KD 9 rows show 192 device units
// per dB from an offset of -16: -16 - 192 * 37 = -7120 reads as -37 dB. The R3KD 13 rows show 256
// units per dB around 3456: 5760 is 3456 + 9 * 256.
TEST(ChipLevelRules, ReadTheDeviceValueAsTheChipMeansIt)
{
    struct Case { ChipLevelForm form; SHORT device; LONG level; const char* what; };
    const Case cases[] = {
        {ChipLevelTableA, -256, -62 * 256, "table A: row 1 sounds as row 1's presented value"},
        {ChipLevelTableA, 0, 0, "table A: top row"},
        {ChipLevelTableA, -9472, -9472 * 256, "table A: past the last row, the value itself"},
        {ChipLevelTableB, -512, -256 * 256, "table B: row 2"},
        {ChipLevelTableB, static_cast<SHORT>(0x8000), kMinusInfinity, "table B: minus infinity"},
        {ChipLevelR3KD9, -16, 0, "R3KD 9: -16 is 0 dB"},
        {ChipLevelR3KD9, -16 - 192 * 37, dB(-37), "R3KD 9: bottom"},
        {ChipLevelR3KD13, 3456, 0, "R3KD 13: 3456 is 0 dB"},
        {ChipLevelR3KD13, 0, dB(-13.5), "R3KD 13: bottom"},
        {ChipLevelR3KD13, 5760, dB(9), "R3KD 13: top"},
        {ChipLevelR3KA13, 0, dB(6), "R3KA 13/14: step 0 is +6 dB"},
        {ChipLevelR3KA13, -28 * 256, dB(-36), "R3KA 13/14: bottom"},
        {ChipLevelR3KA10, 3 * 256, dB(33), "R3KA 10-12: top"},
        {ChipLevelR3KA10, -23 * 256, dB(-6), "R3KA 10-12: bottom"},
        {ChipLevelR3KA10, static_cast<SHORT>(0x8000), kMinusInfinity, "R3KA 10-12: minus infinity"},
        {ChipLevelScaled3Over8, -256, -24576, "codec units 2/8/15: -1 dB on the wire is -3/8 dB"},
        {ChipLevelScaled3Over8, 256, dB(3), "codec units 2/8/15: positive x3"},
        {ChipLevelScaled3Over2, -256, dB(-1.5), "codec units 9/11: negative x3/2"},
    };
    // The case's text goes into the failure message, so a failing row names itself.
    for (const Case& c : cases) {
        EXPECT_EQ(ChipLevelRead(c.form, c.device), c.level) << c.what;
    }
}

// Encodes KS levels into device values with ChipLevelWrite. For example, -3 dB on R3KD 9 gives -16
// - 192 * 3 = -592, and 0x90001, one unit above dB(9), still lands on R3KD 13's top of 5760.
TEST(ChipLevelRules, WriteTheLevelAsTheChipEncodesIt)
{
    struct Case { ChipLevelForm form; LONG level; SHORT device; const char* what; };
    const Case cases[] = {
        {ChipLevelTableA, -19661, -512, "table A: -0.3 dB goes to the row below -62/256"},
        {ChipLevelTableA, kMinusInfinity, static_cast<SHORT>(0x8000), "table A: minus infinity"},
        {ChipLevelTableA, dB(-200), -37 * 256, "table A: below every row, the last"},
        {ChipLevelTableB, 0, 0, "table B: 0 dB"},
        {ChipLevelTableB, -192 * 256, -256, "table B: row 1 exactly"},
        {ChipLevelR3KD9, dB(-3), -592, "R3KD 9: -3 dB"},
        {ChipLevelR3KD13, 0, 3456, "R3KD 13: 0 dB"},
        {ChipLevelR3KD13, 0x90001, 5760, "R3KD 13: the reported top"},
        {ChipLevelR3KA13, dB(6), 0, "R3KA 13/14: +6 dB is step 0"},
        {ChipLevelScaled3Over8, -24576, -256, "codec units 2/8/15: inverse of the read"},
        {ChipLevelScaled3Over2, dB(3), 256, "codec units 9/11: inverse of the read"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChipLevelWrite(c.form, c.level), c.device) << c.what;
    }
}

// The read rule chosen for R3KA units 10 to 12 inverts the fixed write rule: every step
// of the reported range reads back as written.
TEST(ChipLevelRules, R3KAUnit10ReadsBackWhatWasWritten)
{
    // Walks the reported range from -6 dB to +33 dB in 1.5 dB steps, 27 levels in all. Failures
    // print the level in dB.
    for (LONG level = dB(-6); level <= dB(33); level += 0x18000) {
        EXPECT_EQ(ChipLevelRead(ChipLevelR3KA10, ChipLevelWrite(ChipLevelR3KA10, level)), level) << level / 65536.0;
    }
}

// Tests start a named profile before calling level or switches, because both query the graph that
// start builds. Each interface they return holds a reference that the test releases.
class FixedLayoutChip : public StartedHalTest {
protected:
    // An ASSERT failure here returns from this helper only; the calling test goes on.
    void startProfile(const char* name)
    {
        const sim::Profile& profile = *sim::findProfile(name);
        plug(sim::makeDevice(profile), profile.vendor);
        start();
        ASSERT_EQ(graph().buildStatus(), STATUS_SUCCESS);
    }
    IFeatureUnitLevel* level(LONG unitId)
    {
        // The tests below check for null before use, so a unit without this interface is expected
        // to yield null.
        return graph().query<IFeatureUnitLevel>(graph().entity(unitId), IID_IFeatureUnitLevel);
    }
    IFeatureUnitSwitch* switches(LONG unitId)
    {
        return graph().query<IFeatureUnitSwitch>(graph().entity(unitId), IID_IFeatureUnitSwitch);
    }
};

// The fields follow GetRange's output order: max, then min, then step.
struct RangeCase { LONG unit; LONG max, min, step; };

TEST_F(FixedLayoutChip, R3KDReportsFixedRangesAndSendsItsEncoding)
{
    startProfile("chip-r3kd");
    const RangeCase ranges[] = {
        {9, 0, dB(-37), dB(1)},
        {10, dB(22.5), 0, 0x18000},
        {13, 0x90001, dB(-13.5), 0x18000},
    };
    for (const RangeCase& r : ranges) {
        IFeatureUnitLevel* unit = level(r.unit);
        ASSERT_NE(unit, nullptr) << r.unit;
        LONG max = 0, min = 0, step = 0;
        EXPECT_EQ(unit->GetRange(UAC_FU_VOLUME, &max, &min, &step), STATUS_SUCCESS);
        EXPECT_EQ(max, r.max) << "unit " << r.unit;
        EXPECT_EQ(min, r.min) << "unit " << r.unit;
        EXPECT_EQ(step, r.step) << "unit " << r.unit;
        unit->Release();
    }
    IFeatureUnitLevel* master = level(9);
    IFeatureUnitLevel* trims = level(13);
    // Starts at 1 so that reading 0 shows GetLevel really wrote the value.
    LONG value = 1;
    EXPECT_EQ(trims->GetLevel(UAC_FU_VOLUME, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0) << "the chip's 3456 is 0 dB";
    EXPECT_EQ(master->SetLevel(UAC_FU_VOLUME, 0, dB(-3)), STATUS_SUCCESS);
    // The write rule turns -3 dB into -16 - 576 = -592.
    EXPECT_EQ(model_->current(9, UAC_FU_VOLUME, 0), -592);
    EXPECT_EQ(trims->SetLevel(UAC_FU_VOLUME, 1, dB(-1.5)), STATUS_SUCCESS);
    // KS channel 1 is written to the device's channel 2 as 3456 - 1.5 * 256 = 3072.
    EXPECT_EQ(model_->current(13, UAC_FU_VOLUME, 2), 3072) << "channel 2 without exchange";
    master->Release();
    trims->Release();
}

TEST_F(FixedLayoutChip, R3KAUnitsConvertBothWaysAndKeepSwitchesOnTheMaster)
{
    startProfile("chip-r3ka");
    IFeatureUnitLevel* post = level(13);
    IFeatureUnitLevel* channels = level(10);
    LONG max = 0, min = 0, step = 0;
    EXPECT_EQ(channels->GetRange(UAC_FU_VOLUME, &max, &min, &step), STATUS_SUCCESS);
    // The fixed rule decides the range, not the device's own range report.
    EXPECT_EQ(std::make_tuple(max, min, step), std::make_tuple(dB(33), dB(-6), 0x18000))
        << "whatever the device reports";
    EXPECT_EQ(post->SetLevel(UAC_FU_VOLUME, 0, dB(6)), STATUS_SUCCESS);
    // +6 dB on unit 13 is step 0 on the wire, and reads back as dB(6).
    EXPECT_EQ(model_->current(13, UAC_FU_VOLUME, 0), 0);
    LONG value = 0;
    EXPECT_EQ(post->GetLevel(UAC_FU_VOLUME, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, dB(6));
    // A level written to the channel unit must read back unchanged; this relies on the inverse
    // read rule tested above.
    EXPECT_EQ(channels->SetLevel(UAC_FU_VOLUME, 1, dB(12)), STATUS_SUCCESS);
    EXPECT_EQ(channels->GetLevel(UAC_FU_VOLUME, 1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, dB(12)) << "a written value reads back";
    post->Release();
    channels->Release();

    // Unit 14 exposes its switches on the master channel only. The mute reports one channel, so
    // channel 1 is refused with STATUS_INVALID_PARAMETER, while channel 0 reaches the device.
    IFeatureUnitSwitch* mic = switches(14);
    ULONG count = 0;
    EXPECT_EQ(mic->GetChannelCount(UAC_FU_MUTE, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(mic->SetSwitch(UAC_FU_AUTOMATIC_GAIN, 1, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mic->SetSwitch(UAC_FU_AUTOMATIC_GAIN, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(model_->current(14, UAC_FU_AUTOMATIC_GAIN, 0), 1);
    mic->Release();
}

} // namespace
