/*
 * Exercises the machine's registry calls. It covers creating keys one level at a time, opening
 * them by absolute or handle-relative name, and the sizes value queries report with short buffers.
 * It also checks enumeration order and key information, deletion and stale handles, access checks,
 * handle accounting, and writing registry.reg then reloading it on reboot. Finally, it checks the
 * verifier report for a call above passive level. ZwRegistry first creates kParent through the
 * machine's registry store, since ZwCreateKey makes no missing parents. Its helpers build the
 * OBJECT_ATTRIBUTES around an NtName that lives through each call.
 */
#include "registry/state_machine_fixture.h"

#include <platform/registry_store.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

using trvtest::NtName;

constexpr std::u16string_view kParent = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet";

class ZwRegistry : public trvtest::StateMachineTest {
protected:
    ZwRegistry() { machine().registry().createKey(kParent); }

    // A null root makes name absolute; otherwise it is taken relative to that key handle.
    // disposition, when given, says whether the key was created or already existed.
    NTSTATUS create(const std::u16string& name, HANDLE& key, HANDLE root = nullptr, ULONG* disposition = nullptr,
                    ACCESS_MASK access = KEY_ALL_ACCESS)
    {
        NtName ntName(name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, ntName.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwCreateKey(&key, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
    }
    NTSTATUS open(const std::u16string& name, HANDLE& key, ACCESS_MASK access = KEY_ALL_ACCESS, HANDLE root = nullptr)
    {
        NtName ntName(name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, ntName.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwOpenKey(&key, access, &attributes);
    }
    // data is taken by value so tests can pass brace lists; its size is the value's length in
    // bytes.
    NTSTATUS set(HANDLE key, const std::u16string& name, ULONG type, std::vector<uint8_t> data)
    {
        NtName ntName(name);
        return ZwSetValueKey(key, ntName.get(), 0, type, data.data(), static_cast<ULONG>(data.size()));
    }
    NTSTATUS query(HANDLE key, const std::u16string& name, KEY_VALUE_INFORMATION_CLASS infoClass,
                   std::vector<uint8_t>& buffer, ULONG& resultLength)
    {
        NtName ntName(name);
        return ZwQueryValueKey(key, ntName.get(), infoClass, buffer.data(), static_cast<ULONG>(buffer.size()),
                               &resultLength);
    }
    // Creates or opens kParent\Settings with full access. It uses EXPECT rather than ASSERT
    // because gtest's fatal assertions only work in functions returning void. On failure it
    // returns whatever the call left in key, which starts as null.
    HANDLE settingsKey()
    {
        HANDLE key = nullptr;
        EXPECT_EQ(create(std::u16string(kParent) + u"\\Settings", key), STATUS_SUCCESS);
        return key;
    }
};

TEST_F(ZwRegistry, CreatesOneLevelAtATimeAndOpensAbsoluteOrRelative)
{
    HANDLE parent = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(create(std::u16string(kParent) + u"\\Trv", parent, nullptr, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));

    HANDLE child = nullptr;
    // Settings is created relative to parent, then opened again as SETTINGS. The match ignores
    // case, and the disposition tells the two calls apart.
    ASSERT_EQ(create(u"Settings", child, parent, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    ZwClose(child);
    ASSERT_EQ(create(u"SETTINGS", child, parent, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    ZwClose(child);

    HANDLE handle = nullptr;
    EXPECT_EQ(create(u"A\\B", handle, parent), STATUS_OBJECT_NAME_NOT_FOUND) << "parents are not made implicitly";
    // Both the lowercase absolute name and the relative name below reach Trv\Settings.
    EXPECT_EQ(open(u"\\registry\\machine\\system\\currentcontrolset\\trv\\settings", handle), STATUS_SUCCESS);
    ZwClose(handle);
    EXPECT_EQ(open(u"settings", handle, KEY_READ, parent), STATUS_SUCCESS);
    ZwClose(handle);
    EXPECT_EQ(open(u"", handle, KEY_READ, parent), STATUS_SUCCESS) << "an empty relative name is the key itself";
    ZwClose(handle);

    struct Case { std::u16string name; HANDLE root; NTSTATUS status; };
    // handle still holds the value closed just above, so each failing open must write null into
    // it. Relative names may not start with a backslash and absolute ones must. An empty component
    // is invalid, and a handle value never issued is rejected as invalid.
    const Case failures[] = {
        {u"Missing", parent, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Settings", parent, STATUS_OBJECT_NAME_INVALID},
        {u"Registry\\Machine", nullptr, STATUS_OBJECT_NAME_INVALID},
        {u"\\Registry\\Machine\\\\SYSTEM", nullptr, STATUS_OBJECT_NAME_INVALID},
        {u"Settings", reinterpret_cast<HANDLE>(0x7777), STATUS_INVALID_HANDLE},
    };
    for (const Case& c : failures) {
        EXPECT_EQ(open(c.name, handle, KEY_READ, c.root), c.status) << platform::toUtf8(c.name);
        EXPECT_EQ(handle, nullptr);
    }
    ZwClose(parent);
}

TEST_F(ZwRegistry, ValueQueriesReportTheNeededSizeWhenTheBufferIsShort)
{
    HANDLE key = settingsKey();
    ASSERT_EQ(set(key, u"SampleRate", REG_BINARY, {0x80, 0xBB, 0x00, 0x00}), STATUS_SUCCESS);
    // header is where the data starts. Lengths below it get STATUS_BUFFER_TOO_SMALL with nothing
    // written. Lengths from header up to header + 3 get STATUS_BUFFER_OVERFLOW with the header
    // filled but not the data. Any length from header + 4 succeeds, and every case must report
    // header + 4 as the length needed.
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);

    struct Case { ULONG length; NTSTATUS status; };
    const Case cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL},
        {header - 1, STATUS_BUFFER_TOO_SMALL},
        {header, STATUS_BUFFER_OVERFLOW},
        {header + 3, STATUS_BUFFER_OVERFLOW},
        {header + 4, STATUS_SUCCESS},
        {header + 40, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(c.length + 1, 0xCC);  // one guard byte past the length
        ULONG resultLength = 0;
        NtName name(u"samplerate");
        // A zero length passes a null buffer, which must be accepted; the name is asked for in
        // lowercase against the stored SampleRate.
        NTSTATUS status = ZwQueryValueKey(key, name.get(), KeyValuePartialInformation, c.length ? buffer.data() : nullptr,
                                          c.length, &resultLength);
        EXPECT_EQ(status, c.status) << c.length;
        EXPECT_EQ(resultLength, header + 4) << c.length;
        EXPECT_EQ(buffer[c.length], 0xCC) << "wrote past the buffer at length " << c.length;
        if (status != STATUS_BUFFER_TOO_SMALL) {
            auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
            EXPECT_EQ(info->Type, ULONG(REG_BINARY));
            EXPECT_EQ(info->DataLength, 4u);
        }
        if (status == STATUS_SUCCESS) {
            auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
            EXPECT_EQ(std::vector<uint8_t>(info->Data, info->Data + 4), (std::vector<uint8_t>{0x80, 0xBB, 0, 0}));
        }
    }

    std::vector<uint8_t> buffer(256);
    ULONG resultLength = 0;
    // The full form lays out header, name, then data at DataOffset, which must not overlap the
    // name; the total length is DataOffset plus the 4 data bytes.
    ASSERT_EQ(query(key, u"SAMPLERATE", KeyValueFullInformation, buffer, resultLength), STATUS_SUCCESS);
    auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
    EXPECT_EQ(std::u16string(full->Name, full->NameLength / 2), u"SampleRate") << "the stored spelling";
    EXPECT_EQ(full->DataLength, 4u);
    EXPECT_GE(full->DataOffset, offsetof(KEY_VALUE_FULL_INFORMATION, Name) + full->NameLength);
    EXPECT_EQ(buffer[full->DataOffset], 0x80);
    EXPECT_EQ(resultLength, full->DataOffset + 4);

    EXPECT_EQ(query(key, u"Missing", KeyValuePartialInformation, buffer, resultLength), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
}

TEST_F(ZwRegistry, EnumeratesSubkeysAndValuesInOrder)
{
    HANDLE key = settingsKey();
    // Created as Zeta, Alpha, Mid so that creation order differs from alphabetical order;
    // enumeration must return them as created.
    for (const char16_t* name : {u"Zeta", u"Alpha", u"Mid"}) {
        HANDLE sub = nullptr;
        ASSERT_EQ(create(name, sub, key), STATUS_SUCCESS);
        ZwClose(sub);
    }
    ASSERT_EQ(set(key, u"Second", REG_DWORD, {2, 0, 0, 0}), STATUS_SUCCESS);
    ASSERT_EQ(set(key, u"LongerValueName", REG_BINARY, std::vector<uint8_t>(9, 1)), STATUS_SUCCESS);
    // An empty name is the key's default value; enumeration lists it with an empty name.
    ASSERT_EQ(set(key, u"", REG_SZ, {'d', 0, 0, 0}), STATUS_SUCCESS);

    std::vector<uint8_t> buffer(256);
    ULONG resultLength = 0;
    std::vector<std::u16string> subKeys;
    // Indexes run from 0 until STATUS_NO_MORE_ENTRIES; any other failure stops the test.
    for (ULONG index = 0;; ++index) {
        NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer.data(), 256, &resultLength);
        if (status == STATUS_NO_MORE_ENTRIES) break;
        ASSERT_EQ(status, STATUS_SUCCESS);
        auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer.data());
        subKeys.emplace_back(info->Name, info->NameLength / 2);
    }
    EXPECT_EQ(subKeys, (std::vector<std::u16string>{u"Zeta", u"Alpha", u"Mid"}));

    std::vector<std::pair<std::u16string, ULONG>> values;
    for (ULONG index = 0;; ++index) {
        NTSTATUS status = ZwEnumerateValueKey(key, index, KeyValueBasicInformation, buffer.data(), 256, &resultLength);
        if (status == STATUS_NO_MORE_ENTRIES) break;
        ASSERT_EQ(status, STATUS_SUCCESS);
        auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer.data());
        values.emplace_back(std::u16string(info->Name, info->NameLength / 2), info->Type);
    }
    EXPECT_EQ(values, (std::vector<std::pair<std::u16string, ULONG>>{
                          {u"Second", REG_DWORD}, {u"LongerValueName", REG_BINARY}, {u"", REG_SZ}}));

    ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, buffer.data(), 256, &resultLength), STATUS_SUCCESS);
    auto* full = reinterpret_cast<PKEY_FULL_INFORMATION>(buffer.data());
    // Lengths are bytes of UTF-16. Alpha is the longest subkey name at 5 units, 10 bytes.
    // LongerValueName is 15 units, 30 bytes, and the largest data is the 9-byte binary value.
    EXPECT_EQ(full->SubKeys, 3u);
    EXPECT_EQ(full->MaxNameLen, 10u);  // "Alpha"
    EXPECT_EQ(full->Values, 3u);
    EXPECT_EQ(full->MaxValueNameLen, 30u);
    EXPECT_EQ(full->MaxValueDataLen, 9u);

    ASSERT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer.data(), 256, &resultLength), STATUS_SUCCESS);
    auto* basic = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer.data());
    EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"Settings") << "its own name, not the path";
    // Settings is 8 units, 16 bytes, which a 17-byte buffer cannot hold after the header. The call
    // reports overflow along with the full size, the name's offset plus 16.
    EXPECT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer.data(), 17, &resultLength), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(resultLength, offsetof(KEY_BASIC_INFORMATION, Name) + 16);
    ZwClose(key);
}

TEST_F(ZwRegistry, DeletingKeysAndValues)
{
    HANDLE key = settingsKey();
    HANDLE sub = nullptr;
    ASSERT_EQ(create(u"Sub", sub, key), STATUS_SUCCESS);
    EXPECT_NE(ZwDeleteKey(key), STATUS_SUCCESS) << "a key with subkeys stays";

    HANDLE second = nullptr;
    // second is another handle to the same Sub key, made before sub deletes it.
    ASSERT_EQ(open(u"Sub", second, KEY_ALL_ACCESS, key), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(sub), STATUS_SUCCESS);
    EXPECT_EQ(set(second, u"v", REG_BINARY, {1}), STATUS_KEY_DELETED) << "every handle to it goes stale";
    ZwClose(second);
    HANDLE again = nullptr;
    // Creating Sub again makes a new key; the old handle sub does not attach to it.
    ASSERT_EQ(create(u"Sub", again, key), STATUS_SUCCESS);
    EXPECT_EQ(set(sub, u"v", REG_BINARY, {1}), STATUS_KEY_DELETED) << "even when the name is used again";
    ZwClose(again);
    ZwClose(sub);

    ASSERT_EQ(set(key, u"Gone", REG_BINARY, {1}), STATUS_SUCCESS);
    // The value is deleted under a differently cased name; a second delete finds nothing.
    NtName gone(u"GONE");
    EXPECT_EQ(ZwDeleteValueKey(key, gone.get()), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(key, gone.get()), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
}

TEST_F(ZwRegistry, HandlesAllowOnlyWhatTheyWereOpenedFor)
{
    HANDLE writer = settingsKey();
    ZwClose(writer);
    HANDLE reader = nullptr;
    // A KEY_READ handle may not set values, delete its key or have a child created under it.
    ASSERT_EQ(open(std::u16string(kParent) + u"\\Settings", reader, KEY_READ), STATUS_SUCCESS);
    EXPECT_EQ(set(reader, u"v", REG_BINARY, {1}), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwDeleteKey(reader), STATUS_ACCESS_DENIED);
    HANDLE child = nullptr;
    EXPECT_EQ(create(u"Child", child, reader), STATUS_ACCESS_DENIED);
    ZwClose(reader);

    HANDLE generic = nullptr;
    ASSERT_EQ(open(std::u16string(kParent) + u"\\Settings", generic, GENERIC_WRITE), STATUS_SUCCESS);
    EXPECT_EQ(set(generic, u"v", REG_BINARY, {1}), STATUS_SUCCESS);
    ZwClose(generic);
}

TEST_F(ZwRegistry, ClosingReleasesEveryHandle)
{
    // Counted relative to before, so handles the machine already holds do not matter; the key and
    // its subkey each add one entry.
    std::size_t before = machine().handles().size();
    HANDLE key = settingsKey();
    HANDLE sub = nullptr;
    ASSERT_EQ(create(u"Sub", sub, key), STATUS_SUCCESS);
    EXPECT_EQ(machine().handles().size(), before + 2);
    EXPECT_EQ(ZwClose(sub), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(machine().handles().size(), before);
}

TEST_F(ZwRegistry, AFlushedChangeIsOnDiskAndSurvivesAReboot)
{
    HANDLE key = settingsKey();
    ASSERT_EQ(set(key, u"IniVersion", REG_BINARY, {3, 0, 0, 0}), STATUS_SUCCESS);
    // The flush writes the store to registry.reg in the state folder. The text must hold the key
    // header in HKEY_LOCAL_MACHINE form, a CRLF line end and the value as hex bytes.
    ASSERT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
    std::ifstream file(stateDir() / "registry.reg", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Settings]\r\n\"IniVersion\"=hex:03,00,00,00"),
              std::string::npos)
        << text.str();
    ZwClose(key);

    // reboot keeps the state folder, so the new machine must load the value from disk; the key is
    // then opened by a lowercase name.
    reboot();
    key = nullptr;
    ASSERT_EQ(open(std::u16string(kParent) + u"\\settings", key, KEY_READ), STATUS_SUCCESS);
    std::vector<uint8_t> buffer(32);
    ULONG resultLength = 0;
    ASSERT_EQ(query(key, u"IniVersion", KeyValuePartialInformation, buffer, resultLength), STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data())->Data[0], 3);
    ZwClose(key);
}

TEST_F(ZwRegistry, CallsAbovePassiveLevelAreReported)
{
    KIRQL oldIrql = 0;
    // The open runs at DISPATCH_LEVEL and IRQL is lowered before anything else. Its status is not
    // checked; the handle is closed only if the open succeeded.
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    HANDLE key = nullptr;
    NTSTATUS status = open(std::u16string(kParent), key, KEY_READ);
    KeLowerIrql(oldIrql);
    if (NT_SUCCESS(status)) {
        ZwClose(key);
    }
    // Taking the reports here checks them and also keeps the fixture's destructor from failing the
    // test over them; there must be exactly one, of kind irql, naming ZwOpenKey.
    auto reports = platform::Verifier::instance().takeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "irql");
    EXPECT_NE(reports[0].message.find("ZwOpenKey"), std::string::npos) << reports[0].message;
}

} // namespace
