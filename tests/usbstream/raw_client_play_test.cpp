// The USB stream's own transport, without the wave filter above it: a client registered
// straight on the render stream plays every rate and width of the default device, and
// the device receives the signal bit for bit.
#include <sim/audio/audio_device.h>
#include <sim/streaming/iso_sink.h>
#include <sim/streaming/pcm_source.h>

#include "adapter/adapter_fixture.h"
#include "support/usb_stream_client.h"

namespace {

struct RawCase {
    uint32_t rate;
    unsigned bits;
};

class RawClientPlayTest : public AdapterTest, public testing::WithParamInterface<RawCase> {};

TEST_P(RawClientPlayTest, DeviceReceivesTheSignalBitExact)
{
    host::UsbPort& port = addDevice(sim::makeAudioDevice(*sim::findProfile("headphone-amp")));
    const NTSTATUS started = system().startDevice(port);
    ASSERT_TRUE(NT_SUCCESS(started)) << std::hex << started;
    PDEVICE_OBJECT fdo = system().functionalDevice(port);

    const RawCase wanted = GetParam();
    std::optional<WAVEFORMATEXTENSIBLE> format;
    // No break, so if several formats match, the last one wins.
    for (const WAVEFORMATEXTENSIBLE& candidate : trvtest::UsbStreamClient::formats(fdo, false)) {
        if (candidate.Format.nSamplesPerSec == wanted.rate && candidate.Samples.wValidBitsPerSample == wanted.bits &&
            candidate.Format.nChannels == 2) {
            format = candidate;
        }
    }
    ASSERT_TRUE(format) << "the render engine has no stereo " << wanted.rate << " Hz " << wanted.bits << "-bit format";

    // The container width comes from wBitsPerSample and the valid bits from the extensible part,
    // so the source writes samples laid out as the stream sends them.
    const sim::StreamFormat layout{format->Format.nChannels, format->Format.wBitsPerSample / 8u,
                                   format->Samples.wValidBitsPerSample, {}};
    sim::PcmSource source(layout);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto client = trvtest::UsbStreamClient::open(
        fdo, false, *format, {[&source](std::span<uint8_t> urb) { source.read(urb); }, {}}, &status);
    ASSERT_TRUE(NT_SUCCESS(status)) << std::hex << status;
    ASSERT_TRUE(NT_SUCCESS(client->start()));
    machine().runFor(2 * platform::kSecond);
    // Closing the client stops the stream; the short run afterwards lets the outstanding transfers
    // complete before the sink is read.
    client.reset();
    machine().runFor(20 * platform::kMillisecond);  // the last transfers come back

    auto lock = port.lockDevice();
    sim::IsoSink* sink = sim::audioDeviceOf(port.device())->streaming().firstSink();
    ASSERT_NE(sink, nullptr);
    const sim::SinkStats& stats = sink->stats();
    // wanted.rate frames is one second at that rate.
    EXPECT_GT(stats.framesBitExact, wanted.rate);  // more than a second of the signal arrived
    // Every received frame is either signal in its place or silence before the signal began;
    // anything else would break this sum.
    EXPECT_EQ(stats.framesBitExact + stats.leadingSilence, stats.framesReceived);
    EXPECT_EQ(stats.glitches, 0u);
    EXPECT_EQ(stats.partialFrames, 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryRateAndWidth, RawClientPlayTest,
                         testing::Values(RawCase{44100, 16}, RawCase{44100, 24}, RawCase{48000, 16},
                                         RawCase{48000, 24}, RawCase{96000, 16}, RawCase{96000, 24}),
                         [](const testing::TestParamInfo<RawCase>& info) {
                             // Produces names such as 44100Hz16bit.
                             return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.bits) + "bit";
                         });

} // namespace
