// What the HAL says each stream may do: the record of one engine's own direction and
// stream type, the per-product rows a product can add, and the power state the HAL
// starts from, so that the first D0 writes the cached controls like any later one.
#include <host/pnp/system.h>
#include "support/hal_report.h"
#include <sim/audio/audio_device.h>
#include <sim/descriptors/descriptor_builder.h>
#include <sim/profiles/profiles.h>
#include <usb/usbaudio.h>

#include "hal/AudioHal.h"
#include "hal/ProductStreamCaps.h"
#include "hal/started_hal.h"
#include "support/machine_fixture.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);

namespace {

TEST(ProductStreamCaps, RowsAddToOrReplaceTheDerivedRecord)
{
    const ProductStreamCaps rows[] = {
        {0x1D6B, 0x3E20, 1, 7, ProductCapsAddMask, 0x800000, 0, 0},
        {0x1D6B, 0x3E21, 0, 2, ProductCapsReplace, 0x11, 12, 3},
        {0x1D6B, 0x3E22, 0, PRODUCT_CAPS_ANY_TYPE, ProductCapsAddMask, 0x100, 0, 0},
        {0, 0, 0, 0, ProductCapsAddMask, 0x4000, 0, 0},  // an unused row matches nothing
    };
    struct Case {
        const char* what;
        USHORT product;
        ULONG direction, type;
        ULONG mask, extra, feature;
    };
    const Case cases[] = {
        {"listed capture Mic gains a bit", 0x3E20, 1, 7, 0x800005, 1, 2},
        {"same product, render", 0x3E20, 0, 7, 0x5, 1, 2},
        {"same product, another capture type", 0x3E20, 1, 6, 0x5, 1, 2},
        {"own HP record", 0x3E21, 0, 2, 0x11, 12, 3},
        {"every render type", 0x3E22, 0, 9, 0x105, 1, 2},
        {"unlisted product", 0x0000, 0, 0, 0x5, 1, 2},
    };
    for (const Case& c : cases) {
        StreamCapsRecord record{};
        record.ulMask = 0x5;
        record.ulExtra = 1;
        record.ulFeature = 2;
        ApplyProductStreamCaps(rows, ARRAYSIZE(rows), c.product == 0 ? 0x1234 : 0x1D6B, c.product, c.direction, c.type,
                               &record);
        EXPECT_EQ(record.ulMask, c.mask) << c.what;
        EXPECT_EQ(record.ulExtra, c.extra) << c.what;
        EXPECT_EQ(record.ulFeature, c.feature) << c.what;
    }
}

// Reads GetStreamInfo for a few indexes while the HAL is being started.
class StreamInfoProbe {
public:
    std::vector<StreamCapsRecord> records;

private:
    static void onBuilt(void* context, void* argument1, void*)
    {
        auto* self = static_cast<StreamInfoProbe*>(context);
        auto* hal = static_cast<CAudioHal*>(static_cast<IAudioHalInfo*>(argument1));
        self->records.clear();
        for (ULONG index : {0u, 1u, 7u}) {
            StreamCapsRecord record{};
            EXPECT_EQ(hal->GetStreamInfo(index, &record), STATUS_SUCCESS);
            self->records.push_back(record);
        }
    }
    trvtest::HalBuiltListener listener_{&StreamInfoProbe::onBuilt, this};
};

class StreamCaps : public MachineTest {};

TEST_F(StreamCaps, StreamInfoAnswersForEachEngine)
{
    // The R3KF chip (an ASIO-capable record) with headphones and an S/PDIF output, one
    // streaming interface each: the S/PDIF engine has no capabilities of its own.
    sim::Profile profile = *sim::findProfile("chip-r3kf");
    auto& f = profile.description.function;
    f.entities.push_back(sim::InputTerminal{.id = 4, .terminalType = UAC_TERMINAL_USB_STREAMING});
    f.entities.push_back(sim::OutputTerminal{.id = 5, .terminalType = UAC_TERMINAL_SPDIF_INTERFACE, .sourceId = 4});
    f.streams.push_back(f.streams.front());
    f.streams.back().terminalLink = 4;
    sim::UsbDevice device(sim::buildDescriptors(profile.description));
    sim::attachAudioModel(device, profile.vendor);

    StreamInfoProbe probe;
    host::System system;
    ASSERT_TRUE(system.loadDriver(&DriverEntry));
    system.addAndStart(system.plug(std::move(device)));
    ASSERT_EQ(probe.records.size(), 3u);
    EXPECT_EQ(probe.records[0].ulMask, 0x3E10A0u) << "headphones";
    EXPECT_EQ(probe.records[0].ulFeature, 65u) << "headphones";
    EXPECT_EQ(probe.records[1].ulMask, 0u) << "S/PDIF";
    EXPECT_EQ(probe.records[1].ulFeature, 0u) << "S/PDIF";
    EXPECT_EQ(probe.records[2].ulFeature, 0u) << "past the end: the last engine, S/PDIF";
}

class HalPower : public trvtest::StartedHalTest {};

TEST_F(HalPower, FirstD0WritesTheCachedControls)
{
    plugAndStart(sim::findProfile("headphone-amp")->description, sim::findProfile("headphone-amp")->vendor);
    ASSERT_EQ(graph().buildStatus(), STATUS_SUCCESS);
    const std::size_t before = port_->controlRequests().size();
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    EXPECT_EQ(PoRequestPowerIrp(fdo(), IRP_MN_SET_POWER, d0, nullptr, nullptr, nullptr), STATUS_PENDING);
    int writes = 0;
    for (const sim::SetupPacket& setup : requestsSince(before)) {
        writes += setup.request == 0x01 && (setup.index >> 8) == 2 ? 1 : 0;  // SET_CUR to the feature unit
    }
    EXPECT_EQ(writes, 3) << "the master mute and the volume of channels 1 and 2";
}

} // namespace
