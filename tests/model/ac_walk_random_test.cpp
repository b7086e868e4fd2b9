// The class 1.0 AudioControl walk on mutated blocks: truncations, wrong bLength, wrong
// counts, random bytes. Seeded and bounded in time, so every build runs the same inputs
// first. Each input is copied into a buffer of exactly its size (the sanitizer build
// catches any read past it) and must neither crash, leak pool nor trip the verifier,
// and must end with the status the walk documents for what is wrong with it.
#include <gtest/gtest.h>
#include <platform/pool.h>
#include <sim/descriptors/descriptor_builder.h>
#include <sim/profiles/profiles.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "model/ac_block.h"
#include "model/fake_audio_hal.h"
#include "support/machine_fixture.h"

namespace {

using namespace trvtest;
using ac::Bytes;

constexpr auto kBudget = std::chrono::seconds(3);
constexpr uint32_t kSeed = 0x3E01AC10;

std::string hex(const Bytes& bytes)
{
    std::ostringstream out;
    for (uint8_t b : bytes) out << std::hex << (b < 16 ? "0" : "") << int(b) << ' ';
    return out.str();
}

// What the walk must answer, worked out from the bytes alone: a bad interface
// descriptor or a terminal or unit too short for its own fields is
// STATUS_INVALID_PARAMETER; a descriptor that does not fit, has no subtype or has a
// subtype the walk does not know is STATUS_UNSUCCESSFUL; a feature unit too short
// or with entries of size 0 is STATUS_INVALID_PARAMETER again. A well-formed block ends in success
// or, when a source names no entity, STATUS_UNSUCCESSFUL. Every control a feature unit
// lists is addressable, on whichever channels it sits.
std::vector<NTSTATUS> expectedStatuses(const Bytes& b)
{
    if (b.size() < 9 || b[5] != 1 || b[6] != 1 || b[7] != 0) return {STATUS_INVALID_PARAMETER};
    for (std::size_t at = 9; at < b.size();) {
        const std::size_t left = b.size() - at;
        if (left < 2 || b[at] < 2 || b[at] > left) return {STATUS_UNSUCCESSFUL};
        const std::size_t length = b[at];
        if (b[at + 1] != 0x24) break;
        if (length < 3) return {STATUS_UNSUCCESSFUL};
        bool fits = true;
        switch (b[at + 2]) {
        case 1: break;
        case 2: fits = length >= 12; break;
        case 3: fits = length >= 9; break;
        case 4:
        case 5: fits = length >= 5 && length >= 5u + b[at + 4]; break;
        case 6: fits = length >= 7 && b[at + 5] != 0; break;
        default: return {STATUS_UNSUCCESSFUL};
        }
        if (!fits) return {STATUS_INVALID_PARAMETER};
        at += length;
    }
    return {STATUS_SUCCESS, STATUS_UNSUCCESSFUL};
}

// Offsets of the descriptors after the interface descriptor, as far as they frame.
std::vector<std::size_t> descriptorOffsets(const Bytes& b)
{
    std::vector<std::size_t> offsets;
    for (std::size_t at = 9; at + 2 <= b.size() && b[at] >= 2; at += b[at]) offsets.push_back(at);
    return offsets;
}

Bytes mutate(Bytes b, std::mt19937& rng)
{
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    const auto offsets = descriptorOffsets(b);
    const std::size_t rounds = 1 + pick(3);
    for (std::size_t r = 0; r < rounds && !b.empty(); ++r) {
        const std::size_t at = offsets.empty() ? pick(b.size()) : offsets[pick(offsets.size())];
        switch (pick(7)) {
        case 0: b.resize(pick(b.size() + 1)); break;  // truncation
        case 1: if (at < b.size()) b[at] = byte(); break;  // wrong bLength
        case 2: if (at < b.size()) b[at] = static_cast<uint8_t>(b[at] + (rng() & 1 ? 1 : -1)); break;
        case 3: if (at + 4 < b.size()) b[at + 4] = byte(); break;  // bNrInPins, bSourceID, wTerminalType
        case 4: if (at + 5 < b.size()) b[at + 5] = byte() & 3; break;  // bControlSize
        case 5: b[pick(b.size())] = byte(); break;  // any byte
        default: {  // random bytes inserted
            std::size_t where = pick(b.size() + 1), n = 1 + pick(16);
            Bytes noise(n);
            for (auto& x : noise) x = byte();
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(where), noise.begin(), noise.end());
        }
        }
    }
    return b;
}

// The AudioControl interface descriptor and everything after it in a configuration.
std::optional<Bytes> controlBlock(const std::vector<uint8_t>& configuration)
{
    for (std::size_t at = 0; at + 9 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        if (configuration[at + 1] == 0x04 && configuration[at + 5] == 1 && configuration[at + 6] == 1) {
            return Bytes(configuration.begin() + static_cast<std::ptrdiff_t>(at), configuration.end());
        }
    }
    return std::nullopt;
}

std::vector<Bytes> corpus()
{
    std::vector<Bytes> seeds;
    const std::filesystem::path folder = std::filesystem::path(TRV_TEST_DATA).parent_path() / "fuzz" / "corpus";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".bin") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const sim::Profile& profile : sim::builtInProfiles()) {
        if (profile.audioClass != sim::AudioClass::Uac1) continue;
        if (auto block = controlBlock(sim::buildDescriptors(profile.description).configuration)) seeds.push_back(*block);
    }
    return seeds;
}

class AudioControlWalkRandom : public MachineTest {
protected:
    // One walk over an exactly-sized copy; false (with a failure) when it misbehaved.
    bool walk(const Bytes& bytes, std::mt19937* answers)
    {
        const std::size_t blocksBefore = machine().pool().outstandingBlocks();
        NTSTATUS status;
        {
            auto copy = std::make_unique<uint8_t[]>(bytes.size());
            std::copy(bytes.begin(), bytes.end(), copy.get());
            FakeAudioHal hal;
            if (answers != nullptr) {
                // A device answering with noise: jack lists and selectable types of any count.
                hal.answerWith([answers](const FakeRequest& request, std::span<uint8_t> data) {
                    if (request.in) for (auto& x : data) x = static_cast<uint8_t>((*answers)() % 7);
                    return STATUS_SUCCESS;
                });
            }
            status = hal.parse({copy.get(), bytes.size()});
        }
        const auto expected = expectedStatuses(bytes);
        bool ok = std::find(expected.begin(), expected.end(), status) != expected.end();
        EXPECT_TRUE(ok) << "status 0x" << std::hex << status << " for " << hex(bytes);
        EXPECT_EQ(machine().pool().outstandingBlocks(), blocksBefore) << "pool leak for " << hex(bytes);
        ok = ok && machine().pool().outstandingBlocks() == blocksBefore;
        return ok && !HasFailure();
    }
};

TEST_F(AudioControlWalkRandom, CorpusWalksCleanly)
{
    const auto seeds = corpus();
    ASSERT_FALSE(seeds.empty());
    for (const Bytes& seed : seeds) {
        ASSERT_TRUE(walk(seed, nullptr));
        // Every proper prefix too: the shortest truncations are the likeliest overreads.
        for (std::size_t n = 0; n < seed.size(); ++n) {
            ASSERT_TRUE(walk(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)), nullptr));
        }
    }
}

TEST_F(AudioControlWalkRandom, MutatedBlocksFailWithTheirStatus)
{
    const auto seeds = corpus();
    ASSERT_FALSE(seeds.empty());
    std::mt19937 rng(kSeed);
    std::mt19937 answers(kSeed ^ 0xA5A5);
    const auto deadline = std::chrono::steady_clock::now() + kBudget;
    std::size_t walks = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        Bytes input = mutate(seeds[walks % seeds.size()], rng);
        ASSERT_TRUE(walk(input, walks % 2 ? &answers : nullptr)) << "walk " << walks << " (seed " << kSeed << ")";
        ++walks;
    }
    RecordProperty("walks", static_cast<int>(walks));
}

} // namespace
