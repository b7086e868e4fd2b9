// The processing pass: framing, conversion per container size, the entities' view of the
// audio, failure handling and the floating-point state around it.
#include <gtest/gtest.h>

#include <dsp/ProcessingPass.h>
#include <platform/machine.h>
#include <platform/pool.h>
#include <platform/verifier.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "dsp/DspTestSupport.h"

using namespace dsptest;

namespace {

// All formats run at 48 kHz; nBlockAlign is channels x bits / 8, so 24-bit stereo gives 6, and the
// extensible form claims every container bit as valid.
WAVEFORMATEXTENSIBLE MakeFormat(WORD bits, WORD channels, WORD tag = WAVE_FORMAT_PCM, const GUID& sub = GUID_NULL)
{
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = tag;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = 48000;
    format.Format.wBitsPerSample = bits;
    format.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.Format.nAvgBytesPerSec = 48000u * format.Format.nBlockAlign;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        format.Format.cbSize = 22;
        format.Samples.wValidBitsPerSample = bits;
        format.SubFormat = sub;
    }
    return format;
}

// One record per entity call, holding MXCSR as seen at that moment, so tests can check order,
// chunk sizes, data pointers and the floating-point state the pass set.
struct EntityCall {
    ULONG index;
    ULONG frames;
    PVOID data;
    unsigned mxcsr;
};

// The engine side of the seam: a list of entities, each a function over the pass's data.
class Entities : public IProcessingEntities {
public:
    using Operation = std::function<NTSTATUS(const WAVEFORMATEXTENSIBLE*, PVOID, ULONG)>;

    // passesThrough: what the entity says when asked whether it would leave the audio as
    // it is; an operation that says no is run even when it changes nothing.
    void Add(Operation op, bool passesThrough = false)
    {
        ops_.push_back(std::move(op));
        passes_.push_back(passesThrough);
    }
    ULONG GetProcessingEntityCount() override { return static_cast<ULONG>(ops_.size()); }
    NTSTATUS ProcessEntity(ULONG index, const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override
    {
        // The call is recorded before the operation runs, so an operation that reads calls.size()
        // sees its own call counted.
        calls.push_back({index, frames, data, _mm_getcsr()});
        return ops_.at(index)(format, data, frames);
    }
    // at() throws on an index the pass should never ask for.
    BOOLEAN EntityPassesThrough(ULONG index, const WAVEFORMATEXTENSIBLE*) override { return passes_.at(index); }

    std::vector<EntityCall> calls;

private:
    std::vector<Operation> ops_;
    std::vector<bool> passes_;
};

// An entity that scales every channel buffer of a PCM stream.
Entities::Operation Gain(float gain)
{
    return [gain](const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) {
        // For PCM the pass hands over an array of per-channel float buffers.
        FLOAT** channels = static_cast<FLOAT**>(data);
        for (WORD c = 0; c < format->Format.nChannels; ++c) {
            // Uses the library kernel, so the gain runs under whichever implementation is
            // selected.
            MultiplyByConstant(gain, channels[c], static_cast<LONG>(frames));
        }
        return STATUS_SUCCESS;
    };
}

Entities::Operation Fill(float value)
{
    return [value](const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) {
        FLOAT** channels = static_cast<FLOAT**>(data);
        for (WORD c = 0; c < format->Format.nChannels; ++c) {
            for (ULONG i = 0; i < frames; ++i) {
                channels[c][i] = value;
            }
        }
        return STATUS_SUCCESS;
    };
}

Entities::Operation PassThrough()
{
    return [](const WAVEFORMATEXTENSIBLE*, PVOID, ULONG) { return STATUS_SUCCESS; };
}

class ProcessingPass : public ::testing::Test {
protected:
    // Prepares the processor for the entities and runs one pass over the bytes.
    NTSTATUS Run(const WAVEFORMATEXTENSIBLE& format, Entities& entities, std::vector<std::uint8_t>& bytes)
    {
        // EXPECT rather than ASSERT, so a failed Prepare still lets Process run and return its own
        // status.
        EXPECT_EQ(processor.Prepare(&entities), STATUS_SUCCESS);
        return processor.Process(&format, &entities, bytes.data(), static_cast<ULONG>(bytes.size()));
    }

    static std::vector<std::uint8_t> Samples16(std::initializer_list<int> values)
    {
        std::vector<std::uint8_t> bytes(values.size() * 2);
        size_t i = 0;
        for (int v : values) {
            SHORT s = static_cast<SHORT>(v);
            // Each value is cut to 16 bits and copied two bytes per sample in host byte order.
            std::memcpy(&bytes[2 * i++], &s, 2);
        }
        return bytes;
    }

    platform::Machine machine;
    CSampleProcessor processor;
};

} // namespace

TEST_F(ProcessingPass, PartialFrameIsRefusedWithTraceAndBufferUntouched)
{
    Entities entities;
    entities.Add(Gain(0.5f));
    // Ten bytes do not split into 4-byte frames of 16-bit stereo; two are left over.
    std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<std::uint8_t> before = bytes;

    EXPECT_EQ(Run(MakeFormat(16, 2), entities, bytes), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bytes, before);
    EXPECT_TRUE(entities.calls.empty());
    EXPECT_TRUE(machine.log().contains("0 != lBufSize(10) Div m_CurrentWaveFormat.Format.nBlockAlign(4) \n"))
        << machine.log().text();
}

TEST_F(ProcessingPass, SixteenAndTwentyFourBitAudioComesBackBitIdentical)
{
    // No entity: nothing is touched. A pass-through entity: every sample value survives
    // the trip through float, in stereo and in eight channels.
    Entities none;
    // Arbitrary bytes are fine here: with no entity, the pass must not convert anything.
    std::vector<std::uint8_t> bytes(4 * 1000);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    const std::vector<std::uint8_t> before = bytes;
    EXPECT_EQ(Run(MakeFormat(16, 2), none, bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, before);

    for (WORD channels : {2, 8}) {
        Entities entities;
        entities.Add(PassThrough());
        // Every 16-bit value appears once: 65536 samples make a whole number of frames for both 2
        // and 8 channels.
        std::vector<std::uint8_t> all16(2 * 65536);
        for (int v = 0; v < 65536; ++v) {
            SHORT s = static_cast<SHORT>(v - 32768);
            std::memcpy(&all16[2 * v], &s, 2);
        }
        const std::vector<std::uint8_t> expect16 = all16;
        EXPECT_EQ(Run(MakeFormat(16, channels), entities, all16), STATUS_SUCCESS);
        EXPECT_EQ(all16, expect16) << channels << " channels";

        // Every 24-bit value once, 2^24 samples of three bytes each, which also divides evenly
        // into 2 or 8 channels.
        const size_t count24 = size_t{1} << 24;
        std::vector<std::uint8_t> all24(3 * count24);
        for (size_t v = 0; v < count24; ++v) {
            Put24(&all24[3 * v], static_cast<std::int32_t>(v) - (1 << 23));
        }
        const std::vector<std::uint8_t> expect24 = all24;
        EXPECT_EQ(Run(MakeFormat(24, channels), entities, all24), STATUS_SUCCESS);
        EXPECT_EQ(all24, expect24) << channels << " channels";
    }
}

TEST_F(ProcessingPass, EntitiesThatAllPassThroughLeaveEvenFullRangeThirtyTwoBitSamplesExact)
{
    // 32-bit samples beyond 24 significant bits do not survive float; a stream whose
    // processors are all at rest (unmuted, unity gain) must still reach the device as sent.
    std::vector<std::uint8_t> bytes(4 * 2 * 600);
    for (size_t i = 0; i < bytes.size() / 4; ++i) {
        const std::int32_t sample = static_cast<std::int32_t>(0x7FFFFF01u - i * 0x01000193u);
        std::memcpy(&bytes[4 * i], &sample, 4);
    }
    const std::vector<std::uint8_t> sent = bytes;
    Entities atRest;
    atRest.Add(PassThrough(), true);
    atRest.Add(PassThrough(), true);
    EXPECT_EQ(Run(MakeFormat(32, 2), atRest, bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, sent);
    // When every entity says it passes through, none is called and the samples never go through
    // float.
    EXPECT_TRUE(atRest.calls.empty());

    // One processor that works: the pass runs every entity, in float.
    Entities working;
    working.Add(PassThrough(), true);
    working.Add(Gain(0.5f));
    EXPECT_EQ(Run(MakeFormat(32, 2), working, bytes), STATUS_SUCCESS);
    // 600 frames split into 512 and 88; since one entity works, both are called on each chunk.
    EXPECT_EQ(working.calls.size(), 4u);  // two entities, chunks of 512 and 88 frames
    // The half gain changed the samples this time.
    EXPECT_NE(bytes, sent);
}

TEST_F(ProcessingPass, HalfGainTruncatesSixteenAndThirtyTwoBitAndRoundsTwentyFourBitToEven)
{
    struct Case { WORD bits; std::int32_t in; std::int32_t out; };
    // 16-bit and 32-bit samples truncate toward zero (3 x 0.5 = 1.5 gives 1, -3 gives -1); 24-bit
    // samples round half to even (1.5 to 2, 2.5 to 2, 3.5 to 4, -1.5 and -2.5 to -2).
    const Case cases[] = {
        {16, 3, 1}, {16, -3, -1}, {16, 32767, 16383}, {16, -32768, -16384},
        {24, 3, 2}, {24, 5, 2}, {24, 7, 4}, {24, -3, -2}, {24, -5, -2},
        {32, 3, 1}, {32, -3, -1}, {32, 0x7FFFFF80, 0x3FFFFFC0},
    };
    for (const Case& c : cases) {
        Entities entities;
        entities.Add(Gain(0.5f));
        const WORD bytesPerSample = c.bits / 8;
        std::vector<std::uint8_t> bytes(2 * bytesPerSample * 20);   // 20 stereo frames
        for (size_t i = 0; i < bytes.size(); i += bytesPerSample) {
            std::memcpy(&bytes[i], &c.in, bytesPerSample);
        }
        ASSERT_EQ(Run(MakeFormat(c.bits, 2), entities, bytes), STATUS_SUCCESS);
        for (size_t i = 0; i < bytes.size(); i += bytesPerSample) {
            std::int32_t got = 0;
            std::memcpy(&got, &bytes[i], bytesPerSample);
            // Sign-extends from c.bits: shift the sample's top bit into bit 31, then shift back
            // arithmetically; at 32 bits the shift is zero.
            got = static_cast<std::int32_t>(static_cast<std::uint32_t>(got) << (32 - c.bits)) >> (32 - c.bits);
            ASSERT_EQ(got, c.out) << c.bits << "-bit " << c.in << " at byte " << i;
        }
    }
}

TEST_F(ProcessingPass, EntityOutputSaturatesAtFullScale)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case { WORD bits; float value; std::int32_t out; };
    const Case cases[] = {
        {16, 1.0f, 32767}, {16, -1.0f, -32768}, {16, 3.0f, 32767}, {16, nan, 0},
        {24, 1.0f, 0x7FFFFF}, {24, -1.0f, -0x800000}, {24, -7.0f, -0x800000}, {24, nan, 0},
        {32, 1.0f, 0x7FFFFFFF}, {32, -1.0f, std::numeric_limits<std::int32_t>::min()}, {32, nan, 0},
    };
    for (const Case& c : cases) {
        Entities entities;
        entities.Add(Fill(c.value));
        // The 0x55 fill makes an unconverted frame visible; the last frame is the one checked.
        std::vector<std::uint8_t> bytes(c.bits / 8 * 9, 0x55);   // 9 mono frames
        ASSERT_EQ(Run(MakeFormat(c.bits, 1), entities, bytes), STATUS_SUCCESS);
        std::int32_t got = 0;
        std::memcpy(&got, &bytes[bytes.size() - c.bits / 8], c.bits / 8);
        got = static_cast<std::int32_t>(static_cast<std::uint32_t>(got) << (32 - c.bits)) >> (32 - c.bits);
        EXPECT_EQ(got, c.out) << c.bits << "-bit " << c.value;
    }
}

TEST_F(ProcessingPass, WorksInChunksOf512FramesEachSeeingItsOwnFrames)
{
    for (WORD channels : {2, 8}) {
        Entities entities;
        std::vector<ULONG> firstFrameSeen;
        ULONG framesSoFar = 0;
        entities.Add([&](const WAVEFORMATEXTENSIBLE*, PVOID data, ULONG frames) {
            // Sample value = frame index, in every channel.
            FLOAT** planes = static_cast<FLOAT**>(data);
            bool right = true;
            for (WORD c = 0; c < channels; ++c) {
                for (ULONG i = 0; i < frames; ++i) {
                    // A 16-bit sample s arrives as s / 32768, so scaling back and rounding
                    // recovers the frame index; framesSoFar checks that each chunk starts where
                    // the previous one ended.
                    right = right && std::lround(planes[c][i] * 32768.0f) == static_cast<long>(framesSoFar + i);
                }
            }
            EXPECT_TRUE(right) << "chunk at frame " << framesSoFar;
            framesSoFar += frames;
            return STATUS_SUCCESS;
        });
        std::vector<std::uint8_t> bytes(2 * channels * 1200);
        for (size_t f = 0; f < 1200; ++f) {
            for (WORD c = 0; c < channels; ++c) {
                SHORT s = static_cast<SHORT>(f);
                std::memcpy(&bytes[2 * (f * channels + c)], &s, 2);
            }
        }
        ASSERT_EQ(Run(MakeFormat(16, channels), entities, bytes), STATUS_SUCCESS);
        ASSERT_EQ(entities.calls.size(), 3u);
        EXPECT_EQ(entities.calls[0].frames, 512u);
        EXPECT_EQ(entities.calls[1].frames, 512u);
        // 1200 frames give 512 + 512 + 176.
        EXPECT_EQ(entities.calls[2].frames, 176u);
    }
}

TEST_F(ProcessingPass, ExtensibleFormatsDecideBySubFormatAndContainerSize)
{
    // 24 valid bits in a 32-bit container go the 32-bit way: truncation, not rounding.
    Entities entities;
    entities.Add(Gain(0.5f));
    WAVEFORMATEXTENSIBLE format = MakeFormat(32, 2, WAVE_FORMAT_EXTENSIBLE, KSDATAFORMAT_SUBTYPE_PCM);
    format.Samples.wValidBitsPerSample = 24;
    std::vector<std::uint8_t> bytes(8 * 4);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const std::int32_t three = 3;
        std::memcpy(&bytes[i], &three, 4);
    }
    ASSERT_EQ(Run(format, entities, bytes), STATUS_SUCCESS);
    std::int32_t got = 0;
    std::memcpy(&got, &bytes[28], 4);
    // Three halved truncates to 1; the 24-bit path would have rounded 1.5 to 2.
    EXPECT_EQ(got, 1);
}

TEST_F(ProcessingPass, OtherSampleTypesReachEntitiesAsRawChunks)
{
    const WAVEFORMATEXTENSIBLE formats[] = {
        MakeFormat(32, 2, WAVE_FORMAT_IEEE_FLOAT),
        MakeFormat(32, 2, WAVE_FORMAT_EXTENSIBLE, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
    };
    for (const WAVEFORMATEXTENSIBLE& format : formats) {
        Entities entities;
        entities.Add(PassThrough());
        std::vector<std::uint8_t> bytes(8 * 1200);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i);
        }
        const std::vector<std::uint8_t> before = bytes;
        ASSERT_EQ(Run(format, entities, bytes), STATUS_SUCCESS);
        // 1200 frames of 8 bytes (two 32-bit floats) still go in chunks of 512, each handed over
        // as a pointer into the caller's bytes.
        ASSERT_EQ(entities.calls.size(), 3u);
        EXPECT_EQ(entities.calls[0].data, bytes.data());
        EXPECT_EQ(entities.calls[1].data, bytes.data() + 512 * 8);
        EXPECT_EQ(entities.calls[2].data, bytes.data() + 1024 * 8);
        EXPECT_EQ(entities.calls[2].frames, 176u);
        // No conversion happens in either direction, so a pass-through entity leaves the bytes
        // exact.
        EXPECT_EQ(bytes, before);
    }
}

TEST_F(ProcessingPass, PcmThePassCannotConvertIsLeftAlone)
{
    WAVEFORMATEXTENSIBLE inconsistent = MakeFormat(16, 2);
    inconsistent.Format.nBlockAlign = 6;
    // 8-bit samples, more channels than the eight channel buffers preparation sets up, and a block
    // align of 6 where 16-bit stereo needs 4.
    const WAVEFORMATEXTENSIBLE formats[] = {MakeFormat(8, 2), MakeFormat(16, 10), inconsistent};
    for (const WAVEFORMATEXTENSIBLE& format : formats) {
        Entities entities;
        entities.Add(Fill(0.0f));
        // Thirty frames of 0x42; Fill(0) would zero them had it run.
        std::vector<std::uint8_t> bytes(format.Format.nBlockAlign * 30, 0x42);
        EXPECT_EQ(Run(format, entities, bytes), STATUS_SUCCESS);
        EXPECT_TRUE(entities.calls.empty());
        EXPECT_EQ(bytes, std::vector<std::uint8_t>(bytes.size(), 0x42));
    }
}

TEST_F(ProcessingPass, EntitiesRunInOrderAndTheFirstFailureEndsThePass)
{
    // Three entities over three chunks; the second fails in the second chunk.
    Entities entities;
    entities.Add(Gain(0.5f));
    entities.Add([&](const WAVEFORMATEXTENSIBLE*, PVOID, ULONG) {
        // Calls are recorded first: chunk 1 makes calls 1 to 3, chunk 2 makes call 4 for entity 0
        // and call 5 for this entity, which then fails.
        return entities.calls.size() == 5 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    });
    entities.Add(PassThrough());
    std::vector<std::uint8_t> bytes(2 * 2 * 1200);
    for (size_t i = 0; i < bytes.size(); i += 2) {
        // Sets the low byte of each 16-bit sample so every sample is 8, which half gain turns into
        // 4.
        bytes[i] = 8;
    }
    EXPECT_EQ(Run(MakeFormat(16, 2), entities, bytes), STATUS_INVALID_PARAMETER);
    std::vector<ULONG> order;
    for (const EntityCall& call : entities.calls) {
        order.push_back(call.index);
    }
    EXPECT_EQ(order, (std::vector<ULONG>{0, 1, 2, 0, 1}));
    EXPECT_EQ(bytes[0], 4);                // chunk 1 was converted back
    EXPECT_EQ(bytes[4 * 512], 8);          // chunk 2 stays as it came
    EXPECT_EQ(bytes[4 * 1199], 8);         // chunk 3 never ran
}

TEST_F(ProcessingPass, FloatingPointStateIsSetForThePassAndRestoredOnEveryExit)
{
    const unsigned callerState = kDefaultMxcsr | kRoundTowardZero;   // no FTZ/DAZ, truncating
    for (NTSTATUS entityStatus : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}) {
        Entities entities;
        entities.Add([&](const WAVEFORMATEXTENSIBLE*, PVOID, ULONG) { return entityStatus; });
        std::vector<std::uint8_t> bytes(4 * 16);
        unsigned after = 0;
        NTSTATUS status;
        {
            ScopedMxcsr fpu(callerState);
            status = Run(MakeFormat(16, 2), entities, bytes);
            // Read before ScopedMxcsr restores the caller's state, so it shows what the pass left
            // behind.
            after = _mm_getcsr();
        }
        EXPECT_EQ(status, entityStatus);
        ASSERT_EQ(entities.calls.size(), 1u);
        const unsigned during = entities.calls[0].mxcsr;
        EXPECT_EQ(during & (kFlushToZero | kDenormalsAreZero), kFlushToZero | kDenormalsAreZero);
        // Zero rounding bits mean round to nearest during the pass, whatever the caller had set.
        EXPECT_EQ(during & kRoundingMask, 0u);
        // The low six bits are the sticky exception flags, which the pass may raise; every control
        // bit must be back as the caller had it.
        EXPECT_EQ(after & ~0x3Fu, callerState & ~0x3Fu) << std::hex << after;   // status flags may be raised
    }
}

// Transfer completions run the pass at DISPATCH_LEVEL: the AVX kernels, of either width,
// are legal there only inside the pass's saved extended state.
TEST_F(ProcessingPass, AvxKernelsAtDispatchLevelRunOnlyInsideTheSavedState)
{
    for (DSP_IMPLEMENTATION impl : {DspImplementationAvx2, DspImplementationAvx512}) {
        if (!DspIsImplementationAvailable(impl)) {
            continue;
        }
        SCOPED_TRACE(Name(impl));
        ScopedImplementation use(impl);
        // Drops older reports so only this test's calls are counted.
        platform::Verifier::instance().takeReports();
        Entities entities;
        entities.Add(Gain(0.5f));
        std::vector<std::uint8_t> bytes(6 * 64, 0x10);   // 64 frames of 24-bit stereo
        std::vector<FLOAT> floats(64, 1.0f);
        // Prepare has to run before the IRQL is raised.
        ASSERT_EQ(processor.Prepare(&entities), STATUS_SUCCESS);  // pageable: at PASSIVE_LEVEL
        const WAVEFORMATEXTENSIBLE format = MakeFormat(24, 2);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        const NTSTATUS status = processor.Process(&format, &entities, bytes.data(), static_cast<ULONG>(bytes.size()));
        const auto insidePass = platform::Verifier::instance().takeReports();
        // The same kernel called outside the pass, with no extended state saved, must draw one
        // report, showing the verifier does catch the case.
        MultiplyByConstant(0.5f, floats.data(), static_cast<LONG>(floats.size()));
        const auto bare = platform::Verifier::instance().takeReports();
        KeLowerIrql(old);

        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_TRUE(insidePass.empty()) << insidePass.front().message;
        ASSERT_EQ(bare.size(), 1u);
        EXPECT_EQ(bare[0].kind, "xstate");
    }
}

TEST_F(ProcessingPass, PreparationAllocatesOnceAndOnlyWithEntities)
{
    // Finds the pool usage entry for the DSP tag, or an all-zero entry if the tag has none.
    auto stre = [&] {
        for (const platform::PoolTagUsage& usage : machine.pool().usage()) {
            if (usage.tag == DSP_POOL_TAG) {
                return usage;
            }
        }
        return platform::PoolTagUsage{};
    };
    Entities none;
    EXPECT_EQ(processor.Prepare(&none), STATUS_SUCCESS);
    EXPECT_FALSE(processor.IsPrepared());
    // With no entities nothing is allocated and the processor does not count as prepared.
    EXPECT_EQ(stre().allocations, 0u);

    Entities entities;
    entities.Add(PassThrough());
    EXPECT_EQ(processor.Prepare(&entities), STATUS_SUCCESS);
    EXPECT_TRUE(processor.IsPrepared());
    EXPECT_EQ(stre().blocks, 10u);   // float buffer, channel array, 8 channel buffers
    // 16384 bytes is 512 frames x 8 channels x 4-byte floats; each channel buffer is 512 x 4 =
    // 2048 bytes.
    EXPECT_EQ(stre().bytes, 16384u + 8 * sizeof(FLOAT*) + 8 * 2048u);
    EXPECT_EQ(processor.Prepare(&entities), STATUS_SUCCESS);
    // A second Prepare on a prepared processor allocates nothing more.
    EXPECT_EQ(stre().allocations, 10u);
}

TEST_F(ProcessingPass, PreparationReportsMissingBuffersAndCompletesLater)
{
    Entities entities;
    entities.Add(Gain(0.5f));
    machine.pool().failNextAllocations(DSP_POOL_TAG, 1);   // the float buffer
    EXPECT_EQ(processor.Prepare(&entities), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(processor.IsPrepared());
    const WAVEFORMATEXTENSIBLE format = MakeFormat(16, 2);
    std::vector<std::uint8_t> bytes = Samples16({3, 3});
    // Process refuses with the same status while preparation is incomplete.
    EXPECT_EQ(processor.Process(&format, &entities, bytes.data(), 4), STATUS_INSUFFICIENT_RESOURCES);

    EXPECT_EQ(processor.Prepare(&entities), STATUS_SUCCESS);
    EXPECT_EQ(processor.Process(&format, &entities, bytes.data(), 4), STATUS_SUCCESS);
    // Once Prepare succeeds, the pass runs and truncates 3 x 0.5 to 1.
    EXPECT_EQ(bytes, Samples16({1, 1}));
}
