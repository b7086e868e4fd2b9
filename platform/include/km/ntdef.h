// Base types of the Windows kernel interfaces, at their Windows (LLP64) widths:
// ULONG and LONG are 32-bit, pointers, handles and *_PTR types 64-bit, WCHAR 16-bit.
#pragma once

#include <cstddef>
#include <cstdint>

#define VOID void
#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define FASTCALL
#define STDMETHODCALLTYPE
#define DECLSPEC_ALIGN(x) alignas(x)
// Sets the alignment of a field or variable to 8 bytes, using the GCC and Clang attribute form
// rather than the MSVC __declspec form.
#define POINTER_ALIGNMENT __attribute__((aligned(8)))
#define UNREFERENCED_PARAMETER(p) ((void)(p))
#define FIELD_OFFSET(type, field) offsetof(type, field)
// Steps back from the address of a member to the structure that holds it by subtracting the
// member's offset; for example, a LIST_ENTRY at offset 8 found at address 0x1008 yields the record
// at 0x1000.
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))
// Works only on a real array; given a pointer, it divides the pointer's size by the element size
// and quietly returns a wrong count.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)

typedef void* PVOID;
typedef void** PPVOID;
typedef const void* PCVOID;
typedef char CHAR, *PCHAR, *PSTR, *LPSTR;
typedef const char *PCSTR, *LPCSTR;
typedef unsigned char UCHAR, *PUCHAR;
typedef unsigned char BYTE, *PBYTE;
typedef UCHAR BOOLEAN, *PBOOLEAN;
typedef int16_t SHORT, *PSHORT;
typedef uint16_t USHORT, *PUSHORT;
typedef uint16_t WORD, *PWORD;
typedef int32_t LONG, *PLONG;
typedef uint32_t ULONG, *PULONG;
typedef uint32_t DWORD, *PDWORD;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG, *PLONGLONG;
typedef uint64_t ULONGLONG, *PULONGLONG;
typedef int64_t LONG64, *PLONG64;
typedef uint64_t ULONG64, *PULONG64;
typedef uint64_t DWORD64;
typedef intptr_t LONG_PTR, *PLONG_PTR;
typedef uintptr_t ULONG_PTR, *PULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T, *PSIZE_T;
typedef intptr_t SSIZE_T;
typedef char16_t WCHAR, *PWCHAR, *PWSTR, *LPWSTR;
typedef const char16_t *PCWSTR, *LPCWSTR;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef UCHAR KIRQL, *PKIRQL;
typedef ULONG ACCESS_MASK;
typedef ULONG LOGICAL;
typedef float FLOAT;
typedef double DOUBLE;
typedef CHAR CCHAR;
typedef SHORT CSHORT;
typedef ULONG CLONG;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// The fixed-width typedefs already pin LONG and ULONG to 4 bytes. These checks stop the build on
// any target whose pointers are not 8 bytes, such as a 32-bit build.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "ULONG and LONG are 32-bit");
static_assert(sizeof(HANDLE) == 8 && sizeof(ULONG_PTR) == 8, "handles and pointers are 64-bit");
static_assert(sizeof(WCHAR) == 2, "WCHAR is UTF-16");

// The named struct u, the anonymous struct and QuadPart all cover the same 8 bytes, so code can
// write li.LowPart, li.u.LowPart or li.QuadPart. On a little-endian host, QuadPart -10000 (a
// relative 1 ms) reads as LowPart 0xFFFFD8F0 and HighPart -1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// The same layout as LARGE_INTEGER, but both halves are unsigned, so HighPart holds the top 32
// bits with no sign.
typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID, *LPGUID, IID, CLSID, *PIID, *PCLSID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;

// Compares the two GUIDs byte by byte over all 16 bytes and returns at the first difference. The
// fields (4+2+2+8 bytes) leave no padding, so a byte match is a field match.
inline bool IsEqualGUID(const GUID& a, const GUID& b)
{
    const UCHAR* pa = reinterpret_cast<const UCHAR*>(&a);
    const UCHAR* pb = reinterpret_cast<const UCHAR*>(&b);
    for (size_t i = 0; i < sizeof(GUID); ++i) {
        if (pa[i] != pb[i]) {
            return false;
        }
    }
    return true;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
// Lets an interface lookup write riid == IID_IUnknown directly.
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

// Every translation unit sees one definition (C++17 inline variable), so DEFINE_GUID
// needs no INITGUID dance.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;
typedef const STRING* PCANSI_STRING;

// A list is circular around its head, so an empty list is a head whose Flink and Blink both point
// to itself.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY, SLIST_ENTRY, *PSLIST_ENTRY;

// Both views cover the same 16 bytes, and the header is aligned to 16 so that those bytes form one
// aligned unit.
typedef union DECLSPEC_ALIGN(16) _SLIST_HEADER {
    struct {
        ULONGLONG Alignment;
        ULONGLONG Region;
    };
    struct {
        PSLIST_ENTRY Next;   // top of the list
        ULONGLONG Depth;     // entries, plus a sequence in the upper half
    } List;
} SLIST_HEADER, *PSLIST_HEADER;

#include "ntstatus.h"

// Any non-negative value counts as success, so success (top bits 00) and informational (01) codes
// pass, while warnings and errors fail; for example, 0x80000005 is negative and fails.
#define NT_SUCCESS(Status) (static_cast<NTSTATUS>(Status) >= 0)
// Shifting the unsigned value right by 30 leaves only the top two severity bits, 0 to 3.
#define NT_INFORMATION(Status) ((static_cast<ULONG>(Status) >> 30) == 1)
#define NT_WARNING(Status) ((static_cast<ULONG>(Status) >> 30) == 2)
#define NT_ERROR(Status) ((static_cast<ULONG>(Status) >> 30) == 3)

// IRQLs the emulated processor knows.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

// NonPagedPool and NonPagedPoolExecute share the value 0, so a switch over POOL_TYPE can name only
// one of them as a case.
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
} POOL_TYPE;

typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;
// A processor mode is kept in a single CCHAR, so MODE values are narrowed when stored here.
typedef CCHAR KPROCESSOR_MODE;

// Status and Pointer share storage, so writing one overwrites the other; Information is a separate
// field.
typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

#define MAXULONG 0xFFFFFFFFu
#define MAXLONG 0x7FFFFFFF
#define MAXUSHORT 0xFFFF
#define MAXUCHAR 0xFF
