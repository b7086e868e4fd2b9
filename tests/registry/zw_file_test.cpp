/*
 * Checks the machine's file calls against real files placed under its system root on the host
 * disk. It covers names found whatever their case, names that leave the root refused, reads at the
 * current position or at an offset, and how each create disposition treats existing and new files.
 * ZwFile adds helpers to StateMachineTest, so every test starts with a fresh machine and state
 * folder. put writes host files directly, while openFile and read wrap ZwCreateFile and ZwReadFile
 * so each test checks only statuses and contents.
 */
#include "registry/state_machine_fixture.h"

#include <platform/registry_store.h>

#include <fstream>
#include <string>

namespace {

using trvtest::NtName;

class ZwFile : public trvtest::StateMachineTest {
protected:
    // Writes through the host file system rather than the machine's calls, so a test sees how the
    // Zw calls treat files they did not make. Parent folders are made first because nested names
    // such as Inf/Sub/Profile.Ini would fail otherwise.
    void put(const std::filesystem::path& relative, const std::string& content)
    {
        std::filesystem::path file = machine().systemRoot() / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    NTSTATUS openFile(const std::u16string& name, HANDLE& file, ULONG disposition = FILE_OPEN,
                      ACCESS_MASK access = GENERIC_READ, ULONG_PTR* information = nullptr)
    {
        // ntName must outlive ZwCreateFile, since the attributes only point at its buffer.
        NtName ntName(name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, ntName.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK ioStatus{};
        NTSTATUS status = ZwCreateFile(&file, access, &attributes, &ioStatus, nullptr, FILE_ATTRIBUTE_NORMAL,
                                       FILE_SHARE_READ, disposition, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        // Information is copied back even when the call fails; the disposition test seeds it with
        // 99 and reads it only after success.
        if (information != nullptr) {
            *information = ioStatus.Information;
        }
        return status;
    }
    // Without an offset a null ByteOffset is passed, so the read starts at the handle's current
    // position. The string is sized to length before the call and cut to ioStatus.Information
    // afterwards. A short read at the end therefore leaves just the bytes read, and a failed one
    // leaves it empty.
    NTSTATUS read(HANDLE file, std::string& text, ULONG length, std::optional<LONGLONG> offset = std::nullopt)
    {
        text.assign(length, '\0');
        IO_STATUS_BLOCK ioStatus{};
        LARGE_INTEGER byteOffset{};
        if (offset) byteOffset.QuadPart = *offset;
        NTSTATUS status = ZwReadFile(file, nullptr, nullptr, nullptr, &ioStatus, text.data(), length,
                                     offset ? &byteOffset : nullptr, nullptr);
        EXPECT_EQ(ioStatus.Status, status);
        text.resize(ioStatus.Information);
        return status;
    }
};

TEST_F(ZwFile, FindsFilesWhateverTheCaseOfTheirName)
{
    put("TRV-3E.INI", "top");
    put("Inf/Sub/Profile.Ini", "deep");
    struct Case { std::u16string name; std::string content; };
    // The requested spellings differ from the host ones in every component, including the folders
    // Inf and Sub and the \SystemRoot prefix itself.
    const Case cases[] = {
        {u"\\SystemRoot\\TRV-3E.INI", "top"},
        {u"\\SystemRoot\\trv-3e.ini", "top"},
        {u"\\systemroot\\Trv-3E.Ini", "top"},
        {u"\\SystemRoot\\INF\\sub\\PROFILE.INI", "deep"},
    };
    for (const Case& c : cases) {
        HANDLE file = nullptr;
        ASSERT_EQ(openFile(c.name, file), STATUS_SUCCESS) << platform::toUtf8(c.name);
        std::string text;
        // 64 bytes is more than either file holds, so the text is cut to the file's own length.
        EXPECT_EQ(read(file, text, 64), STATUS_SUCCESS);
        EXPECT_EQ(text, c.content);
        ZwClose(file);
    }
}

TEST_F(ZwFile, RefusesNamesOutsideTheSystemRoot)
{
    // outside.txt goes into the state folder, not under the system root, and the link points back
    // at that folder. Below, every escape is refused: .. components, forward slashes, a symbolic
    // link, an empty last component and a drive path. A lone . component is refused too, though it
    // names a file that exists inside the root.
    put("inner/file.txt", "x");
    std::ofstream(stateDir() / "outside.txt") << "secret";
    std::filesystem::create_directory_symlink(stateDir(), machine().systemRoot() / "link");
    struct Case { std::u16string name; NTSTATUS status; };
    const Case cases[] = {
        {u"\\SystemRoot\\..\\outside.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\inner\\..\\..\\outside.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\inner/../../outside.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\.\\inner\\file.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\link\\outside.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\outside.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\missing\\file.txt", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SystemRoot\\inner\\missing.txt", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    // The last two cases tell a missing folder (path not found) from a missing file in an existing
    // folder (name not found). Each failure must leave the handle null.
    for (const Case& c : cases) {
        HANDLE file = nullptr;
        EXPECT_EQ(openFile(c.name, file), c.status) << platform::toUtf8(c.name);
        EXPECT_EQ(file, nullptr);
    }
}

TEST_F(ZwFile, ReadsAtAnOffsetOrFromTheCurrentPositionUntilTheEnd)
{
    put("data.bin", "0123456789");
    HANDLE file = nullptr;
    ASSERT_EQ(openFile(u"\\SystemRoot\\data.bin", file), STATUS_SUCCESS);
    std::string text;
    // Position trace: 4 bytes read from 0 leave the position at 4, and 3 more leave it at 7. The
    // read at offset 1 moves it to 3, so a read of up to 100 gets the 7 bytes left and still
    // succeeds. At the end a read yields STATUS_END_OF_FILE with no bytes, as does offset 10,
    // which equals the size, while offset 9 yields the last byte.
    EXPECT_EQ(read(file, text, 4), STATUS_SUCCESS);
    EXPECT_EQ(text, "0123");
    EXPECT_EQ(read(file, text, 3), STATUS_SUCCESS);
    EXPECT_EQ(text, "456");
    EXPECT_EQ(read(file, text, 2, 1), STATUS_SUCCESS);
    EXPECT_EQ(text, "12");
    EXPECT_EQ(read(file, text, 100), STATUS_SUCCESS) << "continues after the last offset read";
    EXPECT_EQ(text, "3456789");
    EXPECT_EQ(read(file, text, 1), STATUS_END_OF_FILE);
    EXPECT_EQ(text, "");
    EXPECT_EQ(read(file, text, 1, 10), STATUS_END_OF_FILE);
    EXPECT_EQ(read(file, text, 1, 9), STATUS_SUCCESS);
    EXPECT_EQ(text, "9");

    IO_STATUS_BLOCK ioStatus{};
    FILE_STANDARD_INFORMATION info{};
    // The query needs the whole structure; one byte less is refused with
    // STATUS_INFO_LENGTH_MISMATCH rather than partly filled.
    ASSERT_EQ(ZwQueryInformationFile(file, &ioStatus, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(info.EndOfFile.QuadPart, 10);
    EXPECT_FALSE(info.Directory);
    EXPECT_EQ(ZwQueryInformationFile(file, &ioStatus, &info, sizeof info - 1, FileStandardInformation),
              STATUS_INFO_LENGTH_MISMATCH);

    char byte = 0;
    // The handle was opened with openFile's default GENERIC_READ.
    EXPECT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &ioStatus, &byte, 1, nullptr, nullptr), STATUS_ACCESS_DENIED)
        << "opened for reading only";
    ZwClose(file);
}

TEST_F(ZwFile, DispositionsCreateOpenAndOverwriteAsOnWindows)
{
    put("existing.txt", "old content");
    struct Case { const char16_t* name; ULONG disposition; NTSTATUS status; ULONG_PTR information; };
    // Cases run in order and build on each other. new1.txt must be refused by FILE_OPEN and
    // FILE_OVERWRITE before FILE_CREATE makes it. The uppercase FILE_OVERWRITE_IF case matches
    // existing.txt and empties it.
    const Case cases[] = {
        {u"existing.txt", FILE_OPEN, STATUS_SUCCESS, FILE_OPENED},
        {u"existing.txt", FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, 0},
        {u"existing.txt", FILE_OPEN_IF, STATUS_SUCCESS, FILE_OPENED},
        {u"EXISTING.TXT", FILE_OVERWRITE_IF, STATUS_SUCCESS, 3 /* FILE_OVERWRITTEN */},
        {u"new1.txt", FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {u"new1.txt", FILE_OVERWRITE, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {u"new1.txt", FILE_CREATE, STATUS_SUCCESS, FILE_CREATED},
        {u"new2.txt", FILE_OPEN_IF, STATUS_SUCCESS, FILE_CREATED},
    };
    for (const Case& c : cases) {
        HANDLE file = nullptr;
        ULONG_PTR information = 99;
        EXPECT_EQ(openFile(std::u16string(u"\\SystemRoot\\") + c.name, file, c.disposition, GENERIC_READ | GENERIC_WRITE,
                           &information),
                  c.status)
            << platform::toUtf8(c.name) << " " << c.disposition;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(information, c.information) << platform::toUtf8(c.name) << " " << c.disposition;
            ZwClose(file);
        }
    }
    EXPECT_EQ(std::filesystem::file_size(machine().systemRoot() / "existing.txt"), 0u) << "overwritten";
    // The overwritten file keeps its host spelling; no second file named EXISTING.TXT appears
    // beside it.
    EXPECT_FALSE(std::filesystem::exists(machine().systemRoot() / "EXISTING.TXT")) << "the real name was reused";

    HANDLE file = nullptr;
    ASSERT_EQ(openFile(u"\\SystemRoot\\new1.txt", file, FILE_OPEN, GENERIC_WRITE), STATUS_SUCCESS);
    IO_STATUS_BLOCK ioStatus{};
    char text[] = "abc";
    // Trace: the first write goes at the current position 0 and gives abc. The second, at offset
    // 1, replaces bytes 1 to 3 and gives aabc. Only 3 of text's 4 bytes, which include its
    // terminator, are written each time.
    ASSERT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &ioStatus, text, 3, nullptr, nullptr), STATUS_SUCCESS);
    LARGE_INTEGER offset{};
    offset.QuadPart = 1;
    ASSERT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &ioStatus, text, 3, &offset, nullptr), STATUS_SUCCESS);
    ZwClose(file);
    std::ifstream in(machine().systemRoot() / "new1.txt");
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "aabc");
}

} // namespace
