// The codec-register chip: its settings trimming the function, the codec programmed for
// the output configuration, the jack presets, the mute LED, the microphone switch, the
// software mute, and the status thread driving the LED from the chip's report.
#include <usb/usbaudio.h>

#include <host/report/engine_report.h>
#include <platform/registry_store.h>
#include <sim/profiles/profiles.h>

#include <algorithm>

#include "dsp/DspTestSupport.h"
#include "hal/started_hal.h"
#include "kernel/dsp/StreamProcessor.h"
#include "kernel/model/AudioEntity.h"

namespace {

using namespace trvtest;

constexpr uint16_t kListedProduct = 0x3E15;   // the device-table rows name it
constexpr uint16_t kUnlistedProduct = 0x3E16;
constexpr ULONG kSpeakers = 1, kHeadphones = 2, kOptical = 3;

class CodecChip : public StartedHalTest {
protected:
    // Plugs the chip (as another product when unlisted), presets settings, starts it.
    void startChip(std::vector<std::pair<std::u16string, ULONG>> settings = {}, uint16_t productId = kUnlistedProduct,
                   std::optional<sim::VendorData> vendor = std::nullopt)
    {
        sim::Profile profile = *sim::findProfile("chip-r3kb");
        profile.description.productId = productId;
        plug(sim::makeDevice(profile), vendor ? vendor : profile.vendor);
        const std::u16string path = machine().io().node(port_->physicalDeviceObject())->driverKey + u"\\Settings";
        machine().registry().createKey(path);
        for (const auto& [name, value] : settings) {
            std::vector<uint8_t> data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), 0, 0};
            machine().registry().setValue(path, name, {REG_DWORD, data});
        }
        start();
    }
    ITerminalInfo* configurations() { return graph().query<ITerminalInfo>(graph().entity(3), IID_ITerminalInfo); }
    uint16_t reg(std::size_t r) const { return (*model_->codecRegisters())[r]; }
    // The entity's first node of a kind.
    PAUDIOELEMENT nodeOf(LONG entityId, LONG kind)
    {
        auto* entity = static_cast<CAudioEntity*>(graph().entity(entityId));
        for (ULONG i = 0; entity != nullptr && i < entity->GetElementCount(); ++i) {
            if (entity->GetElement(i)->GetKind() == kind) {
                return entity->GetElement(i);
            }
        }
        return nullptr;
    }
    std::vector<LONG> sourcesOf(LONG entityId)
    {
        std::vector<LONG> sources(16);
        ULONG count = static_cast<ULONG>(sources.size());
        graph().entity(entityId)->GetSources(&count, sources.data());
        sources.resize(count);
        return sources;
    }
};

TEST_F(CodecChip, StartsWholeWithTheCodecProgrammedForSpeakers)
{
    startChip();
    ASSERT_EQ(graph().buildStatus(), STATUS_SUCCESS);
    // The codec is reset through register 5, then gets its cached registers back.
    const auto& writes = model_->codecWrites();
    auto reset = std::find_if(writes.begin(), writes.end(), [](const auto& w) { return w.reg == 5; });
    ASSERT_NE(reset, writes.end());
    EXPECT_EQ(reset->value, 0x0000);
    ASSERT_NE(reset + 1, writes.end());
    EXPECT_EQ((reset + 1)->reg, 5);
    EXPECT_EQ((reset + 1)->value, 0x3000);
    EXPECT_EQ(reg(2), 0xE000);
    EXPECT_EQ(reg(1) & 0x0002, 0x0002);
    EXPECT_EQ(reg(0) & 0x8000, 0);
    ITerminalInfo* terminal = configurations();
    ASSERT_NE(terminal, nullptr);
    ULONG kinds[3] = {};
    ASSERT_EQ(terminal->GetKindCount(), 3u);
    EXPECT_EQ(terminal->GetKinds(3, kinds), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(kinds, kinds + 3), (std::vector<ULONG>{kSpeakers, kHeadphones, kOptical}));
    terminal->Release();
    EXPECT_NE(nodeOf(3, NodeKindOutputTypeSelect), nullptr);
}

TEST_F(CodecChip, ConfigurationsProgramTheCodecAndConnectTheirPresetJacks)
{
    startChip();
    ITerminalInfo* terminal = configurations();
    ASSERT_NE(terminal, nullptr);
    EXPECT_EQ(terminal->SelectKind(7), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(terminal->SelectKind(kOptical), STATUS_SUCCESS);
    EXPECT_EQ(reg(2), 0xE7F8);
    EXPECT_EQ(reg(1) & 0x0002, 0);
    EXPECT_EQ(reg(0) & 0x8000, 0x8000);
    JackRecord jacks[3] = {};
    EXPECT_EQ(terminal->GetJackCount(2), 1u);
    ASSERT_EQ(terminal->GetJackDescriptions(sizeof(JackRecord), jacks, 2), STATUS_SUCCESS);
    EXPECT_EQ(jacks[0].ConnectionType, 5u);
    EXPECT_EQ(jacks[0].IsConnected, 1u);
    EXPECT_EQ(terminal->GetJackCount(0), 3u);
    EXPECT_EQ(terminal->GetJackDescriptions(sizeof(JackRecord) * 2, jacks, 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(terminal->GetJackDescriptions(sizeof(jacks), jacks, 0), STATUS_SUCCESS);
    const ULONG expectedMapping[] = {0x03, 0x0C, 0x30};
    const ULONG expectedColour[] = {0x00FF00, 0xFF8000, 0x000000};
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(jacks[j].ChannelMapping, expectedMapping[j]);
        EXPECT_EQ(jacks[j].Color, expectedColour[j]);
        EXPECT_EQ(jacks[j].IsConnected, 0u) << "speakers are not the configuration now";
    }
    ASSERT_EQ(terminal->SelectKind(kHeadphones), STATUS_SUCCESS);
    EXPECT_EQ(reg(2), 0xFFE0);
    terminal->Release();
}

TEST_F(CodecChip, SetJackConnectConnectsEveryPreset)
{
    startChip({{u"SetJackConnect", 1}});
    ITerminalInfo* terminal = configurations();
    JackRecord jacks[3] = {};
    for (ULONG index = 0; index < 3; ++index) {
        ASSERT_EQ(terminal->GetJackDescriptions(sizeof(jacks), jacks, index), STATUS_SUCCESS);
        EXPECT_EQ(jacks[0].IsConnected, 1u) << index;
    }
    terminal->Release();
}

TEST_F(CodecChip, WithoutHeadphonesAndOpticalOneConfigurationAndNoSelector)
{
    startChip({{u"SupportHPOut", 0}, {u"SupportSpdifOut", 0}});
    ITerminalInfo* terminal = configurations();
    ASSERT_NE(terminal, nullptr);
    EXPECT_EQ(terminal->GetKindCount(), 1u);
    terminal->Release();
    EXPECT_EQ(nodeOf(3, NodeKindOutputTypeSelect), nullptr);
}

// The mute LED follows every write of unit 13's mute: lit while muted, or while unmuted
// when the product wires the LED the other way round; without NeedMuteLED it is left alone.
TEST_F(CodecChip, MuteLedFollowsTheMute)
{
    struct Case { ULONG need, reverse; uint16_t muted, unmuted; };
    const Case cases[] = {{1, 0, 0x30, 0x10}, {1, 1, 0x10, 0x30}, {0, 0, 0xFFFF, 0xFFFF}};
    for (const Case& c : cases) {
        startChip({{u"NeedMuteLED", c.need}, {u"ReverseMuteLED", c.reverse}});
        PAUDIOELEMENT mute = nodeOf(13, NodeKindMute);
        ASSERT_NE(mute, nullptr);
        auto* control = graph().query<ISwitchControl>(mute, IID_ISwitchControl);
        const std::size_t before = model_->codecWrites().size();
        EXPECT_EQ(control->SetValue(0, 1), STATUS_SUCCESS);
        const uint16_t muted = model_->codecWrites().size() > before ? reg(1) & 0x30 : 0xFFFF;
        EXPECT_EQ(control->SetValue(0, 0), STATUS_SUCCESS);
        const uint16_t unmuted = model_->codecWrites().size() > before + 1 ? reg(1) & 0x30 : 0xFFFF;
        control->Release();
        EXPECT_EQ(muted, c.muted) << "NeedMuteLED " << c.need << " ReverseMuteLED " << c.reverse;
        EXPECT_EQ(unmuted, c.unmuted) << "NeedMuteLED " << c.need << " ReverseMuteLED " << c.reverse;
        EXPECT_EQ(reg(1) & 0x0002, 0x0002) << "the LED bits alone change";
        TearDown();
        SetUp();
    }
}

// The microphone switch writes register 1 bits 4-5 and nothing else of it.
TEST_F(CodecChip, MicrophoneSwitchWritesUnderItsMask)
{
    startChip({}, kListedProduct);
    ASSERT_EQ(graph().buildStatus(), STATUS_SUCCESS);
    PAUDIOELEMENT micSwitch = nodeOf(4, NodeKindMicSwitch);
    ASSERT_NE(micSwitch, nullptr) << "listed products get the switch";
    auto* control = graph().query<ISwitchControl>(micSwitch, IID_ISwitchControl);
    const uint16_t others = reg(1) & ~0x30;
    EXPECT_EQ(control->SetValue(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(reg(1), others | 0x10);
    EXPECT_EQ(control->SetValue(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(reg(1), others | 0x30);
    EXPECT_EQ(control->SetValue(1, 0), STATUS_INVALID_PARAMETER);
    control->Release();
    EXPECT_EQ(nodeOf(5, NodeKindMicSwitch), nullptr) << "the line input has none";
}

// Units 2, 8 and 15 of a listed product mute in software only; the mute clears PCM
// channel buffers, and for any other sample type zeroes the frames it is handed, no more.
TEST_F(CodecChip, SoftwareMuteSilencesPcmAndOtherFormats)
{
    startChip({}, kListedProduct);
    PAUDIOELEMENT mute = nodeOf(15, NodeKindMute);
    ASSERT_NE(mute, nullptr);
    auto* control = graph().query<ISwitchControl>(mute, IID_ISwitchControl);
    auto* processor = graph().query<IStreamProcessor>(mute, IID_IStreamProcessor);
    ASSERT_NE(processor, nullptr);
    const std::size_t requests = port_->controlRequests().size();
    EXPECT_EQ(control->SetValue(0, 1), STATUS_SUCCESS);
    EXPECT_TRUE(requestsSince(requests).empty()) << "the device never sees this mute";

    WAVEFORMATEXTENSIBLE ac3 = {};
    ac3.Format.wFormatTag = 0x0092;
    ac3.Format.nChannels = 2;
    ac3.Format.nBlockAlign = 4;
    std::vector<uint8_t> raw(64, 0xAB);
    EXPECT_EQ(processor->Process(&ac3, raw.data(), 10), STATUS_SUCCESS);
    EXPECT_TRUE(std::all_of(raw.begin(), raw.begin() + 40, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(raw.begin() + 40, raw.end(), [](uint8_t b) { return b == 0xAB; }));

    WAVEFORMATEXTENSIBLE pcm = ac3;
    pcm.Format.wFormatTag = 1;
    std::vector<FLOAT> left(8, 0.5f), right(8, -0.5f);
    FLOAT* channels[] = {left.data(), right.data()};
    EXPECT_EQ(control->SetValue(0, 0), STATUS_SUCCESS);
    processor->Process(&pcm, channels, 8);
    EXPECT_EQ(left[3], 0.5f) << "unmuted: untouched";
    EXPECT_EQ(control->SetValue(0, 1), STATUS_SUCCESS);
    processor->Process(&pcm, channels, 8);
    EXPECT_EQ(left[3], 0.0f);
    EXPECT_EQ(right[7], 0.0f);
    processor->Release();
    control->Release();
}

TEST_F(CodecChip, BothSixAndEightChannelSettingsFailTheStart)
{
    startChip({{u"Disable6ChOutSupported", 1}, {u"Disable8ChOutSupported", 1}});
    EXPECT_EQ(graph().buildStatus(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(machine().log().contains("both the 6- and the 8-channel output are disabled"));
}

// Disabled inputs leave the function with their terminals, their paths into the mixer and
// the record selector, and the stereo-mix source; with every input gone there is nothing
// to record and no capture interface.
TEST_F(CodecChip, DisabledInputsLeaveTheFunction)
{
    struct Case {
        std::vector<std::pair<std::u16string, ULONG>> settings;
        std::vector<LONG> gone;
        std::vector<LONG> selectorSources;  // empty: no selector
        bool captures;
    };
    const Case cases[] = {
        {{}, {}, {15, 11, 16}, true},  // the stereo mix is off by default
        {{{u"DisableStereoMixRecUnit", 0}}, {}, {15, 11, 16, 10}, true},
        {{{u"DisableMicInTerminal", 1}, {u"DisableStereoMixRecUnit", 0}}, {4, 8, 15}, {11, 16}, true},
        {{{u"DisableLineInRecUnit", 1}}, {11}, {15, 16}, true},
        {{{u"DisableMicInTerminal", 1}, {u"DisableLineInTerminal", 1}, {u"DisableSpdifInTerminal", 1}},
         {4, 5, 6, 8, 9, 10, 15, 11, 16, 12, 7}, {}, false},
    };
    for (const Case& c : cases) {
        startChip(c.settings);
        ASSERT_EQ(graph().buildStatus(), STATUS_SUCCESS);
        for (LONG id : c.gone) {
            EXPECT_EQ(graph().entity(id), nullptr) << "entity " << id;
        }
        if (c.selectorSources.empty()) {
            EXPECT_EQ(graph().entity(12), nullptr);
        } else {
            EXPECT_EQ(sourcesOf(12), c.selectorSources);
        }
        std::vector<host::StreamingSetting> settings;
        {
            auto lock = port_->lockDevice();
            settings = host::streamingSettings(port_->device());
        }
        const auto engines = host::describeEngines(fdo(), settings);
        EXPECT_EQ(std::any_of(engines.begin(), engines.end(), [](const auto& e) { return e.capture; }), c.captures);
        EXPECT_TRUE(std::any_of(engines.begin(), engines.end(), [](const auto& e) { return !e.capture; }));
        if (graph().entity(10) != nullptr) {
            auto mixerSources = sourcesOf(10);
            for (LONG id : c.gone) {
                EXPECT_EQ(std::count(mixerSources.begin(), mixerSources.end(), id), 0) << "mixer source " << id;
            }
        }
        TearDown();
        SetUp();
    }
}

// However large the device's configuration, the rebuild stays inside its scratch block:
// a configuration it cannot hold fails the start instead.
TEST_F(CodecChip, ConfigurationBeyondTheScratchBlockFailsTheStart)
{
    sim::Profile profile = *sim::findProfile("chip-r3kb");
    profile.description.productId = kUnlistedProduct;
    auto& formats = profile.description.function.streams[0].formats;
    formats.resize(20, formats.front());
    for (auto& format : formats) {
        for (uint32_t rate = 8000; format.sampleRates.size() < 80; rate += 100) {
            format.sampleRates.push_back(rate);
        }
    }
    sim::UsbDevice device(sim::buildDescriptors(profile.description));
    ASSERT_GT(device.descriptors().configuration.size(), 4096u);
    plug(std::move(device), profile.vendor);
    start();
    EXPECT_EQ(graph().buildStatus(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(machine().log().contains("does not fit its scratch block"));
}

// A chip revision that identifies itself as 0x9F, 3 has no eight-channel output: the
// playback terminal is described as 5.1.
TEST_F(CodecChip, RevisionWithoutEightChannelsPlaysSixChannels)
{
    sim::VendorData vendor = *sim::findProfile("chip-r3kb")->vendor;
    vendor.codec->idBytes = {{9, 0x9F}, {8, 3}};
    startChip({}, kUnlistedProduct, vendor);
    ASSERT_EQ(graph().buildStatus(), STATUS_SUCCESS);
    const UCHAR* playback = static_cast<CAudioEntity*>(graph().entity(1))->GetDescriptor();
    EXPECT_EQ(playback[7], 6);
    EXPECT_EQ(playback[8] | (playback[9] << 8), 0x3F);
}

// The listed product's status thread reads the chip's report every 50 ms and drives the
// LED through unit 11's mute byte: on at start, off once 30 reports in a row have the
// idle bit clear, on again once 30 have it set; short reports are ignored.
TEST_F(CodecChip, StatusThreadDrivesTheLedFromTheReport)
{
    startChip({}, kListedProduct);
    ASSERT_EQ(graph().buildStatus(), STATUS_SUCCESS);
    auto ledDrive = [&] { return model_->current(11, UAC_FU_MUTE, 0).value_or(-1); };
    EXPECT_EQ(ledDrive(), 1) << "driven at start";
    model_->setCodecStatus(0x00);
    machine().runFor(1600 * platform::kMillisecond);
    EXPECT_EQ(ledDrive(), 0);
    model_->setCodecStatus(0x10, 2);  // short: nothing changes however long
    machine().runFor(3000 * platform::kMillisecond);
    EXPECT_EQ(ledDrive(), 0);
    model_->setCodecStatus(0x10);
    machine().runFor(1600 * platform::kMillisecond);
    EXPECT_EQ(ledDrive(), 1);
    EXPECT_GT(model_->statusReportsRead(), 120u);
}

} // namespace
