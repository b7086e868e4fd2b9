// What a player sent, judged honestly: silence that was sent is silence received, a file's
// own leading silence counts as delivered, a file is read from disk as it plays, and a
// trailing partial frame is left out and said.
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <vector>

#include "cli/cli_runner.h"
#include "sim/streaming/iso_sink.h"
#include "sim/streaming/pcm_data.h"
#include "sim/streaming/wav_file.h"

namespace {

// The duration passed with each packet the tests feed the sink.
constexpr int64_t kMs = 10000;
// Stereo with 2-byte subslots is 4 bytes per frame, hence the 48 * 4 and 480 * 4 sizes below.
const sim::StreamFormat kStereo16{2, 2, 16, {}};

// Leaves the first silentFrames frames zero, then fills bytes with 1 + i % 251, which is never
// zero, so no later frame reads as silence. For example, ramp(200, 100) starts sound at byte 400
// with 1 + 400 % 251 = 150.
std::vector<uint8_t> ramp(std::size_t frames, std::size_t silentFrames)
{
    std::vector<uint8_t> bytes(frames * kStereo16.frameBytes(), 0);
    for (std::size_t i = silentFrames * kStereo16.frameBytes(); i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(1 + i % 251);
    }
    return bytes;
}

// Takes `a` by value so it can append and return it without touching the caller's vector.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PcmContent, SilenceAndLeadingSilenceAreJudgedAsDelivered)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> expected;
        std::vector<uint8_t> received;
        uint64_t bitExact;
        uint64_t leadingSilence;  // priming before the content, not bit-exact
    };
    const std::vector<uint8_t> content = ramp(200, 100);  // 100 silent frames, then sound
    // "primed with silence first" receives 30 zero frames, then all 200 content frames. The 30
    // count as leadingSilence and the 200 as bit-exact. "silence lost at the start" begins 40
    // frames into the content's 100 silent frames. The remaining 160 still match, with no
    // glitches.
    const Case cases[] = {
        {"silent file, silence received", std::vector<uint8_t>(480 * 4, 0), std::vector<uint8_t>(480 * 4, 0), 480, 0},
        {"file with leading silence", content, content, 200, 0},
        {"primed with silence first", content, concat(std::vector<uint8_t>(30 * 4, 0), content), 200, 30},
        {"silence lost at the start", content, std::vector<uint8_t>(content.begin() + 40 * 4, content.end()), 160, 0},
    };
    for (const auto& c : cases) {
        sim::IsoSink sink(kStereo16, 48000);
        sink.expectPcm(c.expected);
        // Feeds 48-frame packets of 192 bytes, with a shorter last one. The primed case has 230
        // frames: four full packets, then one of 38.
        for (std::size_t at = 0; at < c.received.size(); at += 48 * 4) {
            const std::size_t size = std::min<std::size_t>(48 * 4, c.received.size() - at);
            sink.consume({c.received.data() + at, size}, kMs);
        }
        EXPECT_EQ(sink.stats().framesBitExact, c.bitExact) << c.what;
        EXPECT_EQ(sink.stats().leadingSilence, c.leadingSilence) << c.what;
        EXPECT_EQ(sink.stats().glitches, 0u) << c.what;
    }
}

TEST(PcmContent, AFileSliceReadsLikeTheBytesInMemory)
{
    ScratchFolder folder;
    const auto path = folder.path() / "pcm.bin";
    // Byte n of the file is n % 256, since iota on uint8_t wraps. Just over 3 MiB makes reads
    // cross the 1 MiB window edges.
    std::vector<uint8_t> bytes(3 * 1024 * 1024 + 77);
    std::iota(bytes.begin(), bytes.end(), 0);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    // Slice offset 0 is file byte 44, the size of a plain WAV header.
    const uint64_t header = 44;
    const sim::PcmData slice = sim::PcmData::fileSlice(path, header, bytes.size() - header);
    // The reads go through a copy, showing that it works with a handle and window of its own.
    const sim::PcmData copy = slice;  // its own handle and window
    struct Read {
        uint64_t offset;
        std::size_t size;
    };
    // Within a window, across window edges, backwards, and past the end (zeros).
    for (const Read r : {Read{0, 100}, Read{(1 << 20) - 10, 40}, Read{3 << 20, 200}, Read{5, 3 << 20},
                         Read{bytes.size() - header - 10, 30}}) {
        // The last read starts 10 bytes before the slice end, so its final 20 bytes must come back
        // as zeros.
        std::vector<uint8_t> got(r.size);
        copy.read(r.offset, got);
        for (std::size_t i = 0; i < r.size; ++i) {
            // File position of the byte. Anything past the file's length must read as 0.
            const uint64_t at = header + r.offset + i;
            ASSERT_EQ(got[i], at < bytes.size() ? bytes[at] : 0) << "offset " << r.offset << " + " << i;
        }
    }
}

TEST(PcmContent, ATrailingPartialFrameIsLeftOutAndSaid)
{
    ScratchFolder folder;
    const auto path = folder.path() / "partial.wav";
    {
        // Two channels at 48 kHz with 2-byte containers and 16 bits: 4800 frames, then one stray
        // byte.
        sim::WavWriter writer(path, {2, 48000, 2, 16});
        writer.write(ramp(4800, 0));
        writer.write(std::vector<uint8_t>{0x12});  // one byte of a fifth-of-a-frame
    }
    auto wav = sim::readWav(path);
    ASSERT_TRUE(wav) << wav.error();
    // readWav reports the 1 leftover byte, and pcm holds only the 4800 * 4 = 19200 whole-frame
    // bytes.
    EXPECT_EQ(wav->partialFrameBytes, 1u);
    EXPECT_EQ(wav->pcm.size(), 4800u * 4);

    const CliRun run = runCli("play --input '" + path.string() + "' --seconds 0.5 --state '" +
                              (folder.path() / "state").string() + "'");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("ends with 1 bytes of a partial frame; they are left out"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("glitches: 0"), std::string::npos) << run.out;
}

// Finds "key": in the JSON and parses the digits after it. The + 3 skips the two quotes and the
// colon. A missing key returns UINT64_MAX, which is asserted against for framesSent.
uint64_t jsonNumber(const std::string& json, const std::string& key)
{
    const auto at = json.find("\"" + key + "\":");
    return at == std::string::npos ? UINT64_MAX : std::stoull(json.substr(at + key.size() + 3));
}

TEST(PcmContent, ASilentFilePlaysBitExactAndEveryFrameSentIsAccountedFor)
{
    ScratchFolder folder;
    const auto path = folder.path() / "silent.wav";
    {
        sim::WavWriter writer(path, {2, 48000, 2, 16});
        writer.write(std::vector<uint8_t>(24000 * 4, 0));
    }
    const CliRun run = runCli("play --input '" + path.string() + "' --seconds 1 --json - --state '" +
                              (folder.path() / "state").string() + "'");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const uint64_t sent = jsonNumber(run.out, "framesSent");
    const uint64_t exact = jsonNumber(run.out, "framesBitExact");
    ASSERT_NE(sent, UINT64_MAX) << run.out;
    // Over 40000 of the roughly 48000 frames a 1-second run sends must arrive bit-exact.
    EXPECT_GT(exact, 40000u) << run.out;
    EXPECT_EQ(jsonNumber(run.out, "framesWrong"), 0u) << run.out;
    // Every frame sent is either judged bit-exact or still in flight at stop, so none go missing
    // from the count.
    EXPECT_EQ(exact + jsonNumber(run.out, "framesInFlightAtStop"), sent) << run.out;
    // No figure in the output may print as nan.
    EXPECT_EQ(run.out.find("nan"), std::string::npos);
}

} // namespace
