// Interfaces of the audio function model: the topology element every entity and node
// derives from, the entity interfaces the nodes call back into, and the node interfaces.
#pragma once
#include "kernel/hal/AudioHalInterfaces.h"

// Node kinds. Entity kinds are the class-specific descriptor subtypes (2 input
// terminal, 3 output terminal, 4 mixer, 5 selector, 6 feature unit).
enum NodeKind : LONG {
    NodeKindInputPin = 0,
    NodeKindOutputPin = 1,
    NodeKindMute = 2,
    NodeKindVolume = 3,
    NodeKindSelector = 4,
    NodeKindSum = 5,
    NodeKindAgc = 6,
    NodeKindLoudness = 7,
    NodeKindInputGainPad = 8,
    NodeKindBass = 9,
    NodeKindMid = 10,
    NodeKindTreble = 11,
    NodeKindClock = 12,
    NodeKindOutputTypeSelect = 13,
    NodeKindVendorSwitch = 19,
    NodeKindMicSwitch = 20,
};

#define ENTITY_KIND_INPUT_TERMINAL 2
#define ENTITY_KIND_OUTPUT_TERMINAL 3
#define ENTITY_KIND_MIXER_UNIT 4
#define ENTITY_KIND_SELECTOR_UNIT 5
#define ENTITY_KIND_FEATURE_UNIT 6
#define ENTITY_KIND_EXTENSION_UNIT 9   // class 2.0
#define ENTITY_KIND_CLOCK_SOURCE 10    // class 2.0

// Node and entity allocations of the generic class 1.0 model.
#define POOLTAG_UAC1 'UAC1'
#define POOLTAG_AUAT 'AUAT'
#define POOLTAG_TOPO 'Topo'
#define POOLTAG_LIS 'Lis'

// 0x80000000 in a level: minus infinity.
#define LEVEL_MINUS_INFINITY static_cast<LONG>(0x80000000)

// One jack of a terminal, nine ULONGs; the first six and IsConnected are those of
// KSJACK_DESCRIPTION.
typedef struct _JackRecord {
    ULONG ChannelMapping;
    ULONG Color;
    ULONG ConnectionType;
    ULONG GeoLocation;
    ULONG GenLocation;
    ULONG PortConnection;
    ULONG Unused;
    ULONG IsConnected;
    ULONG PresenceDetect;
} JackRecord, *PJackRecord;
static_assert(sizeof(JackRecord) == 36, "JackRecord is 36 bytes");

#define MAX_TERMINAL_KINDS 5

DEFINE_GUID(IID_IAudioElement, 0x200AFF7F, 0x71A4, 0x4FFC, 0xBF, 0x4F, 0x61, 0xF2, 0xB8, 0xA5, 0x22, 0xB5);
DEFINE_GUID(IID_IFeatureUnitSwitch, 0xAE45E80C, 0xD8A3, 0x4E59, 0xB8, 0xDF, 0xC0, 0xEC, 0x0B, 0x62, 0xF3, 0xCC);
DEFINE_GUID(IID_IFeatureUnitLevel, 0x934E9EE1, 0x3402, 0x4AE4, 0xB5, 0x20, 0xE1, 0xE4, 0x92, 0x5F, 0xAC, 0x8E);
DEFINE_GUID(IID_ISelectorControl, 0x524FA5C2, 0x9FBF, 0x4FC8, 0xB8, 0xD2, 0xDC, 0x30, 0x2D, 0xED, 0xB0, 0xDF);
DEFINE_GUID(IID_ITerminalInfo, 0x540C5664, 0x4620, 0x4FDB, 0x9B, 0x81, 0x7E, 0x21, 0x45, 0xD9, 0x5B, 0xE3);
DEFINE_GUID(IID_ISumPinMode, 0x9E3FB612, 0xFCD2, 0x4C51, 0x88, 0xBA, 0xB1, 0xBD, 0x37, 0x34, 0xF1, 0xB5);
DEFINE_GUID(IID_ISwitchControl, 0x8EDE1D42, 0x90E4, 0x4B08, 0x96, 0xEF, 0x7C, 0xBB, 0xC4, 0x72, 0xF9, 0xED);
DEFINE_GUID(IID_ILevelControl, 0xB0446B44, 0x06EB, 0x403F, 0x8B, 0x78, 0xE1, 0xE9, 0x63, 0xDE, 0xA3, 0xCD);
DEFINE_GUID(IID_IOutputTypeSelect, 0xDC7604D8, 0xC1F4, 0x4EA1, 0x81, 0x8C, 0xF7, 0x44, 0x19, 0x1B, 0x5B, 0x18);
DEFINE_GUID(IID_IControlState, 0x03449A8C, 0x92DC, 0x45CA, 0x85, 0x9F, 0xAC, 0x21, 0xAD, 0x70, 0xC5, 0x9F);
// Software volume nodes: a selector tells them which input they sit on.
DEFINE_GUID(IID_ISoftwareVolume, 0xD31296ED, 0x008B, 0x4C8C, 0xA2, 0x39, 0x4E, 0x6B, 0x32, 0x2E, 0x96, 0x26);

struct IAudioElement : IUnknown {
    STDMETHOD_(LONG, GetId)() PURE;
    STDMETHOD_(LONG, GetKind)() PURE;
    STDMETHOD_(ULONG, GetSourceCount)() PURE;
    STDMETHOD_(NTSTATUS, GetSources)(PULONG pulCount, PLONG plSources) PURE;
    STDMETHOD_(NTSTATUS, Apply)() PURE;
    STDMETHOD_(NTSTATUS, Refresh)() PURE;
    STDMETHOD_(NTSTATUS, SetSources)(ULONG ulCount, const LONG* plSources) PURE;
    // Entities only (nodes answer STATUS_NOT_IMPLEMENTED).
    STDMETHOD_(NTSTATUS, InitFromDescriptor)(PVOID pvDescriptor, PAUDIOHAL pHal) PURE;
    STDMETHOD_(NTSTATUS, HandleInterrupt)(ULONG ulControlSelector, ULONG ulChannel, PLONG plNodeId) PURE;
};
typedef IAudioElement* PAUDIOELEMENT;

// What an entity needs of the HAL while it builds its nodes: the node list and the
// entity list (the HAL's own lists; the HAL's IAudioHal is aggregated and cannot be
// asked for them).
struct IAudioGraph {
    virtual NTSTATUS AddNode(PAUDIOELEMENT pElement) = 0;
    virtual NTSTATUS AddEntity(PAUDIOELEMENT pEntity) = 0;
    virtual NTSTATUS FindEntity(LONG lId, PAUDIOELEMENT* ppEntity) = 0;
    virtual ULONG GetAudioEntityCount() = 0;
    virtual PAUDIOELEMENT GetAudioEntityAt(ULONG ulIndex) = 0;  // borrowed, list order
    virtual ULONG GetPoolTag() = 0;  // the variant's tag for entities and nodes

protected:
    ~IAudioGraph() = default;
};
typedef IAudioGraph* PAUDIOGRAPH;

struct IFeatureUnitSwitch : IUnknown {
    STDMETHOD_(NTSTATUS, GetSwitch)(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucValue) PURE;
    STDMETHOD_(NTSTATUS, SetSwitch)(ULONG ulControlSelector, ULONG ulChannel, UCHAR ucValue) PURE;
    STDMETHOD_(NTSTATUS, GetChannelCount)(ULONG ulControlSelector, PULONG pulCount) PURE;
    STDMETHOD_(NTSTATUS, BuildNodes)(PAUDIOHAL pHal, PAUDIOGRAPH pGraph) PURE;
};
typedef IFeatureUnitSwitch* PFEATUREUNITSWITCH;

struct IFeatureUnitLevel : IUnknown {
    STDMETHOD_(NTSTATUS, GetLevel)(ULONG ulControlSelector, ULONG ulChannel, PLONG plValue) PURE;
    STDMETHOD_(NTSTATUS, SetLevel)(ULONG ulControlSelector, ULONG ulChannel, LONG lValue) PURE;
    STDMETHOD_(NTSTATUS, GetRange)(ULONG ulControlSelector, PLONG plMax, PLONG plMin, PLONG plStep) PURE;
    STDMETHOD_(NTSTATUS, GetChannelCount)(ULONG ulControlSelector, PULONG pulCount) PURE;
};
typedef IFeatureUnitLevel* PFEATUREUNITLEVEL;

// The overrides of both feature-unit interfaces, declared once for every feature-unit
// entity class (as portcls's IMP_ macros do for its interfaces).
#define IMP_IFeatureUnitControls                                                                  \
    NTSTATUS GetSwitch(ULONG ulControlSelector, ULONG ulChannel, PUCHAR pucValue) override;      \
    NTSTATUS SetSwitch(ULONG ulControlSelector, ULONG ulChannel, UCHAR ucValue) override;        \
    NTSTATUS GetChannelCount(ULONG ulControlSelector, PULONG pulCount) override;                 \
    NTSTATUS BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph) override;                            \
    NTSTATUS GetLevel(ULONG ulControlSelector, ULONG ulChannel, PLONG plValue) override;         \
    NTSTATUS SetLevel(ULONG ulControlSelector, ULONG ulChannel, LONG lValue) override;           \
    NTSTATUS GetRange(ULONG ulControlSelector, PLONG plMax, PLONG plMin, PLONG plStep) override; \
    NTSTATUS HandleInterrupt(ULONG ulControlSelector, ULONG ulChannel, PLONG plNodeId) override;

struct IControlState : IUnknown {
    STDMETHOD_(NTSTATUS, LoadState)(ULONG ulSelection, PCALLBACK_OBJECT pCallbackObject) PURE;
};
typedef IControlState* PCONTROLSTATE;

// Selector unit (entity) and selector node share this interface; entities answer
// RegisterDependent with STATUS_NOT_IMPLEMENTED.
struct ISelectorControl : IUnknown {
    STDMETHOD_(NTSTATUS, GetSelection)(PULONG pulSelection) PURE;
    STDMETHOD_(NTSTATUS, SetSelection)(ULONG ulSelection) PURE;
    STDMETHOD_(NTSTATUS, GetInputCount)(PULONG pulCount) PURE;
    STDMETHOD_(NTSTATUS, RegisterDependent)(PUNKNOWN pDependent) PURE;
    STDMETHOD_(NTSTATUS, BuildNodes)(PAUDIOHAL pHal, PAUDIOGRAPH pGraph) PURE;
};
typedef ISelectorControl* PSELECTORCONTROL;

// Software volume on paths behind a selector: the node processes only while the selector's
// selected input is the one it sits on (both 0 for a node no selector wired).
struct ISoftwareVolume : IUnknown {
    STDMETHOD_(NTSTATUS, NoOperation)() PURE;
    STDMETHOD_(NTSTATUS, SetSelectedInput)(ULONG ulSelection) PURE;
    STDMETHOD_(NTSTATUS, SetInputNumber)(ULONG ulInput) PURE;
};
typedef ISoftwareVolume* PSOFTWAREVOLUME;

struct ITerminalInfo : IUnknown {
    STDMETHOD_(ULONG, GetCurrentKind)() PURE;
    STDMETHOD_(ULONG, GetKindCount)() PURE;
    STDMETHOD_(NTSTATUS, GetKinds)(ULONG ulCount, PULONG pulKinds) PURE;
    STDMETHOD_(NTSTATUS, SelectKind)(ULONG ulKind) PURE;
    STDMETHOD_(ULONG, GetJackCount)(ULONG ulIndex) PURE;
    STDMETHOD_(NTSTATUS, GetJackDescriptions)(ULONG cbBuffer, PJackRecord pRecords, ULONG ulIndex) PURE;
    STDMETHOD_(NTSTATUS, GetCapabilityRecord)(PStreamCapsRecord pRecord) PURE;
    STDMETHOD_(NTSTATUS, BuildNodes)(PAUDIOHAL pHal, PAUDIOGRAPH pGraph) PURE;
};
typedef ITerminalInfo* PTERMINALINFO;

// The ITerminalInfo overrides every terminal entity declares alike (kinds and jacks of
// its own, no capability record: its pins carry those), with the entity's status handling.
#define IMP_ITerminalEntity                                                                        \
    NTSTATUS GetKinds(ULONG ulCount, PULONG pulKinds) override;                                   \
    NTSTATUS SelectKind(ULONG ulKind) override;                                                   \
    ULONG GetJackCount(ULONG ulIndex) override;                                                   \
    NTSTATUS GetJackDescriptions(ULONG cbBuffer, PJackRecord pRecords, ULONG ulIndex) override;   \
    NTSTATUS GetCapabilityRecord(PStreamCapsRecord) override { return STATUS_NOT_IMPLEMENTED; }   \
    NTSTATUS BuildNodes(PAUDIOHAL pHal, PAUDIOGRAPH pGraph) override;                             \
    NTSTATUS HandleInterrupt(ULONG ulControlSelector, ULONG ulChannel, PLONG plNodeId) override;

struct ISumPinMode : IUnknown {
    STDMETHOD_(NTSTATUS, SetPinMode)(BOOLEAN bPinMode) PURE;
};
typedef ISumPinMode* PSUMPINMODE;

struct ISwitchControl : IUnknown {
    STDMETHOD_(NTSTATUS, GetValue)(ULONG ulChannel, PUCHAR pucValue) PURE;
    STDMETHOD_(NTSTATUS, SetValue)(ULONG ulChannel, UCHAR ucValue) PURE;
    STDMETHOD_(ULONG, GetChannelCount)() PURE;
    STDMETHOD_(NTSTATUS, Allocate)(ULONG ulChannelCount) PURE;
};
typedef ISwitchControl* PSWITCHCONTROL;

struct ILevelControl : IUnknown {
    STDMETHOD_(NTSTATUS, GetValue)(ULONG ulChannel, PLONG plValue) PURE;
    STDMETHOD_(NTSTATUS, SetValue)(ULONG ulChannel, LONG lValue) PURE;
    STDMETHOD_(NTSTATUS, GetRange)(PLONG plMax, PLONG plMin, PLONG plStep) PURE;
    STDMETHOD_(ULONG, GetChannelCount)() PURE;
    STDMETHOD_(NTSTATUS, Allocate)(ULONG ulChannelCount, LONG lMax, LONG lMin, LONG lStep) PURE;
};
typedef ILevelControl* PLEVELCONTROL;

struct IOutputTypeSelect : IUnknown {
    STDMETHOD_(ULONG, GetCurrentKind)() PURE;
    STDMETHOD_(ULONG, GetKindCount)() PURE;
    STDMETHOD_(NTSTATUS, GetKinds)(ULONG ulCount, PULONG pulKinds) PURE;
    STDMETHOD_(NTSTATUS, SelectKind)(ULONG ulKind) PURE;
    STDMETHOD_(BOOLEAN, GetChangePending)() PURE;
    STDMETHOD_(VOID, ClearChangePending)() PURE;
    STDMETHOD_(NTSTATUS, RegisterDependent)(PCONTROLSTATE pDependent) PURE;
    STDMETHOD_(NTSTATUS, Initialize)(PAUDIOHAL pHal, PAUDIOELEMENT pTerminal) PURE;
};
typedef IOutputTypeSelect* POUTPUTTYPESELECT;
