// Every built-in device, as a user meets it from the command line: it starts whole, plays
// the test signal with the default options bit-exact, and records bit-exact where it has
// a capture endpoint. The exit status carries the checks (bit-exact, no glitch, no
// underrun or overrun, positions, a silent verifier); the output says which failed.
#include <gtest/gtest.h>

#include "cli/cli_runner.h"
#include "support/profile_params.h"

namespace {

class EveryProfileFromTheCli : public testing::TestWithParam<std::string> {};

TEST_P(EveryProfileFromTheCli, StartsPlaysAndRecordsBitExact)
{
    ScratchFolder folder;
    const std::string device = " --device " + GetParam() + " --state '" + (folder.path() / "state").string() + "'";

    const CliRun start = runCli("start --json -" + device);
    if (start.out.find("not built yet; start stops here") != std::string::npos) {
        GTEST_SKIP() << "the driver does not build this device's HAL yet";
    }
    ASSERT_EQ(start.exitCode, 0) << start.err;
    EXPECT_NE(start.out.find("\"started\":true"), std::string::npos);
    const bool hasCapture = start.out.find("\"capture\":true") != std::string::npos;

    const CliRun play = runCli("play --seconds 2" + device);
    EXPECT_EQ(play.exitCode, 0) << play.out << play.err;
    EXPECT_NE(play.out.find("wrong at the device: 0\n"), std::string::npos) << play.out;

    if (hasCapture) {
        const CliRun record = runCli("record --seconds 2" + device);
        EXPECT_EQ(record.exitCode, 0) << record.out << record.err;
        EXPECT_NE(record.out.find("wrong at the host: 0\n"), std::string::npos) << record.out;
    }
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, EveryProfileFromTheCli, testing::ValuesIn(trvtest::builtInProfileNames()),
                         trvtest::profileTestName);

} // namespace
