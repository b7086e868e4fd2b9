// CMiniportWaveCyclic: the wave filter of one stream engine. It publishes the engine's
// formats as data ranges, describes the filter, negotiates formats with the port and
// creates the wave streams of its pins.
#pragma once
#include "common/Unknown.h"
#include "usbstream/StreamEngineInterface.h"

#define WAVE_MINIPORT_TAG 'WAVC'
#define WAVE_SUBDEVICE_NAME_CHARS 51   // 102 bytes with the terminator
#define WAVE_MAX_PINS 3
#define WAVE_MAX_NODES 3
#define WAVE_MAX_CONNECTIONS 5
#define WAVE_INTERSECTION_SIZE 104     // KSDATAFORMAT + WAVEFORMATEXTENSIBLE
#define WAVE_DSOUND_INTERSECTION_SIZE 112

inline ULONG WaveMin(ULONG ulA, ULONG ulB) { return ulA < ulB ? ulA : ulB; }
inline ULONG WaveMax(ULONG ulA, ULONG ulB) { return ulA > ulB ? ulA : ulB; }

// Creates the wave miniport of the engine at ulEngineIndex; returns its non-delegating
// unknown with one reference. Matches PFNCREATEWAVEMINIPORT.
NTSTATUS CreateMiniportWaveCyclic(PUNKNOWN* ppUnknown, REFCLSID rclsid, PUNKNOWN pUnknownOuter, POOL_TYPE PoolType,
                                  ULONG ulEngineIndex);

class CMiniportWaveCyclic : public IMiniportWaveCyclic, public IMiniportInfo, public IPowerNotify, public CUnknown {
public:
    CMiniportWaveCyclic(PUNKNOWN pUnknownOuter, ULONG ulEngineIndex);
    ~CMiniportWaveCyclic() override;

    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    // IMiniport
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* ppDescription) override;
    NTSTATUS DataRangeIntersection(ULONG ulPinId, PKSDATARANGE pClientRange, PKSDATARANGE pMyRange,
                                   ULONG ulOutputLength, PVOID pvResultantFormat, PULONG pulResultLength) override;
    // IMiniportWaveCyclic
    NTSTATUS Init(PUNKNOWN pUnknownAdapter, PRESOURCELIST pResourceList, PPORTWAVECYCLIC pPort) override;
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* ppStream, PUNKNOWN pOuterUnknown, POOL_TYPE PoolType, ULONG ulPin,
                       BOOLEAN bCapture, PKSDATAFORMAT pDataFormat, PDMACHANNEL* ppDmaChannel,
                       PSERVICEGROUP* ppServiceGroup) override;
    // IMiniportInfo
    NTSTATUS MapPin(PLONG plId) override;
    NTSTATUS GetSubdeviceName(PWSTR* ppwszName) override;
    // IPowerNotify
    void PowerChangeNotify(POWER_STATE PowerState) override;

    // What the streams use. ExtractFormat copies the wave format out of a data format and
    // has the engine accept it (PASSIVE_LEVEL).
    NTSTATUS ExtractFormat(PKSDATAFORMAT pDataFormat, PWAVEFORMATEXTENSIBLE pFormat);
    PPORTWAVECYCLIC GetPort() const { return m_pPort; }
    VOID StreamClosed(ULONG ulPin);

    // The private property's handler (filter automation table).
    static NTSTATUS PropertyHandlerStreamInfo(PPCPROPERTY_REQUEST pRequest);

private:
    NTSTATUS BuildDataRanges();
    NTSTATUS BuildFilterDescriptor();
    VOID FreeDescriptions();
    BOOLEAN HasSpdifPin() const { return m_ulSpdifRangeCount != 0 && m_PinCount == WAVE_MAX_PINS; }
    // Engine formats, limited to stereo for headphone-like render engines.
    NTSTATUS GetEngineFormat(ULONG ulIndex, PWAVEFORMATEXTENSIBLE pFormat) { return m_pEngine->GetFormat(ulIndex, pFormat); }
    NTSTATUS CompleteFromEngine(PWAVEFORMATEXTENSIBLE pResult);
    ULONG ReadDefaultRate();
    NTSTATUS IntersectSpdif(PKSDATARANGE_AUDIO pClient, PKSDATARANGE_AUDIO pMine, ULONG ulOutputLength,
                            PVOID pvResult, PULONG pulResultLength);
    NTSTATUS IntersectPcm(PKSDATARANGE_AUDIO pClient, PKSDATARANGE_AUDIO pMine, ULONG ulOutputLength,
                          PVOID pvResult, PULONG pulResultLength);

    PCFILTER_DESCRIPTOR m_FilterDescriptor;
    BOOLEAN m_bDescribed;
    PCPIN_DESCRIPTOR m_Pins[WAVE_MAX_PINS];
    ULONG m_PinCount;
    PCNODE_DESCRIPTOR m_Nodes[WAVE_MAX_NODES];
    PCCONNECTION_DESCRIPTOR m_Connections[WAVE_MAX_CONNECTIONS];
    GUID m_Categories[3];
    KSDATARANGE m_BridgeRange;
    PKSDATARANGE m_pBridgeRangeList[1];
    PPORTWAVECYCLIC m_pPort;
    WCHAR m_wszSubdeviceName[WAVE_SUBDEVICE_NAME_CHARS];
    PAUDIOHAL m_pHal;
    PSTREAMENGINE m_pEngine;
    ULONG m_ulEngineIndex;
    ULONG m_ulRenderOpen;
    ULONG m_ulCaptureOpen;
    ULONG m_ulInitialised;
    KEVENT m_NoStreamsEvent;
    LONG m_lOpenStreams;
    KSPIN_LOCK m_OpenLock;  // the open flags and the count change together
    PKSDATARANGE_AUDIO m_pDataRanges;
    ULONG m_ulDataRangeCount;
    PKSDATARANGE* m_ppStreamingRanges;
    ULONG m_ulStreamingRangeCount;
    PKSDATARANGE* m_ppSpdifRanges;
    ULONG m_ulSpdifRangeCount;
    ULONG m_ulDevicePowerState;
};
