// The class 2.0 entities of their own: the clock source with its Clock node, the feature
// unit, and the controls only class 2.0 units have (the input gain pad, the product's
// switch and the software volume, the last two described by the unit's memory block).
// Terminals, selector, mixer and extension units are the class 1.0 classes marked as
// class 2.0 (AudioEntity.h).
#pragma once
#include "AudioEntity.h"
#include "ClockSource.h"
#include "ControlNodes.h"
#include "hal/AudioStreamingParse.h"

class CUac2ClockSource;

// The hidden topology element of a clock source (node kind Clock).
class CClockNode : public CTopologyElement, public IClockSource {
public:
    CClockNode() : CTopologyElement(nullptr) {}
    ~CClockNode() override;
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    // pEntity is not counted: the entity owns its node.
    VOID Bind(LONG lNodeId, CUac2ClockSource* pEntity);
    // The entity reports every frequency the device accepted.
    VOID RecordFrequency(ULONG ulFrequency) { m_ulCurrentFrequency = ulFrequency; }

    NTSTATUS GetFrequencies(PULONG pulCount, PULONG pulFrequencies) override;
    NTSTATUS GetFrequencyCount(PULONG pulCount) override;
    NTSTATUS SetFrequency(ULONG ulFrequency) override;
    NTSTATUS GetFrequency(PULONG pulFrequency) override;
    NTSTATUS GetClockValid(PUCHAR pucValid) override;
    NTSTATUS SetFrequencyList(ULONG ulCount, const ULONG* pulFrequencies) override;

private:
    CUac2ClockSource* m_pEntity{};
    PULONG m_pulFrequencies{};  // non-paged, 'cloc'
    ULONG m_ulFrequencyCount{};
    ULONG m_ulCurrentFrequency{};
};

// Clock source descriptor: bClockID 3, bmAttributes 4, bmControls 5, bAssocTerminal 6.
class CUac2ClockSource : public CAudioEntity, public IClockSource {
public:
    CUac2ClockSource() : CAudioEntity(nullptr) {}
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    NTSTATUS BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph) override;

    NTSTATUS GetFrequencies(PULONG pulCount, PULONG pulFrequencies) override;
    NTSTATUS GetFrequencyCount(PULONG pulCount) override;
    NTSTATUS SetFrequency(ULONG ulFrequency) override;
    NTSTATUS GetFrequency(PULONG pulFrequency) override;
    NTSTATUS GetClockValid(PUCHAR pucValid) override;
    NTSTATUS SetFrequencyList(ULONG, const ULONG*) override { return STATUS_INVALID_DEVICE_REQUEST; }

private:
    CClockNode* m_pNode{};  // not counted: held by the element list
};

#define POOLTAG_VTAG 'VTag'
#define UAC2_FU_PRODUCT_SWITCH 0x90
#define UAC2_FU_SOFTWARE_VOLUME 0x82
// Channel value that addresses every channel of an input gain pad.
#define LEVEL_ALL_CHANNELS 0xFFFFFFFFu

// Feature unit descriptor (class 2.0): bUnitID 3, bSourceID 4, bmaControls from 5 in
// 4-byte entries (master first), iFeature last. Each control has a 2-bit field.
class CUac2FeatureUnit : public CAudioEntity, public IFeatureUnitSwitch, public IFeatureUnitLevel {
public:
    CUac2FeatureUnit() : CAudioEntity(nullptr) {}
    ~CUac2FeatureUnit() override;
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    IMP_IFeatureUnitControls

    BOOLEAN HasControl(ULONG ulControlSelector);
    NTSTATUS ChannelNumber(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucChannel);

private:
    ULONG EntryCount(ULONG ulControlSelector);
    ULONG EntryField(ULONG ulEntry, ULONG ulControlSelector);  // the control's 2-bit field
    BOOLEAN EntryReadable(ULONG ulEntry, ULONG ulControlSelector) { return (EntryField(ulEntry, ulControlSelector) & 1) != 0; }
    VOID ReadMemoryBlock();
    NTSTATUS ReadValue(UCHAR ucRequest, ULONG ulControlSelector, UCHAR ucChannel, PLONG plValue, ULONG ulAt);
    NTSTATUS AddControl(PAUDIOHAL pHal, PAUDIOGRAPH pGraph, ULONG ulControlSelector, LONG lKind);

    PUCHAR m_pucMemory{};  // the memory block, 'UA20'; null when the device has none
    ULONG m_cbMemory{};
};

// Input gain pad: a level control whose channel LEVEL_ALL_CHANNELS sets every channel.
class CInputGainPad : public CLevelControl {
public:
    NTSTATUS GetValue(ULONG ulChannel, PLONG plValue) override;
    NTSTATUS SetValue(ULONG ulChannel, LONG lValue) override;
};

// The product's switch: the device decides; only an accepted value is kept.
class CVendorSwitch : public CSwitchControl {
public:
    NTSTATUS SetValue(ULONG ulChannel, UCHAR ucValue) override;
};

// Software volume: the device keeps the level, the driver applies it to the audio as a
// per-channel linear gain.
class CSoftwareVolume : public CLevelControl, public ISoftwareVolume, public IStreamProcessor {
public:
    ~CSoftwareVolume() override;
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    // After CLevelControl::Create: the gains of the loaded values.
    NTSTATUS CreateGains();

    NTSTATUS SetValue(ULONG ulChannel, LONG lValue) override;
    NTSTATUS Refresh() override;

    NTSTATUS NoOperation() override { return STATUS_SUCCESS; }
    NTSTATUS SetSelectedInput(ULONG ulSelection) override
    {
        WriteULongRelease(&m_ulSelectedInput, ulSelection);
        return STATUS_SUCCESS;
    }
    NTSTATUS SetInputNumber(ULONG ulInput) override
    {
        m_ulInputNumber = ulInput;
        return STATUS_SUCCESS;
    }
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* pFormat, PVOID pvData, ULONG ulFrames) override;
    BOOLEAN PassesThrough(const WAVEFORMATEXTENSIBLE* pFormat) override;
    NTSTATUS StreamStopped() override { return STATUS_SUCCESS; }  // a gain table keeps no per-run state

    FLOAT GetGain(ULONG ulChannel) const { return ulChannel < m_ulGainCount ? m_pfGains[ulChannel] : 1.0f; }

protected:
    // Whether the gains act on the audio now: while the selector this node sits behind
    // has its input selected (both 0 when no selector wired it).
    virtual BOOLEAN ProcessesNow() const { return m_ulInputNumber == ReadULongAcquire(&m_ulSelectedInput); }

private:
    VOID StoreGain(ULONG ulChannel, LONG lValue);

    FLOAT* m_pfGains{};  // non-paged, 'VTag': read by the processing pass at DISPATCH_LEVEL
    ULONG m_ulGainCount{};
    volatile ULONG m_ulSelectedInput{};
    ULONG m_ulInputNumber{};
};
