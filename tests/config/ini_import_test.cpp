/*
 * Runs the INI import against the fixture's device and reads the results back from its Settings
 * key and subkeys. Each test writes a complete file under the system root, most of them through
 * deviceFile, calls import(), and compares registry values byte for byte. Together they pin down
 * the version gate, how sections route values to Settings or a subkey, how items are encoded, the
 * exact buffer limits, hardware ID matching, the choice of file by ModuleName, and that missing
 * pieces or failed pool allocations write nothing.
 */
#include "config/ini_device_fixture.h"

#include <config/IniReader.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace {

using platform::RegistryValue;
using trvtest::binary;
using trvtest::crlf;
using trvtest::wideText;

class IniImport : public trvtest::IniDeviceTest {
protected:
    // A version-3 file mapping the default device to [TRV3E], with extra lines in it.
    static std::string deviceFile(std::initializer_list<std::string_view> sectionLines, std::string_view mapping =
                                      "USB\\VID_1D6B&PID_3E01&REV_0100 = TRV3E ; the bench unit")
    {
        // A mapping for another ID comes first, so the import has to skip a line before it finds
        // ours.
        std::string text = crlf({"; TRV-3E settings", "[VERSION]", "Version=3", "[NORVEX]",
                                 "USB\\VID_0000&PID_0000=OTHER"});
        // The mapping line goes in as given, so a test can pass one with odd spacing, a comment or
        // another ID.
        text += std::string(mapping) + "\r\n[TRV3E]\r\n";
        text += crlf(sectionLines);
        return text;
    }
};

TEST_F(IniImport, ImportsANewerVersionOnceAndRecordsIt)
{
    presetSetting(u"IniVersion", binary({2, 0, 0, 0}));
    writeIni(deviceFile({"Rate=48000"}));
    import();
    // 48000 is 0xBB80, stored as four little-endian bytes.
    EXPECT_EQ(setting(u"Rate"), binary({0x80, 0xBB, 0, 0}));
    EXPECT_EQ(setting(u"IniVersion"), binary({3, 0, 0, 0}));

    // Rate is removed so a second import would show by writing it again.
    machine().registry().deleteValue(settingsPath(), u"Rate");
    import();
    EXPECT_FALSE(setting(u"Rate").has_value()) << "the same version is not imported again";

    presetSetting(u"IniVersion", binary({7, 0, 0, 0}));
    import();
    EXPECT_FALSE(setting(u"Rate").has_value()) << "nor an older one";
    EXPECT_EQ(setting(u"IniVersion"), binary({7, 0, 0, 0}));
}

TEST_F(IniImport, PlainAndSubkeySectionsGoToSettingsAndItsSubkey)
{
    // Values under [OTHER] belong to nobody; the later [TRV3E] header reopens Settings.
    writeIni(deviceFile({"Main=1", "[TRV3E:Sub]", "Inner=2", "[OTHER]", "Foreign=3", "[TRV3E]", "Again=4"}));
    import();
    EXPECT_EQ(setting(u"Main"), binary({1, 0, 0, 0}));
    EXPECT_EQ(setting(u"Inner", u"Sub"), binary({2, 0, 0, 0}));
    EXPECT_FALSE(setting(u"Inner").has_value());
    EXPECT_FALSE(setting(u"Foreign").has_value());
    EXPECT_EQ(setting(u"Again"), binary({4, 0, 0, 0}));
    // IniVersion comes last, after the section's items have been written.
    EXPECT_EQ(settingNames(), (std::vector<std::u16string>{u"Main", u"Again", u"IniVersion"}));
}

TEST_F(IniImport, OnlyAWholeSubkeyHeaderOpensASubkeySection)
{
    // Each header is followed by one value line; a header that is not one of ours leaves
    // its line unread, in Settings and in any subkey.
    const std::string longest(INI_SUBKEY_MAX_CHARS, 'K');
    // One character over the limit, while the longest name is exactly at it.
    const std::string tooLong(INI_SUBKEY_MAX_CHARS + 1, 'K');
    struct Case {
        std::string header;
        const char16_t* value;
        std::u16string subKey;  // where the value goes; empty: nowhere
    };
    const Case cases[] = {
        {"[TRV3E:]", u"EmptySubkey", u""},
        {"[TRV3E:Sub", u"Unterminated", u""},
        {"[TRV3E:" + tooLong + "]", u"TooLong", u""},
        {"[TRV3E:" + longest + "]", u"Longest", std::u16string(INI_SUBKEY_MAX_CHARS, u'K')},
        {"[TRV3E:Sub]", u"Inner", u"Sub"},
    };
    std::string text = deviceFile({"Main=1"});
    for (const Case& c : cases) {
        text += c.header + "\r\n";
        // The value names are ASCII, so narrowing each char16_t to char is exact.
        for (const char16_t* at = c.value; *at != 0; ++at) text += static_cast<char>(*at);
        text += "=2\r\n";
    }
    writeIni(text);
    import();
    for (const Case& c : cases) {
        if (c.subKey.empty()) {
            EXPECT_FALSE(setting(c.value).has_value()) << c.header;
        } else {
            EXPECT_EQ(setting(c.value, c.subKey), binary({2, 0, 0, 0})) << c.header;
        }
    }
    // Settings holds only the default section's value; nothing read under a rejected header
    // slipped into it.
    EXPECT_EQ(settingNames(), (std::vector<std::u16string>{u"Main", u"IniVersion"}));
    std::vector<std::u16string> subKeys = machine().registry().subKeys(settingsPath());
    std::sort(subKeys.begin(), subKeys.end());
    // Sorted so the check does not depend on the order subKeys returns.
    EXPECT_EQ(subKeys, (std::vector<std::u16string>{std::u16string(INI_SUBKEY_MAX_CHARS, u'K'), u"Sub"}));
    EXPECT_EQ(settingNames(u"Sub"), (std::vector<std::u16string>{u"Inner"})) << "nothing from the unterminated header";
}

TEST_F(IniImport, ItemsBecomeBytesNumbersOrText)
{
    struct Case { const char* line; const char16_t* name; RegistryValue value; };
    // Worked cases: 0x1F4 is 500, giving F4 01 00 00; 4294967297 is 2^32 + 1 and wraps to 1; with
    // both bytes and text on one line the expected type follows the last item, REG_SZ for
    // "0x01,Hi" and REG_BINARY for "Hi,0x01".
    const Case cases[] = {
        {"Pair=0x10 0x20", u"Pair", binary({0x10, 0x20})},
        {"Rate=48000", u"Rate", binary({0x80, 0xBB, 0x00, 0x00})},
        {"Word=Speaker", u"Word", wideText("Speaker")},
        {"Hex = 0x1F4", u"Hex", binary({0xF4, 0x01, 0, 0})},
        {"Wraps=4294967297", u"Wraps", binary({1, 0, 0, 0})},
        {"Mixed\t=\t0x01,Hi", u"Mixed", {REG_SZ, {0x01, 'H', 0, 'i', 0}}},
        {"TextFirst=Hi,0x01", u"TextFirst", binary({'H', 0, 'i', 0, 0x01})},
        {"Commented=5 ; 6", u"Commented", binary({5, 0, 0, 0})},
        {"   Indented=0x00", u"Indented", binary({0})},
    };
    std::vector<std::string_view> lines;
    for (const Case& c : cases) lines.push_back(c.line);
    std::string text = crlf({"[VERSION]", "Version=1", "[NORVEX]", "USB\\VID_1D6B&PID_3E01&REV_0100=TRV3E", "[TRV3E]"});
    for (std::string_view line : lines) text += std::string(line) + "\r\n";
    writeIni(text);
    import();
    for (const Case& c : cases) {
        EXPECT_EQ(setting(c.name), c.value) << c.line;
    }
    // Seven UTF-16 units of "Speaker" and no terminator make 14 bytes.
    EXPECT_EQ(setting(u"Word")->data.size(), 14u);
}

TEST_F(IniImport, AnInvalidLineEndsTheSectionButNotTheSearch)
{
    // The comment line ends the [TRV3E] section, so Skipped is never read, yet the search for
    // headers goes on and finds [TRV3E:Later]; the blank line ends that section in turn.
    writeIni(deviceFile({"First=1", "; a comment", "Skipped=2", "[TRV3E:Later]", "Found=3", "", "AfterBlank=4"}));
    import();
    EXPECT_TRUE(setting(u"First").has_value());
    EXPECT_FALSE(setting(u"Skipped").has_value());
    EXPECT_TRUE(setting(u"Found", u"Later").has_value());
    EXPECT_FALSE(setting(u"AfterBlank", u"Later").has_value());
    // The version is still recorded, since the file was found and its section applied.
    EXPECT_EQ(setting(u"IniVersion"), binary({3, 0, 0, 0}));
}

TEST_F(IniImport, TheBufferLimitsAreEnforcedToTheByte)
{
    auto numbers = [](int count) {
        std::string items;
        for (int i = 0; i < count; ++i) items += "1,";
        return items;
    };
    struct Case { std::string line; bool imported; };
    // Limits checked at the boundary: a 127-character name passes and 128 fails; an 80-character
    // item fails; 256 numbers of four bytes each fill 1024 bytes; seven 79-character texts take 7
    // x 79 x 2 = 1106 bytes; "Long=" plus 4090 spaces plus "1" is a 4096-byte line.
    const Case cases[] = {
        {std::string(127, 'N') + "=1", true},
        {std::string(128, 'N') + "=1", false},
        {"Item=" + std::string(79, 'x'), true},
        {"Item=" + std::string(80, 'x'), false},
        {"Data=" + numbers(256), true},            // 1024 bytes
        {"Data=" + numbers(256) + "0x01", false},  // 1025
        {"Data=" + std::string(79, 'x') + "," + std::string(79, 'x') + "," + std::string(79, 'x') + "," +
             std::string(79, 'x') + "," + std::string(79, 'x') + "," + std::string(79, 'x') + "," + std::string(79, 'x'),
         false},                                   // 1106 bytes of text
        {"Long=" + std::string(4090, ' ') + "1", true},   // 4096 bytes
        {"Long=" + std::string(4091, ' ') + "1", false},  // 4097: rejected whole
        {"Digits=12a4", false},
        {"Byte=0xZZ", false},
        {"=5", false},
        {"NoEquals 5", false},
        {"NoItems=", false},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty Settings key so the name count reflects that case alone.
        machine().registry().deleteKey(settingsPath());
        writeIni(deviceFile({"Before=1", c.line, "After=2"}));
        import();
        EXPECT_EQ(setting(u"After").has_value(), c.imported) << c.line.substr(0, 40) << "... (" << c.line.size() << ")";
        // Four names are Before, the tested item, After and IniVersion; two are Before and
        // IniVersion, because the rejected line ends the section and After is never read.
        EXPECT_EQ(settingNames().size(), c.imported ? 4u : 2u) << c.line.substr(0, 40);
    }
}

TEST_F(IniImport, TheTailOfAnOverlongLineIsNeverReadAsALine)
{
    std::string note = "Note=";
    // The line is 4096 characters, so the "[TRV3E]" appended to it lies past the limit; if that
    // tail were read as a line of its own it would reopen our section and Stray would be imported.
    note.resize(4096, 'x');
    writeIni(deviceFile({"Kept=1", "[OTHER]", note + "[TRV3E]", "Stray=1"}));
    import();
    EXPECT_TRUE(setting(u"Kept").has_value());
    EXPECT_FALSE(setting(u"Stray").has_value());
}

TEST_F(IniImport, LfOnlyLineEndsImportNothing)
{
    std::string text = deviceFile({"Rate=48000"});
    std::erase(text, '\r');
    writeIni(text);
    import();
    // Not even the version is recorded.
    EXPECT_TRUE(settingNames().empty());
}

TEST_F(IniImport, TheHardwareIdMatchesWithoutRegardToCase)
{
    struct Case { const char* mapping; bool applies; };
    const Case cases[] = {
        {"usb\\vid_1d6b&pid_3e01&rev_0100=TRV3E", true},
        {"USB\\VID_1D6B&PID_3E01&REV_0100\t:\tTRV3E", true},
        {"USB\\VID_1D6B&PID_3E01=TRV3E", false},  // the second ID does not count
        {"USB\\VID_1D6B&PID_3E02&REV_0100=TRV3E", false},
        {"USB\\VID_1D6B&PID_3E01&REV_0100=", false},
    };
    for (const Case& c : cases) {
        machine().registry().deleteKey(settingsPath());
        writeIni(deviceFile({"Rate=1"}, c.mapping));
        import();
        EXPECT_EQ(setting(u"Rate").has_value(), c.applies) << c.mapping;
        // A mapping that does not apply records no version either.
        EXPECT_EQ(setting(u"IniVersion").has_value(), c.applies) << c.mapping;
    }
}

TEST_F(IniImport, ModuleNameChoosesTheFile)
{
    writeIni(deviceFile({"FromDefault=1"}));
    writeIni(std::string(deviceFile({"FromCustom=1"})), "custom.ini");
    // The REG_SZ value carries its terminating NUL, as a registry string normally does.
    presetSetting(u"ModuleName", wideText(std::string("CUSTOM.INI") + '\0'));
    import();
    EXPECT_TRUE(setting(u"FromCustom").has_value());
    EXPECT_FALSE(setting(u"FromDefault").has_value());

    // A name that does not fit behind \SystemRoot\ is not cut to one that might.
    machine().registry().deleteKey(settingsPath());
    std::string longName(44, 'a');
    // A file named after the first 37 characters exists, so a name cut short would find a file and
    // import it.
    writeIni(deviceFile({"Truncated=1"}), longName.substr(0, 37));
    presetSetting(u"ModuleName", wideText(longName + '\0'));
    import();
    EXPECT_FALSE(setting(u"Truncated").has_value());
    EXPECT_FALSE(setting(u"IniVersion").has_value());
}

TEST_F(IniImport, MissingPiecesWriteNothing)
{
    // In order: an empty file, no [VERSION], no [NORVEX], and a [VERSION] section without a
    // Version item.
    const std::string files[] = {
        "",
        crlf({"[NORVEX]", "USB\\VID_1D6B&PID_3E01&REV_0100=TRV3E", "[TRV3E]", "Rate=1"}),  // no [VERSION]
        crlf({"[VERSION]", "Version=3", "[TRV3E]", "Rate=1"}),                               // no [NORVEX]
        crlf({"[VERSION]", "; none", "[NORVEX]", "USB\\VID_1D6B&PID_3E01&REV_0100=TRV3E", "[TRV3E]", "Rate=1"}),
    };
    for (const std::string& file : files) {
        writeIni(file);
        import();
        EXPECT_TRUE(settingNames().empty()) << file;
    }
    // With no file at all, nothing is written either.
    std::filesystem::remove(machine().systemRoot() / "TRV-3E.INI");
    import();
    EXPECT_TRUE(settingNames().empty());
}

TEST_F(IniImport, OutOfPoolEndsTheImportQuietly)
{
    writeIni(deviceFile({"Rate=1"}));
    const ULONG tags[] = {0x50494E49 /* PINI */, 0x494E4920 /* INI  */};
    for (ULONG tag : tags) {
        for (std::size_t failures = 1; failures <= 3; ++failures) {
            // The first one, two or three allocations under the tag fail; any of them must leave
            // no version behind, and the failures are switched off again before the check.
            machine().pool().failNextAllocations(tag, failures);
            import();
            machine().pool().failNextAllocations(tag, 0);
            EXPECT_FALSE(setting(u"IniVersion").has_value()) << platform::PoolTracker::tagText(tag) << " " << failures;
        }
    }
    import();
    EXPECT_TRUE(setting(u"IniVersion").has_value());
}

TEST_F(IniImport, TheSampleFileImportsForTheDefaultDevice)
{
    // The sample lives in a samples folder two levels above the test data path.
    std::ifstream sample(std::filesystem::path(TRV_TEST_DATA).parent_path().parent_path() / "samples" / "TRV-3E.INI",
                         std::ios::binary);
    ASSERT_TRUE(sample.good());
    std::stringstream text;
    text << sample.rdbuf();
    writeIni(text.str());
    import();
    EXPECT_TRUE(setting(u"IniVersion").has_value());
    EXPECT_EQ(setting(u"ASIOMLSampleRate"), binary({0x80, 0xBB, 0, 0}));
    // The sample also fills at least one subkey section.
    EXPECT_FALSE(machine().registry().subKeys(settingsPath()).empty());
}

} // namespace
