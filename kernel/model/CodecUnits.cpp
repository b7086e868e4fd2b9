/*
 * Builds the entities of one codec-register chip from its audio descriptors, with NewR3KBEntity
 * choosing a class from each descriptor's subtype and unit ID and, for feature units, a
 * CodecUnitForm that fixes the unit's behaviour. CCodecFeatureUnit reads that form to decide which
 * controls get nodes, whether mute and volume become software-processing nodes, whether one-byte
 * master switches are masked or kept only in the driver, and whether writes drive the mute LED
 * through codec register 1. CConfigurationTerminal offers one output pin per configuration;
 * choosing one reprograms the codec registers, stores the kind in the settings and refreshes the
 * pins' jack states. The microphone switch is a node that writes register 1 and stores its value.
 */
#include "CodecUnits.h"

#include <usb/usb.h>
#include <usb/usbaudio.h>

#include "NodeSettings.h"
#include "config/Settings.h"
#include "dsp/ProcessingPass.h"

#define CODEC_REG_FORMAT 0
#define CODEC_REG_SWITCHES 1
#define CODEC_REG_OUTPUT 2
#define CODEC_LED_MASK 0x30
#define CODEC_LED_ON 0x30
#define CODEC_LED_OFF 0x10
#define CODEC_MIC_MASK 0x30
#define CODEC_MIC_ON 0x10
#define CODEC_MIC_OFF 0x30
#define CONFIGURATION_TERMINAL_ID 3
#define KIND_SPEAKERS 1
#define KIND_HEADPHONES 2

// Feature-unit control bitmaps put selector N at bit N - 1; with Mute as selector 1 and Volume as
// 2, the two together give 0x3.
static ULONG SelectorBit(ULONG ulControlSelector) { return 1u << (ulControlSelector - 1); }

// One byte of a setting stored by the INI import as a DWORD or by hand as one byte.
static UCHAR ReadSettingByte(PDEVICE_OBJECT pDeviceObject, PCWSTR pwszName)
{
    // ulValue starts at zero and the status of SettingsAccess is ignored, so a missing setting
    // reads as 0; a one-byte value fills only the low byte, which is the one returned.
    ULONG ulValue = 0;
    SettingsAccess(pDeviceObject, SETTINGS_READ, nullptr, pwszName, REG_BINARY, &ulValue, sizeof(ulValue));
    return static_cast<UCHAR>(ulValue);
}

// ---- software processing nodes ----
NTSTATUS CProcessingMute::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_IStreamProcessor)) {
        return ReturnInterface(static_cast<IStreamProcessor*>(this), ppvObject);
    }
    // ISoftwareVolume is exposed only in SoftwareMuteWhileInput3 mode, the only mode whose
    // SilencesNow reads m_ulSelectedInput, the field SetSelectedInput writes.
    if (IsEqualGUID(riid, IID_ISoftwareVolume) && m_Mode == SoftwareMuteWhileInput3) {
        return ReturnInterface(static_cast<ISoftwareVolume*>(this), ppvObject);
    }
    return CSwitchControl::NonDelegatingQueryInterface(riid, ppvObject);
}

// Up to DISPATCH_LEVEL; never fails. The cached byte of channel 0 decides.
// DISPATCH_LEVEL: the node is muted and its mode makes the mute act on the audio now.
BOOLEAN CProcessingMute::SilencesNow() const
{
    // The acquire read pairs with the release write in SetSelectedInput. For example, in
    // SoftwareMuteWhileSpdifOut mode with selection 3 and channel 0 set to 1, the buffer is
    // silenced.
    BOOLEAN bActive = m_Mode == SoftwareMuteAlways || (m_Mode == SoftwareMuteWhileSpdifOut && m_ulSelection == CODEC_SPDIF_KIND) ||
                      (m_Mode == SoftwareMuteWhileInput3 && ReadULongAcquire(&m_ulSelectedInput) == CODEC_SELECTED_INPUT_SPDIF);
    return bActive && m_pValues != nullptr && m_ulChannels != 0 && m_pValues[0] != 0;
}

NTSTATUS CProcessingMute::Process(const WAVEFORMATEXTENSIBLE* pFormat, PVOID pvData, ULONG ulFrames)
{
    // Audio that is not being muted is left as it is, and the call reports success either way.
    if (SilencesNow()) {
        SilenceProcessedBuffer(pFormat, pvData, ulFrames);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CSpdifSoftwareVolume::Create(PAUDIOHAL pHal, PFEATUREUNITLEVEL pUnit, LONG lNodeId, LONG lKind,
                                      ULONG ulControlSelector)
{
    PAGED_CODE();
    NTSTATUS ntStatus = CLevelControl::Create(pHal, pUnit, lNodeId, lKind, ulControlSelector);
    // Gains are created only once the base level node has been set up, and the base failure is
    // passed through unchanged.
    return NT_SUCCESS(ntStatus) ? CreateGains() : ntStatus;
}

// ---- feature units ----
NTSTATUS CCodecFeatureUnit::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // Only unit 11 with bMaskByteUnit sets bMasterSwitchesMasked, so only that unit answers for
    // the mask-byte interface.
    if (IsEqualGUID(riid, IID_ICodecMaskUnit) && m_Form.bMasterSwitchesMasked) {
        return ReturnInterface(static_cast<ICodecMaskUnit*>(this), ppvObject);
    }
    return CFixedLayoutFeatureUnit::NonDelegatingQueryInterface(riid, ppvObject);
}

BOOLEAN CCodecFeatureUnit::OffersControl(ULONG ulControlSelector)
{
    // A zero bitmap offers every control. Unit 16's bitmap has only the Mute bit, so it gets no
    // Volume node.
    return m_Form.ulControls == 0 || (m_Form.ulControls & SelectorBit(ulControlSelector)) != 0;
}

CSwitchControl* CCodecFeatureUnit::NewSwitchNode(ULONG ulTag, ULONG ulControlSelector)
{
    // Units with a software mute mode (2, 8 and 15 when bSoftwareMuteUnits is set, and units 13
    // and 16) get a processing mute; it is handed back with one reference taken by
    // NonDelegatingAddRef.
    if (ulControlSelector == UAC_FU_MUTE && m_Form.MuteMode != SoftwareMuteNever) {
        auto pMute = new (NonPagedPool, ulTag) CProcessingMute(m_Form.MuteMode);
        if (pMute != nullptr) {
            pMute->NonDelegatingAddRef();
        }
        return pMute;
    }
    return CUacFeatureUnit::NewSwitchNode(ulTag, ulControlSelector);
}

CLevelControl* CCodecFeatureUnit::NewLevelNode(ULONG ulTag, ULONG ulControlSelector)
{
    // Only unit 13 sets bVolumeInSoftware, so its Volume node also scales the audio while the
    // output is optical.
    if (ulControlSelector == UAC_FU_VOLUME && m_Form.bVolumeInSoftware) {
        return NewNode<CSpdifSoftwareVolume>(ulTag);
    }
    return CUacFeatureUnit::NewLevelNode(ulTag, ulControlSelector);
}

NTSTATUS CCodecFeatureUnit::BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph)
{
    PAGED_CODE();
    // The LED settings are read before the base class builds the nodes. NeedMuteLED counts when it
    // is any non-zero value, but ReverseMuteLED counts only when it is exactly 1.
    if (m_Form.bMuteLed && pHal != nullptr) {
        m_bNeedMuteLed = ReadSettingByte(pHal->GetDeviceObject(), u"NeedMuteLED") != 0;
        m_bReverseMuteLed = ReadSettingByte(pHal->GetDeviceObject(), u"ReverseMuteLED") == 1;
    }
    return CUacFeatureUnit::BuildNodes(pHal, pGraph);
}

BOOLEAN CCodecFeatureUnit::IsMasterSwitch(ULONG ulControlSelector) const
{
    // Mute, Automatic Gain and Loudness are one-byte controls. A masked unit treats all three as
    // master switches, while a deviceless unit treats only Mute as one.
    BOOLEAN bOneByte = ulControlSelector == UAC_FU_MUTE || ulControlSelector == UAC_FU_AUTOMATIC_GAIN ||
                       ulControlSelector == UAC_FU_LOUDNESS;
    return bOneByte && (m_Form.bMasterSwitchesMasked || (m_Form.bMuteDeviceless && ulControlSelector == UAC_FU_MUTE));
}

NTSTATUS CCodecFeatureUnit::GetChannelCount(ULONG ulControlSelector, PULONG pulCount)
{
    if (pulCount != nullptr && IsMasterSwitch(ulControlSelector)) {
        *pulCount = HasControl(ulControlSelector) ? 1 : 0;
        return *pulCount != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    return CUacFeatureUnit::GetChannelCount(ulControlSelector, pulCount);
}

NTSTATUS CCodecFeatureUnit::GetSwitch(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucValue)
{
    PAGED_CODE();
    if (!IsMasterSwitch(ulControlSelector)) {
        return CUacFeatureUnit::GetSwitch(ulControlSelector, ulChannel, pucValue);
    }
    if (pucValue == nullptr || ulChannel != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // A deviceless mute is never sent to the device; the remembered byte is both its stored state
    // and its answer.
    if (m_Form.bMuteDeviceless) {
        *pucValue = m_ucRememberedMute;
        return STATUS_SUCCESS;
    }
    // wValue is the selector in the high byte with channel 0, the master channel, in the low byte.
    NTSTATUS ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC_GET_CUR,
                                    static_cast<USHORT>(ulControlSelector << 8), pucValue, 1);
    // A Mute read refreshes the remembered byte so that GetRememberedMute follows the device's
    // state.
    if (NT_SUCCESS(ntStatus) && ulControlSelector == UAC_FU_MUTE) {
        m_ucRememberedMute = *pucValue;
    }
    return ntStatus;
}

NTSTATUS CCodecFeatureUnit::SetSwitch(ULONG ulControlSelector, ULONG ulChannel, UCHAR ucValue)
{
    PAGED_CODE();
    NTSTATUS ntStatus;
    if (!IsMasterSwitch(ulControlSelector)) {
        ntStatus = CUacFeatureUnit::SetSwitch(ulControlSelector, ulChannel, ucValue);
    } else if (ulChannel != 0) {
        return STATUS_INVALID_PARAMETER;
    } else if (m_Form.bMuteDeviceless) {
        m_ucRememberedMute = ucValue;
        return STATUS_SUCCESS;
    } else {
        // The remembered mute is updated before the request is sent, so it keeps the caller's
        // value even if the transfer fails.
        if (ulControlSelector == UAC_FU_MUTE) {
            m_ucRememberedMute = ucValue;
        }
        // The device receives the value ORed with the mask byte set through SetMaskByte, while the
        // LED and the remembered byte get the value without the mask.
        UCHAR ucSent = static_cast<UCHAR>(ucValue | m_ucMask);
        ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC_SET_CUR,
                               static_cast<USHORT>(ulControlSelector << 8), &ucSent, 1);
    }
    if (NT_SUCCESS(ntStatus)) {
        // Any successful write drives the LED, non-master selectors included; DriveMuteLed returns
        // early for units without bMuteLed.
        DriveMuteLed(ucValue);
    }
    return ntStatus;
}

// The LED is lit while the written value is non-zero (zero, when the product wires it
// the other way round).
VOID CCodecFeatureUnit::DriveMuteLed(UCHAR ucValue)
{
    if (!m_Form.bMuteLed || !m_bNeedMuteLed || m_pCodec == nullptr) {
        return;
    }
    BOOLEAN bLit = m_bReverseMuteLed ? ucValue == 0 : ucValue != 0;
    // Only bits 4-5 of register 1 change, so the microphone switch's bits that share the register
    // are kept.
    m_pCodec->WriteCodecRegister(CODEC_REG_SWITCHES, bLit ? CODEC_LED_ON : CODEC_LED_OFF, CODEC_LED_MASK);
}

NTSTATUS CCodecFeatureUnit::ReadDevice(UCHAR ucRequest, ULONG ulControlSelector, UCHAR ucChannel, PSHORT psValue)
{
    UCHAR aucData[2] = {0, 0};
    // wValue is the selector in the high byte and the channel in the low byte. The reply is a
    // signed little-endian 16-bit value, so bytes 0x00, 0xFF give -256. *psValue is left alone on
    // failure.
    NTSTATUS ntStatus = SendRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, ucRequest,
                                    static_cast<USHORT>((ulControlSelector << 8) | ucChannel), aucData, 2);
    if (NT_SUCCESS(ntStatus)) {
        *psValue = static_cast<SHORT>(aucData[0] | (aucData[1] << 8));
    }
    return ntStatus;
}

NTSTATUS CCodecFeatureUnit::GetRange(ULONG ulControlSelector, PLONG plMax, PLONG plMin, PLONG plStep)
{
    PAGED_CODE();
    if (ulControlSelector != UAC_FU_VOLUME) {
        return CUacFeatureUnit::GetRange(ulControlSelector, plMax, plMin, plStep);
    }
    if (plMax == nullptr || plMin == nullptr || plStep == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A zero usMaxKeep marks the table form (unit 13), whose range is read on channel 1; other
    // forms use the entry that holds logical channel 0.
    BOOLEAN bTable = m_Form.usMaxKeep == 0;
    UCHAR ucChannel = bTable ? 1 : static_cast<UCHAR>(EntryOfLogicalChannel(ulControlSelector, 0));
    SHORT sMax = 0;
    SHORT sMin = 0;
    NTSTATUS ntStatus = ReadDevice(UAC_GET_MAX, ulControlSelector, ucChannel, &sMax);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = ReadDevice(UAC_GET_MIN, ulControlSelector, ucChannel, &sMin);
    }
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    if (!bTable) {
        // Clears the low bits the form does not keep; with unit 2's mask 0xFF00, a GET_MAX of
        // 0x1234 becomes 0x1200 before it is converted.
        sMax = static_cast<SHORT>(static_cast<USHORT>(sMax) & m_Form.usMaxKeep);
    }
    *plMax = ChipLevelRead(m_Form.VolumeForm, sMax);
    *plMin = ChipLevelRead(m_Form.VolumeForm, sMin);
    *plStep = bTable ? 0x4000 : 0x18000;
    return STATUS_SUCCESS;
}

// ---- configuration terminal ----
CConfigurationTerminal::CConfigurationTerminal(PCODECREGISTERS pCodec, BOOLEAN bHeadphones, BOOLEAN bSpdif)
    : CAudioEntity(nullptr), m_pCodec(pCodec)
{
    // Speakers are always kind index 0, followed by headphones and then optical when offered, so
    // m_aulKinds never holds more than its 3 slots.
    m_aulKinds[m_ulKindCount++] = KIND_SPEAKERS;
    if (bHeadphones) {
        m_aulKinds[m_ulKindCount++] = KIND_HEADPHONES;
    }
    if (bSpdif) {
        m_aulKinds[m_ulKindCount++] = CODEC_SPDIF_KIND;
    }
    m_ulCurrentKind = KIND_SPEAKERS;
}

NTSTATUS CConfigurationTerminal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_ITerminalInfo)) {
        return ReturnInterface(static_cast<ITerminalInfo*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

NTSTATUS CConfigurationTerminal::GetKinds(ULONG ulCount, PULONG pulKinds)
{
    if (pulKinds == nullptr || ulCount < m_ulKindCount) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only the kinds are copied and no count is returned; callers learn the count from
    // GetKindCount.
    RtlCopyMemory(pulKinds, m_aulKinds, m_ulKindCount * sizeof(ULONG));
    return STATUS_SUCCESS;
}

// Register 2 routes the outputs, register 1 bit 1 powers the analogue stage, register 0
// bit 15 turns the optical transmitter on.
VOID CConfigurationTerminal::ProgramCodec(ULONG ulKind)
{
    static const struct {
        USHORT usOutput;
        USHORT usAnalogue;
        USHORT usOptical;
    } aProgram[] = {{0xE000, 0x0002, 0x0000}, {0xFFE0, 0x0002, 0x0000}, {0xE7F8, 0x0000, 0x8000}};
    // Kinds 1 to 3 index rows 0 to 2 of aProgram.
    if (m_pCodec == nullptr || ulKind < KIND_SPEAKERS || ulKind > CODEC_SPDIF_KIND) {
        return;  // a stale stored kind programs nothing
    }
    // What the codec answers does not undo the choice; the next start programs it again.
    m_pCodec->WriteCodecRegister(CODEC_REG_OUTPUT, aProgram[ulKind - 1].usOutput, 0xFFFF);
    m_pCodec->WriteCodecRegister(CODEC_REG_SWITCHES, aProgram[ulKind - 1].usAnalogue, 0x0002);
    m_pCodec->WriteCodecRegister(CODEC_REG_FORMAT, aProgram[ulKind - 1].usOptical, 0x8000);
}

NTSTATUS CConfigurationTerminal::BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph)
{
    PAGED_CODE();
    if (GetDescriptorLength() < 9) {
        return STATUS_INVALID_PARAMETER;
    }
    // The terminal's ID is fixed at 3, as the factory selects it. Byte 7 of the 9-byte class 1.0
    // output terminal descriptor is its source ID.
    SetIdentity(CONFIGURATION_TERMINAL_ID, ENTITY_KIND_OUTPUT_TERMINAL);
    LONG lSource = m_pucDescriptor[7];
    NTSTATUS ntStatus = SetSources(1, &lSource);
    // The stored kind overrides the speakers default and is not checked against m_aulKinds, so it
    // may name a kind this product does not offer; ProgramCodec ignores out-of-range values.
    TerminalKindValue(pHal->GetDeviceObject(), SETTINGS_READ, m_lId, &m_ulCurrentKind);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = BuildOutputPins(pHal, pGraph, this, m_aulKinds, m_ulKindCount);
    }
    if (NT_SUCCESS(ntStatus)) {
        ProgramCodec(m_ulCurrentKind);
    }
    return ntStatus;
}

NTSTATUS CConfigurationTerminal::SelectKind(ULONG ulKind)
{
    PAGED_CODE();
    ULONG ulIdx = 0;
    while (ulIdx < m_ulKindCount && m_aulKinds[ulIdx] != ulKind) {
        ulIdx++;
    }
    // A kind that is not offered changes nothing, neither the codec nor the stored setting.
    if (ulIdx == m_ulKindCount) {
        return STATUS_UNSUCCESSFUL;
    }
    m_ulCurrentKind = ulKind;
    ProgramCodec(ulKind);
    TerminalKindValue(m_pHal->GetDeviceObject(), SETTINGS_WRITE, m_lId, &ulKind);
    // Which preset jacks are connected follows the configuration.
    for (ULONG ulElement = 0; ulElement < GetElementCount(); ulElement++) {
        if (GetElement(ulElement)->GetKind() == NodeKindOutputPin) {
            GetElement(ulElement)->Refresh();
        }
    }
    return STATUS_SUCCESS;
}

ULONG CConfigurationTerminal::GetJackCount(ULONG ulIndex)
{
    if (ulIndex >= m_ulKindCount) {
        return 0;
    }
    // The speakers configuration has three jacks, matching its three rows in aPresets; headphones
    // and optical have one each.
    return m_aulKinds[ulIndex] == KIND_SPEAKERS ? 3 : 1;
}

NTSTATUS CConfigurationTerminal::GetJackDescriptions(ULONG cbBuffer, PJackRecord pRecords, ULONG ulIndex)
{
    PAGED_CODE();
    static const struct {
        ULONG ulKind;
        ULONG ulChannelMapping;
        ULONG ulColor;
        ULONG ulConnectionType;
    } aPresets[] = {
        {KIND_SPEAKERS, 0x03, 0x00FF00, 1},   {KIND_SPEAKERS, 0x0C, 0xFF8000, 1}, {KIND_SPEAKERS, 0x30, 0x000000, 1},
        {KIND_HEADPHONES, 0x03, 0x00FF00, 1}, {CODEC_SPDIF_KIND, 0x03, 0x000000, 5},
    };
    ULONG ulJacks = GetJackCount(ulIndex);
    if (ulJacks == 0 || pRecords == nullptr || cbBuffer < ulJacks * sizeof(JackRecord)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG ulKind = m_aulKinds[ulIndex];
    ULONG ulSetJackConnect = 0;
    SettingsAccess(m_pHal->GetDeviceObject(), SETTINGS_READ, nullptr, u"SetJackConnect", REG_BINARY, &ulSetJackConnect,
                   sizeof(ulSetJackConnect));
    // A non-zero SetJackConnect marks every configuration's jacks connected. Otherwise only the
    // current kind's are, so with headphones chosen, index 0 returns three speaker records with
    // IsConnected 0.
    ULONG ulConnected = ulKind == m_ulCurrentKind || ulSetJackConnect != 0 ? 1 : 0;
    ULONG ulOut = 0;
    // The records follow the order of the preset rows, and the buffer check above guarantees room
    // for each of them.
    for (const auto& Preset : aPresets) {
        if (Preset.ulKind != ulKind) {
            continue;
        }
        RtlZeroMemory(&pRecords[ulOut], sizeof(JackRecord));
        pRecords[ulOut].ChannelMapping = Preset.ulChannelMapping;
        pRecords[ulOut].Color = Preset.ulColor;
        pRecords[ulOut].ConnectionType = Preset.ulConnectionType;
        pRecords[ulOut].GeoLocation = 1;
        pRecords[ulOut].IsConnected = ulConnected;
        ulOut++;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CConfigurationTerminal::HandleInterrupt(ULONG, ULONG, PLONG plNodeId)
{
    PAGED_CODE();
    NTSTATUS ntStatus = STATUS_UNSUCCESSFUL;
    // Every output pin is refreshed, and *plNodeId ends up holding the ID of the last one; with no
    // output pins the call fails.
    for (ULONG ulIdx = 0; ulIdx < GetElementCount(); ulIdx++) {
        PAUDIOELEMENT pElement = GetElement(ulIdx);
        if (pElement->GetKind() == NodeKindOutputPin) {
            pElement->Refresh();
            if (plNodeId != nullptr) {
                *plNodeId = pElement->GetId();
            }
            ntStatus = STATUS_SUCCESS;
        }
    }
    return ntStatus;
}

// ---- microphone switch ----
NTSTATUS CMicSwitch::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUID(riid, IID_ISwitchControl)) {
        return ReturnInterface(static_cast<ISwitchControl*>(this), ppvObject);
    }
    return QueryElement(riid, ppvObject);
}

NTSTATUS CMicSwitch::Create(PAUDIOHAL pHal, PCODECREGISTERS pCodec, LONG lNodeId)
{
    PAGED_CODE();
    SetIdentity(lNodeId, NodeKindMicSwitch);
    m_pCodec = pCodec;
    m_pDeviceObject = pHal->GetDeviceObject();
    // The stored value is read into m_ucValue, so Apply can write it back to the codec.
    NodeChannelValue(m_pDeviceObject, SETTINGS_READ, m_lId, 0, 0, &m_ucValue, 1);
    LONG lZero = 0;
    // The switch takes its input from a single source, element 0.
    return SetSources(1, &lZero);
}

NTSTATUS CMicSwitch::GetValue(ULONG ulChannel, PUCHAR pucValue)
{
    if (pucValue == nullptr || ulChannel != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *pucValue = m_ucValue;
    return STATUS_SUCCESS;
}

NTSTATUS CMicSwitch::SetValue(ULONG ulChannel, UCHAR ucValue)
{
    PAGED_CODE();
    if (ulChannel != 0 || m_pCodec == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Any non-zero value selects CODEC_MIC_ON within bits 4-5 of register 1; zero selects
    // CODEC_MIC_OFF.
    NTSTATUS ntStatus =
        m_pCodec->WriteCodecRegister(CODEC_REG_SWITCHES, ucValue != 0 ? CODEC_MIC_ON : CODEC_MIC_OFF, CODEC_MIC_MASK);
    // The cached and stored values change only when the codec write succeeds, so GetValue reports
    // what the codec was last given.
    if (NT_SUCCESS(ntStatus)) {
        m_ucValue = ucValue;
        NodeChannelValue(m_pDeviceObject, SETTINGS_WRITE, m_lId, 0, 0, &ucValue, 1);
    }
    return ntStatus;
}

// The switch follows the terminal's pin, so the microphone's path runs through it.
NTSTATUS CMicSwitchInputTerminal::BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph)
{
    PAGED_CODE();
    NTSTATUS ntStatus = CUacInputTerminal::BuildNodes(pHal, pGraph);
    // wTerminalType is little-endian at descriptor bytes 4-5.
    USHORT usType = static_cast<USHORT>(m_pucDescriptor[4] | (m_pucDescriptor[5] << 8));
    // USB streaming terminals, and terminals whose current kind is not a microphone, keep just the
    // base nodes.
    if (!NT_SUCCESS(ntStatus) || usType == TERMINAL_TYPE_USB_STREAMING || GetCurrentKind() != STREAM_TYPE_MIC) {
        return ntStatus;
    }
    auto pSwitch = NewNode<CMicSwitch>(pGraph->GetPoolTag());
    if (pSwitch == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ntStatus = pSwitch->Create(pHal, m_pCodec, NextNodeNumber(pHal));
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = RegisterElement(pSwitch, pGraph);
    }
    // The creation reference is dropped whether or not Create and registration succeeded.
    pSwitch->Release();
    return ntStatus;
}

// ---- the chip's classes by unit ID ----
CAudioEntity* NewR3KBEntity(PVOID pvContext, const UCHAR* pucDescriptor, ULONG ulTag)
{
    auto pChip = static_cast<const CodecChipContext*>(pvContext);
    // Byte 0 is the descriptor's length; at least 4 bytes are needed to read the subtype at byte 2
    // and the ID at byte 3.
    if (pucDescriptor[0] < 4) {
        return nullptr;
    }
    UCHAR ucSubtype = pucDescriptor[2];
    UCHAR ucId = pucDescriptor[3];
    if (ucSubtype == UAC_OUTPUT_TERMINAL && ucId == CONFIGURATION_TERMINAL_ID) {
        return new (NonPagedPool, ulTag) CConfigurationTerminal(pChip->pCodec, pChip->bSupportHPOut, pChip->bSupportSpdifOut);
    }
    // With bMicSwitch set, every input terminal gets this class, and its BuildNodes adds the
    // switch only for microphones.
    if (ucSubtype == UAC_INPUT_TERMINAL && pChip->bMicSwitch) {
        return new (NonPagedPool, ulTag) CMicSwitchInputTerminal(pChip->pCodec);
    }
    if (ucSubtype != UAC_FEATURE_UNIT) {
        return nullptr;
    }
    const ULONG ulMuteVolume = SelectorBit(UAC_FU_MUTE) | SelectorBit(UAC_FU_VOLUME);
    CodecUnitForm Form = {};
    // Unit IDs not listed here return nullptr, as do all other subtypes.
    switch (ucId) {
    case 2: case 8: case 15:
        Form.VolumeForm = ChipLevelScaled3Over8;
        Form.usMaxKeep = 0xFF00;
        if (pChip->bSoftwareMuteUnits) {
            Form.ulControls = ulMuteVolume;
            Form.MuteMode = SoftwareMuteAlways;
            Form.bMuteDeviceless = TRUE;
        }
        break;
    case 9: case 11:
        Form.VolumeForm = ChipLevelScaled3Over2;
        Form.usMaxKeep = 0xFFF0;
        // Unit 9 shares unit 11's level form but never masks its master switches.
        Form.bMasterSwitchesMasked = ucId == 11 && pChip->bMaskByteUnit;
        break;
    case 13:
        // Unit 13 leaves usMaxKeep at 0, which gives it the table form in GetRange.
        Form.VolumeForm = ChipLevelTableA;
        Form.ulControls = ulMuteVolume;
        Form.MuteMode = SoftwareMuteWhileSpdifOut;
        Form.bVolumeInSoftware = TRUE;
        Form.bMuteLed = TRUE;
        break;
    case 16:
        Form.VolumeForm = ChipLevelClass1;
        Form.usMaxKeep = 0xFFFF;
        Form.ulControls = SelectorBit(UAC_FU_MUTE);
        Form.MuteMode = SoftwareMuteWhileInput3;
        break;
    default: return nullptr;
    }
    return new (NonPagedPool, ulTag) CCodecFeatureUnit(Form, pChip->pCodec);
}
