/*
 * Maps terminal type codes to jack kinds and reads a terminal's jacks through vendor requests.
 * ReadJackList reads a header for the jack count and then the 8-byte entries, and turns each entry
 * into a JackRecord with JackRecordFromEntry. ReadJacksWithPresence then reads a presence bitmask,
 * updates the connected state in the stored records and copies them out. FreeJackList releases the
 * records and leaves the list empty, so the other functions can call it again safely.
 */
#include "Uac1Entities.h"

#include <usb/usb.h>

// Each row gives an inclusive range of terminal types and the kinds reported for it.
struct TerminalTypeKinds {
    USHORT usFirst;
    USHORT usLast;
    ULONG ulInputKind;
    ULONG ulInputCapsKind;
    ULONG ulOutputKind;
};

// The rows are searched in order; a type outside every range uses g_OtherTerminalType.
static const TerminalTypeKinds g_TerminalTypeKinds[] = {
    {0x0101, 0x0101, 0, 6, 0},    {0x0201, 0x0201, 7, 7, 1},    {0x0202, 0x0202, 7, 11, 1},
    {0x0203, 0x0206, 7, 6, 1},    {0x0302, 0x0302, 8, 2, 2},    {0x0401, 0x0401, 13, 13, 13},
    {0x0402, 0x0402, 14, 14, 14}, {0x0403, 0x0405, 15, 6, 1},   {0x0601, 0x0601, 8, 6, 6},
    {0x0603, 0x0603, 6, 6, 6},    {0x0605, 0x0605, 3, 3, 3},
};
static const TerminalTypeKinds g_OtherTerminalType = {0, 0, 8, 6, 1};

static const TerminalTypeKinds& KindsOf(USHORT usTerminalType)
{
    for (const TerminalTypeKinds& Row : g_TerminalTypeKinds) {
        // For example, 0x0204 falls in the 0x0203 to 0x0206 row, which gives input kind 7, caps
        // kind 6 and output kind 1.
        if (usTerminalType >= Row.usFirst && usTerminalType <= Row.usLast) {
            return Row;
        }
    }
    return g_OtherTerminalType;
}

ULONG InputTerminalKind(USHORT usTerminalType) { return KindsOf(usTerminalType).ulInputKind; }
ULONG InputTerminalCapsKind(USHORT usTerminalType) { return KindsOf(usTerminalType).ulInputCapsKind; }
ULONG OutputTerminalKind(USHORT usTerminalType) { return KindsOf(usTerminalType).ulOutputKind; }

BOOLEAN TerminalTypeHasJacks(USHORT usTerminalType)
{
    // These ranges cover every table row except 0x0101 and 0x0302.
    return (usTerminalType >= 0x0201 && usTerminalType <= 0x0206) ||
           (usTerminalType >= 0x0401 && usTerminalType <= 0x0405) || usTerminalType == 0x0601 ||
           usTerminalType == 0x0603 || usTerminalType == 0x0605;
}

VOID JackRecordFromEntry(ULONG ulChannelMapping, ULONG ulConfiguration, PJackRecord pRecord)
{
    static const ULONG aulColor[16] = {0,        0,        0x808080, 0x0000FF, 0x00FF00, 0xFF0000, 0xFF8000, 0xFFFF00,
                                       0x800080, 0xFF0080, 0,        0,        0,        0,        0xFFFFFF, 0};
    RtlZeroMemory(pRecord, sizeof(*pRecord));
    pRecord->ChannelMapping = ulChannelMapping;
    // The fields of the configuration word are unpacked by bit position. For example, 0x21053000
    // gives color entry 3, ConnectionType 5, GeoLocation 1 and GenLocation 2, and bits 8 to 11 are
    // zero.
    pRecord->Color = aulColor[(ulConfiguration >> 12) & 0xF];
    pRecord->ConnectionType = (ulConfiguration >> 16) & 0xFF;
    pRecord->GeoLocation = (ulConfiguration >> 24) & 0xF;
    pRecord->GenLocation = (ulConfiguration >> 28) & 0xF;
    // When bits 8 to 11 are zero, the record starts as not connected with PresenceDetect set. Any
    // other value marks the jack as always connected, without detection.
    BOOLEAN bReportsPresence = ((ulConfiguration >> 8) & 0xF) == 0;
    pRecord->IsConnected = bReportsPresence ? 0 : 1;
    pRecord->PresenceDetect = bReportsPresence ? 1 : 0;
}

static ULONG ReadUlong(const UCHAR* pucData)
{
    // The 4 bytes are assembled little-endian.
    return static_cast<ULONG>(pucData[0]) | (static_cast<ULONG>(pucData[1]) << 8) |
           (static_cast<ULONG>(pucData[2]) << 16) | (static_cast<ULONG>(pucData[3]) << 24);
}

NTSTATUS ReadJackList(CAudioEntity* pEntity, TerminalJacks* pJacks)
{
    PAGED_CODE();
    // Any list left from an earlier read is freed first, so a failed or empty read leaves the list
    // empty.
    FreeJackList(pJacks);
    UCHAR aucHead[9];
    RtlZeroMemory(aucHead, sizeof(aucHead));
    NTSTATUS ntStatus = pEntity->SendTerminalRequest(TRUE, FALSE, VENDOR_VALUE_JACK_LIST, aucHead, sizeof(aucHead));
    // Byte 0 of the header is the jack count. A failed header read is not treated as an error; it
    // gives a terminal without jacks.
    ULONG ulCount = aucHead[0];
    if (!NT_SUCCESS(ntStatus) || ulCount == 0) {
        return STATUS_SUCCESS;  // a terminal without jacks
    }
    // There is one count byte followed by 8 bytes per jack, so 3 jacks need 25 bytes.
    ULONG cbList = ulCount * 8 + 1;
    auto pucList = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, cbList, POOLTAG_UAC1));
    pJacks->pRecords = static_cast<PJackRecord>(ExAllocatePoolWithTag(NonPagedPool, ulCount * sizeof(JackRecord), POOLTAG_UAC1));
    // Both buffers must be present; if either allocation failed, whatever was allocated is freed
    // and the list is left empty.
    if (pucList == nullptr || pJacks->pRecords == nullptr) {
        if (pucList != nullptr) {
            ExFreePoolWithTag(pucList, POOLTAG_UAC1);
        }
        FreeJackList(pJacks);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pucList, cbList);
    ntStatus = pEntity->SendTerminalRequest(TRUE, FALSE, VENDOR_VALUE_JACK_LIST, pucList, cbList);
    // The second read must agree on the count; anything else is a terminal without jacks.
    if (NT_SUCCESS(ntStatus) && pucList[0] == ulCount) {
        for (ULONG ulIdx = 0; ulIdx < ulCount; ulIdx++) {
            // Entries start after the count byte. Each one holds the channel mapping in its first
            // four bytes and the configuration word in the next four.
            const UCHAR* pucEntry = pucList + 1 + ulIdx * 8;
            JackRecordFromEntry(ReadUlong(pucEntry), ReadUlong(pucEntry + 4), &pJacks->pRecords[ulIdx]);
        }
        pJacks->ulCount = ulCount;
    } else {
        FreeJackList(pJacks);
    }
    ExFreePoolWithTag(pucList, POOLTAG_UAC1);
    // Only allocation failure is reported; every other outcome returns success, with or without
    // jacks.
    return STATUS_SUCCESS;
}

VOID FreeJackList(TerminalJacks* pJacks)
{
    if (pJacks->pRecords != nullptr) {
        ExFreePoolWithTag(pJacks->pRecords, POOLTAG_UAC1);
    }
    // Pointer and count are reset so the list can be freed or read again.
    pJacks->pRecords = nullptr;
    pJacks->ulCount = 0;
}

NTSTATUS ReadJacksWithPresence(CAudioEntity* pEntity, TerminalJacks* pJacks, ULONG cbBuffer, PJackRecord pRecords)
{
    PAGED_CODE();
    // The buffer must hold every stored jack, and a terminal without jacks is rejected.
    if (pJacks->ulCount == 0 || pRecords == nullptr || cbBuffer < pJacks->ulCount * sizeof(JackRecord)) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR aucPresence[6];
    RtlZeroMemory(aucPresence, sizeof(aucPresence));
    NTSTATUS ntPresence = pEntity->SendTerminalRequest(TRUE, FALSE, VENDOR_VALUE_JACK_PRESENCE, aucPresence,
                                                       sizeof(aucPresence));
    // Bytes 1 to 4 of the answer form the presence mask; a failed read counts as an empty mask.
    ULONG ulMask = NT_SUCCESS(ntPresence) ? ReadUlong(aucPresence + 1) : 0;
    BOOLEAN bAllDetect = TRUE;
    for (ULONG ulIdx = 0; ulIdx < pJacks->ulCount; ulIdx++) {
        JackRecord& Jack = pJacks->pRecords[ulIdx];
        if (pEntity->IsClass2()) {
            // Class 2.0 connector controls report every jack: the mask is the whole answer.
            Jack.IsConnected = (Jack.ChannelMapping & ulMask) != 0 ? 1 : 0;
        } else if (Jack.ChannelMapping & ulMask) {
            Jack.IsConnected = 1;
        } else {
            // Class 1.0: a jack missing from the mask is reported disconnected only if it uses
            // presence detection; all other jacks stay connected.
            Jack.IsConnected = Jack.PresenceDetect ? 0 : 1;
        }
        bAllDetect = bAllDetect && Jack.PresenceDetect == 1;
        // The stored record is updated before it is copied, so later reads of the list see the new
        // state too.
        pRecords[ulIdx] = Jack;
    }
    if (pEntity->IsClass2()) {
        return ntPresence;
    }
    // Class 1.0 reports a failed presence read only when every jack depends on presence detection;
    // otherwise the result is success.
    return !NT_SUCCESS(ntPresence) && bAllDetect ? ntPresence : STATUS_SUCCESS;
}
