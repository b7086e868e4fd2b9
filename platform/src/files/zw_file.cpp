// Synchronous file I/O for NT paths under \SystemRoot\. Events and APC routines are
// accepted and ignored: every call has finished when it returns. Share access is not
// enforced; only this machine's drivers touch the folder.
#include <km/zw.h>

#include <platform/machine.h>
#include <platform/objects.h>

#include "files/file_object.h"
#include "files/system_root_path.h"
#include "registry/passive_level.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

namespace {

using platform::FileObject;

// Returned by ZwCreateFile when the resolved path names an existing folder.
constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
// Information values for the superseded and overwritten results, used beside FILE_OPENED and
// FILE_CREATED.
constexpr ULONG kFileSuperseded = 0;
constexpr ULONG kFileOverwritten = 3;
constexpr ULONG kUseFilePointerPosition = 0xFFFFFFFE;  // ByteOffset with HighPart -1
// Write-only marker: with HighPart -1, ZwWriteFile writes at the current end of the file.
constexpr ULONG kWriteToEndOfFile = 0xFFFFFFFF;
constexpr ACCESS_MASK kFileAppendData = 0x0004;
// Granularity of AllocationSize in FileStandardInformation.
constexpr ULONG kAllocationUnit = 4096;

// Read and write are judged separately, so one handle may get both; append access counts as write.
bool wantsRead(ACCESS_MASK access) { return (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0; }
bool wantsWrite(ACCESS_MASK access)
{
    return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | kFileAppendData)) != 0;
}

FileObject* lookupFile(HANDLE handle)
{
    return static_cast<FileObject*>(platform::Machine::current().handles().lookup(handle, platform::ObjectType::File));
}

// Fails only when fstat fails; callers turn that into STATUS_UNSUCCESSFUL.
bool fileSize(int descriptor, uint64_t& size)
{
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        return false;
    }
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

// Sets the caller's status block and returns the same status; every caller has already checked
// IoStatusBlock for null.
NTSTATUS complete(PIO_STATUS_BLOCK ioStatus, NTSTATUS status, ULONG_PTR information)
{
    ioStatus->Status = status;
    ioStatus->Information = information;
    return status;
}

} // namespace

extern "C" {

// Resolves the name under the system root, maps CreateDisposition onto open flags and the
// Information value, then wraps the descriptor in a FileObject owned by a new handle. Parameter
// errors return before the status block is written. Allocation size, attributes, share access, EA
// data and every option except FILE_DIRECTORY_FILE are ignored.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength)
{
    platform::checkPassiveLevel(__func__);
    // An odd byte Length cannot hold whole UTF-16 units; dispositions above FILE_OVERWRITE_IF are
    // unknown.
    if (FileHandle == nullptr || IoStatusBlock == nullptr || ObjectAttributes == nullptr ||
        ObjectAttributes->ObjectName == nullptr || ObjectAttributes->ObjectName->Length % 2 != 0 ||
        CreateDisposition > FILE_OVERWRITE_IF) {
        return STATUS_INVALID_PARAMETER;
    }
    *FileHandle = nullptr;
    if (ObjectAttributes->RootDirectory != nullptr) {
        return complete(IoStatusBlock, STATUS_NOT_SUPPORTED, 0);  // names are absolute here
    }
    if (CreateOptions & FILE_DIRECTORY_FILE) {
        return complete(IoStatusBlock, STATUS_NOT_SUPPORTED, 0);
    }
    const UNICODE_STRING& name = *ObjectAttributes->ObjectName;
    // Length counts bytes, so 24 bytes give 12 characters; the name need not end in NUL.
    std::u16string_view ntPath(name.Buffer, name.Length / 2);

    platform::Machine& machine = platform::Machine::current();
    std::filesystem::path real;
    platform::PathLookup lookup = platform::resolveSystemRootPath(machine.systemRoot(), ntPath, real);
    if (lookup == platform::PathLookup::Invalid) {
        return complete(IoStatusBlock, STATUS_OBJECT_NAME_INVALID, 0);
    }
    if (lookup == platform::PathLookup::MissingPath) {
        return complete(IoStatusBlock, STATUS_OBJECT_PATH_NOT_FOUND, 0);
    }
    // For MissingLeaf, real already names where the new file would go, so the create dispositions
    // open it there.
    bool exists = lookup == platform::PathLookup::Found;
    std::error_code ec;
    if (exists && std::filesystem::is_directory(real, ec)) {
        return complete(IoStatusBlock, kStatusFileIsADirectory, 0);
    }
    int flags = O_CLOEXEC;
    ULONG information = FILE_OPENED;
    // For example, FILE_OPEN_IF on a missing file adds O_CREAT and reports FILE_CREATED, and on an
    // existing file it just opens and reports FILE_OPENED. FILE_SUPERSEDE truncates like
    // FILE_OVERWRITE_IF and differs only in the reported value.
    switch (CreateDisposition) {
    case FILE_OPEN:
        if (!exists) return complete(IoStatusBlock, STATUS_OBJECT_NAME_NOT_FOUND, 0);
        break;
    case FILE_CREATE:
        if (exists) return complete(IoStatusBlock, STATUS_OBJECT_NAME_COLLISION, 0);
        // O_EXCL also fails the open if the file appears between the lookup and the open.
        flags |= O_CREAT | O_EXCL;
        information = FILE_CREATED;
        break;
    case FILE_OPEN_IF:
        flags |= O_CREAT;
        information = exists ? FILE_OPENED : FILE_CREATED;
        break;
    case FILE_OVERWRITE:
        if (!exists) return complete(IoStatusBlock, STATUS_OBJECT_NAME_NOT_FOUND, 0);
        flags |= O_TRUNC;
        information = kFileOverwritten;
        break;
    case FILE_SUPERSEDE:
    case FILE_OVERWRITE_IF:
        flags |= O_CREAT | O_TRUNC;
        information = !exists ? FILE_CREATED : CreateDisposition == FILE_SUPERSEDE ? kFileSuperseded : kFileOverwritten;
        break;
    }
    bool read = wantsRead(DesiredAccess);
    bool write = wantsWrite(DesiredAccess);
    // Creating or truncating opens the descriptor read-write even for read-only access, while
    // canWrite still follows DesiredAccess, so ZwWriteFile refuses writes through such a handle.
    bool changes = (flags & (O_CREAT | O_TRUNC)) != 0;
    flags |= (write || changes) ? O_RDWR : O_RDONLY;
    // New files get mode 0644 before the umask applies.
    int descriptor = ::open(real.c_str(), flags, 0644);
    if (descriptor < 0) {
        // Only EACCES is told apart; any other open error reports the name as not found.
        return complete(IoStatusBlock, errno == EACCES ? STATUS_ACCESS_DENIED : STATUS_OBJECT_NAME_NOT_FOUND, 0);
    }
    auto* body = platform::createObject<FileObject>(platform::ObjectType::File, 0);
    body->descriptor = descriptor;
    body->canRead = read;
    body->canWrite = write;
    body->path = real;
    *FileHandle = machine.handles().insert(body);
    platform::dereferenceObject(body);  // the handle holds the only reference now
    if (*FileHandle == nullptr) {
        return complete(IoStatusBlock, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    return complete(IoStatusBlock, STATUS_SUCCESS, information);
}

// Reads at ByteOffset, or at the handle's position when ByteOffset is null or the use-position
// marker, and moves the position past the bytes returned. Requests under 64 KiB go through the
// read-ahead block; larger ones read straight into Buffer. Event, APC and Key are ignored.
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                    PULONG Key)
{
    platform::checkPassiveLevel(__func__);
    FileObject* file = lookupFile(FileHandle);
    if (file == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (IoStatusBlock == nullptr || (Buffer == nullptr && Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!file->canRead) {
        return complete(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
    }
    // Held to the end, so position and the read-ahead block always change together.
    std::lock_guard lock(file->mutex);
    uint64_t offset = file->position;
    if (ByteOffset != nullptr && !(ByteOffset->HighPart == -1 && ByteOffset->LowPart == kUseFilePointerPosition)) {
        if (ByteOffset->QuadPart < 0) {
            return complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
        }
        offset = static_cast<uint64_t>(ByteOffset->QuadPart);
    }
    // A hit needs the whole request inside the cached block: with 65536 bytes cached from offset
    // 0, a 1-byte read at 100 copies byte 100 and sets position to 101 without a system call.
    if (Length != 0 && offset >= file->readAheadOffset &&
        offset + Length <= file->readAheadOffset + file->readAhead.size()) {
        std::memcpy(Buffer, file->readAhead.data() + (offset - file->readAheadOffset), Length);
        file->position = offset + Length;
        return complete(IoStatusBlock, STATUS_SUCCESS, Length);
    }
    uint64_t size = 0;
    if (!fileSize(file->descriptor, size)) {
        return complete(IoStatusBlock, STATUS_UNSUCCESSFUL, 0);
    }
    // Zero-length reads succeed once the handle is checked, even past end of file.
    if (Length == 0) {
        return complete(IoStatusBlock, STATUS_SUCCESS, 0);
    }
    // A read starting at or past end of file fails with STATUS_END_OF_FILE instead of returning
    // zero bytes.
    if (offset >= size) {
        return complete(IoStatusBlock, STATUS_END_OF_FILE, 0);
    }
    constexpr ULONG kReadAheadBytes = 64 * 1024;
    // A miss refills the block from the requested offset and serves from its start; reading 10
    // bytes at offset 70000 of a 70005-byte file caches 5 bytes and returns 5.
    if (Length < kReadAheadBytes) {
        file->readAhead.resize(kReadAheadBytes);
        const ssize_t count = ::pread(file->descriptor, file->readAhead.data(), kReadAheadBytes, static_cast<off_t>(offset));
        file->readAhead.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        file->readAheadOffset = offset;
        const ULONG served = static_cast<ULONG>(std::min<std::size_t>(Length, file->readAhead.size()));
        std::memcpy(Buffer, file->readAhead.data(), served);
        file->position = offset + served;
        return complete(IoStatusBlock, STATUS_SUCCESS, served);
    }
    ULONG done = 0;
    // Repeats because pread may return fewer bytes than asked; stops when it returns zero or less
    // and reports the bytes copied so far.
    while (done < Length) {
        ssize_t count = ::pread(file->descriptor, static_cast<char*>(Buffer) + done, Length - done,
                                static_cast<off_t>(offset + done));
        if (count <= 0) {
            break;
        }
        done += static_cast<ULONG>(count);
    }
    file->position = offset + done;
    return complete(IoStatusBlock, STATUS_SUCCESS, done);
}

// Writes at ByteOffset; a null ByteOffset or the use-position marker means the handle's position,
// and the end-of-file marker means the current file size. The position ends after the last byte
// written.
NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG Key)
{
    platform::checkPassiveLevel(__func__);
    FileObject* file = lookupFile(FileHandle);
    if (file == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (IoStatusBlock == nullptr || (Buffer == nullptr && Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!file->canWrite) {
        return complete(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
    }
    std::lock_guard lock(file->mutex);
    // Dropped first, so later reads through this handle cannot serve bytes cached before this
    // write.
    file->readAhead.clear();
    uint64_t offset = file->position;
    if (ByteOffset != nullptr) {
        if (ByteOffset->HighPart == -1 && ByteOffset->LowPart == kWriteToEndOfFile) {
            if (!fileSize(file->descriptor, offset)) {
                return complete(IoStatusBlock, STATUS_UNSUCCESSFUL, 0);
            }
        } else if (!(ByteOffset->HighPart == -1 && ByteOffset->LowPart == kUseFilePointerPosition)) {
            if (ByteOffset->QuadPart < 0) {
                return complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
            }
            offset = static_cast<uint64_t>(ByteOffset->QuadPart);
        }
    }
    ULONG done = 0;
    // Repeats because pwrite may write less than asked; on failure the partial count is kept in
    // the position and returned as Information with STATUS_UNSUCCESSFUL.
    while (done < Length) {
        ssize_t count = ::pwrite(file->descriptor, static_cast<const char*>(Buffer) + done, Length - done,
                                 static_cast<off_t>(offset + done));
        if (count <= 0) {
            file->position = offset + done;
            return complete(IoStatusBlock, STATUS_UNSUCCESSFUL, done);
        }
        done += static_cast<ULONG>(count);
    }
    file->position = offset + done;
    return complete(IoStatusBlock, STATUS_SUCCESS, done);
}

// Answers only FileStandardInformation and FilePositionInformation; other classes get
// STATUS_INVALID_INFO_CLASS, and a buffer that is too small gets STATUS_INFO_LENGTH_MISMATCH.
NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass)
{
    platform::checkPassiveLevel(__func__);
    FileObject* file = lookupFile(FileHandle);
    if (file == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (IoStatusBlock == nullptr || FileInformation == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(file->mutex);
    switch (FileInformationClass) {
    case FileStandardInformation: {
        if (Length < sizeof(FILE_STANDARD_INFORMATION)) {
            return complete(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
        }
        uint64_t size = 0;
        if (!fileSize(file->descriptor, size)) {
            return complete(IoStatusBlock, STATUS_UNSUCCESSFUL, 0);
        }
        FILE_STANDARD_INFORMATION info{};
        info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
        // Rounds up to whole units: a 5000-byte file reports 8192 and an empty file reports 0.
        info.AllocationSize.QuadPart = static_cast<LONGLONG>((size + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit);
        info.NumberOfLinks = 1;
        *static_cast<PFILE_STANDARD_INFORMATION>(FileInformation) = info;
        return complete(IoStatusBlock, STATUS_SUCCESS, sizeof info);
    }
    case FilePositionInformation: {
        if (Length < sizeof(LARGE_INTEGER)) {
            return complete(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
        }
        // Read under the handle's mutex, so it never reflects a read or write through this handle
        // that is still in progress.
        static_cast<PLARGE_INTEGER>(FileInformation)->QuadPart = static_cast<LONGLONG>(file->position);
        return complete(IoStatusBlock, STATUS_SUCCESS, sizeof(LARGE_INTEGER));
    }
    }
    return complete(IoStatusBlock, STATUS_INVALID_INFO_CLASS, 0);
}

} // extern "C"
