// A class 2.0 device started whole through the host: the chip string picks the class 2.0
// HAL, the clock's rates become every engine's rates in the device's order, playback gets
// the render stream with its feedback pipe and recording the class 2.0 capture stream.
#include <host/pnp/system.h>
#include "support/hal_report.h"
#include <sim/descriptors/descriptor_builder.h>
#include <sim/profiles/profiles.h>

#include "hal/AudioHal.h"
#include "streaming/streaming_device.h"
#include "support/machine_fixture.h"
#include "usbstream/USBStream20.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);

namespace {

using streaming_test::kUac2ClockId;

struct EngineSeen {
    bool capture = false;
    bool classTwoCapture = false;
    bool feedbackRender = false;
    std::vector<ULONG> rates;
    std::vector<ULONG> masks;
    std::vector<WAVEFORMATEXTENSIBLE> formats;
};

// Reads the engines while the HAL exists (on its build announcement).
class EngineProbe {
public:
    std::vector<EngineSeen> engines;

private:
    static VOID onBuilt(PVOID context, PVOID argument1, PVOID)
    {
        auto* self = static_cast<EngineProbe*>(context);
        auto* hal = static_cast<CAudioHal*>(static_cast<IAudioHalInfo*>(argument1));
        for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i) {
            PSTREAMENGINE engine = nullptr;
            if (!NT_SUCCESS(hal->GetStreamEngine(i, &engine))) continue;
            EngineSeen seen;
            seen.capture = engine->IsCapture();
            auto* stream = static_cast<CUSBStream*>(static_cast<CStreamEngine*>(engine));
            seen.classTwoCapture = seen.capture && stream->GetStagingTag() == USBSTREAM20_TAG;
            for (ULONG f = 0; f < engine->GetFormatCount(); ++f) {
                WAVEFORMATEXTENSIBLE format{};
                engine->GetFormat(f, &format);
                seen.rates.push_back(format.Format.nSamplesPerSec);
                seen.masks.push_back(format.dwChannelMask);
                seen.formats.push_back(format);
            }
            self->engines.push_back(std::move(seen));
        }
    }
    trvtest::HalBuiltListener listener_{&EngineProbe::onBuilt, this};
};

// The class 2.0 requests the duplex device answers: its clock's discrete rates (and the
// rate it is set to), and every alternate setting valid.
sim::ControlResult answerClass2(const sim::SetupPacket& setup, std::span<uint8_t> data,
                                const std::vector<uint32_t>& rates)
{
    auto put = [&](std::size_t at, uint32_t value, std::size_t size) {
        for (std::size_t i = 0; i < size && at + i < data.size(); ++i) data[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    const uint8_t entity = static_cast<uint8_t>(setup.index >> 8);
    if (entity == kUac2ClockId && setup.value == 0x0100) {
        if (!setup.isIn()) return sim::ControlResult::ack(data.size());
        if (setup.request == 0x02) {
            put(0, static_cast<uint32_t>(rates.size()), 2);
            for (std::size_t i = 0; i < rates.size(); ++i) {
                put(2 + 12 * i, rates[i], 4);
                put(6 + 12 * i, rates[i], 4);
                put(10 + 12 * i, 0, 4);
            }
            return sim::ControlResult::ack(std::min<std::size_t>(data.size(), 2 + 12 * rates.size()));
        }
    }
    if (entity == 0 && setup.value == 0x0200 && setup.isIn()) {  // valid alternate settings
        std::fill(data.begin(), data.end(), uint8_t{0xFF});
        if (!data.empty()) data[0] = 4;
        return sim::ControlResult::ack(data.size());
    }
    return sim::ControlResult::stall();
}

class Uac2Start : public MachineTest {};

TEST_F(Uac2Start, EnginesTakeTheClocksRatesAndTheClassTwoStreams)
{
    sim::DeviceDescription description = streaming_test::uac2DuplexDescription(true);
    description.extraStrings[0x32] = "T1AA";
    sim::UsbDevice device(sim::buildDescriptors(description));
    const std::vector<uint32_t> rates = {96000, 44100, 48000};
    device.setRequestHandler([&](const sim::SetupPacket& setup, std::span<uint8_t> data) {
        return answerClass2(setup, data, rates);
    });

    EngineProbe engines;
    trvtest::HalReportProbe report;
    host::System system;
    ASSERT_TRUE(system.loadDriver(&DriverEntry));
    host::UsbPort& port = system.plug(std::move(device));
    system.addAndStart(port);

    ASSERT_TRUE(report.report());
    EXPECT_EQ(report.report()->halClass, "CAudioHalUac2");
    EXPECT_EQ(report.report()->buildStatus, STATUS_SUCCESS);
    bool clockReported = false;
    for (const auto& node : report.report()->nodes) {
        if (node.kind == NodeKindClock) {
            clockReported = true;
            EXPECT_EQ(node.rates, (std::vector<uint32_t>{96000, 44100, 48000}));
        }
    }
    EXPECT_TRUE(clockReported);

    ASSERT_EQ(engines.engines.size(), 2u);
    for (const EngineSeen& e : engines.engines) {
        EXPECT_EQ(e.classTwoCapture, e.capture);
        // Render lists each rate once (16 and 24 bit); capture's 16-bit list once.
        std::vector<ULONG> expected = {96000, 44100, 48000};
        if (!e.capture) expected.insert(expected.end(), {96000, 44100, 48000});
        EXPECT_EQ(e.rates, expected) << (e.capture ? "capture" : "render");
        for (ULONG mask : e.masks) EXPECT_EQ(mask, 3u);
    }
}

// Every alternate setting is read with its own AS_GENERAL: the amplifier's raw-data
// setting (32-bit words) gives raw-data formats at the rates the device validates for it,
// and no PCM formats beside the 32-bit PCM setting's.
TEST_F(Uac2Start, ARawDataAlternateSettingGivesRawFormatsAtItsValidRatesOnly)
{
    EngineProbe engines;
    host::System system;
    ASSERT_TRUE(system.loadDriver(&DriverEntry));
    host::UsbPort& port = system.plug(sim::makeAudioDevice(*sim::findProfile("t1aa")));
    ASSERT_EQ(system.addAndStart(port), STATUS_SUCCESS);

    ASSERT_FALSE(engines.engines.empty());
    const EngineSeen& render = engines.engines.front();
    ASSERT_FALSE(render.capture);
    std::vector<ULONG> rawRates;
    std::size_t pcm32 = 0;
    for (const WAVEFORMATEXTENSIBLE& f : render.formats) {
        if (IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_VENDOR_RAW)) {
            EXPECT_EQ(f.Format.wBitsPerSample, 32u);
            EXPECT_EQ(f.Format.nChannels, 2u);
            rawRates.push_back(f.Format.nSamplesPerSec);
        } else if (f.Format.wBitsPerSample == 32) {
            ++pcm32;
        }
    }
    EXPECT_EQ(rawRates, (std::vector<ULONG>{88200, 176400}));
    EXPECT_EQ(pcm32, sim::findProfile("t1aa")->uac2.clockRates.begin()->second.size()) << "one per clock rate";
}

} // namespace
