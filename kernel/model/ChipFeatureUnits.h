// Feature units of the chips with fixed unit IDs. Their firmware keeps the class 1.0
// requests but not the class 1.0 value scale: each unit ID has its own rule between the
// device's 16-bit value and the KS level (1/65536 dB), and the chips report fixed ranges
// the firmware does not answer truthfully. The codec-register chip also has units whose
// mute and volume the driver applies to the audio itself, and one whose mute drives the
// codec's mute LED.
//
// Values: d is the device value (signed 16 bit, 0x8000 = minus infinity), v the KS
// level. Divisions truncate toward zero, as the firmware's own arithmetic does.
#pragma once
#include "ControlNodes.h"
#include "Uac1Entities.h"
#include "Uac2Entities.h"
#include "dsp/StreamProcessor.h"

#define POOLTAG_R3KA 'R3KA'
#define POOLTAG_R3KB 'R3KB'
#define POOLTAG_R3KD 'R3KD'

// The level rule of one unit ID.
enum ChipLevelForm : ULONG {
    ChipLevelClass1 = 0,     // d << 8
    ChipLevelR3KD9,          // whole dB in steps of 192, offset -16
    ChipLevelR3KD13,         // 1.5 dB steps of 384 from 3456 = 0 dB
    ChipLevelR3KA10,         // step s = d >> 8; 1.5 dB per step, s = -15 at +6 dB
    ChipLevelR3KA13,         // step s = d >> 8; 1.5 dB per step, s = 0 at +6 dB
    ChipLevelTableA,         // 38-row tables of presented and device values
    ChipLevelTableB,
    ChipLevelScaled3Over8,   // codec chip: negative levels x 3/8, positive x 3
    ChipLevelScaled3Over2,   // codec chip: negative levels x 3/2, positive x 3
};

// The conversions, by form. Tables and fixed forms need no device state.
LONG ChipLevelRead(ChipLevelForm Form, SHORT sDevice);
SHORT ChipLevelWrite(ChipLevelForm Form, LONG lLevel);

// A feature unit of the R3KA and R3KD chips: 2-byte levels with the unit's rule and its
// fixed reported range (the range requests are still sent and must succeed); Mute, AGC
// and Loudness on the master channel only; no channel exchange.
class CFixedLayoutFeatureUnit : public CUacFeatureUnit {
public:
    // bToneAsClass1: Bass/Mid/Treble keep the class 1.0 one-byte handling (R3KA).
    CFixedLayoutFeatureUnit(ChipLevelForm Form, LONG lMax, LONG lMin, LONG lStep, BOOLEAN bToneAsClass1)
        : m_Form(Form), m_lMax(lMax), m_lMin(lMin), m_lStep(lStep), m_bToneAsClass1(bToneAsClass1)
    {
    }
    NTSTATUS GetSwitch(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucValue) override;
    NTSTATUS SetSwitch(ULONG ulControlSelector, ULONG ulChannel, UCHAR ucValue) override;
    NTSTATUS GetChannelCount(ULONG ulControlSelector, PULONG pulCount) override;
    NTSTATUS GetLevel(ULONG ulControlSelector, ULONG ulChannel, PLONG plValue) override;
    NTSTATUS SetLevel(ULONG ulControlSelector, ULONG ulChannel, LONG lValue) override;
    NTSTATUS GetRange(ULONG ulControlSelector, PLONG plMax, PLONG plMin, PLONG plStep) override;

protected:
    // Logical channel to channel number: these chips number their channels as they list
    // them; the codec-register chip exchanges them as class 1.0 does.
    virtual NTSTATUS LevelChannel(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucChannel);

private:
    BOOLEAN UsesForm(ULONG ulControlSelector) const;

    ChipLevelForm m_Form;
    LONG m_lMax;
    LONG m_lMin;
    LONG m_lStep;
    BOOLEAN m_bToneAsClass1;
};

// The chip-family entity factories for the AudioControl walk (nullptr: the class 1.0
// entity). pucDescriptor is a whole class-specific descriptor.
CAudioEntity* NewR3KAEntity(PVOID pvContext, const UCHAR* pucDescriptor, ULONG ulTag);
CAudioEntity* NewR3KDEntity(PVOID pvContext, const UCHAR* pucDescriptor, ULONG ulTag);
