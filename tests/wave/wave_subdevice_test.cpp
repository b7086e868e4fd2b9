// The engine's wave subdevice follows its jacks: registered while one is connected,
// gone when the last one is unplugged, back under the same name when plugged again.
#include "kernel/model/ModelInterfaces.h"
#include "portcls/fake_miniports.h"
#include "wave/wave_fixture.h"

namespace wave_test {
namespace {

// The topology miniport's pin map: element id to topology pin.
class FakeTopologyInfo final : public IMiniportInfo {
public:
    // Stays at -1 until the engine asks for a mapping, and then holds the element id it asked
    // about.
    LONG mappedId = -1;
    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        *object = IsEqualGUID(riid, IID_IMiniportInfo) || IsEqualGUID(riid, IID_IUnknown) ? this : nullptr;
        return *object != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // Records the element id and answers with the fake topology's line-in pin; in the test the
    // streaming pin (7) maps to kLineIn.
    NTSTATUS MapPin(PLONG id) override
    {
        mappedId = *id;
        *id = fakes::FakeTopology::kLineIn;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetSubdeviceName(PWSTR*) override { return STATUS_NOT_IMPLEMENTED; }
};

// True only if a port-class subdevice on the FDO has exactly this name.
bool registered(PDEVICE_OBJECT fdo, const std::u16string& name)
{
    for (const auto& subdevice : platform::portClsSubdevices(fdo)) {
        if (subdevice.name == name) {
            return true;
        }
    }
    return false;
}

// The engine keeps references to its elements and topology until it goes, after the
// test. The topology filter is a registered stand-in, as the physical connection needs.
class WaveSubdeviceTest : public WaveTest {
protected:
    // The topology port needs its own registered subdevice, GlobalTopo, so the wave subdevice's
    // physical connection has a target; the miniport is released after Init because the port holds
    // its own reference.
    void SetUp() override
    {
        WaveTest::SetUp();
        ASSERT_EQ(PcNewPort(&topologyPort, CLSID_PortTopology), STATUS_SUCCESS);
        auto* miniport = new fakes::FakeTopology;
        ASSERT_EQ(topologyPort->Init(fdo_, nullptr, static_cast<IMiniportTopology*>(miniport), nullptr, nullptr),
                  STATUS_SUCCESS);
        miniport->Release();
        ASSERT_EQ(PcRegisterSubdevice(fdo_, const_cast<PWSTR>(u"GlobalTopo"), topologyPort), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // Released before the base TearDown releases the engine and the device.
        if (topologyPort != nullptr) {
            topologyPort->Release();
        }
        WaveTest::TearDown();
    }
    // Element 7 is the streaming input pin, and element 9 is the headphone output whose jack
    // decides whether the subdevice exists.
    FakePin streaming{7, NodeKindInputPin, 0};
    FakePin headphones{9, NodeKindOutputPin, 2};
    PPORT topologyPort = nullptr;
    FakeTopologyInfo topology;
};

TEST_F(WaveSubdeviceTest, SubdeviceFollowsTheJack)
{
    // Elements, factory and topology must all be in place before the first RegisterSubdevices.
    ASSERT_EQ(engine_->AppendElement(static_cast<IAudioElement*>(&streaming)), STATUS_SUCCESS);
    ASSERT_EQ(engine_->AppendElement(static_cast<IAudioElement*>(&headphones)), STATUS_SUCCESS);
    ASSERT_EQ(engine_->SetMiniportFactory(reinterpret_cast<PVOID>(CreateMiniportWaveCyclic), CLSID_PortWaveCyclic),
              STATUS_SUCCESS);
    ASSERT_EQ(engine_->SetTopology(topologyPort, &topology), STATUS_SUCCESS);

    // The engine name HeadphonesOut01 plus Wave gives the subdevice name checked below.
    ASSERT_EQ(engine_->RegisterSubdevices(fdo_, nullptr, &hal_), STATUS_SUCCESS);
    EXPECT_TRUE(registered(fdo_, u"HeadphonesOut01Wave"));
    EXPECT_EQ(topology.mappedId, 7) << "the bridge pin leads to the streaming terminal";
    const auto connections = platform::portClsConnections(fdo_);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].fromSubdevice, u"HeadphonesOut01Wave");
    EXPECT_EQ(connections[0].fromPin, 1u);
    EXPECT_EQ(connections[0].toSubdevice, u"GlobalTopo");
    EXPECT_EQ(connections[0].toPin, fakes::FakeTopology::kLineIn);

    // With no jack connected, the next RegisterSubdevices removes both the subdevice and its
    // connection.
    headphones.connected = false;
    ASSERT_EQ(engine_->RegisterSubdevices(fdo_, nullptr, &hal_), STATUS_SUCCESS);
    EXPECT_FALSE(registered(fdo_, u"HeadphonesOut01Wave"));
    EXPECT_TRUE(platform::portClsConnections(fdo_).empty());

    headphones.connected = true;
    ASSERT_EQ(engine_->RegisterSubdevices(fdo_, nullptr, &hal_), STATUS_SUCCESS);
    EXPECT_TRUE(registered(fdo_, u"HeadphonesOut01Wave"));
    // Unregistering removes the subdevice even while the jack is connected.
    ASSERT_EQ(engine_->UnregisterSubdevices(fdo_), STATUS_SUCCESS);
    EXPECT_FALSE(registered(fdo_, u"HeadphonesOut01Wave"));
}

} // namespace
} // namespace wave_test
