// The driver's own mute on a path without a feature unit, set through the topology
// filter as an application sets it: the device receives silence from the next processed
// transfer on, and after the unmute the signal again, bit-exact and in its place.
#include <sim/audio/audio_device.h>
#include "support/usb_stream_client.h"
#include <host/pnp/system.h>
#include <platform/ks_client.h>
#include <platform/portcls_host.h>
#include <sim/streaming/iso_sink.h>
#include <sim/streaming/pcm_source.h>

#include <cstring>

#include "streaming/streaming_device.h"
#include "support/machine_fixture.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);

namespace {

constexpr uint32_t kRate = 48000;

class SoftwareMute : public MachineTest {
protected:
    // The system is held in an optional so it can be built after the machine is set up and
    // destroyed in TearDown, before the machine goes away.
    void SetUp() override
    {
        MachineTest::SetUp();
        system_.emplace();
        ASSERT_TRUE(system_->loadDriver(&DriverEntry));
        // Interface 1 plays straight from the USB streaming terminal into the headphones.
        sim::UsbDevice device = streaming_test::duplexDevice(true);
        sim::attachAudioDevice(device, {});
        port_ = &system_->plug(std::move(device));
        ASSERT_EQ(system_->addAndStart(*port_), STATUS_SUCCESS);
        PDEVICE_OBJECT fdo = system_->functionalDevice(*port_);
        // Only the topology subdevice is opened; if there were several, the last one would be
        // kept.
        for (const auto& subdevice : platform::portClsSubdevices(fdo)) {
            if (subdevice.kind == platform::SubdeviceKind::Topology) {
                ASSERT_EQ(platform::KsFilter::open(fdo, subdevice.name, &topology_), STATUS_SUCCESS);
            }
        }
        ASSERT_NE(topology_, nullptr);
        const PCFILTER_DESCRIPTOR& descriptor = topology_->descriptor();
        // The playback path's mute: the render interface comes first, and so do its nodes.
        for (ULONG i = 0; i < descriptor.NodeCount && muteNode_ < 0; ++i) {
            auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const uint8_t*>(descriptor.Nodes) +
                                                                    i * descriptor.NodeSize);
            if (node->Type != nullptr && IsEqualGUID(*node->Type, KSNODETYPE_MUTE)) {
                muteNode_ = static_cast<LONG>(i);
            }
        }
        ASSERT_GE(muteNode_, 0) << "the driver added a mute node to the playback path";
    }
    void TearDown() override
    {
        // Torn down in dependency order: the client stream, then the filter, then the system that
        // owns the driver.
        client_.reset();
        topology_.reset();
        system_.reset();
        MachineTest::TearDown();
    }

    void play(unsigned bytesPerSample)
    {
        WAVEFORMATEXTENSIBLE format{};
        for (const auto& candidate : trvtest::UsbStreamClient::formats(system_->functionalDevice(*port_), false)) {
            // The last format matching the rate and container width is used; if none matches,
            // format stays zeroed and the next assertion fails.
            if (candidate.Format.nSamplesPerSec == kRate && candidate.Format.wBitsPerSample == 8 * bytesPerSample) {
                format = candidate;
            }
        }
        ASSERT_EQ(format.Format.nSamplesPerSec, kRate);
        source_.emplace(sim::StreamFormat{.channels = 2, .subslotBytes = bytesPerSample, .bits = 8 * bytesPerSample, .rates = {}});
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        client_ = trvtest::UsbStreamClient::open(system_->functionalDevice(*port_), false, format,
                                              {[this](std::span<uint8_t> urb) { source_->read(urb); }, {}}, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        {
            // The sink is reached under the device lock, as stats() also does.
            auto lock = port_->lockDevice();
            sim::audioDeviceOf(port_->device())->streaming().firstSink()->setSilenceIntended(true);
        }
        ASSERT_EQ(client_->start(), STATUS_SUCCESS);
    }

    // The instance is two ULONGs, the channel first and zero second. value serves as the SET input
    // and the GET output buffer, so the return is what GET wrote, or the value passed in if
    // nothing was written.
    ULONG property(ULONG verb, ULONG channel, ULONG value, NTSTATUS* status)
    {
        std::vector<BYTE> instance(2 * sizeof(ULONG), 0);
        std::memcpy(instance.data(), &channel, sizeof(channel));
        platform::KsPropertyRequest request{KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, verb | KSPROPERTY_TYPE_TOPOLOGY,
                                            static_cast<ULONG>(muteNode_), instance};
        *status = topology_->property(request, &value, sizeof(value)).status;
        return value;
    }
    void setMute(ULONG value)
    {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        property(KSPROPERTY_TYPE_SET, 0, value, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    sim::SinkStats stats()
    {
        auto lock = port_->lockDevice();
        return sim::audioDeviceOf(port_->device())->streaming().firstSink()->stats();
    }

    std::optional<host::System> system_;
    host::UsbPort* port_ = nullptr;
    std::unique_ptr<platform::KsFilter> topology_;
    LONG muteNode_ = -1;
    std::optional<sim::PcmSource> source_;
    std::unique_ptr<trvtest::UsbStreamClient> client_;
};

class SoftwareMuteOnAudio : public SoftwareMute, public testing::WithParamInterface<unsigned> {};

// 16- and 24-bit samples, the widths the pass converts without loss.
INSTANTIATE_TEST_SUITE_P(SampleBytes, SoftwareMuteOnAudio, testing::Values(2u, 3u),
                         [](const testing::TestParamInfo<unsigned>& info) { return std::to_string(info.param * 8) + "bit"; });

TEST_P(SoftwareMuteOnAudio, SilencesThenRestoresTheAudioBitExact)
{
    play(GetParam());
    machine().runFor(300 * platform::kMillisecond);
    const uint64_t beforeMute = stats().framesReceived;
    setMute(1);
    machine().runFor(300 * platform::kMillisecond);
    const uint64_t beforeUnmute = stats().framesReceived;
    setMute(0);
    machine().runFor(300 * platform::kMillisecond);

    const sim::SinkStats seen = stats();
    EXPECT_EQ(seen.glitches, 0u);
    ASSERT_EQ(seen.silentSpans.size(), 1u) << "one span of silence, where the stream was muted";
    const sim::SilentSpan span = seen.silentSpans.front();
    // Transfers already in the USB stack when the request came play out first: three
    // transfers of five milliseconds at most.
    const uint64_t inFlight = 3 * 5 * kRate / 1000;
    EXPECT_GE(span.fromFrame, beforeMute);
    EXPECT_LE(span.fromFrame, beforeMute + inFlight);
    EXPECT_GE(span.toFrame, beforeUnmute);
    EXPECT_LE(span.toFrame, beforeUnmute + inFlight);
    // Signal frames, leading silence and the one muted span must account for every received frame.
    EXPECT_EQ(seen.framesBitExact + seen.leadingSilence + (span.toFrame - span.fromFrame), seen.framesReceived)
        << "every other frame is the signal at its place";
    // kRate / 10 is 4800 frames, 100 ms of signal after the span.
    EXPECT_GT(seen.framesReceived, span.toFrame + kRate / 10) << "and the signal came back";
}

TEST_F(SoftwareMute, IsOneChannelHeldInTheDriver)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // 7 is passed in so that a returned 0 proves GET overwrote it.
    EXPECT_EQ(property(KSPROPERTY_TYPE_GET, 0, 7, &status), 0u);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // Control requests are counted before the mute, so the count can show the SET never reached
    // the device.
    const std::size_t requests = port_->controlRequests().size();
    setMute(1);
    EXPECT_EQ(property(KSPROPERTY_TYPE_GET, 0, 7, &status), 1u);
    EXPECT_EQ(port_->controlRequests().size(), requests) << "the device knows nothing of it";
    property(KSPROPERTY_TYPE_SET, 1, 1, &status);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "channel 1";
    property(KSPROPERTY_TYPE_GET, 1, 0, &status);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "channel 1";

    // Basic support describes exactly one channel: 16 n + 56 bytes.
    platform::KsPropertyRequest request{KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                                        KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY,
                                        static_cast<ULONG>(muteNode_), {}};
    // With one channel, 16 × 1 + 56 gives 72 bytes.
    EXPECT_EQ(topology_->property(request, nullptr, 0).valueSize, 16u + 56u);
}

} // namespace
