// The simulated streaming endpoints on their own: the sink recognises the test signal
// and tells gaps, repeats and wrong samples apart; the source produces the signal at
// its clock, drift included; formats come from the class descriptors.
#include <gtest/gtest.h>

#include <vector>

#include "sim/profiles/profiles.h"
#include "sim/streaming/iso_sink.h"
#include "sim/streaming/iso_source.h"
#include "sim/streaming/stream_format.h"
#include "sim/streaming/wav_file.h"
#include "streaming/streaming_device.h"

namespace {

constexpr int64_t kMs = 10000;
const sim::StreamFormat kStereo16{2, 2, 16, {}};
const sim::StreamFormat kStereo24{2, 3, 24, {}};

std::vector<uint8_t> signalFrames(const sim::StreamFormat& format, uint64_t first, uint64_t count)
{
    sim::TestSignal signal(format.bits);
    std::vector<uint8_t> bytes(count * format.frameBytes());
    for (uint64_t i = 0; i < count; ++i) {
        for (unsigned c = 0; c < format.channels; ++c) {
            sim::writeSample(&bytes[i * format.frameBytes() + c * format.subslotBytes], format, signal.sample(first + i, c));
        }
    }
    return bytes;
}

TEST(IsoSink, CountsExactFramesAndClassifiesGlitches)
{
    for (const sim::StreamFormat& format : {kStereo16, kStereo24}) {
        sim::IsoSink sink(format, 48000);
        sink.consume(signalFrames(format, 0, 48), kMs);
        sink.consume(signalFrames(format, 60, 48), kMs);   // 12 frames lost
        sink.consume(signalFrames(format, 100, 48), kMs);  // 8 frames again
        auto wrong = signalFrames(format, 148, 48);
        wrong[5 * format.frameBytes() + format.subslotBytes] ^= 0x01;  // one right-channel sample flipped
        sink.consume(wrong, kMs);
        const sim::SinkStats& s = sink.stats();
        EXPECT_EQ(s.framesReceived, 192u);
        EXPECT_EQ(s.framesBitExact, 189u) << format.bits;
        EXPECT_EQ(s.gaps, 1u);
        EXPECT_EQ(s.repeats, 1u);
        EXPECT_EQ(s.wrongSamples, 1u);
        EXPECT_EQ(s.glitches, 3u);
        EXPECT_EQ(s.packetFrames.at(48), 4u);
    }
}

TEST(IsoSink, SilenceInPlaceOfTheSignalIsASpanAndAGlitchUnlessIntended)
{
    for (bool intended : {false, true}) {
        sim::IsoSink sink(kStereo16, 48000);
        sink.setSilenceIntended(intended);
        sink.consume(std::vector<uint8_t>(10 * kStereo16.frameBytes(), 0), kMs);  // before the first sound
        sink.consume(signalFrames(kStereo16, 0, 48), kMs);
        sink.consume(std::vector<uint8_t>(48 * kStereo16.frameBytes(), 0), kMs);  // muted
        sink.consume(signalFrames(kStereo16, 96, 48), kMs);                        // the signal went on behind it
        const sim::SinkStats& s = sink.stats();
        ASSERT_EQ(s.silentSpans.size(), 1u) << intended;
        EXPECT_EQ(s.silentSpans[0].fromFrame, 58u) << "counted from the stream's first frame";
        EXPECT_EQ(s.silentSpans[0].toFrame, 106u);
        EXPECT_EQ(s.framesBitExact, 96u) << "the audio after the span is the signal at its place";
        EXPECT_EQ(s.glitches, intended ? 0u : 48u);
    }
}

TEST(IsoSink, PlaysAtItsOwnClock)
{
    // 44.1 kHz delivered as 44,44,...,45: the level stays within a frame; a device
    // running 1000 ppm fast drains 44.1 frames more per second than it gets.
    for (int32_t ppm : {0, 1000}) {
        sim::IsoSink sink(kStereo16, 44100);
        sink.setDriftPpm(ppm);
        uint64_t next = 0;
        for (int ms = 0; ms < 1000; ++ms) {
            const uint64_t frames = (ms % 10 == 9) ? 45 : 44;
            sink.consume(signalFrames(kStereo16, next, frames), kMs);
            next += frames;
        }
        if (ppm == 0) {
            EXPECT_GE(sink.stats().minLevel, 0);
            EXPECT_LE(sink.stats().maxLevel, 45);
        } else {
            EXPECT_LE(sink.stats().minLevel, -44);
        }
        EXPECT_EQ(sink.stats().glitches, 0u);
    }
}

TEST(IsoSource, ProducesTheSignalAtItsClockAndEmptyPacketsOnDemand)
{
    sim::IsoSource source(kStereo16, 44100);
    sim::IsoSink check(kStereo16, 44100);
    std::vector<uint8_t> room(64 * 4);
    uint64_t total = 0;
    source.sendEmptyPackets(1);
    for (int ms = 0; ms < 1000; ++ms) {
        const std::size_t bytes = source.produce(room, kMs);
        if (ms == 0) {
            EXPECT_EQ(bytes, 0u);
        }
        check.consume({room.data(), bytes}, kMs);
        total += bytes / 4;
    }
    EXPECT_EQ(total, 44100u);  // the frames of the empty packet came with the next one
    EXPECT_EQ(check.stats().framesBitExact, 44100u);
    EXPECT_EQ(source.framesDropped(), 0u);

    sim::IsoSource fast(kStereo16, 48000);
    fast.setDriftPpm(500);
    uint64_t fastTotal = 0;
    for (int ms = 0; ms < 2000; ++ms) {
        fastTotal += fast.produce(room, kMs) / 4;
    }
    EXPECT_EQ(fastTotal, 96048u);
}

TEST(StreamFormat, ReadsTheClassDescriptorsOfEachAlternateSetting)
{
    const sim::UsbDevice device = streaming_test::duplexDevice(true);
    const auto& config = device.descriptors().configuration;
    auto alt1 = sim::findStreamFormat(config, 1, 1);
    auto alt2 = sim::findStreamFormat(config, 1, 2);
    ASSERT_TRUE(alt1 && alt2);
    EXPECT_EQ(alt1->subslotBytes, 2u);
    EXPECT_EQ(alt2->bits, 24u);
    EXPECT_EQ(alt2->rates, (std::vector<uint32_t>{44100, 48000, 96000}));
    EXPECT_FALSE(sim::findStreamFormat(config, 1, 0));  // zero bandwidth
}

// The product's fourth playback setting carries DSD words in a 32-bit container: it must
// not pass for the 32-bit PCM setting before it.
TEST(StreamFormat, TellsRawDataFromPcm)
{
    const sim::UsbDevice device = sim::makeDevice(*sim::findProfile("t1aa"));
    const auto& config = device.descriptors().configuration;
    const auto pcm32 = sim::findStreamFormat(config, 1, 3);
    const auto dsd = sim::findStreamFormat(config, 1, 4);
    ASSERT_TRUE(pcm32 && dsd);
    EXPECT_EQ(pcm32->subslotBytes, dsd->subslotBytes);
    EXPECT_FALSE(pcm32->rawData);
    EXPECT_TRUE(dsd->rawData);
}

// A DSD converter plays the alternating-bit idle pattern as silence; in PCM those bytes
// are sound.
TEST(StreamFormat, SilenceIsZerosAndInRawDataAlsoTheDsdIdlePattern)
{
    const sim::StreamFormat pcm{2, 4, 32, {}};
    sim::StreamFormat dsd = pcm;
    dsd.rawData = true;
    struct Case {
        std::vector<uint8_t> frame;
        bool silentInPcm;
        bool silentInDsd;
    };
    const Case cases[] = {
        {std::vector<uint8_t>(8, 0x00), true, true},
        {std::vector<uint8_t>(8, 0x69), false, true},
        {{0x69, 0x69, 0x69, 0x69, 0x96, 0x96, 0x96, 0x96}, false, true},
        {{0x69, 0x69, 0x69, 0x69, 0x96, 0x96, 0x96, 0x97}, false, false},
        {{0, 0, 0, 0, 0x69, 0x69, 0x69, 0x69}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::isSilentFrame(c.frame.data(), pcm), c.silentInPcm) << int{c.frame.back()};
        EXPECT_EQ(sim::isSilentFrame(c.frame.data(), dsd), c.silentInDsd) << int{c.frame.back()};
    }
}

TEST(WavFile, WhatIsWrittenReadsBack)
{
    const auto path = std::filesystem::temp_directory_path() / "trv_iso_endpoint_test.wav";
    const auto pcm = signalFrames(kStereo24, 0, 1000);
    {
        sim::WavWriter writer(path, {2, 96000, 3, 24});
        writer.write(pcm);
    }
    auto wav = sim::readWav(path);
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(wav->info.rate, 96000u);
    EXPECT_EQ(wav->info.containerBytes, 3u);
    EXPECT_EQ(wav->pcm.bytes(), pcm);  // the samples are read from the file when asked for
    std::filesystem::remove(path);
}

} // namespace
