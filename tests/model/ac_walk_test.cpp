// The class 1.0 AudioControl walk on hand-made blocks: where it stops, what it refuses
// and with which status, and how the link pass treats units with many inputs.
#include <gtest/gtest.h>

#include "model/ac_block.h"
#include "model/fake_audio_hal.h"
#include "support/machine_fixture.h"

namespace {

using namespace trvtest;
using ac::Bytes;

class AudioControlWalk : public MachineTest {};

std::vector<int32_t> idsOf(const std::vector<PAUDIOELEMENT>& elements)
{
    std::vector<int32_t> ids;
    for (PAUDIOELEMENT e : elements) ids.push_back(e->GetId());
    return ids;
}

TEST_F(AudioControlWalk, HeaderOnlyBlockBuildsNothing)
{
    FakeAudioHal hal;
    EXPECT_EQ(hal.parse(ac::block({})), STATUS_SUCCESS);
    EXPECT_TRUE(hal.entities().empty());
    EXPECT_TRUE(hal.nodes().empty());
    EXPECT_TRUE(hal.requests().empty());
}

TEST_F(AudioControlWalk, ForeignDescriptorEndsTheWalkWithoutError)
{
    // What follows the endpoint would fail the walk if it were read: a processing unit
    // and a descriptor longer than the bytes left.
    Bytes bytes = ac::block({ac::inputTerminal(1), ac::outputTerminal(2, 1), ac::endpoint(), ac::processingUnit(3, 1),
                             Bytes{40, 0x24, 0x02}});
    FakeAudioHal hal;
    EXPECT_EQ(hal.parse(bytes), STATUS_SUCCESS);
    EXPECT_EQ(idsOf(hal.entities()), (std::vector<int32_t>{1, 2}));
}

TEST_F(AudioControlWalk, MalformedBlocksFailWithTheirStatus)
{
    struct Case {
        const char* what;
        Bytes bytes;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"processing unit", ac::block({ac::inputTerminal(1), ac::processingUnit(2, 1)}), STATUS_UNSUCCESSFUL},
        {"extension unit", ac::block({ac::inputTerminal(1), ac::extensionUnit(2, 1)}), STATUS_UNSUCCESSFUL},
        {"undefined subtype 0", ac::block({Bytes{3, 0x24, 0x00}}), STATUS_UNSUCCESSFUL},
        {"bLength 0", ac::block({Bytes{0, 0x24, 0x02}}), STATUS_UNSUCCESSFUL},
        {"bLength beyond the end", ac::block({Bytes{13, 0x24, 0x02, 1, 1, 1, 0, 2, 3, 0, 0, 0}}), STATUS_UNSUCCESSFUL},
        {"one byte left", ac::join({ac::block({}), Bytes{9}}), STATUS_UNSUCCESSFUL},
        {"CS descriptor without subtype", ac::block({Bytes{2, 0x24}}), STATUS_UNSUCCESSFUL},
        {"source names no entity", ac::block({ac::inputTerminal(1), ac::outputTerminal(2, 9)}), STATUS_UNSUCCESSFUL},
        {"short input terminal", ac::block({Bytes{11, 0x24, 0x02, 1, 1, 1, 0, 2, 3, 0, 0}}), STATUS_INVALID_PARAMETER},
        {"short output terminal", ac::block({Bytes{8, 0x24, 0x03, 1, 1, 3, 0, 1}}), STATUS_INVALID_PARAMETER},
        {"feature unit without entries", ac::block({ac::inputTerminal(1), Bytes{6, 0x24, 0x06, 2, 1, 1}}),
         STATUS_INVALID_PARAMETER},
        {"feature unit with bControlSize 0", ac::block({ac::inputTerminal(1), Bytes{8, 0x24, 0x06, 2, 1, 0, 3, 0}}),
         STATUS_INVALID_PARAMETER},
        {"selector with more pins than bytes", ac::block({ac::inputTerminal(1), Bytes{7, 0x24, 0x05, 2, 3, 1, 1}}),
         STATUS_INVALID_PARAMETER},
        {"mixer with more pins than bytes", ac::block({ac::inputTerminal(1), Bytes{6, 0x24, 0x04, 2, 2, 1}}),
         STATUS_INVALID_PARAMETER},
        {"interface shorter than 9", Bytes{8, 0x04, 0, 0, 0, 1, 1, 0}, STATUS_INVALID_PARAMETER},
        {"class 2.0 protocol", ac::join({ac::controlInterface(0x20), ac::header()}), STATUS_INVALID_PARAMETER},
        {"AudioStreaming subclass", Bytes{9, 0x04, 1, 0, 0, 1, 2, 0, 0}, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        FakeAudioHal hal;
        EXPECT_EQ(hal.parse(c.bytes), c.status) << c.what;
    }
}

TEST_F(AudioControlWalk, UnitsWithTenInputsAreCreatedButNotLinked)
{
    // IT1 (node 0) and FU2 on IT1 (mute node 1, volume node 2) feed unit 5, whose
    // first input is FU2. With nine inputs the unit's node is linked to node 2; with ten
    // it is still created but keeps the zeros it was made with.
    for (std::size_t inputs : {9u, 10u}) {
        std::vector<uint8_t> sources(inputs, 1);
        sources[0] = 2;
        for (bool mixer : {false, true}) {
            FakeAudioHal hal;
            Bytes unit = mixer ? ac::mixerUnit(5, sources) : ac::selectorUnit(5, sources);
            ASSERT_EQ(hal.parse(ac::join({ac::block({ac::inputTerminal(1), ac::featureUnit(2, 1, {0x03})}), unit})),
                      STATUS_SUCCESS);
            ASSERT_EQ(hal.nodes().size(), 4u);
            std::vector<int32_t> expected(inputs, 0);
            if (inputs <= 9) expected[0] = 2;
            EXPECT_EQ(sourcesOf(hal.nodes()[3]), expected) << inputs << (mixer ? " mixer" : " selector");
        }
    }
}

TEST_F(AudioControlWalk, NodeNumbersRunFromZeroAcrossEntities)
{
    Bytes bytes = ac::block({ac::inputTerminal(1), ac::featureUnit(2, 1, {0x01, 0x02, 0x02}),
                             ac::inputTerminal(3, 0x0201), ac::mixerUnit(4, {2, 3}), ac::selectorUnit(5, {2, 4}),
                             ac::outputTerminal(6, 5)});
    FakeAudioHal hal;
    ASSERT_EQ(hal.parse(bytes), STATUS_SUCCESS);
    // IT1 pin, FU2 mute + volume, IT3 pin, MU4 sum, SU5 selector, OT6 pin.
    ASSERT_EQ(hal.nodes().size(), 7u);
    EXPECT_EQ(idsOf(hal.nodes()), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(sourcesOf(hal.nodes()[4]), (std::vector<int32_t>{2, 3}));  // sum: FU2's volume, IT3's pin
    EXPECT_EQ(sourcesOf(hal.nodes()[5]), (std::vector<int32_t>{2, 4}));  // selector: volume, sum
    EXPECT_EQ(sourcesOf(hal.nodes()[6]), (std::vector<int32_t>{5}));
}

} // namespace
