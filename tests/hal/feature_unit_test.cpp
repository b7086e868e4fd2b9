// Feature-unit requests on the wire: logical channels to channel numbers (master only,
// stereo without master, the 7.1 exchange) and the value conversions, seen by the device.
#include <usb/usbaudio.h>

#include <set>

#include "hal/started_hal.h"

namespace {

using namespace trvtest;

constexpr uint32_t kVolume = sim::controlBit(UAC_FU_VOLUME);
constexpr uint32_t kBass = sim::controlBit(UAC_FU_BASS);
constexpr uint32_t kMute = sim::controlBit(UAC_FU_MUTE);
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;

// IT1 -> FU2 (volume on the master only) -> FU3 (volume on channels 1 and 2) ->
// FU4 (volume on eight channels) -> FU7 (volume on six channels) -> FU5 (bass on the
// master) -> OT6.
sim::DeviceDescription featureUnits()
{
    sim::DeviceDescription d;
    d.vendorId = 0x1D6B;
    d.productId = 0x3E7F;
    d.function.entities = {
        sim::InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING, .channels = 8, .channelConfig = 0x63F},
        sim::FeatureUnit{.id = 2, .sourceId = 1, .controls = {kVolume}},
        sim::FeatureUnit{.id = 3, .sourceId = 2, .controls = {0, kVolume, kVolume}},
        sim::FeatureUnit{.id = 4, .sourceId = 3, .controls = {0, kVolume, kVolume, kVolume, kVolume, kVolume, kVolume, kVolume, kVolume}},
        sim::FeatureUnit{.id = 7, .sourceId = 4, .controls = {0, kVolume, kVolume, kVolume, kVolume, kVolume, kVolume}},
        sim::FeatureUnit{.id = 5, .sourceId = 7, .controls = {kBass}},
        sim::OutputTerminal{.id = 6, .terminalType = UAC_TERMINAL_SPEAKER, .sourceId = 5},
    };
    return d;
}

class FeatureUnitRequests : public StartedHalTest {
protected:
    void SetUp() override
    {
        StartedHalTest::SetUp();
        plugAndStart(featureUnits());
        ASSERT_EQ(graph().buildStatus(), STATUS_SUCCESS);
    }
    IFeatureUnitLevel* level(LONG unitId)
    {
        return graph().query<IFeatureUnitLevel>(graph().entity(unitId), IID_IFeatureUnitLevel);
    }
};

TEST_F(FeatureUnitRequests, LogicalChannelsAddressTheirChannelNumbers)
{
    struct Case {
        LONG unit;
        ULONG logical;
        int wire;  // -1: rejected before any request
    };
    const Case cases[] = {
        {2, 0, 0}, {2, 1, -1},                           // master only
        {3, 0, 1}, {3, 1, 2},  {3, 2, -1},               // stereo on channels 1 and 2
        {4, 0, 1}, {4, 3, 4},  {4, 4, 7}, {4, 5, 8},     // 7.1: 5/6 and 7/8 exchanged
        {4, 6, 5}, {4, 7, 6},  {4, 8, -1},
        {7, 4, 5}, {7, 5, 6},                            // 5.1: nothing to exchange with
    };
    for (const Case& c : cases) {
        IFeatureUnitLevel* unit = level(c.unit);
        ASSERT_NE(unit, nullptr);
        const std::size_t before = port_->controlRequests().size();
        NTSTATUS status = unit->SetLevel(UAC_FU_VOLUME, c.logical, -10 << 16);
        unit->Release();
        auto sent = requestsSince(before);
        std::string where = "unit " + std::to_string(c.unit) + " logical " + std::to_string(c.logical);
        if (c.wire < 0) {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << where;
            EXPECT_TRUE(sent.empty()) << where;
            continue;
        }
        EXPECT_EQ(status, STATUS_SUCCESS) << where;
        ASSERT_EQ(sent.size(), 1u) << where;
        EXPECT_EQ(sent[0].request, kSetCur) << where;
        EXPECT_EQ(sent[0].value, (UAC_FU_VOLUME << 8) | c.wire) << where;
        EXPECT_EQ(sent[0].index >> 8, c.unit) << where;
        EXPECT_EQ(model_->current(static_cast<uint8_t>(c.unit), UAC_FU_VOLUME, static_cast<uint8_t>(c.wire)), -10 * 256)
            << where;
    }
}

TEST_F(FeatureUnitRequests, LevelsAreConvertedBothWays)
{
    struct Case {
        const char* what;
        LONG unit;
        ULONG selector;
        LONG value;
        int16_t onWire;  // what the device holds afterwards
        LONG readBack;
    };
    const Case cases[] = {
        {"-0.5 dB volume", 2, UAC_FU_VOLUME, static_cast<LONG>(0xFFFF8000), static_cast<int16_t>(0xFF80),
         static_cast<LONG>(0xFFFF8000)},
        {"minus infinity", 2, UAC_FU_VOLUME, static_cast<LONG>(0x80000000), INT16_MIN, static_cast<LONG>(0xFF800000)},
        {"+6 dB bass", 5, UAC_FU_BASS, 6 << 16, 24, 6 << 16},
        {"-12 dB bass", 5, UAC_FU_BASS, -12 * 65536, -48, -12 * 65536},
    };
    for (const Case& c : cases) {
        IFeatureUnitLevel* unit = level(c.unit);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->SetLevel(c.selector, 0, c.value), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(model_->current(static_cast<uint8_t>(c.unit), static_cast<uint8_t>(c.selector), 0), c.onWire) << c.what;
        LONG read = 0;
        EXPECT_EQ(unit->GetLevel(c.selector, 0, &read), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(read, c.readBack) << c.what;
        unit->Release();
    }
}

// A four-channel unit with mute on channels 1 and 3 only and volume on all four, as
// real devices have: it starts, and each control's logical channels reach exactly the
// channels that carry it.
class GappedFeatureUnit : public StartedHalTest {
protected:
    void SetUp() override
    {
        StartedHalTest::SetUp();
        sim::DeviceDescription d;
        d.vendorId = 0x1D6B;
        d.productId = 0x3E7E;
        d.function.entities = {
            sim::InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING, .channels = 4, .channelConfig = 0x33},
            sim::FeatureUnit{.id = 2, .sourceId = 1, .controls = {0, kMute | kVolume, kVolume, kMute | kVolume, kVolume}},
            sim::OutputTerminal{.id = 3, .terminalType = UAC_TERMINAL_SPEAKER, .sourceId = 2},
        };
        d.function.streams = {sim::StreamingInterface{
            .terminalLink = 1,
            .formats = {sim::PcmFormat{.channels = 4, .subslotBytes = 2, .bitResolution = 16, .sampleRates = {48000}}}}};
        plugAndStart(d);
    }
    // The channel numbers that requests of one kind for one control of unit 2 went to.
    std::set<int> channelsOnWire(uint8_t request, uint8_t selector) const
    {
        std::set<int> channels;
        for (const sim::SetupPacket& setup : requestsSince(0)) {
            if (setup.request == request && (setup.index >> 8) == 2 && (setup.value >> 8) == selector) {
                channels.insert(setup.value & 0xFF);
            }
        }
        return channels;
    }
};

TEST_F(GappedFeatureUnit, StartsWithEachControlOnItsOwnChannels)
{
    ASSERT_EQ(graph().buildStatus(), STATUS_SUCCESS);
    // Node creation reads every channel and the start writes every cached value back.
    EXPECT_EQ(channelsOnWire(kGetCur, UAC_FU_MUTE), (std::set<int>{1, 3}));
    EXPECT_EQ(channelsOnWire(kSetCur, UAC_FU_MUTE), (std::set<int>{1, 3}));
    EXPECT_EQ(channelsOnWire(kGetCur, UAC_FU_VOLUME), (std::set<int>{1, 2, 3, 4}));
    EXPECT_EQ(channelsOnWire(kSetCur, UAC_FU_VOLUME), (std::set<int>{1, 2, 3, 4}));

    auto* unit = graph().query<IFeatureUnitSwitch>(graph().entity(2), IID_IFeatureUnitSwitch);
    ASSERT_NE(unit, nullptr);
    ULONG count = 0;
    EXPECT_EQ(unit->GetChannelCount(UAC_FU_MUTE, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(unit->SetSwitch(UAC_FU_MUTE, 1, 1), STATUS_SUCCESS);
    EXPECT_EQ(model_->current(2, UAC_FU_MUTE, 3), 1);
    EXPECT_EQ(model_->current(2, UAC_FU_MUTE, 2), std::nullopt);
    EXPECT_EQ(unit->SetSwitch(UAC_FU_MUTE, 2, 1), STATUS_INVALID_PARAMETER);
    unit->Release();
}

} // namespace
