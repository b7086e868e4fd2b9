// Run-time library: counted strings, bounded formatting, GUID text, debug output.
#include "format.h"

#include <km/wdm.h>
#include <platform/machine.h>
#include <platform/registry_store.h>
#include <platform/verifier.h>

#include <cstdio>

using platform::Machine;

namespace {

std::size_t wideLength(PCWSTR text)
{
    std::size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

template <typename Char>
NTSTATUS copyBounded(Char* destination, std::size_t capacity, const std::u16string& text)
{
    if (destination == nullptr || capacity == 0 || capacity > NTSTRSAFE_MAX_CCH) {
        return STATUS_INVALID_PARAMETER;
    }
    std::size_t count = text.size();
    NTSTATUS status = STATUS_SUCCESS;
    if (count >= capacity) {
        count = capacity - 1;
        status = STATUS_BUFFER_OVERFLOW;
    }
    if constexpr (sizeof(Char) == 1) {
        // The kept UTF-16 prefix is converted to UTF-8, which can be longer, so it is cut again to
        // count bytes before the terminator is placed.
        std::string narrow = platform::toUtf8(text.substr(0, count));
        if (narrow.size() > count) {
            narrow.resize(count);
        }
        std::memcpy(destination, narrow.data(), narrow.size());
        destination[narrow.size()] = 0;
    } else {
        std::memcpy(destination, text.data(), count * sizeof(Char));
        destination[count] = 0;
    }
    return status;
}

} // namespace

extern "C" {

SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length)
{
    // Returns how many leading bytes match: equal ranges give Length, and a difference at the
    // first byte gives 0.
    auto* a = static_cast<const UCHAR*>(Source1);
    auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) {
        ++i;
    }
    return i;
}

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    // A null source leaves an empty string with a null buffer.
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    // Buffer points at the caller's text and nothing is copied. Length leaves out the terminator
    // and MaximumLength adds one character for it. A 10-character string gives Length 20 and
    // MaximumLength 22; the 0xFFFC cap keeps MaximumLength within a USHORT.
    std::size_t bytes = wideLength(SourceString) * sizeof(WCHAR);
    if (bytes > 0xFFFC) {
        bytes = 0xFFFC;
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString)
{
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    // Same layout in bytes: "abc" gives Length 3 and MaximumLength 4, with the cap at 0xFFFE.
    std::size_t length = std::strlen(SourceString);
    if (length > 0xFFFE) {
        length = 0xFFFE;
    }
    DestinationString->Length = static_cast<USHORT>(length);
    DestinationString->MaximumLength = static_cast<USHORT>(length + 1);
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString) { RtlInitAnsiString(DestinationString, SourceString); }

// Strings allocated by Rtl routines (and by IoRegisterDeviceInterface) come from pool
// with this tag, so an unfreed one shows as a leak.
static const ULONG kRtlStringTag = 0x72745352;  // 'RStr'

static PWSTR allocateWide(std::size_t bytes)
{
    return static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kRtlStringTag));
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    // The free passes the string tag, so a buffer from another tag is reported. The descriptor is
    // zeroed afterwards, so a second call does nothing.
    if (UnicodeString->Buffer != nullptr) {
        ExFreePoolWithTag(UnicodeString->Buffer, kRtlStringTag);
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString)
{
    if (AnsiString->Buffer != nullptr) {
        ExFreePoolWithTag(AnsiString->Buffer, kRtlStringTag);
    }
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    // A null source empties the destination.
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    // Copies as many bytes as MaximumLength holds. A terminator is added only when a character of
    // room is left: 10 source bytes into MaximumLength 10 copy all 10 with no terminator.
    USHORT bytes = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                         : DestinationString->MaximumLength;
    RtlCopyMemory(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    // A null source appends nothing and succeeds.
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, Source);
    return RtlAppendUnicodeStringToString(Destination, &source);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    // Fails without copying when the combined length would exceed MaximumLength. An exact fit, 6
    // plus 4 bytes into 10, succeeds but leaves no room for a terminator.
    if (Destination->Length + Source->Length > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlMoveMemory(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length = static_cast<USHORT>(Destination->Length + Source->Length);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter)
{
    // Upper-cases ASCII letters and the range 0xE0 to 0xFE except 0xF7, each moved down by 0x20.
    // Every other character is returned unchanged, so case-insensitive comparison covers only
    // these ranges.
    if (SourceCharacter >= u'a' && SourceCharacter <= u'z') {
        return static_cast<WCHAR>(SourceCharacter - (u'a' - u'A'));
    }
    if (SourceCharacter >= 0xE0 && SourceCharacter <= 0xFE && SourceCharacter != 0xF7) {
        return static_cast<WCHAR>(SourceCharacter - 0x20);
    }
    return SourceCharacter;
}

CHAR RtlUpperChar(CHAR Character)
{
    return (Character >= 'a' && Character <= 'z') ? static_cast<CHAR>(Character - ('a' - 'A')) : Character;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    std::size_t n1 = String1->Length / sizeof(WCHAR);
    std::size_t n2 = String2->Length / sizeof(WCHAR);
    std::size_t n = n1 < n2 ? n1 : n2;
    // Compares up to the shorter length and returns the difference of the first unequal values,
    // upper-cased when asked. If one string is a prefix of the other, the shorter sorts first:
    // "ab" against "abc" gives -1.
    for (std::size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b) {
            return static_cast<LONG>(a) - static_cast<LONG>(b);
        }
    }
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    // Different lengths fail before any character is compared.
    return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    if (String1->Length > String2->Length) {
        return FALSE;
    }
    // A copied descriptor limited to String1's length compares against the start of String2
    // without changing String2.
    UNICODE_STRING head = *String2;
    head.Length = String1->Length;
    return RtlCompareUnicodeString(String1, &head, CaseInSensitive) == 0;
}

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString)
{
    // When allocating, the buffer is one character longer than the source, comes from pool with
    // the string tag and is released with RtlFreeUnicodeString. Otherwise the caller's buffer must
    // hold Length bytes. Without allocation, source and destination may share a buffer, since each
    // character is read before it is written.
    if (AllocateDestinationString) {
        DestinationString->Buffer = allocateWide(SourceString->Length + sizeof(WCHAR));
        if (DestinationString->Buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->MaximumLength = static_cast<USHORT>(SourceString->Length + sizeof(WCHAR));
    } else if (DestinationString->MaximumLength < SourceString->Length) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::size_t count = SourceString->Length / sizeof(WCHAR);
    for (std::size_t i = 0; i < count; ++i) {
        DestinationString->Buffer[i] = RtlUpcaseUnicodeChar(SourceString->Buffer[i]);
    }
    DestinationString->Length = SourceString->Length;
    if (DestinationString->Length + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[count] = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    // One byte per UTF-16 unit. Units below 0x80 copy directly and every other unit becomes '?'.
    // An allocated buffer holds count+1 bytes and is released with RtlFreeAnsiString.
    std::size_t count = SourceString->Length / sizeof(WCHAR);
    if (AllocateDestinationString) {
        DestinationString->Buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, count + 1, kRtlStringTag));
        if (DestinationString->Buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->MaximumLength = static_cast<USHORT>(count + 1);
    } else if (DestinationString->MaximumLength < count) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (std::size_t i = 0; i < count; ++i) {
        WCHAR c = SourceString->Buffer[i];
        DestinationString->Buffer[i] = c < 0x80 ? static_cast<CHAR>(c) : '?';
    }
    DestinationString->Length = static_cast<USHORT>(count);
    if (count < DestinationString->MaximumLength) {
        DestinationString->Buffer[count] = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    // Each byte is zero-extended to one unit, so bytes 0x80 to 0xFF become U+0080 to U+00FF.
    // Sources over 0x7FFE bytes are rejected because the doubled length would pass 0xFFFC.
    std::size_t bytes = static_cast<std::size_t>(SourceString->Length) * sizeof(WCHAR);
    if (bytes > 0xFFFC) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (AllocateDestinationString) {
        DestinationString->Buffer = allocateWide(bytes + sizeof(WCHAR));
        if (DestinationString->Buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (DestinationString->MaximumLength < bytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < SourceString->Length; ++i) {
        DestinationString->Buffer[i] = static_cast<WCHAR>(static_cast<UCHAR>(SourceString->Buffer[i]));
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[SourceString->Length] = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    char buffer[40];
    // Base 0 means 10. Only 16 (upper-case digits), 8 and 10 are accepted.
    switch (Base == 0 ? 10 : Base) {
    case 16:
        std::snprintf(buffer, sizeof(buffer), "%X", Value);
        break;
    case 8:
        std::snprintf(buffer, sizeof(buffer), "%o", Value);
        break;
    case 10:
        std::snprintf(buffer, sizeof(buffer), "%u", Value);
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    std::size_t length = std::strlen(buffer);
    // The terminator is always written, so MaximumLength needs room for it: 12345 needs 12 bytes,
    // five digits plus the terminator at 2 bytes each.
    if ((length + 1) * sizeof(WCHAR) > String->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (std::size_t i = 0; i <= length; ++i) {
        String->Buffer[i] = static_cast<WCHAR>(buffer[i]);
    }
    String->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString)
{
    char buffer[40];
    // Produces the braced, upper-case 38-character form. The string is freshly allocated with the
    // string tag and freed with RtlFreeUnicodeString.
    std::snprintf(buffer, sizeof(buffer), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.Data1, Guid.Data2,
                  Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                  Guid.Data4[6], Guid.Data4[7]);
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, buffer);
    return RtlAnsiStringToUnicodeString(GuidString, &ansi, TRUE);
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid)
{
    std::string text = platform::toUtf8(std::u16string_view(GuidString->Buffer, GuidString->Length / sizeof(WCHAR)));
    unsigned int d1, d2, d3, b[8];
    // Needs exactly 38 characters with all 11 hexadecimal fields parsed; on failure Guid is left
    // unchanged.
    if (text.size() != 38 ||
        std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                    &b[4], &b[5], &b[6], &b[7]) != 11) {
        return STATUS_INVALID_PARAMETER;
    }
    Guid->Data1 = d1;
    Guid->Data2 = static_cast<USHORT>(d2);
    Guid->Data3 = static_cast<USHORT>(d3);
    for (int i = 0; i < 8; ++i) {
        Guid->Data4[i] = static_cast<UCHAR>(b[i]);
    }
    return STATUS_SUCCESS;
}

// Compared with the machine's osVersion option, so any version at or below it counts as available.
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version) { return Version <= Machine::current().options().osVersion; }

// ---- bounded formatting ----
NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszFormat, va_list argList)
{
    // Cb variants turn bytes into characters: 10 bytes give a capacity of 5 wide characters, and
    // an odd leftover byte is ignored.
    return copyBounded(pszDest, cbDest / sizeof(WCHAR), platform::formatWindows(pszFormat, argList, true));
}

NTSTATUS RtlStringCbVPrintfA(PSTR pszDest, SIZE_T cbDest, PCSTR pszFormat, va_list argList)
{
    return copyBounded(pszDest, cbDest, platform::formatWindows(pszFormat, argList, false));
}

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = RtlStringCbVPrintfW(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfA(PSTR pszDest, SIZE_T cbDest, PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = RtlStringCbVPrintfA(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, SIZE_T cchDest, PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    // Cch variants pass the character count through unchanged.
    NTSTATUS status = copyBounded(pszDest, cchDest, platform::formatWindows(pszFormat, args, true));
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfA(PSTR pszDest, SIZE_T cchDest, PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = copyBounded(pszDest, cchDest, platform::formatWindows(pszFormat, args, false));
    va_end(args);
    return status;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    std::u16string text = platform::formatWindows(pszFormat, args, true);
    va_end(args);
    // Copies up to MaximumLength characters and writes no terminator. It reports overflow only
    // when the text was cut.
    std::size_t capacity = DestinationString->MaximumLength / sizeof(WCHAR);
    std::size_t count = text.size() < capacity ? text.size() : capacity;
    std::memcpy(DestinationString->Buffer, text.data(), count * sizeof(WCHAR));
    DestinationString->Length = static_cast<USHORT>(count * sizeof(WCHAR));
    return count < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbCopyW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszSrc)
{
    // The source is copied into a temporary string up to its terminator before the bounded copy.
    return copyBounded(pszDest, cbDest / sizeof(WCHAR), std::u16string(pszSrc));
}

NTSTATUS RtlStringCchCopyW(PWSTR pszDest, SIZE_T cchDest, PCWSTR pszSrc)
{
    return copyBounded(pszDest, cchDest, std::u16string(pszSrc));
}

NTSTATUS RtlStringCbCopyA(PSTR pszDest, SIZE_T cbDest, PCSTR pszSrc)
{
    // Copies raw bytes with no UTF-8 conversion and always terminates: "hello" into 4 bytes gives
    // "hel" and STATUS_BUFFER_OVERFLOW.
    if (pszDest == nullptr || cbDest == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    std::size_t length = std::strlen(pszSrc);
    NTSTATUS status = STATUS_SUCCESS;
    if (length >= cbDest) {
        length = cbDest - 1;
        status = STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(pszDest, pszSrc, length);
    pszDest[length] = 0;
    return status;
}

NTSTATUS RtlStringCbCatW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszSrc)
{
    std::size_t capacity = cbDest / sizeof(WCHAR);
    std::size_t used = 0;
    // Finds the existing terminator within capacity; if there is none, nothing is written.
    // Otherwise the appended text gets the space left: capacity 8 holding "abc" leaves 5, room for
    // 4 characters and the terminator.
    while (used < capacity && pszDest[used] != 0) {
        ++used;
    }
    if (used == capacity) {
        return STATUS_INVALID_PARAMETER;
    }
    return copyBounded(pszDest + used, capacity - used, std::u16string(pszSrc));
}

NTSTATUS RtlStringCbCatA(PSTR pszDest, SIZE_T cbDest, PCSTR pszSrc)
{
    // Same rule in bytes, with the remaining space passed to RtlStringCbCopyA.
    std::size_t used = strnlen(pszDest, cbDest);
    if (used == cbDest) {
        return STATUS_INVALID_PARAMETER;
    }
    return RtlStringCbCopyA(pszDest + used, cbDest - used, pszSrc);
}

NTSTATUS RtlStringCchLengthW(PCWSTR psz, SIZE_T cchMax, PSIZE_T pcchLength)
{
    SIZE_T length = 0;
    // Without a terminator within cchMax the call fails and reports length 0. Otherwise the length
    // leaves out the terminator.
    while (length < cchMax && psz[length] != 0) {
        ++length;
    }
    if (length == cchMax) {
        if (pcchLength != nullptr) {
            *pcchLength = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    if (pcchLength != nullptr) {
        *pcchLength = length;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbLengthW(PCWSTR psz, SIZE_T cbMax, PSIZE_T pcbLength)
{
    SIZE_T cch = 0;
    // The byte length is twice the character count, and it becomes 0 on failure because the count
    // is set to 0.
    NTSTATUS status = RtlStringCchLengthW(psz, cbMax / sizeof(WCHAR), &cch);
    if (pcbLength != nullptr) {
        *pcbLength = cch * sizeof(WCHAR);
    }
    return status;
}

NTSTATUS RtlStringCbLengthA(PCSTR psz, SIZE_T cbMax, PSIZE_T pcbLength)
{
    // Unlike the wide version, failure leaves *pcbLength unwritten.
    SIZE_T length = strnlen(psz, cbMax);
    if (length == cbMax) {
        return STATUS_INVALID_PARAMETER;
    }
    if (pcbLength != nullptr) {
        *pcbLength = length;
    }
    return STATUS_SUCCESS;
}

// ---- debug output ----
ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    // Formats under Windows rules with a narrow format. The text goes to the machine log, or is
    // dropped when no machine exists; the result is STATUS_SUCCESS either way.
    std::u16string text = platform::formatWindows(Format, args, false);
    va_end(args);
    if (Machine* machine = Machine::tryCurrent()) {
        machine->log().append(platform::toUtf8(text));
    }
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG, ULONG, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    // The component and level arguments are ignored, so every message is logged.
    std::u16string text = platform::formatWindows(Format, args, false);
    va_end(args);
    if (Machine* machine = Machine::tryCurrent()) {
        machine->log().append(platform::toUtf8(text));
    }
    return STATUS_SUCCESS;
}

} // extern "C"
