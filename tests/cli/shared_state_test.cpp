// A state folder shared by two processes: one at a time, the second waits and names the
// holder, and no process's settings are written over by another's.
#include <gtest/gtest.h>

#include <host/state/state_folder_lock.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cli/cli_runner.h"

namespace {

using namespace std::chrono_literals;

TEST(StateFolderLock, ASecondHolderWaitsThenNamesTheFirst)
{
    ScratchFolder folder;
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        std::string error;
        auto lock = host::StateFolderLock::acquire(folder.path(), "trv3e play", 0ms, &error);
        (void)!::write(ready[1], lock ? "y" : "n", 1);
        char ignored;
        (void)!::read(release[0], &ignored, 1);  // returns when the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');

    std::string error;
    EXPECT_EQ(host::StateFolderLock::acquire(folder.path(), "trv3e control", 100ms, &error), nullptr);
    EXPECT_NE(error.find("is in use by process " + std::to_string(child) + " (trv3e play)"), std::string::npos) << error;

    ::close(release[1]);  // the holder exits, and the lock goes with it
    auto lock = host::StateFolderLock::acquire(folder.path(), "trv3e control", 10s, &error);
    EXPECT_NE(lock, nullptr) << error;
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SharedStateFolder, AControlSetDuringAPlayIsNotLost)
{
    ScratchFolder folder;
    const std::string state = (folder.path() / "state").string();
    const std::string playCommand =
        "'" TRV_CLI_PATH "' play --device headphone-amp --seconds 3 --state '" + state + "' >/dev/null 2>&1; echo $?";
    FILE* play = ::popen(playCommand.c_str(), "r");
    ASSERT_NE(play, nullptr);
    // Set while the play holds the folder, as a user would from a second terminal.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (readFile(folder.path() / "state" / "lock").find("trv3e play") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const CliRun set = runCli("control volume --set -33 --device headphone-amp --state '" + state + "'");
    char playExit[16] = {};
    ASSERT_NE(std::fgets(playExit, sizeof(playExit), play), nullptr);
    ::pclose(play);
    EXPECT_STREQ(playExit, "0\n");

    const CliRun get = runCli("control volume --get --device headphone-amp --state '" + state + "'");
    EXPECT_EQ(get.exitCode, 0) << get.err;
    if (set.exitCode == 0) {
        EXPECT_NE(get.out.find("channel 0 -33.00 dB, channel 1 -33.00 dB"), std::string::npos) << get.out;
    } else {
        // A play slower than the wait: the set is refused, never reported done and lost.
        EXPECT_EQ(set.exitCode, 1);
        EXPECT_NE(set.err.find("is in use by process"), std::string::npos) << set.err;
    }
}

} // namespace
