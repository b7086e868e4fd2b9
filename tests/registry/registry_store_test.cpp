#include <platform/registry_store.h>
#include <platform/verifier.h>

#include <km/zw.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using platform::RegistryStore;
using platform::RegistryValue;

constexpr std::u16string_view kKey = u"\\Registry\\Machine\\SYSTEM\\Trv";

RegistryValue bytes(ULONG type, std::vector<uint8_t> data) { return RegistryValue{type, std::move(data)}; }

// Each code unit is stored as two little-endian bytes, followed by a two-byte terminator. For
// example, u"ab" becomes 61 00 62 00 00 00.
RegistryValue text(std::u16string_view s, ULONG type = REG_SZ)
{
    RegistryValue v{type, {}};
    for (char16_t c : s) {
        v.data.push_back(static_cast<uint8_t>(c));
        v.data.push_back(static_cast<uint8_t>(c >> 8));
    }
    v.data.push_back(0);
    v.data.push_back(0);
    return v;
}

std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TempDir {
public:
    // The process ID plus a per-instance counter keeps the directories of separate fixtures and
    // processes apart.
    TempDir() : path_(std::filesystem::temp_directory_path() / ("trv-reg-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)))
    {
        std::filesystem::create_directories(path_);
    }
    // The whole tree is removed, including any subfolders a test created.
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

TEST(RegistryStore, NamesMatchWithoutCaseButKeepTheirFirstSpelling)
{
    RegistryStore store({});
    ASSERT_TRUE(store.createKey(u"\\Registry\\Machine\\SYSTEM\\Trv\\Settings"));
    EXPECT_TRUE(store.keyExists(u"\\REGISTRY\\machine\\system\\TRV\\settings"));
    EXPECT_EQ(store.canonicalName(u"\\registry\\machine\\system\\trv\\SETTINGS"), u"Settings");
    EXPECT_TRUE(store.createKey(u"\\Registry\\Machine\\system\\TRV\\Other"));
    // Subkeys are listed in creation order, under the spelling each was created with.
    EXPECT_EQ(store.subKeys(kKey), (std::vector<std::u16string>{u"Settings", u"Other"}));

    ASSERT_TRUE(store.setValue(kKey, u"Volume", bytes(REG_BINARY, {1})));
    ASSERT_TRUE(store.setValue(kKey, u"Mute", bytes(REG_BINARY, {2})));
    // Setting "VOLUME" replaces the value's type and data but keeps the name "Volume" and its
    // place in the list.
    ASSERT_TRUE(store.setValue(kKey, u"VOLUME", bytes(REG_DWORD, {3, 0, 0, 0})));
    EXPECT_EQ(store.valueNames(kKey), (std::vector<std::u16string>{u"Volume", u"Mute"}));
    EXPECT_EQ(*store.value(kKey, u"volume"), bytes(REG_DWORD, {3, 0, 0, 0}));

    EXPECT_TRUE(store.deleteValue(kKey, u"vOLUME"));
    ASSERT_TRUE(store.setValue(kKey, u"Volume", bytes(REG_BINARY, {4})));
    // After a delete, re-adding the value puts it at the end, so the order follows insertion.
    EXPECT_EQ(store.valueNames(kKey), (std::vector<std::u16string>{u"Mute", u"Volume"}));
}

TEST(RegistryStore, RefusesMalformedPathsAndKeepsTheTreeIntact)
{
    RegistryStore store({});
    // Each path is refused for one reason: empty, no leading backslash, an empty component, a
    // trailing backslash, an unknown root or an unknown hive.
    for (std::u16string_view bad : {u"", u"Registry\\Machine\\X", u"\\Registry\\Machine\\\\X", u"\\Registry\\Machine\\X\\",
                                    u"\\Other\\X", u"\\Registry\\Nowhere\\X"}) {
        EXPECT_FALSE(store.createKey(bad)) << platform::toUtf8(bad);
    }
    // setValue does not create a missing key.
    EXPECT_FALSE(store.setValue(u"\\Registry\\Machine\\Missing", u"v", bytes(REG_BINARY, {1})));

    ASSERT_TRUE(store.createKey(u"\\Registry\\Machine\\A\\B"));
    EXPECT_FALSE(store.deleteKey(u"\\Registry\\Machine\\A")) << "a key with subkeys stays";
    EXPECT_FALSE(store.deleteKey(u"\\Registry\\Machine")) << "a hive stays";
    // keyId returns 0 for a missing key, and a recreated key gets a new id, so ids are not reused.
    uint64_t before = store.keyId(u"\\Registry\\Machine\\A\\B");
    EXPECT_TRUE(store.deleteKey(u"\\Registry\\Machine\\A\\B"));
    EXPECT_EQ(store.keyId(u"\\Registry\\Machine\\A\\B"), 0u);
    ASSERT_TRUE(store.createKey(u"\\Registry\\Machine\\A\\B"));
    EXPECT_NE(store.keyId(u"\\Registry\\Machine\\A\\B"), before) << "a recreated key is a different key";
}

TEST(RegistryStore, WritesTheRegeditExportFormat)
{
    RegistryStore store({});
    ASSERT_TRUE(store.createKey(kKey));
    store.setValue(kKey, u"Path", text(u"C:\\Temp \"x\""));
    store.setValue(kKey, u"", text(u"default"));
    store.setValue(kKey, u"Rate", bytes(REG_DWORD, {0x80, 0xBB, 0, 0}));
    store.setValue(kKey, u"Gain", bytes(REG_BINARY, {0x10, 0x20}));
    store.setValue(kKey, u"List", bytes(REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0}));
    store.setValue(kKey, u"Word", bytes(REG_SZ, {'a', 0, 'b', 0}));  // no terminator: only hex keeps it exact
    // Lines end in CRLF, and SYSTEM gets its own section even though it holds no values. In
    // strings, backslashes and quotes are escaped, and the unnamed value is written as @. A dword
    // is written as eight lowercase hex digits. A multi-string, and a string without a terminator,
    // fall back to hex(7) and hex(1).
    EXPECT_EQ(store.exportText(),
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM]\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\Trv]\r\n"
              "\"Path\"=\"C:\\\\Temp \\\"x\\\"\"\r\n"
              "@=\"default\"\r\n"
              "\"Rate\"=dword:0000bb80\r\n"
              "\"Gain\"=hex:10,20\r\n"
              "\"List\"=hex(7):61,00,00,00,00,00\r\n"
              "\"Word\"=hex(1):61,00,62,00\r\n\r\n");
}

TEST(RegistryStore, EveryValueSurvivesAnExportAndImportUnchanged)
{
    std::vector<uint8_t> longBinary(300);
    // Each byte is i*7 truncated to eight bits; for example, index 40 gives 280, which is stored
    // as 24.
    for (std::size_t i = 0; i < longBinary.size(); ++i) {
        longBinary[i] = static_cast<uint8_t>(i * 7);
    }
    // The cases cover data that a plain string or dword form could not keep: odd lengths, a
    // missing terminator, a lone surrogate, a short dword, an unknown type and an empty name.
    const std::pair<std::u16string, RegistryValue> cases[] = {
        {u"Text", text(u"plain")},
        {u"Escapes \\ \"", text(u"back\\slash \"quoted\"")},
        {u"Unicode", text(u"Gr\u00fc\u00dfe \u65e5\u672c \U0001F3A7")},
        {u"EmptyText", text(u"")},
        {u"Unterminated", bytes(REG_SZ, {'a', 0, 'b', 0})},
        {u"OddText", bytes(REG_SZ, {'a', 0, 'b'})},
        {u"LineBreak", text(u"one\r\ntwo")},
        {u"LoneSurrogate", bytes(REG_SZ, {0x00, 0xD8, 0, 0})},
        {u"Expand", text(u"%SystemRoot%\\x", REG_EXPAND_SZ)},
        {u"Multi", bytes(REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
        {u"Dword", bytes(REG_DWORD, {1, 2, 3, 4})},
        {u"ShortDword", bytes(REG_DWORD, {1, 2})},
        {u"Qword", bytes(REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8})},
        {u"Binary", bytes(REG_BINARY, longBinary)},
        {u"EmptyBinary", bytes(REG_BINARY, {})},
        {u"Odd type", bytes(0x1234, {9})},
        {u"", bytes(REG_BINARY, {7})},
    };
    RegistryStore original({});
    // Keys with no values, including one under the User hive, must survive the round trip as well.
    ASSERT_TRUE(original.createKey(u"\\Registry\\Machine\\SYSTEM\\Trv\\Empty"));
    ASSERT_TRUE(original.createKey(u"\\Registry\\User\\S-1\\Software"));
    for (const auto& [name, value] : cases) {
        ASSERT_TRUE(original.setValue(kKey, name, value));
    }
    std::string exported = original.exportText();

    RegistryStore copy({});
    std::string error;
    ASSERT_TRUE(copy.importText(exported, error)) << error;
    for (const auto& [name, value] : cases) {
        auto read = copy.value(kKey, name);
        ASSERT_TRUE(read.has_value()) << platform::toUtf8(name);
        EXPECT_EQ(*read, value) << platform::toUtf8(name);
    }
    EXPECT_EQ(copy.valueNames(kKey), original.valueNames(kKey));
    EXPECT_TRUE(copy.keyExists(u"\\Registry\\Machine\\SYSTEM\\Trv\\Empty"));
    EXPECT_TRUE(copy.keyExists(u"\\Registry\\User\\S-1\\Software"));
    // Exporting again gives identical text, so the format is stable across a round trip.
    EXPECT_EQ(copy.exportText(), exported);
}

TEST(RegistryStore, ReadsAHandEditedFile)
{
    // The input has a byte-order mark, LF endings and a comment line. It also has spaces around
    // '=', a short dword, and hex continued over a blank line with mixed case. Finally, it has one
    // CRLF line, a value deletion, the HKLM shorthand and a trailing comma.
    const std::string edited =
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n"
        "\n"
        "; settings for the bench unit\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Trv]\n"
        "  \"Rate\" = dword:BB80\n"
        "\"Curve\"=hex:01,02,\\\n"
        "    03,0A,\\\n"
        "\n"
        "    ff\n"
        "@=\"def\"\r\n"
        "\"Gone\"=-\n"
        "[HKLM\\SYSTEM\\Trv\\Sub]\n"
        "\"Name\"=hex(2):41,00,00,00,\n";
    RegistryStore store({});
    ASSERT_TRUE(store.createKey(kKey));
    store.setValue(kKey, u"Gone", bytes(REG_BINARY, {1}));
    std::string error;
    ASSERT_TRUE(store.importText(edited, error)) << error;
    // The short "BB80" is padded to a full dword.
    EXPECT_EQ(*store.value(kKey, u"rate"), bytes(REG_DWORD, {0x80, 0xBB, 0, 0}));
    EXPECT_EQ(*store.value(kKey, u"Curve"), bytes(REG_BINARY, {1, 2, 3, 0x0A, 0xFF}));
    EXPECT_EQ(*store.value(kKey, u""), text(u"def"));
    // "=-" deletes a value that already existed before the import.
    EXPECT_FALSE(store.value(kKey, u"Gone").has_value());
    EXPECT_EQ(*store.value(u"\\Registry\\Machine\\SYSTEM\\Trv\\Sub", u"Name"), bytes(REG_EXPAND_SZ, {'A', 0, 0, 0}));

    // A section whose name starts with "-" deletes that key.
    ASSERT_TRUE(store.importText("[-HKEY_LOCAL_MACHINE\\SYSTEM\\Trv]\n", error)) << error;
    EXPECT_FALSE(store.keyExists(kKey));
}

TEST(RegistryStore, RejectsASyntaxErrorWithoutMergingAnything)
{
    struct Case { const char* text; const char* where; };
    const Case cases[] = {
        {"\"x\"=dword:1\n", "line 1"},                                 // value before any key
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:123456789\n", "line 2"},  // nine digits
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:1g\n", "line 2"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:100\n", "line 2"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"open\n", "line 2"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"\n", "line 2"},
        {"[HKEY_LOCAL_MACHINE\\A]\nx=dword:1\n", "line 2"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=word:1\n", "line 2"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex(z):00\n", "line 2"},
        {"[HKEY_CURRENT_USER\\A]\n", "line 1"},
        {"[HKEY_LOCAL_MACHINE\\A\n", "line 1"},
        {"[HKEY_LOCAL_MACHINE\\A\\\\B]\n", "line 1"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:01,\\\n02,\\\n zz\n\"y\"=dword:1\n", "line 2"},
    };
    for (const Case& c : cases) {
        RegistryStore store({});
        std::string error;
        EXPECT_FALSE(store.importText(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.where), std::string::npos) << c.text << " -> " << error;
        // A key that appeared before the error is not created either, so nothing is merged.
        EXPECT_FALSE(store.keyExists(u"\\Registry\\Machine\\A")) << c.text;
    }
}

TEST(RegistryStore, PersistsToItsFileAndReloadsIt)
{
    TempDir dir;
    // The state folder does not exist yet, and save must create it.
    std::filesystem::path file = dir.path() / "state" / "registry.reg";
    {
        RegistryStore store(file);
        ASSERT_TRUE(store.createKey(kKey));
        store.setValue(kKey, u"Rate", bytes(REG_DWORD, {0x80, 0xBB, 0, 0}));
        store.save();
    }
    // No ".tmp" sibling remains after save.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    EXPECT_NE(readFile(file).find("\"Rate\"=dword:0000bb80"), std::string::npos);
    RegistryStore reloaded(file);
    EXPECT_EQ(reloaded.file(), file);
    EXPECT_EQ(*reloaded.value(kKey, u"Rate"), bytes(REG_DWORD, {0x80, 0xBB, 0, 0}));
}

TEST(RegistryStore, NeverOverwritesAFileItCouldNotRead)
{
    TempDir dir;
    std::filesystem::path file = dir.path() / "registry.reg";
    const std::string broken = "[HKEY_LOCAL_MACHINE\\SYSTEM]\n\"x\"=hex:zz\n";
    std::ofstream(file, std::ios::binary) << broken;
    {
        RegistryStore store(file);
        // An empty file() marks a file that failed to load.
        EXPECT_TRUE(store.file().empty());
        store.createKey(kKey);
        store.save();
    }
    // The save did not touch the unreadable file.
    EXPECT_EQ(readFile(file), broken);
    auto reports = platform::Verifier::instance().takeReports();
    // Exactly one report of kind "registry" is filed, and it names the failing line.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "registry");
    EXPECT_NE(reports[0].message.find("line 2"), std::string::npos) << reports[0].message;
}

} // namespace
