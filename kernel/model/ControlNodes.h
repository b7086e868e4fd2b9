// The control nodes: topology elements that cache a control's values, persist them in
// the Settings key and reach the device through the entity that created them.
#pragma once
#include "hal/InterfaceList.h"
#include "TopologyElement.h"

// What every per-channel control node shares: one cached value per channel (and a spare),
// persisted per output-type selection in the Settings key, read from the device through
// ReadChannel and sent through WriteChannel (the node's SetValue).
template <class TValue>
class CChannelControl : public CTopologyElement, public IControlState {
public:
    CChannelControl() : CTopologyElement(nullptr) {}
    ~CChannelControl() override;

protected:
    virtual NTSTATUS ReadChannel(ULONG ulChannel, TValue* pValue) = 0;
    virtual NTSTATUS WriteChannel(ULONG ulChannel, TValue Value) = 0;

    NTSTATUS AllocateValues(ULONG ulChannelCount);
    // Node number, kind and control selector; reads the device's values, then the
    // persisted ones (selection 0) replace them. The values must be allocated.
    NTSTATUS CreateValues(PAUDIOHAL pHal, LONG lNodeId, LONG lKind, ULONG ulControlSelector);
    NTSTATUS GetCachedValue(ULONG ulChannel, TValue* pValue);
    // Caches one channel's value and persists it under the current selection.
    VOID StoreValue(ULONG ulChannel, TValue Value);
    // Controls of a stereo-or-wider unit show only two channels while the output type is
    // not a speaker-like one (selections 0, 1, 4 and 6 keep all channels).
    ULONG VisibleChannelCount() const;
    NTSTATUS ApplyValues();
    NTSTATUS RefreshValues();
    NTSTATUS LoadValues(ULONG ulSelection, PCALLBACK_OBJECT pCallbackObject);

    ULONG m_ulControlSelector{};
    ULONG m_ulChannels{};
    TValue* m_pValues{};  // 'UAC1', m_ulChannels + 1
    ULONG m_ulSelection{};
    PDEVICE_OBJECT m_pDeviceObject{};
};

// Mute, AGC and Loudness of a feature unit: one byte per channel.
class CSwitchControl : public CChannelControl<UCHAR>, public ISwitchControl {
public:
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    virtual NTSTATUS Create(PAUDIOHAL pHal, PFEATUREUNITSWITCH pUnit, LONG lNodeId, LONG lKind, ULONG ulControlSelector);

    NTSTATUS GetValue(ULONG ulChannel, PUCHAR pucValue) override { return GetCachedValue(ulChannel, pucValue); }
    NTSTATUS SetValue(ULONG ulChannel, UCHAR ucValue) override;
    ULONG GetChannelCount() override { return VisibleChannelCount(); }
    NTSTATUS Allocate(ULONG ulChannelCount) override { return AllocateValues(ulChannelCount); }
    NTSTATUS LoadState(ULONG ulSelection, PCALLBACK_OBJECT pCallbackObject) override
    {
        return LoadValues(ulSelection, pCallbackObject);
    }
    NTSTATUS Apply() override { return ApplyValues(); }
    NTSTATUS Refresh() override { return RefreshValues(); }

protected:
    NTSTATUS ReadChannel(ULONG ulChannel, PUCHAR pucValue) override;
    NTSTATUS WriteChannel(ULONG ulChannel, UCHAR ucValue) override { return SetValue(ulChannel, ucValue); }

    PFEATUREUNITSWITCH m_pUnit{};  // not counted: the entity outlives its nodes' use
};

// Volume, Bass, Mid and Treble: one LONG (1/65536 dB) per channel and a fixed range.
class CLevelControl : public CChannelControl<LONG>, public ILevelControl {
public:
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    virtual NTSTATUS Create(PAUDIOHAL pHal, PFEATUREUNITLEVEL pUnit, LONG lNodeId, LONG lKind, ULONG ulControlSelector);

    NTSTATUS GetValue(ULONG ulChannel, PLONG plValue) override { return GetCachedValue(ulChannel, plValue); }
    NTSTATUS SetValue(ULONG ulChannel, LONG lValue) override;
    NTSTATUS GetRange(PLONG plMax, PLONG plMin, PLONG plStep) override;
    ULONG GetChannelCount() override { return VisibleChannelCount(); }
    NTSTATUS Allocate(ULONG ulChannelCount, LONG lMax, LONG lMin, LONG lStep) override;
    NTSTATUS LoadState(ULONG ulSelection, PCALLBACK_OBJECT pCallbackObject) override
    {
        return LoadValues(ulSelection, pCallbackObject);
    }
    NTSTATUS Apply() override { return ApplyValues(); }
    NTSTATUS Refresh() override { return RefreshValues(); }

    // The value sent for a requested one: clamped to the range and quantised to the step.
    LONG DeviceValue(LONG lValue) const;

protected:
    NTSTATUS ReadChannel(ULONG ulChannel, PLONG plValue) override;
    NTSTATUS WriteChannel(ULONG ulChannel, LONG lValue) override { return SetValue(ulChannel, lValue); }
    NTSTATUS Write(ULONG ulChannel, LONG lValue, PLONG plCached);

    PFEATUREUNITLEVEL m_pUnit{};
    LONG m_lMax{};
    LONG m_lMin{};
    LONG m_lStep{};
};

// Selector: the current input (1-based). Without a unit it is a driver-made one-input
// selector that never reaches the device.
class CSelectorNode : public CTopologyElement, public ISelectorControl {
public:
    CSelectorNode() : CTopologyElement(nullptr) {}
    ~CSelectorNode() override;
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    NTSTATUS Create(PAUDIOHAL pHal, PSELECTORCONTROL pUnit, LONG lNodeId);
    NTSTATUS CreateSoftware(LONG lNodeId, LONG lSource);

    NTSTATUS GetSelection(PULONG pulSelection) override;
    NTSTATUS SetSelection(ULONG ulSelection) override;
    NTSTATUS GetInputCount(PULONG pulCount) override;
    NTSTATUS RegisterDependent(PUNKNOWN pDependent) override;
    NTSTATUS BuildNodes(PAUDIOHAL, PAUDIOGRAPH) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Apply() override;
    NTSTATUS Refresh() override;

private:
    NTSTATUS NotifyDependents(ULONG ulSelection);

    PSELECTORCONTROL m_pUnit{};
    ULONG m_ulInput{};
    ULONG m_ulInputCount{};
    CInterfaceList* m_pDependents{};
    PDEVICE_OBJECT m_pDeviceObject{};
};

// Sum of a mixer unit; in pin mode it shows itself as a capture pin with one fixed jack.
class CSumNode : public CTopologyElement, public ISumPinMode, public ITerminalInfo {
public:
    CSumNode() : CTopologyElement(nullptr) {}
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    NTSTATUS Create(LONG lNodeId, ULONG ulInputCount);

    LONG GetKind() override { return m_bPinMode ? NodeKindInputPin : m_lKind; }
    ULONG GetSourceCount() override { return m_bPinMode ? 0 : m_ulSourceCount; }
    NTSTATUS SetPinMode(BOOLEAN bPinMode) override
    {
        m_bPinMode = bPinMode;
        return STATUS_SUCCESS;
    }

    ULONG GetCurrentKind() override { return 16; }
    ULONG GetKindCount() override { return 1; }
    NTSTATUS GetKinds(ULONG ulCount, PULONG pulKinds) override;
    NTSTATUS SelectKind(ULONG ulKind) override { return ulKind == 16 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; }
    ULONG GetJackCount(ULONG) override { return 1; }
    NTSTATUS GetJackDescriptions(ULONG cbBuffer, PJackRecord pRecords, ULONG ulIndex) override;
    NTSTATUS GetCapabilityRecord(PStreamCapsRecord pRecord) override;
    NTSTATUS BuildNodes(PAUDIOHAL, PAUDIOGRAPH) override { return STATUS_NOT_IMPLEMENTED; }

private:
    BOOLEAN m_bPinMode{};
};

// A terminal's pin: one per input terminal, one per selectable type of an output
// terminal. Keeps its kind, its jacks and its capability record.
class CTerminalPin : public CTopologyElement, public ITerminalInfo {
public:
    CTerminalPin() : CTopologyElement(nullptr) {}
    ~CTerminalPin() override;
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    NTSTATUS Create(LONG lNodeId, LONG lKind, PTERMINALINFO pTerminal, ULONG ulTypeIndex, ULONG ulJackKind,
                    const StreamCapsRecord& Record);

    ULONG GetCurrentKind() override { return m_ulJackKind; }
    ULONG GetKindCount() override { return 1; }
    NTSTATUS GetKinds(ULONG ulCount, PULONG pulKinds) override;
    NTSTATUS SelectKind(ULONG ulKind) override;
    ULONG GetJackCount(ULONG) override { return m_ulJackCount; }
    NTSTATUS GetJackDescriptions(ULONG cbBuffer, PJackRecord pRecords, ULONG ulIndex) override;
    NTSTATUS GetCapabilityRecord(PStreamCapsRecord pRecord) override;
    NTSTATUS BuildNodes(PAUDIOHAL, PAUDIOGRAPH) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Refresh() override;  // re-reads the jacks (with live presence) from the terminal

    ULONG GetTypeIndex() const { return m_ulTypeIndex; }

private:
    PTERMINALINFO m_pTerminal{};  // not counted
    ULONG m_ulTypeIndex{};
    ULONG m_ulJackKind{};
    ULONG m_ulJackCount{};
    PJackRecord m_pJacks{};
    StreamCapsRecord m_Record{};
};

// Output-type selection of an output terminal with several selectable types.
class COutputTypeSelector : public CTopologyElement, public IOutputTypeSelect {
public:
    COutputTypeSelector() : CTopologyElement(nullptr) {}
    ~COutputTypeSelector() override;
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    NTSTATUS Create(LONG lNodeId);

    ULONG GetCurrentKind() override;
    ULONG GetKindCount() override { return m_ulKindCount; }
    NTSTATUS GetKinds(ULONG ulCount, PULONG pulKinds) override;
    NTSTATUS SelectKind(ULONG ulKind) override;
    BOOLEAN GetChangePending() override { return m_bChangePending; }
    VOID ClearChangePending() override { m_bChangePending = FALSE; }
    NTSTATUS RegisterDependent(PCONTROLSTATE pDependent) override;
    NTSTATUS Initialize(PAUDIOHAL pHal, PAUDIOELEMENT pTerminal) override;
    NTSTATUS Refresh() override;

private:
    PAUDIOHAL m_pHal{};
    PAUDIOELEMENT m_pTerminalElement{};  // not counted
    PTERMINALINFO m_pTerminal{};         // not counted
    ULONG m_aulKinds[MAX_TERMINAL_KINDS]{};
    ULONG m_ulKindCount{};
    ULONG m_ulCurrentKind{};
    BOOLEAN m_bChangePending{};
    CInterfaceList* m_pDependents{};
    PDEVICE_OBJECT m_pDeviceObject{};
};

// Creates a node object with the HAL's pool tag and one reference.
template <class T>
T* NewNode(ULONG ulTag)
{
    T* pNode = new (NonPagedPool, ulTag) T();
    if (pNode != nullptr) {
        pNode->NonDelegatingAddRef();
    }
    return pNode;
}

// Switch/level notification: {1, 1, node ID, 0} on the callback object.
VOID NotifyControlChange(PCALLBACK_OBJECT pCallbackObject, LONG lNodeId);
