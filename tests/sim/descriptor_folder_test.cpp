// Loading a device's descriptors from files: good folders load, bad ones are refused
// with an error that names the file and what was wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/descriptors/descriptor_builder.h"
#include "sim/loader/descriptor_folder.h"
#include "sim/profiles/profiles.h"

namespace {

using namespace sim;
namespace fs = std::filesystem;

// Each test gets its own folder named by process ID and test name, so parallel runs and different
// tests never share files.
class DescriptorFolder : public testing::Test {
public:  // the damage table below works on the fixture
    void SetUp() override
    {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        folder_ = fs::temp_directory_path() / ("trv-descriptors-" + std::to_string(::getpid()) + "-" + test->name());
        // Clears anything left by an earlier run that had the same process ID and test name.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    void write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the loader reads it.
        std::ofstream(folder_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                             static_cast<std::streamsize>(bytes.size()));
    }
    void write(const std::string& name, const std::string& text) const
    {
        // Opened in binary mode too, so "\r\n" reaches the file unchanged and the loader's
        // line-ending handling is exercised.
        std::ofstream(folder_ / name, std::ios::binary) << text;
    }
    // The default profile's descriptors, as a capture tool would have saved them.
    void writeGoodFolder() const
    {
        write("device.bin", reference().device);
        write("config.bin", reference().configuration);
        // The text covers a comment line, decimal and 0x-hex indices, a CRLF ending, a blank line
        // and non-ASCII UTF-8.
        write("strings.txt", "# saved from the device\n1=Norvex Audio\r\n0x02=TRV-3E Headphone Amplifier\n\n3=Ünïcode\n");
    }
    static const DescriptorSet& reference()
    {
        // Built once on first use and shared by all tests in this file, so damage cases copy it
        // before changing bytes.
        static const DescriptorSet set = buildDescriptors(findProfile("headphone-amp")->description);
        return set;
    }

    fs::path folder_;
};

TEST_F(DescriptorFolder, LoadsDescriptorsAndStrings)
{
    writeGoodFolder();
    auto loaded = loadDescriptorFolder(folder_);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->device, reference().device);
    EXPECT_EQ(loaded->configuration, reference().configuration);
    // Expected: comment and blank lines skipped, the trailing CR stripped, 0x02 read as 2, and
    // UTF-8 turned into UTF-16.
    EXPECT_EQ(loaded->strings, (std::map<uint8_t, std::u16string>{
                                   {1, u"Norvex Audio"}, {2, u"TRV-3E Headphone Amplifier"}, {3, u"Ünïcode"}}));
    EXPECT_TRUE(loaded->highSpeed) << "bcdUSB 2.00";
    // The loaded set must be usable to build a device, not merely parse.
    EXPECT_NO_THROW(UsbDevice{*loaded});
}

TEST_F(DescriptorFolder, StringsAreOptional)
{
    writeGoodFolder();
    fs::remove(folder_ / "strings.txt");
    auto loaded = loadDescriptorFolder(folder_);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->strings.empty());
}

TEST_F(DescriptorFolder, RefusesBadInputWithAClearError)
{
    using Damage = std::function<void(DescriptorFolder&)>;
    // Builds a damage step that copies the reference configuration, applies the change and writes
    // it as config.bin; change is captured by value because the step runs after this call returns.
    auto config = [](std::function<void(std::vector<uint8_t>&)> change) {
        return [change](DescriptorFolder& f) {
            auto bytes = reference().configuration;
            change(bytes);
            f.write("config.bin", bytes);
        };
    };
    struct Case {
        const char* what;
        Damage damage;
        const char* message;
    };
    // A device descriptor is 18 bytes, so dropping one leaves 17. Offset 18 is the descriptor
    // after the 9-byte configuration and 9-byte interface. Shrinking the interface at 9 to 3 bytes
    // and placing a 6-byte header of type 0x24 at 12 keeps the length chain landing on 18, so only
    // the short interface is reported. Index 0 is refused, 0x100 exceeds 255, and "0x2" duplicates
    // decimal 2.
    const Case cases[] = {
        {"no device.bin", [](DescriptorFolder& f) { fs::remove(f.folder_ / "device.bin"); }, "device.bin: cannot read"},
        {"short device.bin",
         [](DescriptorFolder& f) { f.write("device.bin", std::vector<uint8_t>(reference().device.begin(), reference().device.end() - 1)); },
         "device.bin: 17 bytes"},
        {"device.bin holds a configuration", [](DescriptorFolder& f) { f.write("device.bin", std::vector<uint8_t>{9, 2, 18, 0, 1, 1, 0, 0x80, 50, 0, 0, 0, 0, 0, 0, 0, 0, 1}); },
         "device.bin: bLength 9 and type 2"},
        {"empty config.bin", [](DescriptorFolder& f) { f.write("config.bin", std::vector<uint8_t>{}); },
         "config.bin: configuration descriptor has 0 bytes"},
        {"wTotalLength larger than the file", config([](auto& b) { b[2] += 1; }), "config.bin: configuration descriptor wTotalLength is"},
        {"truncated file", config([](auto& b) { b.resize(b.size() - 3); }), "bytes are present"},
        {"zero bLength", config([](auto& b) { b[18] = 0; }), "bLength 0 at offset 18"},
        {"descriptor past the end", config([](auto& b) { b[b.size() - 7] = 40; }), "runs past wTotalLength"},
        {"short interface descriptor", config([](auto& b) { b[9] = 3; b[12] = 6; b[13] = 0x24; }),
         "interface descriptor of 3 bytes at offset 9"},
        {"strings line without '='", [](DescriptorFolder& f) { f.write("strings.txt", "1=ok\nproduct\n"); },
         "strings.txt line 2: expected index=text"},
        {"string index zero", [](DescriptorFolder& f) { f.write("strings.txt", "0=language\n"); }, "line 1: index \"0\""},
        {"string index too large", [](DescriptorFolder& f) { f.write("strings.txt", "0x100=x\n"); }, "not a number in 1..255"},
        {"string index not a number", [](DescriptorFolder& f) { f.write("strings.txt", "two=x\n"); }, "not a number"},
        {"string index twice", [](DescriptorFolder& f) { f.write("strings.txt", "2=a\n0x2=b\n"); }, "index 2 appears twice"},
        {"string not UTF-8", [](DescriptorFolder& f) { f.write("strings.txt", "1=\xff\xfe\n"); }, "not valid UTF-8"},
        {"string too long", [](DescriptorFolder& f) { f.write("strings.txt", "1=" + std::string(127, 'x')); }, "127 UTF-16 units"},
    };
    // writeGoodFolder restores every file before each case, so a removed device.bin or damaged
    // config.bin from the previous case cannot leak forward.
    for (const Case& c : cases) {
        writeGoodFolder();
        c.damage(*this);
        auto loaded = loadDescriptorFolder(folder_);
        ASSERT_FALSE(loaded) << c.what << ": accepted";
        EXPECT_NE(loaded.error().find(c.message), std::string::npos) << c.what << ": " << loaded.error();
    }
}

TEST_F(DescriptorFolder, RefusesAPathThatIsNotAFolder)
{
    // A path that does not exist must be refused as not a folder rather than reported as a missing
    // device.bin.
    auto loaded = loadDescriptorFolder(folder_ / "missing");
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("not a folder"), std::string::npos) << loaded.error();
}

} // namespace
