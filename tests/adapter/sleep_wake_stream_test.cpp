// A system sleep in the middle of playback, on the class 2.0 product as an application
// drives it through the wave filter: the stream stands still while the device is in D3
// and plays on after the wake, every frame of the signal in its place.
#include <host/audio/system_audio_client.h>
#include <platform/ks_client.h>
#include <sim/audio/audio_device.h>
#include <sim/streaming/iso_sink.h>
#include <sim/streaming/pcm_source.h>

#include "adapter/adapter_fixture.h"
#include "support/audio_ranges.h"

namespace {

// Plays a 48 kHz 16-bit stereo stream from a PcmSource through the first render wave filter of the
// t1aa device. The system sleeps during playback and then wakes. The simulated sink's counters
// show that nothing arrives while asleep, and that playback resumes with no glitches or underruns
// and bit-exact frames. SetUp plugs and starts the device. play() opens the filter and pin and
// starts a render client whose callback fills each buffer from source_. stats() copies the first
// sink's counters under the device lock. TearDown resets the client, which holds the pin, before
// the filter.
constexpr int64_t kMs = platform::kMillisecond;

class SleepWakeStream : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        port_ = &system().plug(sim::makeAudioDevice(*sim::findProfile("t1aa")));
        ASSERT_EQ(system().addAndStart(*port_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        client_.reset();
        filter_.reset();
        AdapterTest::TearDown();
    }

    // The first wave filter that plays, at 48 kHz 16-bit stereo, fed the device's test signal.
    void play()
    {
        PDEVICE_OBJECT fdo = system().functionalDevice(*port_);
        for (const auto& subdevice : platform::portClsSubdevices(fdo)) {
            std::unique_ptr<platform::KsFilter> filter;
            // Only a WaveCyclic subdevice whose pin 0 takes data in qualifies; subdevices that
            // fail to open are skipped.
            if (subdevice.kind == platform::SubdeviceKind::WaveCyclic &&
                NT_SUCCESS(platform::KsFilter::open(fdo, subdevice.name, &filter)) &&
                filter->descriptor().Pins[0].KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_IN) {
                filter_ = std::move(filter);
                break;
            }
        }
        ASSERT_NE(filter_, nullptr);
        std::unique_ptr<platform::KsPin> pin;
        ASSERT_EQ(filter_->createPin(0, trvtest::stereo48k16Range(), &pin), STATUS_SUCCESS);
        const WAVEFORMATEX& format = *pin->waveFormat();
        // Bytes per sample of one channel: for 16-bit stereo nBlockAlign is 4, so sampleBytes is
        // 2.
        const unsigned sampleBytes = format.nBlockAlign / format.nChannels;
        source_.emplace(sim::StreamFormat{.channels = format.nChannels, .subslotBytes = sampleBytes,
                                          .bits = format.wBitsPerSample, .rates = {}});
        const ULONG blockAlign = format.nBlockAlign;
        client_ = host::SystemAudioClient::render(std::move(pin), 960, [this, blockAlign](BYTE* data, ULONG frames) {
            // The callback fills frames times blockAlign bytes, for example 480 frames at 4 bytes
            // are 1920 bytes, and reports every requested frame as filled.
            source_->read({data, static_cast<std::size_t>(frames) * blockAlign});
            return frames;
        });
        ASSERT_EQ(client_->start(), STATUS_SUCCESS);
    }

    sim::SinkStats stats()
    {
        // The lock holds the device's streaming state still while the sink's counters are copied.
        auto lock = port_->lockDevice();
        return sim::audioDeviceOf(port_->device())->streaming().firstSink()->stats();
    }

    host::UsbPort* port_ = nullptr;
    std::unique_ptr<platform::KsFilter> filter_;
    std::optional<sim::PcmSource> source_;
    std::unique_ptr<host::SystemAudioClient> client_;
};

TEST_F(SleepWakeStream, PlaybackStandsStillInD3AndPlaysOnBitExactAfterTheWake)
{
    play();
    machine().runFor(500 * kMs);
    system().sleep();
    // Counted right after the sleep, so the stretch in D3 below is measured against it.
    const uint64_t asleep = stats().framesReceived;
    ASSERT_GT(asleep, 0u);
    machine().runFor(300 * kMs);
    EXPECT_EQ(stats().framesReceived, asleep) << "nothing reaches a device in D3";

    system().wake();
    machine().runFor(500 * kMs);
    const sim::SinkStats seen = stats();
    // 48000 * 4 / 10 is 19200 frames, which is 400 ms at 48 kHz, out of the 500 ms run.
    EXPECT_GT(seen.framesReceived, asleep + 48000 * 4 / 10) << "the stream plays again after the wake";
    EXPECT_EQ(seen.glitches, 0u);
    // Silence before the signal starts is not part of the bit-exact count.
    EXPECT_EQ(seen.framesBitExact, seen.framesReceived - seen.leadingSilence)
        << "the wake carries on where the sleep left off";
    EXPECT_EQ(client_->counters().underruns, 0u);
}

} // namespace
