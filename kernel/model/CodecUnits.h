// The entities of the codec-register chip: feature units whose levels the chip scales its
// own way, units whose mute and volume the driver applies to the audio in software, the
// unit whose mute drives the codec's mute LED, the output terminal whose configurations
// (speakers, headphones, optical) are codec programmings with fixed jacks, and the
// microphone switch of the products that have one.
#pragma once
#include "ChipFeatureUnits.h"

// What the HAL tells the entity factory: its codec, the output configurations on offer
// and the device-table rows that name this product.
struct CodecChipContext {
    PCODECREGISTERS pCodec;       // not counted: the HAL outlives its entities
    BOOLEAN bSupportHPOut;
    BOOLEAN bSupportSpdifOut;
    BOOLEAN bSoftwareMuteUnits;   // units 2, 8, 15: Mute and Volume only, the mute in software
    BOOLEAN bMaskByteUnit;        // unit 11: master switches sent ORed with the status thread's mask
    BOOLEAN bMicSwitch;           // microphone terminals get the codec's microphone switch
};

CAudioEntity* NewR3KBEntity(PVOID pvContext, const UCHAR* pucDescriptor, ULONG ulTag);

// The unit the status thread drives the mute LED through: the mask byte ORed into its
// master switches, and the Mute byte last read or written.
DEFINE_GUID(IID_ICodecMaskUnit, 0x5C0E3A18, 0x2B7D, 0x4F61, 0xA4, 0x93, 0x6E, 0x11, 0xD2, 0x8B, 0x40, 0x7C);
struct ICodecMaskUnit : IUnknown {
    STDMETHOD_(VOID, SetMaskByte)(UCHAR ucMask) PURE;
    STDMETHOD_(UCHAR, GetRememberedMute)() PURE;
};
typedef ICodecMaskUnit* PCODECMASKUNIT;

// The terminal-kind value "UACUnit%02d" of an output terminal (its chosen kind).
NTSTATUS TerminalKindValue(PDEVICE_OBJECT pDeviceObject, ULONG ulMode, LONG lTerminalId, PULONG pulKind);

// When a software mute acts on the audio.
enum SoftwareMuteMode : ULONG {
    SoftwareMuteNever = 0,
    SoftwareMuteAlways,          // the device never sees this mute
    SoftwareMuteWhileSpdifOut,   // while the output configuration is optical (kind 3)
    SoftwareMuteWhileInput3,     // while the selector it sits behind has input 3 selected
};
#define CODEC_SPDIF_KIND 3
#define CODEC_SELECTED_INPUT_SPDIF 3

// A mute node that also silences the engine's audio under its mode.
class CProcessingMute : public CSwitchControl, public IStreamProcessor, public ISoftwareVolume {
public:
    explicit CProcessingMute(SoftwareMuteMode Mode) : m_Mode(Mode) {}
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* pFormat, PVOID pvData, ULONG ulFrames) override;
    BOOLEAN PassesThrough(const WAVEFORMATEXTENSIBLE*) override { return !SilencesNow(); }
    NTSTATUS StreamStopped() override { return STATUS_SUCCESS; }
    NTSTATUS NoOperation() override { return STATUS_SUCCESS; }
    NTSTATUS SetSelectedInput(ULONG ulSelection) override
    {
        WriteULongRelease(&m_ulSelectedInput, ulSelection);
        return STATUS_SUCCESS;
    }
    NTSTATUS SetInputNumber(ULONG) override { return STATUS_SUCCESS; }

private:
    BOOLEAN SilencesNow() const;

    SoftwareMuteMode m_Mode;
    volatile ULONG m_ulSelectedInput{};
};

// A volume node that also scales the engine's audio while the output is optical.
class CSpdifSoftwareVolume : public CSoftwareVolume {
public:
    NTSTATUS Create(PAUDIOHAL pHal, PFEATUREUNITLEVEL pUnit, LONG lNodeId, LONG lKind, ULONG ulControlSelector) override;

protected:
    BOOLEAN ProcessesNow() const override { return m_ulSelection == CODEC_SPDIF_KIND; }
};

// How one unit of the codec chip behaves.
struct CodecUnitForm {
    ChipLevelForm VolumeForm;
    USHORT usMaxKeep;              // bits of GET_MAX kept; 0: a table form (range on channel 1)
    ULONG ulControls;              // selectors (bit selector - 1) that get a node; 0: all
    SoftwareMuteMode MuteMode;
    BOOLEAN bMuteDeviceless;       // the mute never reaches the device
    BOOLEAN bVolumeInSoftware;     // volume also applied while the output is optical
    BOOLEAN bMasterSwitchesMasked; // one-byte controls on the master, ORed with the mask byte
    BOOLEAN bMuteLed;              // one-byte writes drive the codec's mute LED
};

// Levels as the fixed-layout units do (Volume by the unit's rule, tone controls as class
// 1.0), channels as class 1.0, the Volume range from the device's own answers.
class CCodecFeatureUnit : public CFixedLayoutFeatureUnit, public ICodecMaskUnit {
public:
    CCodecFeatureUnit(const CodecUnitForm& Form, PCODECREGISTERS pCodec)
        : CFixedLayoutFeatureUnit(Form.VolumeForm, 0, 0, 0, TRUE), m_Form(Form), m_pCodec(pCodec)
    {
    }
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    NTSTATUS GetSwitch(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucValue) override;
    NTSTATUS SetSwitch(ULONG ulControlSelector, ULONG ulChannel, UCHAR ucValue) override;
    NTSTATUS GetChannelCount(ULONG ulControlSelector, PULONG pulCount) override;
    NTSTATUS GetRange(ULONG ulControlSelector, PLONG plMax, PLONG plMin, PLONG plStep) override;
    NTSTATUS BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph) override;

    VOID SetMaskByte(UCHAR ucMask) override { m_ucMask = ucMask; }
    UCHAR GetRememberedMute() override { return m_ucRememberedMute; }

protected:
    BOOLEAN OffersControl(ULONG ulControlSelector) override;
    CSwitchControl* NewSwitchNode(ULONG ulTag, ULONG ulControlSelector) override;
    CLevelControl* NewLevelNode(ULONG ulTag, ULONG ulControlSelector) override;
    NTSTATUS LevelChannel(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucChannel) override
    {
        return ChannelNumber(ulControlSelector, ulChannel, pucChannel);
    }

private:
    BOOLEAN IsMasterSwitch(ULONG ulControlSelector) const;
    NTSTATUS ReadDevice(UCHAR ucRequest, ULONG ulControlSelector, UCHAR ucChannel, PSHORT psValue);
    VOID DriveMuteLed(UCHAR ucValue);

    CodecUnitForm m_Form;
    PCODECREGISTERS m_pCodec;
    UCHAR m_ucMask{};
    UCHAR m_ucRememberedMute{};
    BOOLEAN m_bNeedMuteLed{};
    BOOLEAN m_bReverseMuteLed{};
};

// Output terminal 3: one pin per output configuration, the codec programmed for the
// chosen one, fixed jack descriptions.
class CConfigurationTerminal : public CAudioEntity, public ITerminalInfo {
public:
    CConfigurationTerminal(PCODECREGISTERS pCodec, BOOLEAN bHeadphones, BOOLEAN bSpdif);
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    ULONG GetCurrentKind() override { return m_ulCurrentKind; }
    ULONG GetKindCount() override { return m_ulKindCount; }
    IMP_ITerminalEntity

private:
    VOID ProgramCodec(ULONG ulKind);

    PCODECREGISTERS m_pCodec;
    ULONG m_aulKinds[3]{};
    ULONG m_ulKindCount{};
    ULONG m_ulCurrentKind{};
};

// An input terminal that, being a microphone, carries the codec's microphone switch.
class CMicSwitchInputTerminal : public CUacInputTerminal {
public:
    explicit CMicSwitchInputTerminal(PCODECREGISTERS pCodec) : m_pCodec(pCodec) {}
    NTSTATUS BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph) override;

private:
    PCODECREGISTERS m_pCodec;
};

// The microphone switch: register 1 bits 4-5 of the codec, one channel.
class CMicSwitch : public CTopologyElement, public ISwitchControl {
public:
    CMicSwitch() : CTopologyElement(nullptr) {}
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    NTSTATUS Create(PAUDIOHAL pHal, PCODECREGISTERS pCodec, LONG lNodeId);
    NTSTATUS GetValue(ULONG ulChannel, PUCHAR pucValue) override;
    NTSTATUS SetValue(ULONG ulChannel, UCHAR ucValue) override;
    ULONG GetChannelCount() override { return 1; }
    NTSTATUS Allocate(ULONG ulChannelCount) override { return ulChannelCount == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER; }
    NTSTATUS Apply() override { return SetValue(0, m_ucValue); }

private:
    PCODECREGISTERS m_pCodec{};
    PDEVICE_OBJECT m_pDeviceObject{};
    UCHAR m_ucValue{};
};
