// CMiniportTopology: the topology miniport of the device. At Init it turns
// the HAL's node list into filter pins (terminal elements), KS nodes (every other
// element but clocks) and the connections between them, publishes them as the filter
// descriptor, and turns the HAL's control-change notifications into KS events.
#pragma once
#include "common/Unknown.h"
#include "model/ModelInterfaces.h"

#define POOLTAG_TOPOLOGY_MINIPORT 'TOPO'

// Capacity of the subdevice name buffer, in wide characters.
#define TOPOLOGY_SUBDEVICE_NAME_CHARS 51

// What the property and event handlers need of the miniport behind a request. Private:
// the handlers reach it by QueryInterface on the request's MajorTarget, never by a cast.
DEFINE_GUID(IID_ITopologyFilter, 0x23450939, 0x73FB, 0x4E62, 0x9B, 0xE8, 0xDF, 0x19, 0xCD, 0x8E, 0x22, 0x40);

struct ITopologyFilter : IUnknown {
    STDMETHOD_(ULONG, GetNodeCount)() PURE;
    // The node's element, borrowed from the node list (which holds a reference).
    STDMETHOD_(NTSTATUS, GetNodeElement)(ULONG ulNode, PAUDIOELEMENT* ppElement) PURE;
    STDMETHOD_(ULONG, GetPinCount)() PURE;
    // The pin's element, borrowed from the pin list.
    STDMETHOD_(NTSTATUS, GetPinElement)(ULONG ulPin, PAUDIOELEMENT* ppElement) PURE;
    // The port's IPortEvents, borrowed; null when the port has none.
    STDMETHOD_(PPORTEVENTS, GetPortEvents)() PURE;
};
typedef ITopologyFilter* PTOPOLOGYFILTER;

// One element of the pin or node list and its index (its list position).
typedef struct _TopologyEntry {
    PAUDIOELEMENT pElement;  // one reference
    ULONG ulIndex;
} TopologyEntry, *PTopologyEntry;

class CMiniportTopology : public IMiniportTopology,
                          public IPowerNotify,
                          public IMiniportInfo,
                          public ITopologyFilter,
                          public CUnknown {
public:
    explicit CMiniportTopology(PUNKNOWN pUnknownOuter);
    ~CMiniportTopology() override;
    IMPLEMENT_STD_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) override;

    // IMiniport
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* ppDescription) override;
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    // IMiniportTopology
    NTSTATUS Init(PUNKNOWN pUnknownAdapter, PRESOURCELIST pResourceList, PPORTTOPOLOGY pPort) override;
    // IPowerNotify
    void PowerChangeNotify(POWER_STATE PowerState) override;
    // IMiniportInfo
    NTSTATUS MapPin(PLONG plId) override;
    NTSTATUS GetSubdeviceName(PWSTR* ppwszName) override;
    // ITopologyFilter
    ULONG GetNodeCount() override { return m_ulNodeCount; }
    NTSTATUS GetNodeElement(ULONG ulNode, PAUDIOELEMENT* ppElement) override;
    ULONG GetPinCount() override { return m_ulPinCount; }
    NTSTATUS GetPinElement(ULONG ulPin, PAUDIOELEMENT* ppElement) override;
    PPORTEVENTS GetPortEvents() override { return m_pPortEvents; }

    // The current device power state (1..4 for D0..D3).
    DEVICE_POWER_STATE GetPowerState() const { return m_PowerState; }

private:
    // The HAL's control-change notification (context = the miniport).
    static VOID HalCallback(PVOID pvContext, PVOID pvArgument1, PVOID pvArgument2);
    VOID OnHalNotification(const HalNotification* pNotification);

    NTSTATUS BuildLists();
    NTSTATUS BuildFilterDescriptor();
    NTSTATUS BuildPinDescriptors();
    NTSTATUS DescribePin(ULONG ulPin, PPCPIN_DESCRIPTOR pDescriptor);
    NTSTATUS BuildNodeDescriptors();
    NTSTATUS BuildConnections();
    NTSTATUS ConnectNodeInputs(ULONG ulNode, PUCHAR pucState);
    NTSTATUS AddConnection(ULONG ulFromNode, ULONG ulFromPin, ULONG ulToNode, ULONG ulToPin);
    NTSTATUS BuildSubdeviceName();
    BOOLEAN FindNodeById(LONG lId, PULONG pulNode) const;
    BOOLEAN FindPinById(LONG lId, PULONG pulPin) const;
    VOID FreeDescriptors();
    VOID ReleaseLists();
    VOID ReleaseAll();

    PPCFILTER_DESCRIPTOR m_pFilterDescriptor{};  // &m_FilterDescriptor once built
    PCFILTER_DESCRIPTOR m_FilterDescriptor{};
    PPCPIN_DESCRIPTOR m_pPinDescriptors{};       // 'TOPO'
    PPCNODE_DESCRIPTOR m_pNodeDescriptors{};     // 'TOPO'
    PPCCONNECTION_DESCRIPTOR m_pConnections{};   // 'TOPO'; the connection list
    ULONG m_ulConnectionCapacity{};
    PPORTTOPOLOGY m_pPort{};
    PPORTEVENTS m_pPortEvents{};
    PWSTR m_pwszSubdeviceName{};                 // 'TOPO', TOPOLOGY_SUBDEVICE_NAME_CHARS
    PVOID m_pvCallbackRegistration{};
    DEVICE_POWER_STATE m_PowerState{};
    PAUDIOHAL m_pHal{};
    PTopologyEntry m_pPins{};                    // 'TOPO', non-paged
    PTopologyEntry m_pNodes{};                   // 'TOPO', non-paged: the HAL callback searches it
    ULONG m_ulPinCount{};
    ULONG m_ulNodeCount{};
    ULONG m_ulConnectionCount{};
    // Registry-named pins: one 16-byte name per pin (see BuildPinDescriptors).
    GUID* m_pPinNames{};                         // 'TOPO'
};

// The creation function (declared for the adapter in adapter/UsbAudioAdapter.h).
NTSTATUS CreateMiniportTopology(PUNKNOWN* ppMiniport, PUNKNOWN pUnknownOuter);
