// The AudioStreaming walk as the HAL runs it at start: the engines it creates, their
// formats and masks, their elements on the topology and the nodes the driver adds.
#include <host/pnp/system.h>
#include "support/hal_report.h"
#include <sim/audio/audio_device.h>
#include <sim/descriptors/descriptor_builder.h>
#include <sim/profiles/profiles.h>
#include <usb/usbaudio.h>

#include <algorithm>
#include <functional>
#include <set>

#include "hal/AudioHal.h"
#include "streaming/streaming_device.h"
#include "support/machine_fixture.h"

// Declared here so start() can pass the driver's entry point to loadDriver.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);

namespace {

// One stream engine as the HAL saw it, copied out during the build announcement so the tests can
// inspect it after the HAL is gone.
struct EngineSeen {
    bool capture = false;
    ULONG streamType = 0;
    std::vector<WAVEFORMATEXTENSIBLE> formats;
    // The tests below read kind 0 as the input pin and kind 1 as an output pin; any other kind is
    // a node such as the mute.
    std::vector<std::pair<LONG, LONG>> elements;  // id, kind
};

// Registered on the HAL's build announcement: reads the engines while the HAL exists.
class EngineProbe {
public:
    std::vector<EngineSeen> engines;
    NTSTATUS status = STATUS_PENDING;

private:
    // Called with this probe as context (bound at listener_), the HAL as an IAudioHalInfo pointer
    // in argument1 and a pointer to the build status in argument2; the HAL is cast through that
    // interface first because that is the pointer type it was passed as.
    static VOID onBuilt(PVOID context, PVOID argument1, PVOID argument2)
    {
        auto* self = static_cast<EngineProbe*>(context);
        auto* hal = static_cast<CAudioHal*>(static_cast<IAudioHalInfo*>(argument1));
        self->status = *static_cast<NTSTATUS*>(argument2);
        // Each announcement replaces the previous snapshot, so after several builds only the last
        // one is kept.
        self->engines.clear();
        for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i) {
            PSTREAMENGINE engine = nullptr;
            // An engine the HAL refuses to return is skipped, so positions in engines can differ
            // from the HAL's own indices.
            if (!NT_SUCCESS(hal->GetStreamEngine(i, &engine))) {
                continue;
            }
            EngineSeen seen;
            seen.capture = engine->IsCapture();
            seen.streamType = engine->GetStreamType();
            for (ULONG f = 0; f < engine->GetFormatCount(); ++f) {
                WAVEFORMATEXTENSIBLE format{};
                // The result is not checked; a slot that fails stays the zeroed format.
                engine->GetFormat(f, &format);
                seen.formats.push_back(format);
            }
            for (ULONG e = 0; e < engine->GetElementCount(); ++e) {
                PUNKNOWN element = nullptr;
                engine->GetElement(e, &element);
                auto* node = static_cast<PAUDIOELEMENT>(element);
                seen.elements.emplace_back(node->GetId(), node->GetKind());
            }
            self->engines.push_back(std::move(seen));
        }
    }
    // Members are constructed in declaration order, so engines and status exist before the
    // listener binds onBuilt to this probe.
    trvtest::HalBuiltListener listener_{&EngineProbe::onBuilt, this};
};

// Rewrites every AudioStreaming FORMAT_TYPE descriptor of a configuration.
void forEachFormatType(std::vector<uint8_t>& config, const std::function<void(uint8_t*)>& edit)
{
    bool streaming = false;
    // Steps by each descriptor's bLength; it stops when fewer than two bytes remain or a length
    // below 2 appears, since a zero length would never advance.
    for (std::size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
        uint8_t* d = &config[at];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // Bytes 5 and 6 are bInterfaceClass and bInterfaceSubClass: audio (1) and streaming
            // (2). Every interface descriptor resets the flag, so only class-specific descriptors
            // following an AudioStreaming interface are edited.
            streaming = d[5] == 1 && d[6] == 2;
        } else if (streaming && d[1] == 0x24 && d[2] == 2) {
            edit(d);
        }
    }
}

class AudioStreamingParse : public MachineTest {
protected:
    struct Result {
        NTSTATUS status;
        std::vector<EngineSeen> engines;
        std::vector<trvtest::NodeReport> nodes;
    };
    // The probes are declared before the system, so they are destroyed after it; the return copies
    // their contents before any of them go away.
    Result start(sim::UsbDevice device)
    {
        EngineProbe probe;
        trvtest::HalReportProbe nodes;
        host::System system;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions
        // returning void.
        EXPECT_TRUE(system.loadDriver(&DriverEntry));
        host::UsbPort& port = system.plug(std::move(device));
        system.addAndStart(port);
        // Without a report the node list is empty, so a test that indexes nodes fails its size
        // assertion instead of reading past the end.
        return {probe.status, probe.engines, nodes.report() ? nodes.report()->nodes : std::vector<trvtest::NodeReport>{}};
    }
    Result start(const sim::DeviceDescription& description, const std::function<void(uint8_t*)>& edit = {})
    {
        // The edit is applied to the raw configuration bytes before the device is built from the
        // set, so the device reports the edited descriptors.
        sim::DescriptorSet set = sim::buildDescriptors(description);
        if (edit) {
            forEachFormatType(set.configuration, edit);
        }
        sim::UsbDevice device(set);
        sim::attachAudioModel(device);
        return start(std::move(device));
    }
    // The sample rate of each format in engine order, duplicates kept, so a rate offered by two
    // alternate settings appears twice.
    static std::vector<ULONG> rates(const EngineSeen& engine)
    {
        std::vector<ULONG> out;
        for (const auto& f : engine.formats) out.push_back(f.Format.nSamplesPerSec);
        return out;
    }
};

// Two discrete rates turned into a continuous range [first, second].
void makeContinuous(uint8_t* d)
{
    // Byte 7 is bSamFreqType; 0 makes the two 3-byte rates that follow the lower and upper bound.
    // With exactly two discrete rates the descriptor already holds those two entries, so only the
    // count changes.
    d[7] = 0;
}

TEST_F(AudioStreamingParse, ContinuousRangeTakesTheRateTableWithinItsBounds)
{
    auto description = streaming_test::duplexDescription(false);
    description.function.streams[0].formats = {{.channels = 2, .subslotBytes = 2, .bitResolution = 16,
                                                .sampleRates = {44100, 96000}}};
    Result r = start(description, makeContinuous);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.engines.size(), 2u);
    // The range 44100–96000 keeps the driver's table rates inside it: 44100, 48000, 88200 and
    // 96000, in ascending order.
    EXPECT_EQ(rates(r.engines[0]), (std::vector<ULONG>{44100, 48000, 88200, 96000}));

    description.function.streams[0].formats[0].sampleRates = {8000, 200000};
    EXPECT_EQ(start(description, makeContinuous).status, STATUS_INVALID_PARAMETER) << "above the rate table";
}

TEST_F(AudioStreamingParse, FormatsCarryAlignmentAndChannelMasks)
{
    // The duplex device: playback 16 and 24 bit stereo, recording 16-bit stereo.
    Result r = start(streaming_test::duplexDescription(false));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.engines.size(), 2u);
    const EngineSeen& render = r.engines[0];
    const EngineSeen& capture = r.engines[1];
    EXPECT_FALSE(render.capture);
    EXPECT_TRUE(capture.capture);
    ASSERT_EQ(render.formats.size(), 6u) << "each rate once per alternate setting";
    // Index 3 is the first rate of the second alternate setting, the 24-bit one (three rates per
    // setting).
    const WAVEFORMATEXTENSIBLE& f24 = render.formats[3];
    EXPECT_EQ(f24.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    // Two channels times three bytes gives a block of 6, and nAvgBytesPerSec is that block times
    // the rate.
    EXPECT_EQ(f24.Format.nBlockAlign, 6);
    EXPECT_EQ(f24.Format.wBitsPerSample, 24);
    EXPECT_EQ(f24.Format.nAvgBytesPerSec, 6u * f24.Format.nSamplesPerSec);
    // 22 is the size of the extensible fields after WAVEFORMATEX.
    EXPECT_EQ(f24.Format.cbSize, 22);
    EXPECT_TRUE(IsEqualGUID(f24.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    // 3 is front left and front right.
    for (const auto& f : render.formats) EXPECT_EQ(f.dwChannelMask, 3u);
    // Capture below four channels: every rate with mask 3, then again with mask 0.
    ASSERT_EQ(capture.formats.size(), 6u);
    EXPECT_EQ(rates(capture), (std::vector<ULONG>{44100, 48000, 96000, 44100, 48000, 96000}));
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(capture.formats[i].dwChannelMask, i < 3 ? 3u : 0u);

    // Six channels: 0x3F on playback, no mask (and no second copy) on recording. A
    // headphone output would offer only stereo, so the six channels go to speakers.
    auto six = streaming_test::duplexDescription(false);
    // std::get throws if entity 1 is not an OutputTerminal, so this relies on the duplex layout
    // putting the headphones there.
    std::get<sim::OutputTerminal>(six.function.entities[1]).terminalType = UAC_TERMINAL_SPEAKER;
    for (auto& s : six.function.streams) {
        s.formats = {{.channels = 6, .subslotBytes = 2, .bitResolution = 16, .sampleRates = {48000}}};
    }
    r = start(six);
    ASSERT_EQ(r.engines.size(), 2u);
    ASSERT_EQ(r.engines[0].formats.size(), 1u);
    // 0x3F is the six-channel 5.1 speaker mask.
    EXPECT_EQ(r.engines[0].formats[0].dwChannelMask, 0x3Fu);
    ASSERT_EQ(r.engines[1].formats.size(), 1u);
    EXPECT_EQ(r.engines[1].formats[0].dwChannelMask, 0u);
}

TEST_F(AudioStreamingParse, PinsWithNothingBetweenGetASoftwareMute)
{
    // Interface 1: USB streaming IT1 straight into the headphones OT2.
    Result r = start(streaming_test::duplexDescription(false));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    const EngineSeen& render = r.engines[0];
    ASSERT_EQ(render.elements.size(), 3u);
    LONG inputPin = -1, outputPin = -1, mute = -1;
    for (auto [id, kind] : render.elements) {
        (kind == 0 ? inputPin : kind == 1 ? outputPin : mute) = id;
    }
    ASSERT_GE(mute, 0);
    // Element ids index the node report directly, so its size is checked before nodes[mute] and
    // nodes[outputPin] are read.
    ASSERT_LT(static_cast<std::size_t>(std::max(mute, outputPin)), r.nodes.size());
    EXPECT_EQ(r.nodes[mute].kind, 2);
    EXPECT_EQ(r.nodes[mute].sources, std::vector<int32_t>{inputPin}) << "the mute follows the input pin";
    EXPECT_EQ(r.nodes[outputPin].sources, std::vector<int32_t>{mute}) << "and feeds the output pin";
}

TEST_F(AudioStreamingParse, RenderReachesEveryOutputType)
{
    // The headset's playback terminal has two selectable output types: two OutputPins.
    Result r = start(sim::makeAudioDevice(*sim::findProfile("headset")));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    auto render = std::find_if(r.engines.begin(), r.engines.end(), [](const EngineSeen& e) { return !e.capture; });
    ASSERT_NE(render, r.engines.end());
    std::multiset<LONG> ids;
    int outputPins = 0;
    // A multiset is used so that an id listed twice is counted twice by the check below.
    for (auto [id, kind] : render->elements) {
        ids.insert(id);
        outputPins += kind == 1 ? 1 : 0;
    }
    EXPECT_EQ(outputPins, 2);
    for (LONG id : ids) EXPECT_EQ(ids.count(id), 1u) << "node " << id << " listed once";
    EXPECT_TRUE(ids.contains(0) && ids.contains(1) && ids.contains(2)) << "the input pin, mute and volume";
    auto capture = std::find_if(r.engines.begin(), r.engines.end(), [](const EngineSeen& e) { return e.capture; });
    ASSERT_NE(capture, r.engines.end());
    EXPECT_GE(capture->elements.size(), 3u);
}

TEST_F(AudioStreamingParse, StreamTypesNameTheEndpoints)
{
    // Headphones out and a microphone in.
    Result duplex = start(streaming_test::duplexDescription(false));
    ASSERT_EQ(duplex.engines.size(), 2u);
    // The values the driver assigns to a headphone output and to a microphone input.
    EXPECT_EQ(duplex.engines[0].streamType, 2u);
    EXPECT_EQ(duplex.engines[1].streamType, 7u);

    // A microphone and a line input selected onto one recording endpoint: a recording mix.
    auto twoInputs = streaming_test::duplexDescription(false);
    twoInputs.function.entities = {
        sim::InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING},
        sim::OutputTerminal{.id = 2, .terminalType = UAC_TERMINAL_HEADPHONES, .sourceId = 1},
        sim::InputTerminal{.id = 3, .terminalType = UAC_TERMINAL_MICROPHONE},
        sim::InputTerminal{.id = 5, .terminalType = UAC_TERMINAL_LINE_CONNECTOR},
        sim::SelectorUnit{.id = 6, .sourceIds = {3, 5}},
        sim::OutputTerminal{.id = 4, .terminalType = UAC_TERMINAL_USB_STREAMING, .sourceId = 6},
    };
    Result rec = start(twoInputs);
    ASSERT_EQ(rec.status, STATUS_SUCCESS);
    ASSERT_EQ(rec.engines.size(), 2u);
    // With a selector choosing between two inputs, the recording endpoint gets the mix value
    // instead of the microphone's.
    EXPECT_EQ(rec.engines[1].streamType, 18u);

    // The headset's output-type selector decides over the output terminals behind it.
    Result headset = start(sim::makeAudioDevice(*sim::findProfile("headset")));
    auto render = std::find_if(headset.engines.begin(), headset.engines.end(), [](const EngineSeen& e) { return !e.capture; });
    ASSERT_NE(render, headset.engines.end());
    auto selector = std::find_if(headset.nodes.begin(), headset.nodes.end(),
                                 [](const trvtest::NodeReport& n) { return n.kind == 13; });
    ASSERT_NE(selector, headset.nodes.end());
    ASSERT_FALSE(selector->values.empty());
    // The render engine's type must match the first value the selector reports.
    EXPECT_EQ(render->streamType, static_cast<ULONG>(selector->values[0]));
}

} // namespace
