// Feeds the import seeded, mutated INI files: long lines, huge items, binary bytes, lost
// line ends, cut files. Whatever the file, the import must not crash, overrun (run it in
// the sanitizer build), leak or free wrongly (the verifier reports that).
#include "config/ini_device_fixture.h"

#include <random>

namespace {

// The base is a complete importable file: a version, a mapping for the default hardware ID, a
// plain section, a subkey section, a foreign section and a reopened section with a trailing
// comment, so lightly mutated copies still import.
const std::string kBaseFile = trvtest::crlf({
    "; fuzz base",
    "[VERSION]",
    "IniVersion=5",
    "[NORVEX]",
    "USB\\VID_1D6B&PID_3E01&REV_0100=TRV3E",
    "[TRV3E]",
    "Rate=48000",
    "Bytes=0x10 0x20,0x30",
    "Name=Speaker",
    "[TRV3E:Sub]",
    "Inner=0x0000FFFF",
    "[OTHER]",
    "Foreign=1",
    "[TRV3E]",
    "Again=7 ; tail",
});

// Driven only by the seed, so the same seed always gives the same sequence of files and a failure
// reported with seed and file index can be reproduced.
class IniMutator {
public:
    explicit IniMutator(uint32_t seed) : random_(seed) {}

    std::string mutate(std::string text)
    {
        // Between one and six mutations are stacked on each file.
        int steps = pick(1, 6);
        for (int i = 0; i < steps; ++i) {
            switch (pick(0, 7)) {
            case 0: insert(text, std::string(pick(100, 6000), charFrom("x ,;[=0\t:]"))); break;
            case 1: insert(text, "Huge=0x" + std::string(pick(80, 3000), 'F')); break;
            case 2: insert(text, bytes(pick(1, 64))); break;
            // Drops about half of the CRs, leaving LF-only line ends in places.
            case 3: std::erase_if(text, [&](char c) { return c == '\r' && pick(0, 1) == 0; }); break;
            // Cuts the file at a random length, possibly down to nothing.
            case 4: if (!text.empty()) text.resize(pick(0, static_cast<int>(text.size()))); break;
            case 5: insert(text, repeated("Many=" + std::string(pick(1, 300), '1') + ",0x01,Txt\r\n", pick(1, 40))); break;
            case 6: insert(text, "[TRV3E:" + std::string(pick(1, 200), 'S') + "]\r\n"); break;
            case 7: insert(text, "USB\\VID_1D6B&PID_3E01&REV_0100=" + std::string(pick(1, 120), 'N') + "\r\n"); break;
            }
        }
        return text;
    }

private:
    // Both bounds are inclusive.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    char charFrom(std::string_view set) { return set[pick(0, static_cast<int>(set.size()) - 1)]; }
    std::string bytes(int count)
    {
        std::string out;
        for (int i = 0; i < count; ++i) out.push_back(static_cast<char>(pick(0, 255)));
        return out;
    }
    static std::string repeated(const std::string& piece, int count)
    {
        std::string out;
        for (int i = 0; i < count; ++i) out += piece;
        return out;
    }
    // The insert point can be anywhere up to the end, so a piece may land inside a line or between
    // a CR and its LF.
    void insert(std::string& text, const std::string& piece) { text.insert(pick(0, static_cast<int>(text.size())), piece); }

    std::mt19937 random_;
};

class IniImportFuzz : public trvtest::IniDeviceTest {};

TEST_F(IniImportFuzz, MutatedFilesNeitherCrashNorLeak)
{
    constexpr uint32_t kSeed = 0x3E01;
    constexpr int kFiles = 60;
    IniMutator mutator(kSeed);
    std::size_t imported = 0;
    for (int i = 0; i < kFiles; ++i) {
        std::string file = mutator.mutate(kBaseFile);
        writeIni(file);
        // Clears the version recorded by the previous file so this file is not skipped as already
        // imported.
        machine().registry().deleteValue(settingsPath(), u"IniVersion");
        // The count of outstanding pool blocks must be the same after the import; any extra block
        // is a leak.
        std::size_t blocksBefore = machine().pool().outstandingBlocks();
        import();
        EXPECT_EQ(machine().pool().outstandingBlocks(), blocksBefore) << "seed " << kSeed << " file " << i;
        for (const auto& report : platform::Verifier::instance().takeReports()) {
            ADD_FAILURE() << "seed " << kSeed << " file " << i << ": " << report.kind << ": " << report.message;
        }
        // Counts the files whose import went all the way to recording a version.
        imported += setting(u"IniVersion").has_value();
        // Stops at the first failing file so the report names one seed and index.
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_GT(imported, 0u) << "the mutations should leave some files importable";
}

} // namespace
