// Property requests through the topology filter's automation tables: where they land,
// the port's verb checks, its own basic-support answer, and the value-size protocol
// between client and handler.
#include "portcls/portcls_fixture.h"

namespace {

using fakes::FakeTopology;
using platform::KsPropertyRequest;

constexpr ULONG kTopology = KSPROPERTY_TYPE_TOPOLOGY;

// Builds a volume-level request on a node, with the topology flag set and the LONG channel number
// 1 as instance data.
KsPropertyRequest volumeRequest(ULONG flags, ULONG node = FakeTopology::kVolumeNode)
{
    KsPropertyRequest request{KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, flags | kTopology, node, {}};
    const LONG channel = 1;
    const auto* bytes = reinterpret_cast<const BYTE*>(&channel);
    request.instance.assign(bytes, bytes + sizeof(channel));
    return request;
}

class PortClsPropertyTest : public PortClsTest {
protected:
    void SetUp() override
    {
        PortClsTest::SetUp();
        startAndOpen(u"Topology");
    }

};

TEST_F(PortClsPropertyTest, RequestsReachTheHandlerOfTheirFilterNodeOrPinTable)
{
    LONG value = -96;
    // The SET goes through node 0's table to valueHandler and lands in topology->value.
    auto set = filter->property(volumeRequest(KSPROPERTY_TYPE_SET), &value, sizeof(value));
    EXPECT_EQ(set.status, STATUS_SUCCESS);
    EXPECT_EQ(topology->value, -96);
    ASSERT_TRUE(topology->lastProperty.has_value());
    EXPECT_EQ(topology->lastProperty->majorTarget, static_cast<PUNKNOWN>(static_cast<IMiniportTopology*>(topology)));
    // The topology filter has no stream behind it, so the minor target is null.
    EXPECT_EQ(topology->lastProperty->minorTarget, nullptr);
    EXPECT_EQ(topology->lastProperty->node, FakeTopology::kVolumeNode);
    EXPECT_EQ(topology->lastProperty->verb, ULONG{KSPROPERTY_TYPE_SET}) << "the verb carries no topology flag";
    EXPECT_EQ(topology->lastProperty->instance, volumeRequest(0).instance) << "the channel follows the node property";

    LONG read = 0;
    // A filter-table GET without the topology flag reads the same value back, and the handler sees
    // KSFILTER_NODE.
    auto filterGet = filter->property({fakes::PROPSETID_Fake, fakes::kFakeFilterValue, KSPROPERTY_TYPE_GET, 0, {}},
                                      &read, sizeof(read));
    EXPECT_EQ(filterGet.status, STATUS_SUCCESS);
    EXPECT_EQ(read, -96);
    EXPECT_EQ(topology->lastProperty->node, KSFILTER_NODE);

    // The speaker pin's own table answers this request.
    auto pinGet = filter->pinProperty(FakeTopology::kSpeaker,
                                      {fakes::PROPSETID_Fake, fakes::kFakePinValue, KSPROPERTY_TYPE_GET, 0, {}},
                                      &read, sizeof(read));
    EXPECT_EQ(pinGet.status, STATUS_SUCCESS);
    const ULONG pinInstance[] = {FakeTopology::kSpeaker, 0};
    const auto* pinBytes = reinterpret_cast<const BYTE*>(pinInstance);
    EXPECT_EQ(topology->lastProperty->instance, std::vector<BYTE>(pinBytes, pinBytes + sizeof(pinInstance)))
        << "the handler sees KSP_PIN's PinId and Reserved";
}

TEST_F(PortClsPropertyTest, RequestsNobodyServesAreRefusedBeforeAnyHandler)
{
    struct Case { const char* what; KsPropertyRequest request; bool pin; NTSTATUS expected; };
    // Every case must fail before any handler runs, and lastProperty checks that. Node 1 does not
    // exist. Without the topology flag, the volume id is looked up in the filter table. BASS and
    // the fake set are not on node 0. Mute has no SET. GET together with SET is a parameter error.
    // Line-in has no pin table.
    const Case cases[] = {
        {"node beyond the filter", volumeRequest(KSPROPERTY_TYPE_GET, 1), false, STATUS_INVALID_DEVICE_REQUEST},
        {"node property on the filter's table",
         {KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, {}}, false, STATUS_NOT_FOUND},
        {"id the node lacks",
         {KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, KSPROPERTY_TYPE_GET | kTopology, 0, {}}, false, STATUS_NOT_FOUND},
        {"set the node lacks",
         {fakes::PROPSETID_Fake, fakes::kFakeFilterValue, KSPROPERTY_TYPE_GET | kTopology, 0, {}}, false,
         STATUS_NOT_FOUND},
        {"set on a verb the item lacks",
         {KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET | kTopology, 0, {}}, false, STATUS_NOT_FOUND},
        {"get and set at once", volumeRequest(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET), false,
         STATUS_INVALID_PARAMETER},
        {"pin without a table", {fakes::PROPSETID_Fake, fakes::kFakePinValue, KSPROPERTY_TYPE_GET, 0, {}}, true,
         STATUS_NOT_FOUND},
    };
    for (const Case& c : cases) {
        topology->lastProperty.reset();
        LONG value = 0;
        auto result = c.pin ? filter->pinProperty(FakeTopology::kLineIn, c.request, &value, sizeof(value))
                            : filter->property(c.request, &value, sizeof(value));
        EXPECT_EQ(result.status, c.expected) << c.what;
        EXPECT_FALSE(topology->lastProperty.has_value()) << c.what << ": the handler was called";
    }
    // Pin 2 lies past the topology filter's two pins.
    EXPECT_EQ(filter->pinProperty(2, {fakes::PROPSETID_Fake, fakes::kFakePinValue, KSPROPERTY_TYPE_GET, 0, {}},
                                  nullptr, 0)
                  .status,
              STATUS_INVALID_DEVICE_REQUEST)
        << "pin beyond the filter";
}

TEST_F(PortClsPropertyTest, ThePortAnswersBasicSupportForItemsThatLeaveItToThePort)
{
    struct Case { ULONG valueSize; NTSTATUS status; ULONG answeredSize; };
    // For the port's own basic-support answer, 0 is a size query and gets the full description
    // size. 2 bytes cannot hold even the access flags. From sizeof(ULONG) up to one byte short of
    // a description, only the ULONG flags are written. A larger buffer gets a
    // KSPROPERTY_DESCRIPTION.
    const Case cases[] = {
        {0, STATUS_BUFFER_OVERFLOW, sizeof(KSPROPERTY_DESCRIPTION)},
        {2, STATUS_BUFFER_TOO_SMALL, sizeof(ULONG)},
        {sizeof(ULONG), STATUS_SUCCESS, sizeof(ULONG)},
        {sizeof(KSPROPERTY_DESCRIPTION) - 1, STATUS_SUCCESS, sizeof(ULONG)},
        {sizeof(KSPROPERTY_DESCRIPTION) + 8, STATUS_SUCCESS, sizeof(KSPROPERTY_DESCRIPTION)},
    };
    for (const Case& c : cases) {
        topology->lastProperty.reset();
        // One spare byte gives even a zero-size case a valid pointer.
        std::vector<BYTE> value(c.valueSize + 1);
        auto result = filter->property(volumeRequest(KSPROPERTY_TYPE_BASICSUPPORT), value.data(), c.valueSize);
        EXPECT_EQ(result.status, c.status) << c.valueSize;
        EXPECT_EQ(result.valueSize, c.answeredSize) << c.valueSize;
        EXPECT_FALSE(topology->lastProperty.has_value()) << "the item has no basic-support flag";
        if (result.status == STATUS_SUCCESS && c.answeredSize == sizeof(ULONG)) {
            // The access flags are taken from the item's GET and SET flags.
            EXPECT_EQ(*reinterpret_cast<ULONG*>(value.data()), ULONG{KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET});
        }
        if (c.answeredSize == sizeof(KSPROPERTY_DESCRIPTION) && result.status == STATUS_SUCCESS) {
            const auto* description = reinterpret_cast<const KSPROPERTY_DESCRIPTION*>(value.data());
            EXPECT_EQ(description->AccessFlags, ULONG{KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET});
            // There is no members list, so the description ends at its own size.
            EXPECT_EQ(description->DescriptionSize, sizeof(KSPROPERTY_DESCRIPTION));
            EXPECT_EQ(description->MembersListCount, 0u);
        }
    }

    // An item with the flag answers for itself.
    ULONG answer = 0;
    // Mute carries BASICSUPPORT, so its handler runs and sees the verb without the topology flag.
    auto mute = filter->property({KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_BASICSUPPORT | kTopology,
                                  FakeTopology::kVolumeNode, {}},
                                 &answer, sizeof(answer));
    EXPECT_EQ(mute.status, STATUS_SUCCESS);
    ASSERT_TRUE(topology->lastProperty.has_value());
    EXPECT_EQ(topology->lastProperty->verb, ULONG{KSPROPERTY_TYPE_BASICSUPPORT});
}

TEST_F(PortClsPropertyTest, TheValueSizeProtocolPassesBetweenClientAndHandler)
{
    // A null buffer with size 0 reaches the handler, which reports the size it needs.
    auto asked = filter->property(volumeRequest(KSPROPERTY_TYPE_GET), nullptr, 0);
    EXPECT_EQ(asked.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(asked.valueSize, sizeof(LONG));
    EXPECT_EQ(topology->lastProperty->valueSize, 0u);

    BYTE small[2] = {};
    // The handler gets the 2 bytes and answers that they are too few.
    EXPECT_EQ(filter->property(volumeRequest(KSPROPERTY_TYPE_GET), small, sizeof(small)).status,
              STATUS_BUFFER_TOO_SMALL);

    LONG value = 0;
    std::vector<BYTE> roomy(16);
    auto got = filter->property(volumeRequest(KSPROPERTY_TYPE_GET), roomy.data(), static_cast<ULONG>(roomy.size()));
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.valueSize, sizeof(value)) << "the handler's size comes back, not the buffer's";
    // The handler saw all 16 bytes offered, but reported only what it used.
    EXPECT_EQ(topology->lastProperty->valueSize, 16u);
}

} // namespace
