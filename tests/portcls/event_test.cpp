// Events through the node's event item: enabling links the port's entry through the
// miniport's handler, the miniport's GenerateEventList reaches the client, disabling
// unlinks it. Each generated event is in the machine's record of the driver's activity.
#include <platform/driver_activity.h>

#include <utility>
#include <vector>

#include "portcls/portcls_fixture.h"

namespace {

using fakes::FakeTopology;

// Tests PortCls events on a topology filter. Enabling an event through the filter calls the
// miniport's event handler with the add verb, and dropping the subscription calls it with the
// remove verb. The fixture's controlChanged raises IRQL and calls GenerateEventList as a miniport
// DPC would, and the port signals each matching subscription. Every generated event is also
// recorded in the machine's activity log, with its node and the number of clients signalled. Other
// tests exercise the wildcard arguments and the reasons enabling can be refused.
class PortClsEventTest : public PortClsTest {
protected:
    void SetUp() override
    {
        PortClsTest::SetUp();
        startAndOpen(u"Topology");
        // QueryInterface adds a reference to the port's event interface; TearDown releases it.
        ASSERT_EQ(topologyPort->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&events)), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        events->Release();
        PortClsTest::TearDown();
    }

    // What the miniport does when a control changes, from its DPC.
    void controlChanged(ULONG node)
    {
        GUID set = KSEVENTSETID_AudioControlChange;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // The arguments are the event set, the event id, a FALSE pin flag with pin id -1, and a
        // TRUE node flag with `node` as the node id, so only node-specific entries for that node
        // match.
        events->GenerateEventList(&set, KSEVENT_CONTROL_CHANGE, FALSE, static_cast<ULONG>(-1), TRUE, node);
        KeLowerIrql(old);
    }

    PPORTEVENTS events = nullptr;
};

TEST_F(PortClsEventTest, AnEnabledEventReachesItsClientOnceUntilDisabled)
{
    std::unique_ptr<platform::KsEventSubscription> subscription;
    int callbacks = 0;
    ASSERT_EQ(filter->enableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, FakeTopology::kVolumeNode,
                                  &subscription, [&] { ++callbacks; }),
              STATUS_SUCCESS);
    // A successful enable reaches the miniport's handler exactly once, with the add verb.
    EXPECT_EQ(topology->eventVerbs, std::vector<ULONG>{PCEVENT_VERB_ADD});

    controlChanged(FakeTopology::kVolumeNode);
    EXPECT_EQ(subscription->signals(), 1u);
    EXPECT_EQ(callbacks, 1);

    // Node 5 has no subscription, yet the event is still logged, with zero clients signalled.
    controlChanged(5);
    EXPECT_EQ(subscription->signals(), 1u) << "another node's event";

    const auto activity = machine().activity().since(0);
    std::vector<std::pair<ULONG, ULONG>> recorded;  // node, clients signalled
    for (const platform::DriverActivity& entry : activity) {
        if (entry.kind == platform::DriverActivityKind::Event) {
            EXPECT_EQ(entry.subdevice, u"Topology");
            EXPECT_TRUE(IsEqualGUID(entry.eventSet, KSEVENTSETID_AudioControlChange));
            EXPECT_EQ(entry.pin, platform::DriverActivity::kNone);
            recorded.emplace_back(entry.node, entry.signalled);
        }
    }
    EXPECT_EQ(recorded, (std::vector<std::pair<ULONG, ULONG>>{{FakeTopology::kVolumeNode, 1}, {5, 0}}));

    // Dropping the subscription disables the event, which calls the miniport's handler with the
    // remove verb.
    subscription.reset();
    EXPECT_EQ(topology->eventVerbs, (std::vector<ULONG>{PCEVENT_VERB_ADD, PCEVENT_VERB_REMOVE}));
    controlChanged(FakeTopology::kVolumeNode);
    EXPECT_EQ(callbacks, 1) << "a disabled event was signalled";
}

TEST_F(PortClsEventTest, WildcardsInGenerateEventListMatchEveryEntry)
{
    std::unique_ptr<platform::KsEventSubscription> subscription;
    ASSERT_EQ(filter->enableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, FakeTopology::kVolumeNode,
                                  &subscription),
              STATUS_SUCCESS);
    // A null set and an id of -1 act as wildcards; with the node flag TRUE and a node of -1, every
    // node matches. This counts one signal.
    events->GenerateEventList(nullptr, static_cast<ULONG>(-1), FALSE, 0, TRUE, static_cast<ULONG>(-1));
    // A null set with the node flag FALSE also matches the node entry, which gives the second
    // signal; the next call names another set and matches nothing.
    events->GenerateEventList(nullptr, KSEVENT_CONTROL_CHANGE, FALSE, 0, FALSE, 0);
    GUID other = fakes::PROPSETID_Fake;
    events->GenerateEventList(&other, KSEVENT_CONTROL_CHANGE, FALSE, 0, FALSE, 0);
    EXPECT_EQ(subscription->signals(), 2u);
}

TEST_F(PortClsEventTest, EnableIsRefusedWhereNoItemAllowsIt)
{
    struct Case { const char* what; GUID set; ULONG node; NTSTATUS expected; };
    const Case cases[] = {
        {"item without the enable flag", fakes::EVENTSETID_FakeNoEnable, FakeTopology::kVolumeNode,
         STATUS_INVALID_DEVICE_REQUEST},
        {"node beyond the filter", KSEVENTSETID_AudioControlChange, 1, STATUS_INVALID_DEVICE_REQUEST},
        {"filter without the event", KSEVENTSETID_AudioControlChange, KSFILTER_NODE, STATUS_NOT_FOUND},
    };
    // The cases are refused for a set whose item lacks the enable flag, for a node the filter does
    // not have, and for a filter-level request the filter does not offer.
    for (const Case& c : cases) {
        std::unique_ptr<platform::KsEventSubscription> subscription;
        EXPECT_EQ(filter->enableEvent(c.set, 0, c.node, &subscription), c.expected) << c.what;
        EXPECT_EQ(subscription, nullptr) << c.what;
    }
    // No refused enable ever reached the miniport's handler.
    EXPECT_TRUE(topology->eventVerbs.empty());
}

} // namespace
