// The HAL variant and its capability record per identification branch, and what the
// class 1.0 walk builds for the headset, seen through the HAL report.
#include <host/pnp/system.h>
#include "support/hal_report.h"
#include <sim/audio/audio_device.h>
#include <sim/profiles/profiles.h>

#include "support/machine_fixture.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);

namespace {

class HalVariant : public MachineTest {
protected:
    std::optional<trvtest::HalReport> start(sim::UsbDevice device)
    {
        trvtest::HalReportProbe probe;
        host::System system;
        EXPECT_TRUE(system.loadDriver(&DriverEntry));
        host::UsbPort& port = system.plug(std::move(device));
        system.addAndStart(port);
        return probe.report();
    }
};

TEST_F(HalVariant, IdentificationChoosesClassAndRecord)
{
    struct Case { const char* profile; const char* halClass; uint32_t mask, extra, feature; NTSTATUS build; };
    const Case cases[] = {
        {"headphone-amp", "CAudioHalUac1", 0, 0, 0, STATUS_SUCCESS},  // no identification string
        {"chip-r3ka", "CAudioHalR3KA", 0x3FE02F, 12, 0, STATUS_SUCCESS},
        {"chip-r3kd", "CAudioHalR3KD", 0x0F, 0, 0, STATUS_SUCCESS},
        {"chip-r3kf", "CAudioHalUac1", 0x3E10A0, 0, 65, STATUS_SUCCESS},
        {"chip-vql4x0", "CAudioHalUac1", 0x3E087, 0, 2, STATUS_SUCCESS},
        {"chip-vql4x2", "CAudioHalUac1", 0x3E10A4, 0, 65, STATUS_SUCCESS},
        {"chip-r3kb", "CAudioHalR3KB", 0x3FE00F, 0, 0, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        auto report = start(sim::makeAudioDevice(*sim::findProfile(c.profile)));
        ASSERT_TRUE(report) << c.profile;
        EXPECT_EQ(report->halClass, c.halClass) << c.profile;
        EXPECT_EQ(report->mask, c.mask) << c.profile;
        EXPECT_EQ(report->extra, c.extra) << c.profile;
        EXPECT_EQ(report->feature, c.feature) << c.profile;
        EXPECT_EQ(report->buildStatus, c.build) << c.profile;
    }
}

TEST_F(HalVariant, FailedChipRequestStopsTheBuild)
{
    // A VQL4X0 chip that does not answer its identification bytes.
    sim::UsbDevice device = sim::makeDevice(*sim::findProfile("chip-vql4x0"));
    sim::attachAudioModel(device, sim::VendorData{});
    auto report = start(std::move(device));
    ASSERT_TRUE(report);
    EXPECT_FALSE(NT_SUCCESS(report->buildStatus));
    EXPECT_TRUE(report->nodes.empty());
}

TEST_F(HalVariant, HeadsetGraph)
{
    auto report = start(sim::makeAudioDevice(*sim::findProfile("headset")));
    ASSERT_TRUE(report);
    ASSERT_EQ(report->buildStatus, STATUS_SUCCESS);
    // Node numbers run from 0 in creation order.
    for (std::size_t i = 0; i < report->nodes.size(); ++i) {
        EXPECT_EQ(report->nodes[i].id, static_cast<int32_t>(i));
    }
    std::vector<int32_t> kinds;
    for (const auto& n : report->nodes) kinds.push_back(n.kind);
    // IT1 pin, FU2 mute+volume, OT3 two pins + type select, IT4 pin, FU5 mute+volume+agc,
    // MU6 sum, SU7 selector, OT8 pin.
    EXPECT_EQ(kinds, (std::vector<int32_t>{0, 2, 3, 1, 1, 13, 0, 2, 3, 6, 5, 4, 1}));
    // The volume is chained after the mute; the first output pin fed by the volume.
    EXPECT_EQ(report->nodes[2].sources, std::vector<int32_t>{1});
    EXPECT_EQ(report->nodes[3].sources, std::vector<int32_t>{2});
    EXPECT_EQ(report->nodes[4].sources, std::vector<int32_t>{3});
    EXPECT_EQ(report->nodes[5].sources, std::vector<int32_t>{3});
    // Sum and selector take the upstream entities' last nodes.
    EXPECT_EQ(report->nodes[10].sources, (std::vector<int32_t>{0, 9}));
    EXPECT_EQ(report->nodes[11].sources, (std::vector<int32_t>{9, 10}));
    // Volume range from the device: -60..0 dB in 1 dB steps, initial -20 dB.
    ASSERT_TRUE(report->nodes[2].range);
    EXPECT_EQ(*report->nodes[2].range, (std::array<int32_t, 3>{0, -60 << 16, 1 << 16}));
    EXPECT_EQ(report->nodes[2].values, (std::vector<int32_t>{-20 << 16, -20 << 16}));
}

} // namespace
