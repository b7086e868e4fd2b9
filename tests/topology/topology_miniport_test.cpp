// The topology miniport as an object: its interfaces and aggregation, what Init takes
// and gives back, power notifications, pin mapping and subdevice name, the HAL's
// control-change notifications and the control-change event handler.
#include "support/machine_fixture.h"
#include "topology/topology_support.h"

#include <string>

namespace {

using namespace trvtest;
using namespace trvtest::topo;

// Input pin 10 -> mute 20 -> volume 30 -> headphones 40: nodes 0 (mute) and 1 (volume),
// pins 0 (ID 10) and 1 (ID 40).
class TopologyMiniport : public MachineTest {
protected:
    // The fixture holds one reference to each of the four elements for the whole test. The HAL
    // built here takes its own, and TearDown checks that only the fixture's reference is left once
    // the HAL is gone.
    void SetUp() override
    {
        MachineTest::SetUp();
        // The trailing braces list each element's source IDs. They chain pin 10 into mute 20, mute
        // 20 into volume 30, and volume 30 into pin 40.
        elements_ = {makePin(10, NodeKindInputPin, 0), makeElement(20, NodeKindMute, {10}),
                     makeElement(30, NodeKindVolume, {20}), makePin(40, NodeKindOutputPin, 2, {30})};
        // The HAL lives in an optional so TearDown can destroy it before counting references. It
        // gets the same element pointers, converted to PAUDIOELEMENT.
        hal_.emplace(std::vector<PAUDIOELEMENT>(elements_.begin(), elements_.end()));
    }
    void TearDown() override
    {
        // Resetting the HAL first drops its references, so the check below sees the fixture's
        // reference alone. A count above 1 means a miniport or HAL reference outlived its owner.
        hal_.reset();
        for (FakeElement* e : elements_) {
            EXPECT_EQ(e->references(), 1) << "element " << e->id;
            e->Release();
        }
        // The base teardown runs last, after each element has been released.
        MachineTest::TearDown();
    }
    GraphHal& hal() { return *hal_; }

    std::vector<FakeElement*> elements_;
    std::optional<GraphHal> hal_;
};

// An outer object aggregating the miniport: it answers IUnknown itself and hands every
// other request to the miniport's non-delegating unknown.
class Outer final : public IUnknown {
public:
    // Each call bumps queries, so a test can show that a request made on an inner interface
    // travelled through this object.
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override
    {
        ++queries;
        // IUnknown is answered with the outer object itself, so the aggregate's identity is the
        // outer's and not the miniport's.
        if (IsEqualGUID(riid, IID_IUnknown)) {
            *ppvObject = this;
            AddRef();
            return STATUS_SUCCESS;
        }
        // Any other IID goes to inner. Inner is null until the test assigns the miniport's
        // non-delegating unknown, so it must be assigned before any other IID is asked for.
        return inner->QueryInterface(riid, ppvObject);
    }
    // Neither count change deletes anything, because the object lives on the test's stack. The
    // counter only records the balance the miniport keeps.
    ULONG AddRef() override { return static_cast<ULONG>(++references); }
    ULONG Release() override { return static_cast<ULONG>(--references); }

    PUNKNOWN inner = nullptr;
    // Starts at 1 for the stack owner, so a balanced run of AddRef and Release ends back at 1.
    long references = 1;
    int queries = 0;
};

TEST_F(TopologyMiniport, AnswersItsInterfacesAndRefusesOthers)
{
    // Built without an outer unknown, so the miniport answers queries for itself.
    TopologyUnderTest miniport;
    struct Case {
        const char* what;
        const GUID* iid;
        bool answered;
    };
    const Case cases[] = {
        {"IUnknown", &IID_IUnknown, true},         {"IMiniport", &IID_IMiniport, true},
        {"IMiniportTopology", &IID_IMiniportTopology, true}, {"IPowerNotify", &IID_IPowerNotify, true},
        {"IMiniportInfo", &IID_IMiniportInfo, true}, {"IMiniportWaveCyclic", &IID_IMiniportWaveCyclic, false},
        {"IPort", &IID_IPort, false},               {"IAudioHal", &IID_IAudioHal, false},
    };
    // Each IID is asked for through the non-delegating unknown and is either answered or refused.
    for (const Case& c : cases) {
        // The out pointer starts non-null, so the refused cases prove that the miniport clears it
        // rather than leaving it as it was.
        void* p = reinterpret_cast<void*>(1);
        NTSTATUS status = miniport.unknown()->QueryInterface(*c.iid, &p);
        if (c.answered) {
            EXPECT_EQ(status, STATUS_SUCCESS) << c.what;
            ASSERT_NE(p, nullptr) << c.what;
            // The successful query added a reference. Dropping it at once keeps the miniport's
            // count level between cases.
            static_cast<PUNKNOWN>(p)->Release();
        } else {
            // Unsupported interfaces come back as STATUS_INVALID_PARAMETER, not as a no-interface
            // status, with the out pointer nulled.
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << c.what;
            EXPECT_EQ(p, nullptr) << c.what;
        }
    }
    // IUnknown, IMiniport and IMiniportTopology are the one primary interface.
    auto* unknown = miniport.query<IUnknown>(IID_IUnknown);
    auto* base = miniport.query<IMiniport>(IID_IMiniport);
    auto* topology = miniport.query<IMiniportTopology>(IID_IMiniportTopology);
    // Comparing as void* checks that the three queries returned one address, not merely three
    // interfaces of one object.
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(topology));
    EXPECT_EQ(static_cast<void*>(base), static_cast<void*>(topology));
    // Each query above added a reference, so each pointer is released once.
    unknown->Release();
    base->Release();
    topology->Release();
}

TEST_F(TopologyMiniport, AggregatedItCountsAndAsksThroughItsOuterUnknown)
{
    Outer outer;
    // The miniport is built with the outer object as its outer unknown, so reference counting and
    // queries on its interfaces should go to outer.
    TopologyUnderTest miniport(&outer);
    // The non-delegating unknown only exists once the miniport does. Outer needs it to forward any
    // request other than IUnknown.
    outer.inner = miniport.unknown();
    auto* info = miniport.query<IMiniportInfo>(IID_IMiniportInfo);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(outer.references, 2);  // the interface's reference went to the outer object
    void* p = nullptr;
    // A query made on IMiniportInfo is routed to outer's QueryInterface, so queries counts exactly
    // one. Outer forwards it to inner because the IID is not IUnknown.
    EXPECT_EQ(info->QueryInterface(IID_IPowerNotify, &p), STATUS_SUCCESS);
    EXPECT_EQ(outer.queries, 1);
    static_cast<PUNKNOWN>(p)->Release();
    info->Release();
    // Releasing both interfaces returns outer to its starting count, which shows that the AddRefs
    // made for them went to outer.
    EXPECT_EQ(outer.references, 1);
}

TEST_F(TopologyMiniport, InitRefusesAMissingPortOrHalAndRunsOnce)
{
    FakeTopologyPort port;
    {
        TopologyUnderTest miniport;
        // A null port is refused, and the descriptor stays null.
        EXPECT_EQ(miniport.init(hal().unknown(), nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(miniport.descriptor(), nullptr);
    }
    {
        // An adapter that is no HAL.
        FakeTopologyPort notAHal;
        TopologyUnderTest miniport;
        // A port object passed where the HAL belongs is refused with the same status.
        EXPECT_EQ(miniport.init(static_cast<IPortTopology*>(&notAHal), &port), STATUS_INVALID_PARAMETER);
        // The port given as the second argument still has only the test's reference, so a failed
        // Init keeps none.
        EXPECT_EQ(port.references(), 1);
    }
    {
        TopologyUnderTest miniport;
        // A second Init on an initialised miniport is refused with STATUS_INVALID_DEVICE_STATE and
        // leaves the first descriptor in place.
        EXPECT_EQ(miniport.init(hal().unknown(), &port), STATUS_SUCCESS);
        EXPECT_EQ(miniport.init(hal().unknown(), &port), STATUS_INVALID_DEVICE_STATE);
        EXPECT_NE(miniport.descriptor(), nullptr);
    }
    // All three miniports are destroyed here, and the port is back to the test's single reference.
    EXPECT_EQ(port.references(), 1);
}

TEST_F(TopologyMiniport, HoldsPortHalAndElementsUntilItGoesAndUnregistersOnTheWay)
{
    FakeTopologyPort port;
    {
        TopologyUnderTest miniport;
        ASSERT_EQ(miniport.init(hal().unknown(), &port), STATUS_SUCCESS);
        // 3 is the test's reference plus the two the miniport holds.
        EXPECT_EQ(port.references(), 3);  // the port and its IPortEvents
        // 2 is the fixture's reference plus the miniport's.
        EXPECT_EQ(hal().references(), 2);
        // Init registered the miniport for the HAL's control-change callbacks.
        EXPECT_TRUE(hal().registered());
        // 3 is one reference each for the fixture, the HAL and the miniport.
        for (FakeElement* e : elements_) EXPECT_EQ(e->references(), 3) << "element " << e->id;
    }
    // Destroying the miniport returns each count to its value before Init. It unregisters exactly
    // once, and no registration is left.
    EXPECT_EQ(port.references(), 1);
    EXPECT_EQ(hal().references(), 1);
    EXPECT_EQ(hal().unregistrations(), 1);
    EXPECT_FALSE(hal().registered());
    // 2 is the fixture's reference plus the HAL's, which is still alive here.
    for (FakeElement* e : elements_) EXPECT_EQ(e->references(), 2) << "element " << e->id;
}

TEST_F(TopologyMiniport, APortWithoutEventsOrAHalWithoutCallbacksStillGivesAFilter)
{
    // The false argument gives a port without events, as the test name says. The HAL is also made
    // to refuse callback registration.
    FakeTopologyPort port(false);
    hal().refuseRegistration();
    {
        TopologyUnderTest miniport;
        ASSERT_EQ(miniport.init(hal().unknown(), &port), STATUS_SUCCESS);
        EXPECT_NE(miniport.descriptor(), nullptr);
        // 2 is the test's reference plus one: no events interface is held alongside the port.
        EXPECT_EQ(port.references(), 2);
        int entry = 0;
        // Without port events an ADD cannot be served and fails with STATUS_UNSUCCESSFUL, while
        // SUPPORT still succeeds.
        EXPECT_EQ(miniport.event(0, PCEVENT_VERB_ADD, reinterpret_cast<PKSEVENT_ENTRY>(&entry)), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(miniport.event(0, PCEVENT_VERB_SUPPORT, nullptr), STATUS_SUCCESS);
    }
    // Registration was refused, so destroying the miniport unregisters nothing.
    EXPECT_EQ(hal().unregistrations(), 0);
}

TEST_F(TopologyMiniport, PowerNotificationsKeepDeviceStatesD0ToD3)
{
    TopologyUnderTest miniport;
    auto* power = miniport.query<IPowerNotify>(IID_IPowerNotify);
    ASSERT_NE(power, nullptr);
    // The IPowerNotify pointer is cast down to the miniport class to read the state it kept.
    auto* object = static_cast<CMiniportTopology*>(power);
    // A new miniport starts in D0.
    EXPECT_EQ(object->GetPowerState(), PowerDeviceD0);
    struct Case {
        int state;
        DEVICE_POWER_STATE kept;
    };
    // The cases run in order, each starting from the state the last one left.
    // PowerDeviceUnspecified and the out-of-range 5 are ignored, so the D3 from the first case
    // stays.
    const Case cases[] = {
        {PowerDeviceD3, PowerDeviceD3}, {PowerDeviceUnspecified, PowerDeviceD3}, {5, PowerDeviceD3},
        {PowerDeviceD1, PowerDeviceD1}, {PowerDeviceD0, PowerDeviceD0},
    };
    for (const Case& c : cases) {
        POWER_STATE state;
        state.DeviceState = static_cast<DEVICE_POWER_STATE>(c.state);
        power->PowerChangeNotify(state);
        // In DEVICE_POWER_STATE, PowerDeviceD0 is 1, so state - 1 prints the D number. D3 prints
        // D3, Unspecified prints D-1, and 5 prints D4.
        EXPECT_EQ(object->GetPowerState(), c.kept) << "after D" << c.state - 1;
    }
    power->Release();
}

TEST_F(TopologyMiniport, MapPinTurnsElementIdsIntoPinIndexes)
{
    FakeTopologyPort port;
    TopologyUnderTest miniport;
    auto* info = miniport.query<IMiniportInfo>(IID_IMiniportInfo);
    LONG id = 10;
    // Before Init there are no pins, so even element ID 10 fails, and the value is overwritten
    // with 0.
    EXPECT_EQ(info->MapPin(&id), STATUS_UNSUCCESSFUL);  // no pins before Init
    EXPECT_EQ(id, 0);
    ASSERT_EQ(miniport.init(hal().unknown(), &port), STATUS_SUCCESS);
    struct Case {
        LONG id;
        NTSTATUS status;
        LONG result;
    };
    // Element 10 maps to pin index 0 and element 40 to index 1. Element 20 is a node rather than a
    // pin and 99 is unknown; both failures write 0.
    const Case cases[] = {
        {10, STATUS_SUCCESS, 0}, {40, STATUS_SUCCESS, 1}, {20, STATUS_UNSUCCESSFUL, 0}, {99, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case& c : cases) {
        id = c.id;
        EXPECT_EQ(info->MapPin(&id), c.status) << c.id;
        EXPECT_EQ(id, c.result) << c.id;
    }
    // A null pointer is refused rather than dereferenced.
    EXPECT_EQ(info->MapPin(nullptr), STATUS_INVALID_PARAMETER);
    info->Release();
}

TEST_F(TopologyMiniport, TheSubdeviceIsNamedGlobalTopo)
{
    FakeTopologyPort port;
    TopologyUnderTest miniport;
    ASSERT_EQ(miniport.init(hal().unknown(), &port), STATUS_SUCCESS);
    auto* info = miniport.query<IMiniportInfo>(IID_IMiniportInfo);
    PWSTR name = nullptr;
    EXPECT_EQ(info->GetSubdeviceName(&name), STATUS_SUCCESS);
    ASSERT_NE(name, nullptr);
    // The name is compared as 16-bit code units, which matches the 16-bit wide characters of PWSTR
    // on this platform.
    EXPECT_EQ(std::u16string(name), u"GlobalTopo");
    // A null out pointer is refused.
    EXPECT_EQ(info->GetSubdeviceName(nullptr), STATUS_INVALID_PARAMETER);
    info->Release();
}

TEST_F(TopologyMiniport, DataRangeIntersectionIsLeftToThePort)
{
    TopologyUnderTest miniport;
    auto* base = miniport.query<IMiniport>(IID_IMiniport);
    KSDATARANGE range{};
    ULONG length = 0;
    // STATUS_NOT_IMPLEMENTED is the PortCls answer that makes the port run its own default
    // intersection.
    EXPECT_EQ(base->DataRangeIntersection(0, &range, &range, 0, nullptr, &length), STATUS_NOT_IMPLEMENTED);
    base->Release();
}

TEST_F(TopologyMiniport, AHalNotificationRaisesOneControlChangeForItsNode)
{
    FakeTopologyPort port;
    TopologyUnderTest miniport;
    ASSERT_EQ(miniport.init(hal().unknown(), &port), STATUS_SUCCESS);
    struct Case {
        const char* what;
        // The first two fields are passed to notify along with the element ID. Only a record whose
        // first two fields are both 1 counts.
        ULONG one, type, id;
        std::vector<ULONG> nodes;
    };
    // Volume ID 30 is node 1 and mute ID 20 is node 0. The pin, the unknown ID, and a different
    // type or record value raise no change.
    const Case cases[] = {
        {"volume (node 1)", 1, 1, 30, {1}},
        {"mute (node 0)", 1, 1, 20, {0}},
        {"a pin", 1, 1, 40, {}},
        {"an unknown ID", 1, 1, 77, {}},
        {"another record type", 1, 2, 30, {}},
        {"another record", 2, 1, 30, {}},
    };
    for (const Case& c : cases) {
        // Clearing the port's log lets each case see only the changes it caused.
        port.generated.clear();
        hal().notify(c.one, c.type, c.id);
        EXPECT_EQ(port.changedNodes(), c.nodes) << c.what;
    }
}

TEST_F(TopologyMiniport, TheControlChangeEventIsAddedToThePortsListAndOtherVerbsSucceedOrFail)
{
    FakeTopologyPort port;
    TopologyUnderTest miniport;
    ASSERT_EQ(miniport.init(hal().unknown(), &port), STATUS_SUCCESS);
    // The two ints only give distinct addresses for fake event entries; nothing reads them.
    int entries[2] = {};
    auto entry = [&](int i) { return reinterpret_cast<PKSEVENT_ENTRY>(&entries[i]); };

    EXPECT_EQ(miniport.event(1, PCEVENT_VERB_ADD, entry(0)), STATUS_SUCCESS);
    EXPECT_EQ(miniport.event(0, PCEVENT_VERB_ADD, entry(1)), STATUS_SUCCESS);
    // Both ADDs land in the port's list in call order, whichever node they name.
    EXPECT_EQ(port.added, (std::vector<PKSEVENT_ENTRY>{entry(0), entry(1)}));
    // REMOVE, SUPPORT, the invalid verbs and the null ADD below all leave the list at its two
    // entries.
    EXPECT_EQ(miniport.event(1, PCEVENT_VERB_REMOVE, entry(0)), STATUS_SUCCESS);
    EXPECT_EQ(miniport.event(1, PCEVENT_VERB_SUPPORT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(miniport.event(1, PCEVENT_VERB_NONE, entry(0)), STATUS_INVALID_PARAMETER);
    // 3 combines the ADD and REMOVE bits, and it is refused like NONE.
    EXPECT_EQ(miniport.event(1, 3, entry(0)), STATUS_INVALID_PARAMETER);
    // ADD with a null entry fails with STATUS_UNSUCCESSFUL, not STATUS_INVALID_PARAMETER.
    EXPECT_EQ(miniport.event(1, PCEVENT_VERB_ADD, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(port.added.size(), 2u);

    // Requests the port would not route here: a node past the filter's, another target.
    const PCEVENT_ITEM& item = miniport.descriptor()->Nodes[0].AutomationTable->Events[0];
    PCEVENT_REQUEST request{};
    request.MajorTarget = miniport.unknown();
    // The filter has only nodes 0 and 1, so node 2 is past its end.
    request.Node = 2;
    request.EventItem = &item;
    request.EventEntry = entry(0);
    request.Verb = PCEVENT_VERB_ADD;
    EXPECT_EQ(item.Handler(&request), STATUS_INVALID_PARAMETER);
    request.Node = 0;
    // A valid node is refused once the target is the port, because the target is not this
    // miniport.
    request.MajorTarget = static_cast<IPortTopology*>(&port);
    EXPECT_EQ(item.Handler(&request), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port.added.size(), 2u);
}

} // namespace
