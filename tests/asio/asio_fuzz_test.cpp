// The fuzz target's seeded twin: the repository corpus and a few hundred random request
// runs from 32-bit and 64-bit processes against a device with a render and a capture
// engine. No run may crash, overrun (sanitizer build) or leave anything behind: after each
// run's process exits, the device has no owner and the verifier stays silent.
#include <platform/pool.h>

#include "asio_fixture.h"
#include "fuzz/asio_request_stream.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace trvtest {
namespace {

class AsioFuzz : public AsioDeviceTest {
protected:
    void SetUp() override
    {
        AsioDeviceTest::SetUp();
        start({EngineSpec{}, EngineSpec{.capture = true}});
        baselineBlocks_ = machine().pool().outstandingBlocks();
    }
    // Nothing a run's process held outlives it: no owner, and the driver holds the pool
    // blocks it held before the first run (records, blocks, descriptors, stream clients).
    void expectNoOwnerLeft(const std::string& label)
    {
        AsioApp probe;
        ASSERT_TRUE(probe.open()) << label;
        EXPECT_EQ(probe.query<ULONG>(IOCTL_ASIO_IS_IN_USE), 0u) << label;
        probe.exit();
        EXPECT_EQ(machine().pool().outstandingBlocks(), baselineBlocks_) << label;
        for (const auto& report : platform::Verifier::instance().takeReports()) {
            ADD_FAILURE() << label << ": verifier: " << report.kind << ": " << report.message;
        }
    }
    std::size_t baselineBlocks_ = 0;
};

TEST_F(AsioFuzz, TheCorpusRunsClean)
{
    std::filesystem::path corpus = std::filesystem::path(TRV_TEST_DATA).parent_path() / "fuzz" / "corpus_asio";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(trvfuzz::runAsioRequests(bytes)) << entry.path();
        expectNoOwnerLeft(entry.path().filename().string());
        ++files;
    }
    EXPECT_GT(files, 0u);
}

TEST_F(AsioFuzz, RandomRequestRunsLeaveTheDeviceUsable)
{
    const uint32_t seed = 0x5EED15;
    std::mt19937 random(seed);
    for (int run = 0; run < 300; ++run) {
        std::vector<uint8_t> bytes(std::uniform_int_distribution<int>(1, 200)(random));
        for (uint8_t& byte : bytes) {
            byte = static_cast<uint8_t>(random());
        }
        // Lengths near the protocol's sizes hit the interesting branches more often.
        for (std::size_t at = 1; at + 3 < bytes.size(); at += 4 + bytes[at + 1] % 24) {
            static const uint8_t kLengths[] = {0, 2, 4, 8, 12, 16, 20, 28, 44, 52};
            bytes[at + 1] = kLengths[bytes[at + 1] % std::size(kLengths)];
            bytes[at + 2] = kLengths[bytes[at + 2] % std::size(kLengths)];
        }
        ASSERT_TRUE(trvfuzz::runAsioRequests(bytes)) << "seed " << seed << " run " << run;
        expectNoOwnerLeft("seed " + std::to_string(seed) + " run " + std::to_string(run));
    }
}

} // namespace
} // namespace trvtest
