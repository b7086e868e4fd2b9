// Ports, subdevices and physical connections as the adapter registers them, and what
// the port class tells the miniports about device power.
#include <platform/io_manager.h>

#include "portcls/portcls_fixture.h"

namespace {

using platform::SubdeviceKind;

// Scans the list in order and returns a pointer to the first entry whose name matches exactly, or
// nullptr if none does. The pointer points into the vector the caller passed, so it is valid only
// while that vector lives.
const platform::PortClsSubdevice* findSubdevice(const std::vector<platform::PortClsSubdevice>& subdevices,
                                                const std::u16string& name)
{
    for (const auto& subdevice : subdevices) {
        if (subdevice.name == name) {
            return &subdevice;
        }
    }
    return nullptr;
}

// A link the I/O manager no longer knows counts as not enabled, the same as a link that is still
// registered but disabled. The checks below therefore pass whether an interface was disabled or
// removed.
bool interfaceEnabled(const std::u16string& link)
{
    auto found = platform::Machine::current().io().interfaceByLink(link);
    return found && found->enabled;
}

// Every category in a subdevice's descriptor must have exactly one interface link. That link must
// be enabled, must carry the category GUID at the same index, and must have the subdevice's name
// as its reference string.
TEST_F(PortClsTest, EachSubdeviceGetsOneEnabledInterfacePerFilterCategory)
{
    ASSERT_EQ(startDevice(), STATUS_SUCCESS);
    const auto subdevices = platform::portClsSubdevices(fdo());
    // The loop below names both subdevices, so this count also shows that the device exposes no
    // others.
    ASSERT_EQ(subdevices.size(), 2u);
    struct Case { std::u16string name; SubdeviceKind kind; };
    for (const Case& c : {Case{u"Topology", SubdeviceKind::Topology}, Case{u"Wave", SubdeviceKind::WaveCyclic}}) {
        const auto* subdevice = findSubdevice(subdevices, c.name);
        ASSERT_NE(subdevice, nullptr);
        EXPECT_EQ(subdevice->kind, c.kind);
        // The sizes are checked before the loop so that index i stays in range for both
        // interfaceLinks and Categories.
        ASSERT_EQ(subdevice->interfaceLinks.size(), subdevice->descriptor->CategoryCount);
        for (ULONG i = 0; i < subdevice->descriptor->CategoryCount; ++i) {
            auto found = platform::Machine::current().io().interfaceByLink(subdevice->interfaceLinks[i]);
            ASSERT_TRUE(found.has_value());
            EXPECT_TRUE(found->enabled);
            // Links and categories are matched by position, so the i-th link belongs to the i-th
            // category.
            EXPECT_TRUE(IsEqualGUID(found->classGuid, subdevice->descriptor->Categories[i]));
            EXPECT_EQ(found->referenceString, c.name);
        }
    }
}

TEST_F(PortClsTest, UnregisteringDisablesTheSubdevicesInterfacesAndRemovalTheRest)
{
    ASSERT_EQ(startDevice(), STATUS_SUCCESS);
    const auto subdevices = platform::portClsSubdevices(fdo());
    // The link lists are copied now because, once Wave is unregistered, the subdevice list no
    // longer has a Wave entry to read them from.
    const auto waveLinks = findSubdevice(subdevices, u"Wave")->interfaceLinks;
    const auto topologyLinks = findSubdevice(subdevices, u"Topology")->interfaceLinks;

    PUNREGISTERSUBDEVICE unregister = nullptr;
    ASSERT_EQ(wavePort->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister)),
              STATUS_SUCCESS);
    PPORT port = wavePort;
    // The added reference keeps the port object alive after unregistering drops the registration's
    // reference. It is balanced by the Release after the checks.
    port->AddRef();  // the subdevice's reference goes with the registration
    EXPECT_EQ(unregister->UnregisterSubdevice(fdo(), port), STATUS_SUCCESS);
    // Unregistering the same port a second time is reported as not found, not as success.
    EXPECT_EQ(unregister->UnregisterSubdevice(fdo(), port), STATUS_NOT_FOUND);
    unregister->Release();

    for (const auto& link : waveLinks) {
        EXPECT_FALSE(interfaceEnabled(link));
    }
    // Only the unregistered subdevice's interfaces are disabled; Topology's stay enabled until the
    // device is removed.
    for (const auto& link : topologyLinks) {
        EXPECT_TRUE(interfaceEnabled(link));
    }
    EXPECT_EQ(findSubdevice(platform::portClsSubdevices(fdo()), u"Wave"), nullptr);
    // The Wave-to-Topology connection made at start names Wave, so removing Wave must remove the
    // connection too.
    EXPECT_TRUE(platform::portClsConnections(fdo()).empty()) << "a connection outlived its subdevice";
    std::unique_ptr<platform::KsFilter> filter;
    EXPECT_EQ(platform::KsFilter::open(fdo(), u"Wave", &filter), STATUS_OBJECT_NAME_NOT_FOUND);
    port->Release();

    // Device removal is what disables the interfaces of the subdevices that are still registered.
    removeDevice();
    for (const auto& link : topologyLinks) {
        EXPECT_FALSE(interfaceEnabled(link));
    }
}

TEST_F(PortClsTest, PhysicalConnectionsAreRecordedByNameAndPinAndCanBeRemoved)
{
    ASSERT_EQ(startDevice(), STATUS_SUCCESS);
    auto connections = platform::portClsConnections(fdo());
    // Starting the device records exactly one connection, from the wave bridge pin to the topology
    // line-in pin.
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].fromSubdevice, u"Wave");
    EXPECT_EQ(connections[0].fromPin, fakes::FakeWave::kBridge);
    EXPECT_EQ(connections[0].toSubdevice, u"Topology");
    EXPECT_EQ(connections[0].toPin, fakes::FakeTopology::kLineIn);

    struct Case { const char* what; ULONG fromPin; ULONG toPin; };
    // Each case puts one pin number past the pins of its filter while keeping the other end valid.
    // This way each refusal comes from a single bad argument.
    const Case refused[] = {
        {"source pin beyond the wave filter", 3, fakes::FakeTopology::kLineIn},
        {"target pin beyond the topology filter", fakes::FakeWave::kBridge, 2},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(PcRegisterPhysicalConnection(fdo(), wavePort, c.fromPin, topologyPort, c.toPin),
                  STATUS_INVALID_PARAMETER)
            << c.what;
    }
    PPORT unregistered = nullptr;
    // The port is created but never registered as a subdevice, so it cannot be the target of a
    // connection.
    ASSERT_EQ(PcNewPort(&unregistered, CLSID_PortTopology), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterPhysicalConnection(fdo(), wavePort, 1, unregistered, 0), STATUS_INVALID_PARAMETER);
    unregistered->Release();
    // None of the refused calls left a partial record; only the connection made at start remains.
    EXPECT_EQ(platform::portClsConnections(fdo()).size(), 1u);

    PUNREGISTERPHYSICALCONNECTION unregister = nullptr;
    // The connection is removed through the topology port's interface, even though the wave port
    // is its source.
    ASSERT_EQ(topologyPort->QueryInterface(IID_IUnregisterPhysicalConnection, reinterpret_cast<PVOID*>(&unregister)),
              STATUS_SUCCESS);
    EXPECT_EQ(unregister->UnregisterPhysicalConnection(fdo(), wavePort, fakes::FakeWave::kBridge, topologyPort,
                                                       fakes::FakeTopology::kLineIn),
              STATUS_SUCCESS);
    // Repeating the removal finds nothing and returns STATUS_NOT_FOUND.
    EXPECT_EQ(unregister->UnregisterPhysicalConnection(fdo(), wavePort, fakes::FakeWave::kBridge, topologyPort,
                                                       fakes::FakeTopology::kLineIn),
              STATUS_NOT_FOUND);
    unregister->Release();
    EXPECT_TRUE(platform::portClsConnections(fdo()).empty());
}

// Both port classes must answer all five interface IDs.
TEST_F(PortClsTest, BothPortKindsAnswerTheFrameworkInterfaces)
{
    const GUID* interfaces[] = {&IID_IPort, &IID_IPortClsVersion, &IID_IUnregisterSubdevice,
                                &IID_IUnregisterPhysicalConnection, &IID_IPortEvents};
    for (const GUID* portClass : {&CLSID_PortTopology, &CLSID_PortWaveCyclic}) {
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, *portClass), STATUS_SUCCESS);
        for (const GUID* id : interfaces) {
            PUNKNOWN answered = nullptr;
            EXPECT_EQ(port->QueryInterface(*id, reinterpret_cast<PVOID*>(&answered)), STATUS_SUCCESS);
            // A failed query leaves the pointer null. The check lets the loop go on to the other
            // IDs, with the failure already recorded by EXPECT_EQ.
            if (answered != nullptr) {
                answered->Release();
            }
        }
        port->Release();
    }
}

TEST_F(PortClsTest, AFailingMiniportInitOrDescriptionFailsThePortInit)
{
    struct Case { NTSTATUS init; NTSTATUS description; };
    for (const Case& c : {Case{STATUS_DEVICE_NOT_READY, STATUS_SUCCESS}, Case{STATUS_SUCCESS, STATUS_NO_MEMORY}}) {
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
        auto* miniport = new fakes::FakeTopology;
        miniport->initStatus = c.init;
        miniport->descriptionStatus = c.description;
        // An Init failure takes precedence, and the description status matters only when Init
        // succeeds. For example, {DEVICE_NOT_READY, SUCCESS} expects STATUS_DEVICE_NOT_READY, and
        // {SUCCESS, NO_MEMORY} expects STATUS_NO_MEMORY.
        const NTSTATUS expected = NT_SUCCESS(c.init) ? c.description : c.init;
        // The cast passes the fake through its IMiniportTopology interface, which is the pointer a
        // topology port's Init receives.
        EXPECT_EQ(port->Init(nullptr, nullptr, static_cast<IMiniportTopology*>(miniport), nullptr, nullptr), expected);
        // The test drops its own reference to the fake after Init, whatever Init returned.
        miniport->Release();
        port->Release();
    }
}

TEST_F(PortClsTest, ADevicePowerChangeReachesMiniportsThatAskForIt)
{
    ASSERT_EQ(startDevice(), STATUS_SUCCESS);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    // A power-down and a power-up are sent to the PDO in sequence, and each request must succeed.
    ASSERT_TRUE(NT_SUCCESS(PoRequestPowerIrp(pdo(), IRP_MN_SET_POWER, state, nullptr, nullptr, nullptr)));
    state.DeviceState = PowerDeviceD0;
    ASSERT_TRUE(NT_SUCCESS(PoRequestPowerIrp(pdo(), IRP_MN_SET_POWER, state, nullptr, nullptr, nullptr)));
    // The topology fake must have recorded both states, exactly once each and in the order they
    // were requested.
    EXPECT_EQ(topology->powerStates, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));
}

} // namespace
