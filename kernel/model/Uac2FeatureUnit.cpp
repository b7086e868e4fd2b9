// The class 2.0 feature unit: its controls are read with CUR and RANGE, and the product's
// own controls come from the unit's memory block.
#include "Uac2Entities.h"

#include <usb/usb.h>
#include <usb/usbaudio.h>

#include "NodeSettings.h"
#include "config/Settings.h"
#include "dsp/ProcessingPass.h"
#include "dsp/SampleConversion.h"

// A descriptor needs 6 fixed bytes plus one 4-byte control entry for the master channel (6 + 4 =
// 10). The fixed bytes are the length, type, subtype, unit ID, source ID and iFeature.
#define FU2_MIN_LENGTH 10        // one entry (the master) and iFeature
// Each control entry holds a 32-bit bitmap with 2 bits per control selector.
#define FU2_ENTRY_SIZE 4
// Offset of the first control entry: the master entry at 5, then channel 1 at 9, channel 2 at 13,
// and so on.
#define FU2_CONTROLS_AT 5
// A block must reach at least FU_MEMORY_ENTRIES_AT plus one entry (22 bytes), or ReadMemoryBlock
// drops it.
#define FU_MEMORY_LENGTH_VALUE 16  // MEM wValue of the block's length
#define FU_MEMORY_ENTRIES_AT 18    // vendor control entries in the block
// Selectors from here up are looked up in the memory block, not in the descriptor.
#define FU_VENDOR_SELECTOR 0x80

// Assembles four bytes least significant first, so the bytes 0x01 0x02 0x00 0x00 give 0x0201.
static ULONG ReadLe32(const UCHAR* pucData)
{
    return static_cast<ULONG>(pucData[0]) | (static_cast<ULONG>(pucData[1]) << 8) |
           (static_cast<ULONG>(pucData[2]) << 16) | (static_cast<ULONG>(pucData[3]) << 24);
}

CUac2FeatureUnit::~CUac2FeatureUnit()
{
    // m_pucMemory stays null when ReadMemoryBlock rejected or could not read the block.
    if (m_pucMemory != nullptr) {
        ExFreePoolWithTag(m_pucMemory, POOLTAG_UA20);
    }
}

NTSTATUS CUac2FeatureUnit::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // Answers the switch and level interfaces from this object, and leaves every other IID to
    // QueryElement.
    if (IsEqualGUID(riid, IID_IFeatureUnitSwitch)) {
        return ReturnInterface(static_cast<IFeatureUnitSwitch*>(this), ppvObject);
    }
    if (IsEqualGUID(riid, IID_IFeatureUnitLevel)) {
        return ReturnInterface(static_cast<IFeatureUnitLevel*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

// Standard selectors live in the descriptor, the product's own in the memory block.
ULONG CUac2FeatureUnit::EntryCount(ULONG ulControlSelector)
{
    // A memory block of 26 bytes gives (26 - 18) / 4 = 2 vendor entries; with no block there are
    // none.
    if (ulControlSelector >= FU_VENDOR_SELECTOR) {
        return m_pucMemory != nullptr ? (m_cbMemory - FU_MEMORY_ENTRIES_AT) / FU2_ENTRY_SIZE : 0;
    }
    // A descriptor of 18 bytes gives (18 - 6) / 4 = 3 entries: the master and channels 1 and 2.
    return (GetDescriptorLength() - 6) / FU2_ENTRY_SIZE;
}

ULONG CUac2FeatureUnit::EntryField(ULONG ulEntry, ULONG ulControlSelector)
{
    // Selector 0 would make the shift below negative, so it and entries past the end both read as
    // "no control".
    if (ulControlSelector == 0 || ulEntry >= EntryCount(ulControlSelector)) {
        return 0;
    }
    const UCHAR* pucEntry = ulControlSelector >= FU_VENDOR_SELECTOR
                                ? m_pucMemory + FU_MEMORY_ENTRIES_AT + ulEntry * FU2_ENTRY_SIZE
                                : m_pucDescriptor + FU2_CONTROLS_AT + ulEntry * FU2_ENTRY_SIZE;
    // Only selectors 1 to 16 fit in a descriptor entry's 32 bits; vendor selectors skip this test.
    if (ulControlSelector < FU_VENDOR_SELECTOR && ulControlSelector > 16) {
        return 0;  // an entry describes 16 standard selectors
    }
    // The block's entries are 32 bits wide too: vendor selectors wrap around them.
    ULONG ulShift = (2 * (ulControlSelector - 1)) % 32;
    // Volume (selector 2) uses shift 2, that is bits 2 and 3. Vendor selector 0x80 gives 2 * 127 =
    // 254, and 254 % 32 = 30, so bits 30 and 31.
    return (ReadLe32(pucEntry) >> ulShift) & 3;
}

BOOLEAN CUac2FeatureUnit::HasControl(ULONG ulControlSelector)
{
    // Any entry counts, the master (0) included, so a control present only on the master still
    // shows up.
    for (ULONG ulEntry = 0; ulEntry < EntryCount(ulControlSelector); ulEntry++) {
        if (EntryField(ulEntry, ulControlSelector) != 0) {
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS CUac2FeatureUnit::GetChannelCount(ULONG ulControlSelector, PULONG pulCount)
{
    if (pulCount == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ulCount = 0;
    // Counts the readable per-channel entries, skipping the master at 0. The master counts as the
    // one channel only when no channel entry is readable.
    for (ULONG ulEntry = 1; ulEntry < EntryCount(ulControlSelector); ulEntry++) {
        ulCount += EntryReadable(ulEntry, ulControlSelector) ? 1 : 0;
    }
    if (ulCount == 0 && EntryReadable(0, ulControlSelector)) {
        ulCount = 1;
    }
    *pulCount = ulCount;
    // A selector with no readable entry gives a count of 0 and a failure status.
    return ulCount != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Class 2.0 numbers its channels as the descriptor does: no exchange of side and rear.
NTSTATUS CUac2FeatureUnit::ChannelNumber(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucChannel)
{
    // The status is ignored because a failed count leaves ulCount at 0, and the range test below
    // then rejects every channel.
    ULONG ulCount = 0;
    GetChannelCount(ulControlSelector, &ulCount);
    if (ulChannel >= ulCount) {
        return STATUS_INVALID_PARAMETER;
    }
    // With several channels, channel n is entry n + 1, and that entry must itself be readable.
    // With one channel, the master (0) is preferred over entry 1.
    if (ulCount > 1) {
        if (!EntryReadable(ulChannel + 1, ulControlSelector)) {
            return STATUS_INVALID_PARAMETER;
        }
        *pucChannel = static_cast<UCHAR>(ulChannel + 1);
    } else if (EntryReadable(0, ulControlSelector)) {
        *pucChannel = 0;
    } else if (EntryReadable(1, ulControlSelector)) {
        *pucChannel = 1;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// A block too short for its own header, or one that cannot be read, leaves the unit
// without the product's controls.
VOID CUac2FeatureUnit::ReadMemoryBlock()
{
    // Both requests below are synchronous class requests made at PASSIVE_LEVEL.
    PAGED_CODE();
    UCHAR aucLength[2] = {0, 0};
    ULONG cbReturned = 0;
    // The first MEM read only fetches the block's 2-byte little-endian length, found at
    // FU_MEMORY_LENGTH_VALUE.
    NTSTATUS ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_REQUEST_MEM, FU_MEMORY_LENGTH_VALUE,
                                    aucLength, sizeof(aucLength), &cbReturned);
    ULONG cbBlock = static_cast<ULONG>(aucLength[0] | (aucLength[1] << 8));
    // The length must cover the header and at least one 4-byte entry. The bytes 0x20 0x00 give 32
    // bytes, which passes.
    if (!NT_SUCCESS(ntStatus) || cbReturned < sizeof(aucLength) || cbBlock < FU_MEMORY_ENTRIES_AT + FU2_ENTRY_SIZE) {
        return;
    }
    auto pucBlock = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, cbBlock, POOLTAG_UA20));
    if (pucBlock == nullptr) {
        return;
    }
    // Zeroed so that no pool contents remain in the block.
    RtlZeroMemory(pucBlock, cbBlock);
    // The second read fetches the whole block from offset 0. A short reply is treated as a
    // failure, so EntryField never reads past what the device sent.
    ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_REQUEST_MEM, 0, pucBlock, cbBlock, &cbReturned);
    if (!NT_SUCCESS(ntStatus) || cbReturned < cbBlock) {
        ExFreePoolWithTag(pucBlock, POOLTAG_UA20);
        return;
    }
    // The block is published only after a full read; the destructor frees it.
    m_pucMemory = pucBlock;
    m_cbMemory = cbBlock;
}

// One value of a CUR or RANGE reply in KS units: 2-byte levels in 1/256 dB, tone levels
// in 1/4 dB; ulAt is the value's offset in the reply.
NTSTATUS CUac2FeatureUnit::ReadValue(UCHAR ucRequest, ULONG ulControlSelector, UCHAR ucChannel, PLONG plValue,
                                     ULONG ulAt)
{
    // The wire size depends on the selector, and it decides both the reply length and where each
    // value sits.
    ULONG cbValue = LevelWireSize(ulControlSelector);
    UCHAR aucData[8] = {};
    // A RANGE reply is wNumSubRanges (2 bytes) followed by MIN, MAX and RES. With 2-byte values
    // that is 2 + 3 * 2 = 8 bytes, which fills aucData exactly.
    ULONG cbData = ucRequest == UAC2_REQUEST_RANGE ? 2 + 3 * cbValue : cbValue;
    NTSTATUS ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, ucRequest,
                                    static_cast<USHORT>((ulControlSelector << 8) | ucChannel), aucData, cbData);
    if (NT_SUCCESS(ntStatus)) {
        *plValue = LevelFromWire(ulControlSelector, aucData + ulAt * cbValue + (ucRequest == UAC2_REQUEST_RANGE ? 2 : 0));
    }
    return ntStatus;
}

NTSTATUS CUac2FeatureUnit::GetSwitch(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucValue)
{
    PAGED_CODE();
    UCHAR ucChannel = 0;
    // A null output skips the device request and fails at once.
    NTSTATUS ntStatus = pucValue != nullptr ? ChannelNumber(ulControlSelector, ulChannel, &ucChannel) : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(ntStatus)) {
        // A switch value is a single byte, read straight into the caller's buffer.
        ntStatus = SendCurRequest(TRUE, static_cast<USHORT>((ulControlSelector << 8) | ucChannel), pucValue, 1);
    }
    return ntStatus;
}

NTSTATUS CUac2FeatureUnit::SetSwitch(ULONG ulControlSelector, ULONG ulChannel, UCHAR ucValue)
{
    PAGED_CODE();
    UCHAR ucChannel = 0;
    NTSTATUS ntStatus = ChannelNumber(ulControlSelector, ulChannel, &ucChannel);
    if (NT_SUCCESS(ntStatus)) {
        // Writes the single byte; no cached state is changed here.
        ntStatus = SendCurRequest(FALSE, static_cast<USHORT>((ulControlSelector << 8) | ucChannel), &ucValue, 1);
    }
    return ntStatus;
}

NTSTATUS CUac2FeatureUnit::GetLevel(ULONG ulControlSelector, ULONG ulChannel, PLONG plValue)
{
    PAGED_CODE();
    UCHAR ucChannel = 0;
    NTSTATUS ntStatus = plValue != nullptr ? ChannelNumber(ulControlSelector, ulChannel, &ucChannel) : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(ntStatus)) {
        // ulAt 0: a CUR reply holds only one value.
        ntStatus = ReadValue(UAC2_REQUEST_CUR, ulControlSelector, ucChannel, plValue, 0);
    }
    return ntStatus;
}

NTSTATUS CUac2FeatureUnit::SetLevel(ULONG ulControlSelector, ULONG ulChannel, LONG lValue)
{
    PAGED_CODE();
    UCHAR ucChannel = 0;
    NTSTATUS ntStatus = ChannelNumber(ulControlSelector, ulChannel, &ucChannel);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    UCHAR aucData[2];
    // LevelToWire fills the buffer in the selector's wire format, and LevelWireSize below sets how
    // many bytes are sent.
    LevelToWire(ulControlSelector, lValue, aucData);
    return SendCurRequest(FALSE, static_cast<USHORT>((ulControlSelector << 8) | ucChannel), aucData,
                          LevelWireSize(ulControlSelector));
}

// The first subrange of the RANGE reply: MIN, MAX, RES.
NTSTATUS CUac2FeatureUnit::GetRange(ULONG ulControlSelector, PLONG plMax, PLONG plMin, PLONG plStep)
{
    PAGED_CODE();
    if (plMax == nullptr || plMin == nullptr || plStep == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR ucChannel = 0;
    // Asks for the range of the first readable channel entry. When none is readable, ucChannel
    // stays 0 and the master is asked.
    for (ULONG ulNumber = 1; ulNumber < EntryCount(ulControlSelector); ulNumber++) {
        if (EntryReadable(ulNumber, ulControlSelector)) {
            ucChannel = static_cast<UCHAR>(ulNumber);
            break;
        }
    }
    // Each of the three calls sends its own RANGE request and picks MIN (0), MAX (1) or RES (2)
    // from the reply. The first failure stops the rest.
    NTSTATUS ntStatus = ReadValue(UAC2_REQUEST_RANGE, ulControlSelector, ucChannel, plMin, 0);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = ReadValue(UAC2_REQUEST_RANGE, ulControlSelector, ucChannel, plMax, 1);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = ReadValue(UAC2_REQUEST_RANGE, ulControlSelector, ucChannel, plStep, 2);
    }
    return ntStatus;
}

template <class TNode>
static TNode* AddNodeOf(ULONG ulTag, PNTSTATUS pntStatus)
{
    // The status tells the caller whether the node was allocated, so a failed allocation reaches
    // the common exit below with pNode still null.
    TNode* pNode = NewNode<TNode>(ulTag);
    *pntStatus = pNode != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    return pNode;
}

NTSTATUS CUac2FeatureUnit::AddControl(PAUDIOHAL pHal, PAUDIOGRAPH pGraph, ULONG ulControlSelector, LONG lKind)
{
    PAGED_CODE();
    ULONG ulTag = pGraph->GetPoolTag();
    // The node number is taken before the type is chosen, so every branch uses the same number.
    LONG lNodeId = NextNodeNumber(pHal);
    NTSTATUS ntStatus = STATUS_SUCCESS;
    PAUDIOELEMENT pNode = nullptr;
    // The three product selectors are matched before the kind test. Software volume shares
    // NodeKindVolume with the standard volume, so the kind alone could not tell them apart.
    if (ulControlSelector == UAC2_FU_SOFTWARE_VOLUME) {
        auto pVolume = AddNodeOf<CSoftwareVolume>(ulTag, &ntStatus);
        if (pVolume != nullptr) {
            pNode = pVolume;
            ntStatus = pVolume->Create(pHal, this, lNodeId, lKind, ulControlSelector);
            if (NT_SUCCESS(ntStatus)) {
                // The gain table is filled from the cached values, so it must follow Create.
                ntStatus = pVolume->CreateGains();
            }
        }
    } else if (ulControlSelector == UAC2_FU_INPUT_GAIN_PAD) {
        auto pPad = AddNodeOf<CInputGainPad>(ulTag, &ntStatus);
        if (pPad != nullptr) {
            pNode = pPad;
            ntStatus = pPad->Create(pHal, this, lNodeId, lKind, ulControlSelector);
        }
    } else if (ulControlSelector == UAC2_FU_PRODUCT_SWITCH) {
        auto pSwitch = AddNodeOf<CVendorSwitch>(ulTag, &ntStatus);
        if (pSwitch != nullptr) {
            pNode = pSwitch;
            ntStatus = pSwitch->Create(pHal, this, lNodeId, lKind, ulControlSelector);
        }
    } else if (lKind == NodeKindMute || lKind == NodeKindAgc || lKind == NodeKindLoudness) {
        auto pSwitch = AddNodeOf<CSwitchControl>(ulTag, &ntStatus);
        if (pSwitch != nullptr) {
            pNode = pSwitch;
            ntStatus = pSwitch->Create(pHal, this, lNodeId, lKind, ulControlSelector);
        }
    } else {
        auto pLevel = AddNodeOf<CLevelControl>(ulTag, &ntStatus);
        if (pLevel != nullptr) {
            pNode = pLevel;
            ntStatus = pLevel->Create(pHal, this, lNodeId, lKind, ulControlSelector);
        }
    }
    // Only a fully created node is registered. On a failure here the node is still released below.
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = RegisterElement(pNode, pGraph);
    }
    if (pNode != nullptr) {
        // Drops the allocation's reference on every path where a node was made, whether
        // registration succeeded or not.
        pNode->Release();
    }
    return ntStatus;
}

NTSTATUS CUac2FeatureUnit::BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph)
{
    PAGED_CODE();
    // Shorter than 10 bytes means there is no master entry or no iFeature, and then EntryCount
    // would be wrong.
    if (GetDescriptorLength() < FU2_MIN_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    // Byte 3 is the unit ID and byte 4 the single source's ID.
    SetIdentity(m_pucDescriptor[3], ENTITY_KIND_FEATURE_UNIT);
    LONG lSource = m_pucDescriptor[4];
    NTSTATUS ntStatus = SetSources(1, &lSource);
    // Must run before the loop, so that HasControl on the vendor selectors sees the block. Its
    // failure only hides those controls.
    ReadMemoryBlock();
    static const struct {
        UCHAR ucSelector;
        LONG lKind;
    } aControls[] = {
        {UAC_FU_MUTE, NodeKindMute},           {UAC_FU_VOLUME, NodeKindVolume},
        {UAC_FU_BASS, NodeKindBass},           {UAC_FU_MID, NodeKindMid},
        {UAC_FU_TREBLE, NodeKindTreble},       {UAC_FU_AUTOMATIC_GAIN, NodeKindAgc},
        {UAC_FU_LOUDNESS, NodeKindLoudness},   {UAC2_FU_INPUT_GAIN_PAD, NodeKindInputGainPad},
        {UAC2_FU_PRODUCT_SWITCH, NodeKindVendorSwitch}, {UAC2_FU_SOFTWARE_VOLUME, NodeKindVolume},
    };
    // A failed SetSources skips every control. A failed AddControl stops the controls that follow
    // it, and its status is returned.
    for (ULONG ulIdx = 0; NT_SUCCESS(ntStatus) && ulIdx < ARRAYSIZE(aControls); ulIdx++) {
        if (HasControl(aControls[ulIdx].ucSelector)) {
            ntStatus = AddControl(pHal, pGraph, aControls[ulIdx].ucSelector, aControls[ulIdx].lKind);
        }
    }
    return ntStatus;
}

// Both the interrupt's arguments are ignored; the node to report comes from ReportSingleNode.
NTSTATUS CUac2FeatureUnit::HandleInterrupt(ULONG, ULONG, PLONG plNodeId) { return ReportSingleNode(plNodeId); }

// ---- input gain pad ----
NTSTATUS CInputGainPad::GetValue(ULONG ulChannel, PLONG plValue)
{
    // A read of all channels returns the value of channel 0.
    return CLevelControl::GetValue(ulChannel == LEVEL_ALL_CHANNELS ? 0 : ulChannel, plValue);
}

NTSTATUS CInputGainPad::SetValue(ULONG ulChannel, LONG lValue)
{
    PAGED_CODE();
    // LEVEL_ALL_CHANNELS writes every channel; any other channel must be below m_ulChannels.
    if (ulChannel != LEVEL_ALL_CHANNELS && ulChannel >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ulFirst = ulChannel == LEVEL_ALL_CHANNELS ? 0 : ulChannel;
    ULONG ulEnd = ulChannel == LEVEL_ALL_CHANNELS ? m_ulChannels : ulChannel + 1;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // Channels are written in order and stop at the first failure. Channels written before it keep
    // their new value and cache.
    for (ULONG ulAt = ulFirst; NT_SUCCESS(ntStatus) && ulAt < ulEnd; ulAt++) {
        LONG lCached = 0;
        ntStatus = Write(ulAt, lValue, &lCached);
        if (NT_SUCCESS(ntStatus)) {
            // The cache takes the value Write reports, not the one requested.
            StoreValue(ulAt, lCached);
        }
    }
    return ntStatus;
}

// ---- product switch ----
NTSTATUS CVendorSwitch::SetValue(ULONG ulChannel, UCHAR ucValue)
{
    PAGED_CODE();
    // There is no all-channels form here: the channel must be below m_ulChannels.
    if (ulChannel >= m_ulChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS ntStatus = m_pUnit->SetSwitch(m_ulControlSelector, ulChannel, ucValue);
    if (NT_SUCCESS(ntStatus)) {
        // The cache is updated only after the device accepted the value.
        StoreValue(ulChannel, ucValue);
    }
    return ntStatus;
}

// ---- software volume ----
CSoftwareVolume::~CSoftwareVolume()
{
    if (m_pfGains != nullptr) {
        ExFreePoolWithTag(m_pfGains, POOLTAG_VTAG);
    }
}

NTSTATUS CSoftwareVolume::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_ISoftwareVolume)) {
        return ReturnInterface(static_cast<ISoftwareVolume*>(this), ppvObject);
    }
    if (IsEqualGUID(riid, IID_IStreamProcessor)) {
        return ReturnInterface(static_cast<IStreamProcessor*>(this), ppvObject);
    }
    return CLevelControl::NonDelegatingQueryInterface(riid, ppvObject);
}

NTSTATUS CSoftwareVolume::CreateGains()
{
    PAGED_CODE();
    // Non-paged, because Process and PassesThrough read it at DISPATCH_LEVEL. It holds one float
    // per channel plus one more.
    m_pfGains = static_cast<FLOAT*>(ExAllocatePoolWithTag(NonPagedPool, m_ulChannels * sizeof(FLOAT) + sizeof(FLOAT),
                                                          POOLTAG_VTAG));
    if (m_pfGains == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Must be set before the loop, because StoreGain ignores any channel at or above
    // m_ulGainCount.
    m_ulGainCount = m_ulChannels;
    for (ULONG ulChannel = 0; ulChannel < m_ulChannels; ulChannel++) {
        StoreGain(ulChannel, m_pValues[ulChannel]);
    }
    return STATUS_SUCCESS;
}

// gain = 10^(dB / 20); minus infinity is silence.
VOID CSoftwareVolume::StoreGain(ULONG ulChannel, LONG lValue)
{
    // Calls made before CreateGains, or with an out-of-range channel, leave the table untouched.
    if (m_pfGains == nullptr || ulChannel >= m_ulGainCount) {
        return;
    }
    if (lValue == LEVEL_MINUS_INFINITY) {
        m_pfGains[ulChannel] = 0.0f;
        return;
    }
    LONG lClamped = lValue > m_lMax ? m_lMax : (lValue < m_lMin ? m_lMin : lValue);
    // Levels are in 1/65536 dB after clamping. -393216 gives -6.0 dB, which gives a gain of
    // 10^(-0.3), about 0.501.
    FLOAT fDecibels = static_cast<FLOAT>(lClamped) / 65536.0f;
    m_pfGains[ulChannel] = PowerTable(10.0f, fDecibels / 20.0f);
}

NTSTATUS CSoftwareVolume::SetValue(ULONG ulChannel, LONG lValue)
{
    PAGED_CODE();
    // The gain follows only a successful level change, so the table always matches the accepted
    // value.
    NTSTATUS ntStatus = CLevelControl::SetValue(ulChannel, lValue);
    if (NT_SUCCESS(ntStatus)) {
        StoreGain(ulChannel, lValue);
    }
    return ntStatus;
}

NTSTATUS CSoftwareVolume::Refresh()
{
    PAGED_CODE();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // Pulls each channel's current level from the device and runs it through SetValue, which
    // writes it back and updates the gain. The first failure stops the loop.
    for (ULONG ulChannel = 0; NT_SUCCESS(ntStatus) && ulChannel < m_ulChannels; ulChannel++) {
        LONG lValue = 0;
        ntStatus = m_pUnit->GetLevel(m_ulControlSelector, ulChannel, &lValue);
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = SetValue(ulChannel, lValue);
        }
    }
    return ntStatus;
}

// DISPATCH_LEVEL. The same gain per channel as Process picks; all of them exactly 1.
BOOLEAN CSoftwareVolume::PassesThrough(const WAVEFORMATEXTENSIBLE* pFormat)
{
    // Any case Process would skip counts as passing through.
    if (!ProcessesNow() || pFormat == nullptr || m_ulGainCount == 0 || SampleTypeOf(pFormat) != WAVE_FORMAT_PCM) {
        return TRUE;
    }
    for (ULONG ulChannel = 0; ulChannel < pFormat->Format.nChannels; ulChannel++) {
        // Stream channels past the table use gain 0, so a one-gain node on a stereo stream checks
        // m_pfGains[0] twice.
        if (m_pfGains[ulChannel < m_ulGainCount ? ulChannel : 0] != 1.0f) {
            return FALSE;
        }
    }
    return TRUE;
}

// DISPATCH_LEVEL. A node with one (master) gain applies it to every channel of the stream.
NTSTATUS CSoftwareVolume::Process(const WAVEFORMATEXTENSIBLE* pFormat, PVOID pvData, ULONG ulFrames)
{
    // Each skipped case still reports success, leaving the data unchanged.
    if (!ProcessesNow() || pFormat == nullptr || pvData == nullptr || m_ulGainCount == 0 ||
        SampleTypeOf(pFormat) != WAVE_FORMAT_PCM) {
        return STATUS_SUCCESS;
    }
    // The data is one float buffer per channel, not interleaved samples.
    FLOAT** ppfChannels = static_cast<FLOAT**>(pvData);
    for (ULONG ulChannel = 0; ulChannel < pFormat->Format.nChannels; ulChannel++) {
        FLOAT fGain = m_pfGains[ulChannel < m_ulGainCount ? ulChannel : 0];
        MultiplyByConstant(fGain, ppfChannels[ulChannel], static_cast<LONG>(ulFrames));
    }
    return STATUS_SUCCESS;
}
