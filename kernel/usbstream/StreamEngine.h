// CStreamEngine: the part of a USB stream that represents one audio endpoint to the rest
// of the driver: formats, elements, attached entities, the client lists, the name, the
// engine callback object and the processing pass over the endpoint's audio.
#pragma once
#include "common/Unknown.h"
#include "dsp/ProcessingPass.h"
#include "dsp/StreamProcessor.h"
#include "usbstream/USBStreamInterface.h"

#define STREAM_ENGINE_TAG 'Stre'
#define STREAM_NAME_CHARS 50
#define WAVE_NO_TOPOLOGY_PIN static_cast<ULONG>(-1)

struct ITerminalInfo;

// A counted list of referenced interface pointers or of pool blocks (non-paged, 'Lis').
class CPointerList {
public:
    CPointerList();
    ~CPointerList();
    NTSTATUS Append(PVOID pvItem);       // PASSIVE_LEVEL
    PVOID Get(ULONG ulIndex) const;      // borrowed
    ULONG Count() const { return m_ulCount; }
    PVOID RemoveAt(ULONG ulIndex);       // returns the item; the caller releases it
    VOID Remove(PVOID pvItem);           // the first occurrence

private:
    struct Node {
        LIST_ENTRY Entry;
        PVOID pvItem;
    };
    LIST_ENTRY m_Head;
    ULONG m_ulCount;
};

// Picks the formats a removal takes out of an engine's lists.
typedef BOOLEAN (*PFNFORMATFILTER)(PCWAVEFORMATEXTENSIBLE pFormat);

class CStreamEngine : public IStreamEngine, public CUnknown, public IProcessingEntities {
public:
    explicit CStreamEngine(PUNKNOWN pUnknownOuter);
    ~CStreamEngine() override;

    // IStreamEngine
    BOOLEAN IsCapture() override { return m_ulCapture != 0; }
    ULONG GetStreamType() override;
    NTSTATUS SetName(PCWSTR pwszName) override;
    NTSTATUS GetName(PWSTR pwszName) override;
    ULONG GetFormatCount() override;
    NTSTATUS GetFormat(ULONG ulIndex, PWAVEFORMATEXTENSIBLE pFormat) override;
    ULONG GetElementCount() override { return m_Elements.Count(); }
    NTSTATUS GetElement(ULONG ulIndex, PUNKNOWN* ppElement) override;
    NTSTATUS SetMiniportFactory(PVOID pfnCreateMiniport, REFCLSID rclsidPort) override;
    NTSTATUS SetTopology(PUNKNOWN pTopologyPort, PUNKNOWN pTopologyMiniport) override;
    NTSTATUS RegisterSubdevices(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUNKNOWN pAdapter) override;
    NTSTATUS UnregisterSubdevices(PDEVICE_OBJECT pDeviceObject) override;
    NTSTATUS CheckFormat(PWAVEFORMATEX pFormat) override;
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION pfnCallback, PVOID pvContext, PVOID* ppvRegistration) override;
    NTSTATUS UnregisterCallback(PVOID pvRegistration) override;
    ULONG Reserved() override { return 0; }
    NTSTATUS Init(BOOLEAN bCapture) override;

    // Element maintenance and attached entities (the HAL, PASSIVE_LEVEL). An attached
    // entity is one that answers IStreamProcessor; the engine keeps that interface.
    NTSTATUS AppendElement(PUNKNOWN pElement);
    NTSTATUS AttachEntity(PUNKNOWN pEntity);
    static BOOLEAN IsStreamProcessor(PUNKNOWN pEntity);
    NTSTATUS PrepareProcessing() { return m_Processor.Prepare(this); }
    // PASSIVE_LEVEL, once the stream has stopped: every attached entity in list order,
    // stopping at the first failure.
    NTSTATUS NotifyStreamStopped();

    // IProcessingEntities: the attached entities run over the endpoint's audio.
    ULONG GetProcessingEntityCount() override { return m_AttachedEntities.Count(); }
    NTSTATUS ProcessEntity(ULONG ulIndex, const WAVEFORMATEXTENSIBLE* pFormat, PVOID pvData, ULONG ulFrames) override;
    BOOLEAN EntityPassesThrough(ULONG ulIndex, const WAVEFORMATEXTENSIBLE* pFormat) override;

    // Same matching rules as the alternate-setting lookup: extensible byte for byte over
    // 18 + cbSize bytes, plain by channels, rate, bits and sub-format tag.
    static BOOLEAN FormatMatches(PCWAVEFORMATEXTENSIBLE pStored, PCWAVEFORMATEX pFormat);

protected:
    // Client lists (under m_ListLock). Ordered inserts fail on a key already present.
    NTSTATUS InsertOrdered(PLIST_ENTRY pHead, PLIST_ENTRY pEntry, PStreamClient pClient, SIZE_T cbEntryOffset);
    NTSTATUS AddFormatToLists(PCWAVEFORMATEXTENSIBLE pFormat);
    // Takes every format the filter picks out of the format and stereo lists (PASSIVE_LEVEL).
    VOID RemoveFormatsFromLists(PFNFORMATFILTER pfnPicks);
    // The list GetFormatCount and GetFormat serve: the stereo list or all formats.
    CPointerList& PublishedFormats();

    // The wave subdevice (PASSIVE_LEVEL).
    BOOLEAN IsJackConnected();
    static BOOLEAN TerminalHasConnectedJack(ITerminalInfo* pTerminal);
    ULONG MapTopologyPin(PUNKNOWN pWaveMiniport);
    NTSTATUS RegisterWaveSubdevice(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PUNKNOWN pAdapter);
    VOID UnregisterWaveSubdevice(PDEVICE_OBJECT pDeviceObject);

    ULONG m_ulCapture;
    PWSTR m_pwszName;
    PPORT m_pWavePort;
    PFNCREATEWAVEMINIPORT m_pfnCreateMiniport;
    GUID m_PortClass;
    PUNKNOWN m_pTopologyPort;
    PUNKNOWN m_pTopologyMiniport;
    ULONG m_ulTopologyPin;
    CPointerList m_AttachedEntities;
    CPointerList m_Elements;
    CPointerList m_Formats;
    CPointerList m_StereoFormats;
    LIST_ENTRY m_RegisteredClients;
    LIST_ENTRY m_AcquiredClients;
    LIST_ENTRY m_RunningClients;
    CSampleProcessor m_Processor;
    KSPIN_LOCK m_ListLock;
    PCALLBACK_OBJECT m_pEngineCallback;
};
