// The class 1.0 entities: feature, selector and mixer units, input and output terminals.
#pragma once
#include "AudioEntity.h"
#include "ClockSource.h"

// Terminal types with their jack kinds.
ULONG InputTerminalKind(USHORT usTerminalType);        // what the terminal reports
ULONG InputTerminalCapsKind(USHORT usTerminalType);    // the stream type of its record
ULONG OutputTerminalKind(USHORT usTerminalType);
BOOLEAN TerminalTypeHasJacks(USHORT usTerminalType);   // input terminals
#define TERMINAL_TYPE_USB_STREAMING 0x0101

// The jacks of one terminal (or of one selectable type of an output terminal).
struct TerminalJacks {
    ULONG ulCount;
    PJackRecord pRecords;  // 'UAC1'
};
// Reads the vendor jack list; a failed read or no jacks leaves the list empty.
NTSTATUS ReadJackList(CAudioEntity* pEntity, TerminalJacks* pJacks);
VOID FreeJackList(TerminalJacks* pJacks);
// Copies the jacks with live presence into pRecords (and into the terminal's own records).
NTSTATUS ReadJacksWithPresence(CAudioEntity* pEntity, TerminalJacks* pJacks, ULONG cbBuffer, PJackRecord pRecords);
// Builds a record from one 8-byte vendor jack entry.
VOID JackRecordFromEntry(ULONG ulChannelMapping, ULONG ulConfiguration, PJackRecord pRecord);

class CSwitchControl;
class CLevelControl;

class CUacFeatureUnit : public CAudioEntity, public IFeatureUnitSwitch, public IFeatureUnitLevel {
public:
    CUacFeatureUnit() : CAudioEntity(nullptr) {}
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    IMP_IFeatureUnitControls

    BOOLEAN HasControl(ULONG ulControlSelector);
    // Logical channel to the channel number on the wire (after the 5/6-7/8 exchange).
    NTSTATUS ChannelNumber(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucChannel);

protected:
    // What the chip-specific units change: which controls get a node and which node
    // class carries them (the class 1.0 switch and level nodes by default).
    virtual BOOLEAN OffersControl(ULONG) { return TRUE; }
    virtual CSwitchControl* NewSwitchNode(ULONG ulTag, ULONG ulControlSelector);
    virtual CLevelControl* NewLevelNode(ULONG ulTag, ULONG ulControlSelector);

    ULONG EntryCount();
    BOOLEAN EntryHas(ULONG ulEntry, ULONG ulControlSelector);
    ULONG EntryOfLogicalChannel(ULONG ulControlSelector, ULONG ulChannel);
    NTSTATUS ReadValue(UCHAR ucRequest, ULONG ulControlSelector, UCHAR ucChannel, PLONG plValue);
};

class CUacSelectorUnit : public CAudioEntity, public ISelectorControl {
public:
    CUacSelectorUnit() : CAudioEntity(nullptr) {}
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    NTSTATUS GetSelection(PULONG pulSelection) override;
    NTSTATUS SetSelection(ULONG ulSelection) override;
    NTSTATUS GetInputCount(PULONG pulCount) override;
    NTSTATUS RegisterDependent(PUNKNOWN) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph) override;
    NTSTATUS HandleInterrupt(ULONG ulControlSelector, ULONG ulChannel, PLONG plNodeId) override;

private:
    USHORT SelectorValue() const;
};

class CUacMixerUnit : public CAudioEntity {
public:
    CUacMixerUnit() : CAudioEntity(nullptr) {}
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph) override;
    NTSTATUS HandleInterrupt(ULONG ulControlSelector, ULONG ulChannel, PLONG plNodeId) override;
};

class CUacInputTerminal : public CAudioEntity, public ITerminalInfo, public IClockLink {
public:
    CUacInputTerminal() : CAudioEntity(nullptr) {}
    ~CUacInputTerminal() override { FreeJackList(&m_Jacks); }
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    ULONG GetCurrentKind() override;
    ULONG GetKindCount() override { return 1; }
    IMP_ITerminalEntity
    // Class 2.0: bCSourceID (byte 7).
    NTSTATUS GetClockSourceId(PULONG pulClockId) override;

private:
    BOOLEAN HasConnectorControl() const;

    USHORT m_usTerminalType{};
    TerminalJacks m_Jacks{};
};

class CUacOutputTerminal : public CAudioEntity, public ITerminalInfo, public IClockLink {
public:
    CUacOutputTerminal() : CAudioEntity(nullptr) {}
    ~CUacOutputTerminal() override;
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    ULONG GetCurrentKind() override { return m_ulCurrentKind; }
    ULONG GetKindCount() override { return m_ulTypeCount; }
    IMP_ITerminalEntity
    // Class 2.0: bCSourceID (byte 8).
    NTSTATUS GetClockSourceId(PULONG pulClockId) override;

private:
    struct SelectableType {
        USHORT usTerminalType;
        ULONG ulKind;
        TerminalJacks Jacks;
    };
    NTSTATUS WriteActiveType(USHORT usTerminalType);
    NTSTATUS ReadActiveType(PUSHORT pusTerminalType);
    ULONG CurrentTypeIndex();
    VOID RefreshPins(LONG lKind);

    USHORT m_usTerminalType{};
    ULONG m_ulCurrentKind{};
    ULONG m_ulTypeCount{};
    SelectableType m_aTypes[MAX_TERMINAL_KINDS]{};
};
