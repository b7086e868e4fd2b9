/*
 * Turns a feature unit descriptor into mute, volume, tone, AGC and loudness nodes, and carries out
 * their reads and writes as class requests. Every access starts from a logical channel index,
 * which ChannelNumber maps to a descriptor entry and then to the channel number the device
 * expects. Level values are converted between their wire form and 1/65536 dB by LevelFromWire and
 * LevelToWire. BuildNodes must have run first, because it rejects descriptors whose entries cannot
 * be read. Only after that check do the entry helpers index the bmaControls bytes safely.
 */
#include "ControlNodes.h"
#include "Uac1Entities.h"

#include <usb/usb.h>
#include <usb/usbaudio.h>

// Feature unit descriptor: bUnitID 3, bSourceID 4, bControlSize 5, bmaControls from 6
// (entry 0 master, then the logical channels), iFeature last.
#define FU_MIN_LENGTH 7

NTSTATUS CUacFeatureUnit::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_IFeatureUnitSwitch)) {
        return ReturnInterface(static_cast<IFeatureUnitSwitch*>(this), ppvObject);
    }
    if (IsEqualGUID(riid, IID_IFeatureUnitLevel)) {
        return ReturnInterface(static_cast<IFeatureUnitLevel*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

// Everything after the 7 fixed bytes is counted as entries, for example a stereo unit with
// bControlSize 1 has length 10, so (10 - 7) / 1 = 3 entries: the master and two channels. A zero
// size yields no entries rather than a division by zero.
ULONG CUacFeatureUnit::EntryCount()
{
    ULONG ulControlSize = m_pucDescriptor[5];
    return ulControlSize != 0 ? (GetDescriptorLength() - FU_MIN_LENGTH) / ulControlSize : 0;
}

// Only the first two bytes of wider entries are looked at.
BOOLEAN CUacFeatureUnit::EntryHas(ULONG ulEntry, ULONG ulControlSelector)
{
    if (ulEntry >= EntryCount() || ulControlSelector == 0 || ulControlSelector > 16) {
        return FALSE;
    }
    // Entry k starts at byte 6 + k * bControlSize, and its low bit stands for selector 1, so mute
    // (1) tests bit 0 and volume (2) tests bit 1.
    ULONG ulControlSize = m_pucDescriptor[5];
    const UCHAR* pucEntry = m_pucDescriptor + 6 + ulEntry * ulControlSize;
    ULONG ulBits = ulControlSize == 1 ? pucEntry[0] : static_cast<ULONG>(pucEntry[0] | (pucEntry[1] << 8));
    return (ulBits & (1u << (ulControlSelector - 1))) != 0;
}

BOOLEAN CUacFeatureUnit::HasControl(ULONG ulControlSelector)
{
    for (ULONG ulEntry = 0; ulEntry < EntryCount(); ulEntry++) {
        if (EntryHas(ulEntry, ulControlSelector)) {
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS CUacFeatureUnit::GetChannelCount(ULONG ulControlSelector, PULONG pulCount)
{
    if (pulCount == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ulCount = 0;
    // Only channel entries (1 and up) are counted; the master is counted only when no channel has
    // the control, so a unit whose master alone has volume reports one channel. A count of zero is
    // still written out before the failure status is returned.
    for (ULONG ulEntry = 1; ulEntry < EntryCount(); ulEntry++) {
        ulCount += EntryHas(ulEntry, ulControlSelector) ? 1 : 0;
    }
    if (ulCount == 0 && EntryHas(0, ulControlSelector)) {
        ulCount = 1;
    }
    *pulCount = ulCount;
    return ulCount != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The entry of the k-th logical channel that carries the control. Devices often leave
// gaps (mute on channels 1 and 3 of 4, volume on all four), so a control's logical
// channels are its own entries in order; where they are 1..n this is simply k + 1.
// Returns 0 when fewer than k + 1 channel entries have the control.
ULONG CUacFeatureUnit::EntryOfLogicalChannel(ULONG ulControlSelector, ULONG ulChannel)
{
    for (ULONG ulEntry = 1; ulEntry < EntryCount(); ulEntry++) {
        if (EntryHas(ulEntry, ulControlSelector)) {
            if (ulChannel == 0) {
                return ulEntry;
            }
            ulChannel--;
        }
    }
    return 0;
}

NTSTATUS CUacFeatureUnit::ChannelNumber(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucChannel)
{
    ULONG ulCount = 0;
    // The status is ignored because a failed count leaves ulCount at 0, and the range check below
    // then rejects every channel.
    GetChannelCount(ulControlSelector, &ulCount);
    if (ulChannel >= ulCount) {
        return STATUS_INVALID_PARAMETER;
    }
    // A control on the master alone, or on the master and one channel, is the master's.
    ULONG ulNumber = ulCount == 1 && EntryHas(0, ulControlSelector) ? 0
                                                                     : EntryOfLogicalChannel(ulControlSelector, ulChannel);
    if (ulNumber == 0 && !EntryHas(0, ulControlSelector)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The device numbers its 7.1 channels with side and rear exchanged. A unit without
    // those channels (5.1: channels 5 and 6 are its last) has nothing to exchange with:
    // sending its channel 5 as 7 would address a channel it does not have.
    static const UCHAR aucExchange[] = {0, 1, 2, 3, 4, 7, 8, 5, 6};
    // Traced: on a 7.1 unit with volume on entries 1 to 8, logical channel 4 is entry 5, which
    // becomes 7. On a 5.1 unit the entries end at 6, so EntryHas(7) is false and 5 is sent
    // unchanged. Numbers from 9 upward pass through as they are.
    UCHAR ucExchanged = ulNumber < ARRAYSIZE(aucExchange) ? aucExchange[ulNumber] : static_cast<UCHAR>(ulNumber);
    *pucChannel = EntryHas(ucExchanged, ulControlSelector) ? ucExchanged : static_cast<UCHAR>(ulNumber);
    return STATUS_SUCCESS;
}

ULONG LevelWireSize(ULONG ulControlSelector)
{
    // Under the USB Audio Class, tone controls carry one signed byte in 1/4 dB and volume carries
    // a signed 16-bit little-endian value in 1/256 dB.
    BOOLEAN bTone = ulControlSelector == UAC_FU_BASS || ulControlSelector == UAC_FU_MID || ulControlSelector == UAC_FU_TREBLE;
    return bTone ? 1 : 2;
}

LONG LevelFromWire(ULONG ulControlSelector, const UCHAR* pucValue)
{
    if (LevelWireSize(ulControlSelector) == 1) {
        // A quarter decibel is 16384 in 1/65536 dB, so a wire byte of -4 reads as -65536, which is
        // -1 dB.
        return static_cast<LONG>(static_cast<signed char>(pucValue[0])) * 16384;
    }
    // A wire value of 0xFF00 is -256, which scales by 256 to -65536, again -1 dB.
    return static_cast<LONG>(static_cast<SHORT>(pucValue[0] | (pucValue[1] << 8))) * 256;
}

VOID LevelToWire(ULONG ulControlSelector, LONG lValue, PUCHAR pucData)
{
    if (LevelWireSize(ulControlSelector) == 1) {
        // The arithmetic shift undoes the factor 16384, and only the low byte is kept for the
        // one-byte wire form.
        pucData[0] = static_cast<UCHAR>(lValue >> 14);
        return;
    }
    // The minus-infinity marker is sent as 0x8000; any other value is shifted back to 1/256 dB and
    // split low byte first.
    USHORT usValue = lValue == LEVEL_MINUS_INFINITY ? 0x8000 : static_cast<USHORT>(lValue >> 8);
    pucData[0] = static_cast<UCHAR>(usValue);
    pucData[1] = static_cast<UCHAR>(usValue >> 8);
}

// One level read (GET_CUR/MIN/MAX/RES) in KS units.
NTSTATUS CUacFeatureUnit::ReadValue(UCHAR ucRequest, ULONG ulControlSelector, UCHAR ucChannel, PLONG plValue)
{
    // The buffer is zeroed and only LevelWireSize bytes are requested. wValue puts the selector in
    // its high byte and the device channel, already mapped by the caller, in its low byte.
    UCHAR aucData[2] = {0, 0};
    NTSTATUS ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, ucRequest,
                                    static_cast<USHORT>((ulControlSelector << 8) | ucChannel), aucData,
                                    LevelWireSize(ulControlSelector));
    if (NT_SUCCESS(ntStatus)) {
        *plValue = LevelFromWire(ulControlSelector, aucData);
    }
    return ntStatus;
}

NTSTATUS CUacFeatureUnit::GetSwitch(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucValue)
{
    PAGED_CODE();
    UCHAR ucChannel = 0;
    // A null output pointer is rejected before any channel mapping or USB request is made.
    NTSTATUS ntStatus = pucValue != nullptr ? ChannelNumber(ulControlSelector, ulChannel, &ucChannel) : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC_GET_CUR,
                               static_cast<USHORT>((ulControlSelector << 8) | ucChannel), pucValue, 1);
    }
    return ntStatus;
}

NTSTATUS CUacFeatureUnit::SetSwitch(ULONG ulControlSelector, ULONG ulChannel, UCHAR ucValue)
{
    PAGED_CODE();
    UCHAR ucChannel = 0;
    // The channel is mapped exactly as in GetSwitch, so a read and a write of the same logical
    // channel reach the same device channel.
    NTSTATUS ntStatus = ChannelNumber(ulControlSelector, ulChannel, &ucChannel);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC_SET_CUR,
                               static_cast<USHORT>((ulControlSelector << 8) | ucChannel), &ucValue, 1);
    }
    return ntStatus;
}

NTSTATUS CUacFeatureUnit::GetLevel(ULONG ulControlSelector, ULONG ulChannel, PLONG plValue)
{
    PAGED_CODE();
    UCHAR ucChannel = 0;
    NTSTATUS ntStatus = plValue != nullptr ? ChannelNumber(ulControlSelector, ulChannel, &ucChannel) : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = ReadValue(UAC_GET_CUR, ulControlSelector, ucChannel, plValue);
    }
    return ntStatus;
}

NTSTATUS CUacFeatureUnit::SetLevel(ULONG ulControlSelector, ULONG ulChannel, LONG lValue)
{
    PAGED_CODE();
    UCHAR ucChannel = 0;
    NTSTATUS ntStatus = ChannelNumber(ulControlSelector, ulChannel, &ucChannel);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    UCHAR aucData[2];
    // The value is expected in KS units; LevelToWire turns it into the one- or two-byte form that
    // matches the request length passed below.
    LevelToWire(ulControlSelector, lValue, aucData);
    return SendRequest(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC_SET_CUR,
                       static_cast<USHORT>((ulControlSelector << 8) | ucChannel), aucData, LevelWireSize(ulControlSelector));
}

NTSTATUS CUacFeatureUnit::GetRange(ULONG ulControlSelector, PLONG plMax, PLONG plMin, PLONG plStep)
{
    PAGED_CODE();
    if (plMax == nullptr || plMin == nullptr || plStep == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The first channel that has the control, else the master.
    UCHAR ucChannel = static_cast<UCHAR>(EntryOfLogicalChannel(ulControlSelector, 0));
    // The reads are done in the order MAX, MIN, RES and stop at the first failure, so outputs read
    // before that failure are already overwritten.
    NTSTATUS ntStatus = ReadValue(UAC_GET_MAX, ulControlSelector, ucChannel, plMax);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = ReadValue(UAC_GET_MIN, ulControlSelector, ucChannel, plMin);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = ReadValue(UAC_GET_RES, ulControlSelector, ucChannel, plStep);
    }
    return ntStatus;
}

NTSTATUS CUacFeatureUnit::BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph)
{
    PAGED_CODE();
    // A unit without room for one entry or with a zero entry size cannot be read.
    if (GetDescriptorLength() < FU_MIN_LENGTH || m_pucDescriptor[5] == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The unit ID sits at byte 3; the single source ID at byte 4 becomes the only source.
    SetIdentity(m_pucDescriptor[3], ENTITY_KIND_FEATURE_UNIT);
    LONG lSource = m_pucDescriptor[4];
    NTSTATUS ntStatus = SetSources(1, &lSource);
    static const struct {
        UCHAR ucSelector;
        LONG lKind;
        BOOLEAN bLevel;
    } aControls[] = {
        {UAC_FU_MUTE, NodeKindMute, FALSE},   {UAC_FU_VOLUME, NodeKindVolume, TRUE},
        {UAC_FU_BASS, NodeKindBass, TRUE},    {UAC_FU_MID, NodeKindMid, TRUE},
        {UAC_FU_TREBLE, NodeKindTreble, TRUE}, {UAC_FU_AUTOMATIC_GAIN, NodeKindAgc, FALSE},
        {UAC_FU_LOUDNESS, NodeKindLoudness, FALSE},
    };
    ULONG ulTag = pGraph->GetPoolTag();
    // A failure from SetSources or from a node's Create or RegisterElement stops the loop, and
    // that status is returned. Nodes are numbered through NextNodeNumber in the order of this
    // table.
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < ARRAYSIZE(aControls); ulIdx++) {
        // A control is skipped unless at least one entry, master or channel, has its bit and
        // OffersControl also allows it.
        if (!HasControl(aControls[ulIdx].ucSelector) || !OffersControl(aControls[ulIdx].ucSelector)) {
            continue;
        }
        PAUDIOELEMENT pNode = nullptr;
        if (aControls[ulIdx].bLevel) {
            CLevelControl* pLevel = NewLevelNode(ulTag, aControls[ulIdx].ucSelector);
            if (pLevel == nullptr) {
                // An allocation failure returns at once, discarding any earlier status.
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            pNode = pLevel;
            ntStatus = pLevel->Create(pHal, this, NextNodeNumber(pHal), aControls[ulIdx].lKind, aControls[ulIdx].ucSelector);
        } else {
            CSwitchControl* pSwitch = NewSwitchNode(ulTag, aControls[ulIdx].ucSelector);
            if (pSwitch == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            pNode = pSwitch;
            ntStatus = pSwitch->Create(pHal, this, NextNodeNumber(pHal), aControls[ulIdx].lKind, aControls[ulIdx].ucSelector);
        }
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = RegisterElement(pNode, pGraph);
        }
        // The reference from NewNode is dropped in every case, so the node outlives this loop only
        // if RegisterElement kept a reference of its own.
        pNode->Release();
    }
    return ntStatus;
}

CSwitchControl* CUacFeatureUnit::NewSwitchNode(ULONG ulTag, ULONG) { return NewNode<CSwitchControl>(ulTag); }

CLevelControl* CUacFeatureUnit::NewLevelNode(ULONG ulTag, ULONG) { return NewNode<CLevelControl>(ulTag); }

// An interrupt on this unit is answered through ReportSingleNode whatever its selector and
// channel.
NTSTATUS CUacFeatureUnit::HandleInterrupt(ULONG, ULONG, PLONG plNodeId) { return ReportSingleNode(plNodeId); }
