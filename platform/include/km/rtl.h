// Run-time library: memory, counted strings, lists, bounded formatting.
#pragma once
#include "ntdef.h"
#include <cstdarg>
#include <cstring>

extern "C" {

// These macros expand straight to the C library. RtlCopyMemory is memcpy, so its regions must not
// overlap; use RtlMoveMemory when they might. RtlFillMemory takes the length before the fill byte,
// the reverse of memset's order.
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
// Returns how many leading bytes match, which equals Length only when the whole range matches.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString);
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
VOID RtlFreeAnsiString(PANSI_STRING AnsiString);
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
CHAR RtlUpperChar(CHAR Character);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString);
NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid);

// For L"ab", sizeof is 6 bytes, giving Length 4 (the terminator left out) and MaximumLength 6.
// Because it relies on sizeof, it works only on a literal or array, not on a pointer. The
// const_cast means the buffer must never be written through.
#define RTL_CONSTANT_STRING(s) \
    { static_cast<USHORT>(sizeof(s) - sizeof((s)[0])), static_cast<USHORT>(sizeof(s)), const_cast<PWSTR>(s) }

// Operating-system version checks; the host sets the version the machine reports.
#define NTDDI_WINXP 0x05010000
#define NTDDI_VISTA 0x06000000
#define NTDDI_WIN7 0x06010000
#define NTDDI_WIN8 0x06020000
#define NTDDI_WIN10 0x0A000000
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version);

} // extern "C"

// Doubly linked lists, as the kernel defines them (inline).
inline VOID InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }
// Empty means the head's Flink points back at the head itself.
inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return ListHead->Flink == ListHead; }
// Joins the entry's two neighbours to each other and leaves the entry's own links as they were. It
// returns TRUE when both neighbours were the same node; for example, removing the only entry E
// from head H leaves H pointing to itself.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    PLIST_ENTRY pFlink = Entry->Flink;
    PLIST_ENTRY pBlink = Entry->Blink;
    pBlink->Flink = pFlink;
    pFlink->Blink = pBlink;
    return pFlink == pBlink;
}
// On an empty list, Flink is the head itself, so the call unlinks the head and returns it; callers
// check IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY pEntry = ListHead->Flink;
    RemoveEntryList(pEntry);
    return pEntry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY pEntry = ListHead->Blink;
    RemoveEntryList(pEntry);
    return pEntry;
}
// Puts the entry just before the head, which is the end of the circle. The entry must not already
// be on a list, because its old neighbours are never updated.
inline VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY pBlink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = pBlink;
    pBlink->Flink = Entry;
    ListHead->Blink = Entry;
}
// Puts the entry just after the head, so RemoveHeadList returns it next, in LIFO order.
inline VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY pFlink = ListHead->Flink;
    Entry->Flink = pFlink;
    Entry->Blink = ListHead;
    pFlink->Blink = Entry;
    ListHead->Flink = Entry;
}
// A singly linked stack whose head's Next points at the top entry; a null Next means the stack is
// empty.
inline VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry)
{
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}
// Returns null on an empty stack and leaves the head unchanged. The popped entry's Next is not
// cleared.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead)
{
    PSINGLE_LIST_ENTRY pFirst = ListHead->Next;
    if (pFirst != nullptr) {
        ListHead->Next = pFirst->Next;
    }
    return pFirst;
}
