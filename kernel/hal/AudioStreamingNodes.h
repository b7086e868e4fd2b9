// CSoftwareMute: the mute node the driver adds to a path whose two pins have nothing
// between them. It lives in the node list like the device's nodes; the device never sees
// it: the stream engine runs it over the endpoint's audio as a processing element.
#pragma once
#include "dsp/StreamProcessor.h"
#include "model/TopologyElement.h"

class CSoftwareMute : public CTopologyElement, public ISwitchControl, public IControlState, public IStreamProcessor {
public:
    CSoftwareMute() : CTopologyElement(nullptr) {}
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    // PASSIVE_LEVEL. Node ID and the one source.
    NTSTATUS Create(LONG lNodeId, LONG lSource);

    // ISwitchControl: one channel (0), values 0 or 1, held in the node only.
    NTSTATUS GetValue(ULONG ulChannel, PUCHAR pucValue) override;
    NTSTATUS SetValue(ULONG ulChannel, UCHAR ucValue) override;
    ULONG GetChannelCount() override { return 1; }
    NTSTATUS Allocate(ULONG ulChannelCount) override;

    // IControlState: the output type the value belongs to; the value itself stays.
    NTSTATUS LoadState(ULONG ulSelection, PCALLBACK_OBJECT pCallbackObject) override;

    // IStreamProcessor
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* pFormat, PVOID pvData, ULONG ulFrames) override;
    BOOLEAN PassesThrough(const WAVEFORMATEXTENSIBLE*) override { return ReadUCharAcquire(&m_ucMuted) == 0; }
    NTSTATUS StreamStopped() override { return STATUS_SUCCESS; }

private:
    // Written by property requests at PASSIVE_LEVEL, read by the pass at DISPATCH_LEVEL:
    // one byte, so a pass sees either the old or the new value, never a mix.
    volatile UCHAR m_ucMuted{};
    ULONG m_ulSelection{};
};
