/*
 * Converts between the 16-bit feature-unit values of the fixed-ID chips and KS levels in 1/65536
 * dB, and builds the units that use these conversions. The factories choose a ChipLevelForm and a
 * fixed range from the unit ID. CFixedLayoutFeatureUnit sends the class 1.0 requests itself for
 * Volume, and for Bass, Mid and Treble unless the tone stays class 1.0, passing the values through
 * ChipLevelRead and ChipLevelWrite. Every other selector goes to CUacFeatureUnit.
 */
#include "ChipFeatureUnits.h"

#include <usb/usb.h>
#include <usb/usbaudio.h>

#define DEVICE_MINUS_INFINITY static_cast<SHORT>(0x8000)
#define KS_DB(x) ((x) * 65536)
#define KS_STEP_1_5_DB 0x18000

// Presented values P(k) in 1/256 dB; the device value of row k is -256 k.
#define VOLUME_TABLE_ROWS 38
static const SHORT g_asVolumeTableA[VOLUME_TABLE_ROWS] = {
    0,     -62,   -128,  -192,  -263,  -331,  -402,  -477,  -556,  -638,  -717,  -804,  -894,
    -989,  -1088, -1188, -1298, -1411, -1529, -1657, -1785, -1920, -2082, -2240, -2420, -2612,
    -2816, -3072, -3303, -3584, -3917, -4301, -4788, -5402, -6221, -7578, -8500, -32768};
static const SHORT g_asVolumeTableB[VOLUME_TABLE_ROWS] = {
    0,     -192,  -256,  -320,  -386,  -455,  -527,  -599,  -676,  -752,  -835,  -916,  -1006,
    -1096, -1193, -1290, -1395, -1503, -1618, -1736, -1866, -1999, -2145, -2296, -2465, -2637,
    -2816, -3046, -3277, -3533, -3840, -4198, -4582, -5120, -5767, -6707, -8294, -32768};

// Row k stands for device value -256 k, so row 0 is 0 and row 37 is -9472.
static LONG TableDeviceValue(ULONG ulRow) { return -256 * static_cast<LONG>(ulRow); }

// The row above the first device value below d is what the user hears; a value beyond
// the table (never sent by the driver) is shown as it is.
static LONG TableRead(const SHORT* psPresented, SHORT sDevice)
{
    // Row 0 is skipped. d = 0 stops at row 1 (-256 < 0) and reads row 0, and d = -256 stops at row
    // 2 and reads row 1, so a value written for row k reads back as row k. d = -300 also reads row
    // 1. The factor 256 turns 1/256 dB into KS units.
    for (ULONG ulRow = 1; ulRow < VOLUME_TABLE_ROWS; ulRow++) {
        if (TableDeviceValue(ulRow) < sDevice) {
            return static_cast<LONG>(psPresented[ulRow - 1]) * 256;
        }
    }
    // Only values below -9472 reach this line; 0x8000 has already become minus infinity in the
    // caller.
    return static_cast<LONG>(sDevice) * 256;
}

static SHORT TableWrite(const SHORT* psPresented, LONG lLevel)
{
    // The level is taken to 1/256 dB, and the first row whose presented value is at or below it
    // wins, which is the loudest row not above the request.
    LONG lPresented = lLevel >> 8;
    for (ULONG ulRow = 0; ulRow < VOLUME_TABLE_ROWS; ulRow++) {
        if (lPresented >= psPresented[ulRow]) {
            return static_cast<SHORT>(TableDeviceValue(ulRow));
        }
    }
    // A request below every presented value gets the last row.
    return static_cast<SHORT>(TableDeviceValue(VOLUME_TABLE_ROWS - 1));
}

LONG ChipLevelRead(ChipLevelForm Form, SHORT sDevice)
{
    if (sDevice == DEVICE_MINUS_INFINITY) {
        return LEVEL_MINUS_INFINITY;
    }
    LONG lDevice = sDevice;
    LONG lStep = lDevice >> 8;  // the R3KA forms count 1.5 dB steps in the high byte
    LONG lClass1 = lDevice * 256;
    switch (Form) {
    // For example, d = -976 gives -960 / 192 = -5, that is -5 dB, and ChipLevelWrite sends -976
    // for -5 dB.
    case ChipLevelR3KD9: return ((lDevice + 16) / 192) * 65536;
    // d = 3456 reads 0 dB, and each 384 is one 1.5 dB step, so d = 5760 is 6 steps, that is +9 dB.
    case ChipLevelR3KD13: return ((lDevice - 3456) / 384) * KS_STEP_1_5_DB;
    // The write rule sends step s = (level - 6 dB) / 1.5 dB - 15, so the level of step s
    // is (s + 15) x 1.5 dB + 6 dB: a value written reads back as it was sent.
    case ChipLevelR3KA10: return ((lStep + 15) * 384 + 1536) * 256;
    // Step 0 reads +6 dB and step -28 reads -36 dB, the same values ChipLevelWrite sends for those
    // levels.
    case ChipLevelR3KA13: return ((lStep + 4) * 384) * 256;
    case ChipLevelTableA: return TableRead(g_asVolumeTableA, sDevice);
    case ChipLevelTableB: return TableRead(g_asVolumeTableB, sDevice);
    // First the class 1.0 scale (d x 256), then x 3/8 below zero, in 64 bits, or x 3 above it: d =
    // -2048 reads -3 dB and d = 256 reads +3 dB.
    case ChipLevelScaled3Over8: return lClass1 < 0 ? static_cast<LONG>(static_cast<LONGLONG>(lClass1) * 3 / 8) : lClass1 * 3;
    // The same rule with 3/2 below zero: d = -512 is -2 dB x 3/2, giving -3 dB.
    case ChipLevelScaled3Over2: return lClass1 < 0 ? static_cast<LONG>(static_cast<LONGLONG>(lClass1) * 3 / 2) : lClass1 * 3;
    case ChipLevelClass1:
    default: return lClass1;
    }
}

SHORT ChipLevelWrite(ChipLevelForm Form, LONG lLevel)
{
    if (lLevel == LEVEL_MINUS_INFINITY) {
        return DEVICE_MINUS_INFINITY;
    }
    LONGLONG llLevel = lLevel;
    switch (Form) {
    // Whole dB only: -5 dB gives 5 x -192 - 16 = -976, and the shift drops fractions of a dB.
    case ChipLevelR3KD9: return static_cast<SHORT>((-lLevel >> 16) * -192 - 16);
    case ChipLevelR3KD13:
        // The firmware divides unsigned: levels below -13.5 dB are out of its range and
        // the level control never sends them.
        return static_cast<SHORT>((static_cast<ULONG>(lLevel + 0xD8000) / KS_STEP_1_5_DB) * 384);
    // +6 dB gives step -15 (d = -3840), and +33 dB, the top of the range, gives step 3 (d = 768).
    case ChipLevelR3KA10: return static_cast<SHORT>((((lLevel - KS_DB(6)) / KS_STEP_1_5_DB) - 15) * 256);
    // +6 dB gives step 0, and -36 dB, the bottom of the range, gives step -28 (d = -7168).
    case ChipLevelR3KA13: return static_cast<SHORT>((((lLevel + 0x240000) / KS_STEP_1_5_DB) - 28) * 256);
    case ChipLevelTableA: return TableWrite(g_asVolumeTableA, lLevel);
    case ChipLevelTableB: return TableWrite(g_asVolumeTableB, lLevel);
    // This is the inverse of the read, with the product taken in 64 bits: -3 dB x 8 / 3 is -8 dB,
    // d = -2048; +3 dB / 3 is +1 dB, d = 256.
    case ChipLevelScaled3Over8: return static_cast<SHORT>(((llLevel < 0 ? llLevel * 8 : llLevel) / 3) >> 8);
    case ChipLevelScaled3Over2: return static_cast<SHORT>(((llLevel < 0 ? llLevel * 2 : llLevel) / 3) >> 8);
    case ChipLevelClass1:
    // v >> 8 turns 1/65536 dB into the class 1.0 unit of 1/256 dB.
    default: return static_cast<SHORT>(lLevel >> 8);
    }
}

// ---- R3KA and R3KD ----
static BOOLEAN IsOneByteSwitch(ULONG ulControlSelector)
{
    return ulControlSelector == UAC_FU_MUTE || ulControlSelector == UAC_FU_AUTOMATIC_GAIN ||
           ulControlSelector == UAC_FU_LOUDNESS;
}

static BOOLEAN IsTone(ULONG ulControlSelector)
{
    return ulControlSelector == UAC_FU_BASS || ulControlSelector == UAC_FU_MID || ulControlSelector == UAC_FU_TREBLE;
}

BOOLEAN CFixedLayoutFeatureUnit::UsesForm(ULONG ulControlSelector) const
{
    // Volume always uses the unit's form; Bass, Mid and Treble use it only when the tone is not
    // kept as class 1.0.
    return ulControlSelector == UAC_FU_VOLUME || (IsTone(ulControlSelector) && !m_bToneAsClass1);
}

NTSTATUS CFixedLayoutFeatureUnit::GetChannelCount(ULONG ulControlSelector, PULONG pulCount)
{
    // Reports one channel when the unit has the switch, and zero with a failure when it does not;
    // a null pulCount goes to the base class.
    if (pulCount != nullptr && IsOneByteSwitch(ulControlSelector)) {
        *pulCount = HasControl(ulControlSelector) ? 1 : 0;
        return *pulCount != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    return CUacFeatureUnit::GetChannelCount(ulControlSelector, pulCount);
}

NTSTATUS CFixedLayoutFeatureUnit::GetSwitch(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucValue)
{
    PAGED_CODE();
    if (!IsOneByteSwitch(ulControlSelector)) {
        return CUacFeatureUnit::GetSwitch(ulControlSelector, ulChannel, pucValue);
    }
    if (pucValue == nullptr || ulChannel != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // wValue carries the selector in the high byte and channel 0, the master, in the low byte.
    return SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC_GET_CUR, static_cast<USHORT>(ulControlSelector << 8),
                       pucValue, 1);
}

NTSTATUS CFixedLayoutFeatureUnit::SetSwitch(ULONG ulControlSelector, ULONG ulChannel, UCHAR ucValue)
{
    PAGED_CODE();
    if (!IsOneByteSwitch(ulControlSelector)) {
        return CUacFeatureUnit::SetSwitch(ulControlSelector, ulChannel, ucValue);
    }
    if (ulChannel != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return SendRequest(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC_SET_CUR, static_cast<USHORT>(ulControlSelector << 8),
                       &ucValue, 1);
}

// A control on the master alone is the master's; otherwise the k-th channel that has it.
// These chips number their channels as they list them: no exchange.
NTSTATUS CFixedLayoutFeatureUnit::LevelChannel(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucChannel)
{
    ULONG ulCount = 0;
    // This is the base class count, not this class's override.
    CUacFeatureUnit::GetChannelCount(ulControlSelector, &ulCount);
    if (ulChannel >= ulCount) {
        return STATUS_INVALID_PARAMETER;
    }
    // A control that appears once, on the master, maps to channel 0; otherwise the logical channel
    // is looked up among the entries that have the control.
    ULONG ulNumber = ulCount == 1 && EntryHas(0, ulControlSelector) ? 0 : EntryOfLogicalChannel(ulControlSelector, ulChannel);
    // A result of 0 is accepted only when the master itself has the control.
    if (ulNumber == 0 && !EntryHas(0, ulControlSelector)) {
        return STATUS_INVALID_PARAMETER;
    }
    *pucChannel = static_cast<UCHAR>(ulNumber);
    return STATUS_SUCCESS;
}

NTSTATUS CFixedLayoutFeatureUnit::GetLevel(ULONG ulControlSelector, ULONG ulChannel, PLONG plValue)
{
    PAGED_CODE();
    if (!UsesForm(ulControlSelector)) {
        return CUacFeatureUnit::GetLevel(ulControlSelector, ulChannel, plValue);
    }
    UCHAR ucChannel = 0;
    // A null plValue fails before any request is sent.
    NTSTATUS ntStatus = plValue != nullptr ? LevelChannel(ulControlSelector, ulChannel, &ucChannel) : STATUS_INVALID_PARAMETER;
    UCHAR aucData[2] = {0, 0};
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC_GET_CUR,
                               static_cast<USHORT>((ulControlSelector << 8) | ucChannel), aucData, 2);
    }
    // The reply is little-endian and read as signed, so 0x8000 reaches ChipLevelRead as minus
    // infinity.
    if (NT_SUCCESS(ntStatus)) {
        *plValue = ChipLevelRead(m_Form, static_cast<SHORT>(aucData[0] | (aucData[1] << 8)));
    }
    return ntStatus;
}

NTSTATUS CFixedLayoutFeatureUnit::SetLevel(ULONG ulControlSelector, ULONG ulChannel, LONG lValue)
{
    PAGED_CODE();
    if (!UsesForm(ulControlSelector)) {
        return CUacFeatureUnit::SetLevel(ulControlSelector, ulChannel, lValue);
    }
    UCHAR ucChannel = 0;
    NTSTATUS ntStatus = LevelChannel(ulControlSelector, ulChannel, &ucChannel);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // The value goes out low byte first, the same order GetLevel reads.
    USHORT usDevice = static_cast<USHORT>(ChipLevelWrite(m_Form, lValue));
    UCHAR aucData[2] = {static_cast<UCHAR>(usDevice), static_cast<UCHAR>(usDevice >> 8)};
    return SendRequest(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC_SET_CUR,
                       static_cast<USHORT>((ulControlSelector << 8) | ucChannel), aucData, 2);
}

// The firmware's own range answers are not what its values mean; they are still asked
// for, and a unit that refuses them fails like any other.
NTSTATUS CFixedLayoutFeatureUnit::GetRange(ULONG ulControlSelector, PLONG plMax, PLONG plMin, PLONG plStep)
{
    PAGED_CODE();
    if (!UsesForm(ulControlSelector)) {
        return CUacFeatureUnit::GetRange(ulControlSelector, plMax, plMin, plStep);
    }
    if (plMax == nullptr || plMin == nullptr || plStep == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The range requests go to the entry of the first logical channel; their replies are thrown
    // away and only their status counts.
    UCHAR ucChannel = static_cast<UCHAR>(EntryOfLogicalChannel(ulControlSelector, 0));
    static const UCHAR aucRequests[] = {UAC_GET_MAX, UAC_GET_MIN, UAC_GET_RES};
    for (UCHAR ucRequest : aucRequests) {
        UCHAR aucData[2] = {0, 0};
        NTSTATUS ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, ucRequest,
                                        static_cast<USHORT>((ulControlSelector << 8) | ucChannel), aucData, 2);
        // Any refusal ends the call before the outputs are written.
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
    }
    *plMax = m_lMax;
    *plMin = m_lMin;
    *plStep = m_lStep;
    return STATUS_SUCCESS;
}

static CAudioEntity* NewFixedLayoutUnit(ULONG ulTag, ChipLevelForm Form, LONG lMax, LONG lMin, LONG lStep,
                                        BOOLEAN bToneAsClass1)
{
    // The unit is allocated with the caller's pool tag and returned without a reference taken.
    return new (NonPagedPool, ulTag) CFixedLayoutFeatureUnit(Form, lMax, lMin, lStep, bToneAsClass1);
}

CAudioEntity* NewR3KDEntity(PVOID, const UCHAR* pucDescriptor, ULONG ulTag)
{
    // Byte 2 is the descriptor subtype and byte 3 the unit ID, so only feature-unit descriptors of
    // at least 4 bytes are handled; anything else gets the class 1.0 entity.
    if (pucDescriptor[2] != UAC_FEATURE_UNIT || pucDescriptor[0] < 4) {
        return nullptr;
    }
    switch (pucDescriptor[3]) {
    // The unit ID picks form and range: ID 9 runs in whole-dB steps from -37 to 0 dB, and ID 10
    // uses the class 1.0 scale from 0 to +22.5 dB in 1.5 dB steps.
    case 9: return NewFixedLayoutUnit(ulTag, ChipLevelR3KD9, 0, KS_DB(-37), KS_DB(1), FALSE);
    case 10: return NewFixedLayoutUnit(ulTag, ChipLevelClass1, KS_DB(22) + KS_DB(1) / 2, 0, KS_STEP_1_5_DB, FALSE);
    // The firmware's top step reads one unit above +9 dB; the range says so, or the
    // level control would clamp the top step away.
    case 13: return NewFixedLayoutUnit(ulTag, ChipLevelR3KD13, 0x90001, -0xD8000, KS_STEP_1_5_DB, FALSE);
    default: return nullptr;
    }
}

CAudioEntity* NewR3KAEntity(PVOID, const UCHAR* pucDescriptor, ULONG ulTag)
{
    if (pucDescriptor[2] != UAC_FEATURE_UNIT || pucDescriptor[0] < 4) {
        return nullptr;
    }
    switch (pucDescriptor[3]) {
    // R3KA units keep Bass, Mid and Treble as class 1.0. ID 9 uses table B from -33 to 0 dB in 1/8
    // dB steps, IDs 10 to 12 run from -6 to +33 dB, and IDs 13 and 14 from -36 to +22.5 dB.
    case 9: return NewFixedLayoutUnit(ulTag, ChipLevelTableB, 0, KS_DB(-33), KS_DB(1) / 8, TRUE);
    case 10: case 11: case 12:
        return NewFixedLayoutUnit(ulTag, ChipLevelR3KA10, KS_DB(33), KS_DB(-6), KS_STEP_1_5_DB, TRUE);
    case 13: case 14:
        return NewFixedLayoutUnit(ulTag, ChipLevelR3KA13, KS_DB(22) + KS_DB(1) / 2, KS_DB(-36), KS_STEP_1_5_DB, TRUE);
    default: return nullptr;
    }
}
