// The registry file is written the way Windows writes hives: lazily after changes and on
// flush, never once per value, and replaced atomically so that a process killed at any
// moment leaves a file that loads.
#include <gtest/gtest.h>

#include <platform/registry_store.h>
#include <platform/verifier.h>
#include <km/zw.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cli/cli_runner.h"

namespace {

using platform::RegistryStore;
using platform::RegistryValue;
using namespace std::chrono_literals;

constexpr std::u16string_view kKey = u"\\Registry\\Machine\\SYSTEM\\Settings";

RegistryValue dword(uint32_t v)
{
    // The value is stored little-endian, so 48000 becomes 80 BB 00 00 and is written as
    // dword:0000bb80.
    return {REG_DWORD, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)}};
}

std::string readFile(const std::filesystem::path& path)
{
    // A missing file reads as an empty string, so the find-based checks fail instead of throwing.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RegistryDurability, ChangesWaitForTheFlushNotOneWritePerValue)
{
    ScratchFolder folder;
    const auto file = folder.path() / "registry.reg";
    // With a one-hour lazy interval, the flusher never runs during the test, so only flush writes
    // the file.
    RegistryStore store(file, std::chrono::hours(1));
    ASSERT_TRUE(store.createKey(kKey));
    for (uint32_t i = 0; i < 2000; ++i) {
        store.setValue(kKey, u"Value" + platform::toU16(std::to_string(i)), dword(i));
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(store.hasUnsavedChanges());
    store.flush();
    EXPECT_FALSE(store.hasUnsavedChanges());
    // 1999 is 0x7cf, which confirms the last of the 2000 values was written.
    EXPECT_NE(readFile(file).find("\"Value1999\"=dword:000007cf"), std::string::npos);
    // A flush with nothing new leaves the file alone.
    const auto written = std::filesystem::last_write_time(file);
    // The pause is long enough that a second write would give a different timestamp.
    std::this_thread::sleep_for(20ms);
    store.flush();
    EXPECT_EQ(std::filesystem::last_write_time(file), written);
}

TEST(RegistryDurability, TheLazyFlusherWritesShortlyAfterAChange)
{
    ScratchFolder folder;
    const auto file = folder.path() / "registry.reg";
    RegistryStore store(file, 10ms);
    ASSERT_TRUE(store.createKey(kKey));
    store.setValue(kKey, u"Rate", dword(48000));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // This polls for up to ten seconds until the 10 ms lazy flusher has saved the change.
    while (store.hasUnsavedChanges() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(readFile(file).find("\"Rate\"=dword:0000bb80"), std::string::npos);
}

TEST(RegistryDurability, AKillAtAnyMomentLeavesAFileThatLoads)
{
    ScratchFolder folder;
    const auto file = folder.path() / "registry.reg";
    // Each round kills a writer at a different moment and then checks that the file still loads.
    for (int round = 0; round < 12; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Rewrites a registry of some size as fast as it can, a new generation each time.
            RegistryStore store(file, std::chrono::hours(1));
            store.createKey(kKey);
            for (uint32_t i = 0; i < 500; ++i) {
                store.setValue(kKey, u"Filler" + platform::toU16(std::to_string(i)), dword(i));
            }
            for (uint32_t generation = 0;; ++generation) {
                store.setValue(kKey, u"Generation", dword(generation));
                // Every pass changes one value and saves the whole registry, so the child is
                // almost always in the middle of a save.
                store.save();
                // The parent is signalled only after the first save, so a file exists before any
                // kill.
                if (generation == 0) {
                    (void)!::write(ready[1], "r", 1);
                }
            }
        }
        ::close(ready[1]);
        char signal = 0;
        ASSERT_EQ(::read(ready[0], &signal, 1), 1);
        ::close(ready[0]);
        // The delay before the kill grows by 300 µs per round, from 0 up to 3.3 ms, which spreads
        // the kill across different points of a save.
        std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);

        RegistryStore reloaded(file, std::chrono::hours(1));
        EXPECT_EQ(reloaded.file(), file) << "round " << round;  // empty when the file did not load
        // Both the value changed on every save and the last filler value must be present. A
        // half-written file would lose one or both.
        EXPECT_TRUE(reloaded.value(kKey, u"Generation").has_value()) << "round " << round;
        EXPECT_TRUE(reloaded.value(kKey, u"Filler499").has_value()) << "round " << round;
    }
    // Any report the verifier raised while reloading, such as a load failure, becomes a test
    // failure.
    for (const auto& report : platform::Verifier::instance().takeReports()) {
        ADD_FAILURE() << report.kind << ": " << report.message;
    }
}

} // namespace
