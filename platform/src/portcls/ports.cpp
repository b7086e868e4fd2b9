// The two port kinds the adapter creates with PcNewPort, and the unregistration they
// offer the adapter.
#include <atomic>

#include "device_context.h"
#include "port.h"

namespace platform::portcls {

namespace {

// This is the version the port library reports. setPortClsVersion stores it and
// currentPortClsVersion loads it. Being atomic, a store on one thread and a load on another do not
// race.
std::atomic<DWORD> gVersion{static_cast<DWORD>(kVersionWin10)};

class TopologyPort final : public Port<IPortTopology, IMiniportTopology> {
public:
    TopologyPort() : Port(SubdeviceKind::Topology, IID_IPortTopology, IID_IMiniportTopology) {}
};

class WaveCyclicPort final : public Port<IPortWaveCyclic, IMiniportWaveCyclic> {
public:
    WaveCyclicPort() : Port(SubdeviceKind::WaveCyclic, IID_IPortWaveCyclic, IID_IMiniportWaveCyclic) {}

    // Services the group's members at once. A null group is ignored rather than dereferenced.
    void Notify(PSERVICEGROUP ServiceGroup) override
    {
        if (ServiceGroup != nullptr) {
            ServiceGroup->RequestService();
        }
    }
};

} // namespace

DWORD currentPortClsVersion() { return gVersion.load(); }

// Fails with STATUS_INVALID_PARAMETER when the device has no context or the port is not a
// PortCore. It fails with STATUS_NOT_FOUND when unregisterSubdevice reports that nothing was
// removed.
NTSTATUS unregisterSubdeviceOf(PDEVICE_OBJECT device, PUNKNOWN port)
{
    PAGED_CODE();
    DeviceContext* context = contextOf(device);
    PortCore* core = PortCore::from(port);
    if (context == nullptr || core == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return unregisterSubdevice(*context, core) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS unregisterPhysicalConnectionOf(PDEVICE_OBJECT device, PUNKNOWN from, ULONG fromPin, PUNKNOWN to, ULONG toPin)
{
    PAGED_CODE();
    DeviceContext* context = contextOf(device);
    PortCore* fromCore = PortCore::from(from);
    PortCore* toCore = PortCore::from(to);
    if (context == nullptr || fromCore == nullptr || toCore == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The lock covers both the erase and the activity record. erase_if removes every record
    // matching all four fields, so a connection registered twice is removed in one call.
    std::lock_guard lock(context->mutex);
    auto removed = std::erase_if(context->connections, [&](const ConnectionRecord& connection) {
        return connection.from == fromCore && connection.fromPin == fromPin && connection.to == toCore &&
               connection.toPin == toPin;
    });
    if (removed == 0) {
        return STATUS_NOT_FOUND;
    }
    // Activity is recorded only when a record was removed. The names come from each core's
    // subdeviceName.
    recordConnection(DriverActivityKind::ConnectionUnregistered, fromCore->subdeviceName(), fromPin,
                     toCore->subdeviceName(), toPin);
    return STATUS_SUCCESS;
}

} // namespace platform::portcls

namespace platform {

void setPortClsVersion(DWORD version) { portcls::gVersion = version; }
DWORD portClsVersion() { return portcls::currentPortClsVersion(); }

} // namespace platform

// Only the wave-cyclic and topology class IDs produce a port. Any other ID clears *OutPort, so the
// caller never keeps a stale pointer.
extern "C" NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId)
{
    PAGED_CODE();
    using namespace platform::portcls;
    if (OutPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(ClassId, CLSID_PortWaveCyclic)) {
        *OutPort = new WaveCyclicPort;
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(ClassId, CLSID_PortTopology)) {
        *OutPort = new TopologyPort;
        return STATUS_SUCCESS;
    }
    *OutPort = nullptr;
    return STATUS_INVALID_PARAMETER;
}
