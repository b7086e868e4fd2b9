// CSoftwareMute: the mute node the driver adds to a path whose two pins have nothing
// between them. It lives in the node list like the device's nodes and runs on the
// engine's audio as a processing element.
#pragma once
#include "model/TopologyElement.h"

#define SOFTWARE_MUTE_CHANNELS 8

class CSoftwareMute : public CTopologyElement, public ISwitchControl {
public:
    CSoftwareMute() : CTopologyElement(nullptr) {}
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    // PASSIVE_LEVEL. Node ID, the one source, and the channel count (0: master only).
    NTSTATUS Create(LONG lNodeId, LONG lSource, ULONG ulChannels);

    // ISwitchControl: channel 0 is the master; values are 0 or 1.
    NTSTATUS GetValue(ULONG ulChannel, PUCHAR pucValue) override;
    NTSTATUS SetValue(ULONG ulChannel, UCHAR ucValue) override;
    ULONG GetChannelCount() override { return m_ulChannels; }
    NTSTATUS Allocate(ULONG ulChannelCount) override;

    // Any channel muted (read at DISPATCH_LEVEL by the processing pass).
    BOOLEAN IsMuted() const;

private:
    ULONG m_ulChannels{};
    UCHAR m_aucValues[SOFTWARE_MUTE_CHANNELS + 1]{};
};
