// The filter the topology miniport builds from a node list: which elements become pins
// and nodes and in what order, the connections and their build order, the pin and node
// descriptors, and the node lists it refuses.
#include <usb/usbaudio.h>

#include "kernel/topology/TopologyTables.h"
#include "model/ac_block.h"
#include "model/fake_audio_hal.h"
#include "support/machine_fixture.h"
#include "topology/topology_support.h"

namespace {

using namespace trvtest;
using namespace trvtest::topo;

// In connection descriptors F stands for the filter itself, so C(F, 0, 0, 1) reads "filter pin 0
// to input 1 of node 0".
constexpr ULONG F = KSFILTER_NODE;

// Argument order follows the descriptor's fields: node and pin the data leaves, then node and pin
// it enters; node inputs count from 1, node outputs are 0.
PCCONNECTION_DESCRIPTOR C(ULONG fromNode, ULONG fromPin, ULONG toNode, ULONG toPin)
{
    return {fromNode, fromPin, toNode, toPin};
}

// Fake elements, released (the creator's reference) at the end of the test.
struct FakeGraph {
    explicit FakeGraph(std::vector<FakeElement*> e) : elements(std::move(e)) {}
    // A FakeGraph is declared before the HAL, port and miniport, so it is destroyed after them;
    // any reference still held on an element beyond the creator's then fails the test.
    ~FakeGraph()
    {
        for (FakeElement* e : elements) {
            EXPECT_EQ(e->references(), 1) << "element " << e->id << " keeps references";
            e->Release();
        }
    }
    std::vector<PAUDIOELEMENT> nodes() const { return {elements.begin(), elements.end()}; }
    std::vector<FakeElement*> elements;
};

class TopologyBuild : public MachineTest {
protected:
    // The element IDs of the pins, in pin order.
    static std::vector<LONG> pinIds(const TopologyUnderTest& miniport, const std::vector<PAUDIOELEMENT>& nodes)
    {
        // For each filter pin index, finds the element whose ID MapPin turns into that index;
        // MapPin rewrites the ID in place, so it works on a copy and the original ID is recorded.
        std::vector<LONG> ids;
        const PCFILTER_DESCRIPTOR* d = miniport.descriptor();
        auto* info = miniport.query<IMiniportInfo>(IID_IMiniportInfo);
        // A null descriptor gives an empty list, and a pin no element maps to is left out, so a
        // shorter list shows a missing mapping.
        for (ULONG pin = 0; d != nullptr && pin < d->PinCount; ++pin) {
            for (PAUDIOELEMENT node : nodes) {
                LONG id = node->GetId();
                if (NT_SUCCESS(info->MapPin(&id)) && static_cast<ULONG>(id) == pin) {
                    ids.push_back(node->GetId());
                    break;
                }
            }
        }
        info->Release();
        return ids;
    }
    static std::vector<const GUID*> nodeTypes(const PCFILTER_DESCRIPTOR& d)
    {
        std::vector<const GUID*> types;
        for (ULONG i = 0; i < d.NodeCount; ++i) types.push_back(d.Nodes[i].Type);
        return types;
    }
};

TEST_F(TopologyBuild, FeatureUnitChainGivesTwoPinsTwoNodesAndThreeConnections)
{
    // Streaming input terminal -> feature unit (mute, volume) -> headphones.
    FakeAudioHal device;
    // The feature unit becomes two elements, mute (ID 1) and volume (ID 2), which is why the
    // headphones terminal carries element ID 3.
    ASSERT_EQ(device.parse(ac::block({ac::inputTerminal(1), ac::featureUnit(2, 1, {0x03}),
                                      ac::outputTerminal(3, 2, UAC_TERMINAL_HEADPHONES)})),
              STATUS_SUCCESS);
    GraphHal hal(device.nodes());
    FakeTopologyPort port;
    TopologyUnderTest miniport;
    ASSERT_EQ(miniport.init(hal.unknown(), &port), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR* d = miniport.descriptor();
    ASSERT_NE(d, nullptr);

    EXPECT_EQ(d->Version, 0u);
    EXPECT_EQ(d->AutomationTable, &g_AutomationTableFilter);
    EXPECT_EQ(d->PinSize, 112u);
    EXPECT_EQ(d->NodeSize, 32u);
    ASSERT_EQ(d->CategoryCount, 3u);
    EXPECT_EQ(d->Categories[0], KSCATEGORY_AUDIO);
    EXPECT_EQ(d->Categories[1], KSCATEGORY_TOPOLOGY);
    EXPECT_EQ(d->Categories[2], (GUID{0xC57265F1, 0x1652, 0x410B, {0x8C, 0xCB, 0x0A, 0x2D, 0xC8, 0x72, 0x81, 0xAE}}));

    // Pins: 0 the streaming input (node 0), 1 the headphones (node 3).
    ASSERT_EQ(d->PinCount, 2u);
    // Element 0 (the streaming terminal) is pin 0 and element 3 (the headphones) is pin 1; the
    // mute and volume elements map to no pin.
    EXPECT_EQ(pinIds(miniport, device.nodes()), (std::vector<LONG>{0, 3}));
    struct PinCase {
        KSPIN_DATAFLOW flow;
        const GUID* category;
    };
    // The streaming pin keeps the generic audio category, while the output pin takes its category
    // from the terminal type.
    const PinCase pins[] = {{KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO}, {KSPIN_DATAFLOW_OUT, &KSNODETYPE_HEADPHONES}};
    for (ULONG i = 0; i < 2; ++i) {
        const PCPIN_DESCRIPTOR& pin = d->Pins[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(pin.MaxGlobalInstanceCount, 0u);
        EXPECT_EQ(pin.MaxFilterInstanceCount, 0u);
        EXPECT_EQ(pin.MinFilterInstanceCount, 0u);
        EXPECT_EQ(pin.AutomationTable, nullptr);
        EXPECT_EQ(pin.KsPinDescriptor.InterfacesCount, 0u);
        EXPECT_EQ(pin.KsPinDescriptor.MediumsCount, 0u);
        ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, 1u);
        const KSDATARANGE& range = *pin.KsPinDescriptor.DataRanges[0];
        // The data range is a bare KSDATARANGE, 16 bytes of counts plus three GUIDs; analog pins
        // with no communication make these bridge pins, not streaming ones.
        EXPECT_EQ(range.FormatSize, 64u);
        EXPECT_EQ(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_EQ(range.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
        EXPECT_EQ(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE);
        EXPECT_EQ(pin.KsPinDescriptor.DataFlow, pins[i].flow);
        EXPECT_EQ(pin.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_NONE);
        ASSERT_NE(pin.KsPinDescriptor.Category, nullptr);
        EXPECT_EQ(*pin.KsPinDescriptor.Category, *pins[i].category);
        EXPECT_EQ(pin.KsPinDescriptor.Name, nullptr);
    }

    // Nodes: Mute, Volume.
    ASSERT_EQ(d->NodeCount, 2u);
    EXPECT_EQ(*d->Nodes[0].Type, KSNODETYPE_MUTE);
    EXPECT_EQ(d->Nodes[0].AutomationTable, &g_AutomationTableMute);
    EXPECT_EQ(*d->Nodes[1].Type, KSNODETYPE_VOLUME);
    EXPECT_EQ(d->Nodes[1].AutomationTable, &g_AutomationTableVolume);
    for (ULONG i = 0; i < 2; ++i) {
        EXPECT_EQ(d->Nodes[i].Flags, 0u);
        EXPECT_EQ(d->Nodes[i].Name, nullptr);
    }

    // Built from the output pin upstream: the inputs of Volume (those of Mute first),
    // then Volume -> pin 1.
    EXPECT_EQ(miniport.connections(), (std::vector<PCCONNECTION_DESCRIPTOR>{C(F, 0, 0, 1), C(0, 0, 1, 1), C(1, 0, F, 1)}));
}

TEST_F(TopologyBuild, StreamingPinsComeFirstInReverseNodeOrderAndJackPinsFollowInNodeOrder)
{
    struct Case {
        const char* what;
        std::vector<std::pair<LONG, ULONG>> pins;  // (kind, jack kind) of elements 0, 1, ...
        std::vector<LONG> order;                   // element IDs in pin order
    };
    // In "mixed", elements 1, 2 and 3 have jack kind 0 and so count as streaming pins whatever
    // their direction; they come first in reverse (3, 2, 1), then the jack pins 0 and 4 in node
    // order.
    const Case cases[] = {
        {"two streaming inputs", {{NodeKindInputPin, 0}, {NodeKindInputPin, 0}, {NodeKindOutputPin, 2}}, {1, 0, 2}},
        {"jack pins keep node order",
         {{NodeKindInputPin, 7}, {NodeKindOutputPin, 2}, {NodeKindInputPin, 6}, {NodeKindOutputPin, 1}},
         {0, 1, 2, 3}},
        {"mixed",
         {{NodeKindInputPin, 7},
          {NodeKindInputPin, 0},
          {NodeKindOutputPin, 0},
          {NodeKindInputPin, 0},
          {NodeKindOutputPin, 1}},
         {3, 2, 1, 0, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FakeElement*> elements;
        // Element IDs equal positions in c.pins, which the expected orders rely on.
        for (LONG id = 0; id < static_cast<LONG>(c.pins.size()); ++id) {
            auto [kind, jack] = c.pins[id];
            // Every output pin is fed by element 0, so the filter connects.
            std::vector<LONG> sources;
            // Input pins get no sources; each output pin is fed by element 0 so that init does not
            // refuse the list for an unfed output.
            if (kind == NodeKindOutputPin) sources = {0};
            elements.push_back(makePin(id, kind, jack, sources));
        }
        // Built inside the loop, so each case's elements are checked and released before the next
        // case starts.
        FakeGraph graph(elements);
        GraphHal hal(graph.nodes());
        FakeTopologyPort port;
        TopologyUnderTest miniport;
        ASSERT_EQ(miniport.init(hal.unknown(), &port), STATUS_SUCCESS);
        EXPECT_EQ(pinIds(miniport, graph.nodes()), c.order);
    }
}

TEST_F(TopologyBuild, TwoStreamingInputsFeedAMixerOnInputsOneAndTwo)
{
    FakeAudioHal device;
    ASSERT_EQ(device.parse(ac::block({ac::inputTerminal(1), ac::inputTerminal(2), ac::mixerUnit(3, {1, 2}),
                                      ac::outputTerminal(4, 3, UAC_TERMINAL_HEADPHONES)})),
              STATUS_SUCCESS);
    GraphHal hal(device.nodes());
    FakeTopologyPort port;
    TopologyUnderTest miniport;
    ASSERT_EQ(miniport.init(hal.unknown(), &port), STATUS_SUCCESS);
    // IT2's pin (node 1) heads the list, IT1's (node 0) follows, the headphones last.
    EXPECT_EQ(pinIds(miniport, device.nodes()), (std::vector<LONG>{1, 0, 3}));
    // The mixer unit becomes a single sum node, and a sum node carries no automation table.
    ASSERT_EQ(miniport.descriptor()->NodeCount, 1u);
    EXPECT_EQ(*miniport.descriptor()->Nodes[0].Type, KSNODETYPE_SUM);
    EXPECT_EQ(miniport.descriptor()->Nodes[0].AutomationTable, nullptr);
    // IT2's pin is filter pin 0 yet feeds sum input 2: sum inputs follow the mixer's source order
    // {1, 2}, while pins follow the reversed streaming order, and input 1 is connected first.
    EXPECT_EQ(miniport.connections(), (std::vector<PCCONNECTION_DESCRIPTOR>{C(F, 1, 0, 1), C(F, 0, 0, 2), C(0, 0, F, 2)}));
}

TEST_F(TopologyBuild, AMixerFedByTwoFeatureUnitsTakesThemInDescriptorOrder)
{
    FakeAudioHal device;
    ASSERT_EQ(device.parse(ac::block({ac::inputTerminal(1), ac::featureUnit(2, 1, {0x01}), ac::inputTerminal(3),
                                      ac::featureUnit(4, 3, {0x02}), ac::mixerUnit(5, {2, 4}),
                                      ac::outputTerminal(6, 5, UAC_TERMINAL_SPEAKER)})),
              STATUS_SUCCESS);
    GraphHal hal(device.nodes());
    FakeTopologyPort port;
    TopologyUnderTest miniport;
    ASSERT_EQ(miniport.init(hal.unknown(), &port), STATUS_SUCCESS);
    // Nodes: 0 mute (FU2), 1 volume (FU4), 2 sum. Pins: IT3 (node 2), IT1 (node 0), OT6.
    const PCFILTER_DESCRIPTOR& d = *miniport.descriptor();
    EXPECT_EQ(nodeTypes(d), (std::vector<const GUID*>{&KSNODETYPE_MUTE, &KSNODETYPE_VOLUME, &KSNODETYPE_SUM}));
    // Element IDs run IT1 0, FU2 1, IT3 2, FU4 3, mixer 4, OT6 5; the two streaming terminals come
    // in reverse (2, 0), then the speaker 5.
    EXPECT_EQ(pinIds(miniport, device.nodes()), (std::vector<LONG>{2, 0, 5}));
    // Each sum input's whole upstream chain is connected before the next input is walked, so IT1's
    // path to input 1 precedes IT3's path to input 2.
    EXPECT_EQ(miniport.connections(), (std::vector<PCCONNECTION_DESCRIPTOR>{
                                          C(F, 1, 0, 1),  // IT1 -> mute
                                          C(0, 0, 2, 1),  // mute -> sum input 1
                                          C(F, 0, 1, 1),  // IT3 -> volume
                                          C(1, 0, 2, 2),  // volume -> sum input 2
                                          C(2, 0, F, 2),  // sum -> speaker
                                      }));
}

TEST_F(TopologyBuild, ANodeSharedByTwoOutputPathsIsConnectedOnce)
{
    // The feature unit feeds the headphones and the speaker.
    FakeAudioHal device;
    ASSERT_EQ(device.parse(ac::block({ac::inputTerminal(1), ac::featureUnit(2, 1, {0x03}),
                                      ac::outputTerminal(3, 2, UAC_TERMINAL_HEADPHONES),
                                      ac::outputTerminal(4, 2, UAC_TERMINAL_SPEAKER)})),
              STATUS_SUCCESS);
    GraphHal hal(device.nodes());
    FakeTopologyPort port;
    TopologyUnderTest miniport;
    ASSERT_EQ(miniport.init(hal.unknown(), &port), STATUS_SUCCESS);
    // Mute and volume each get one incoming connection although two output paths reach them; only
    // volume's outgoing connection appears twice, once per output pin.
    EXPECT_EQ(miniport.connections(),
              (std::vector<PCCONNECTION_DESCRIPTOR>{C(F, 0, 0, 1), C(0, 0, 1, 1), C(1, 0, F, 1), C(1, 0, F, 2)}));
}

TEST_F(TopologyBuild, PinsFeedingPinsAndNodesWithoutSourcesAreConnectedThroughTheirIds)
{
    // An output pin fed straight by an input pin; a node without sources fed by the pin
    // that carries its own ID (the pin mode of a mixer).
    FakeGraph graph({makePin(0, NodeKindInputPin, 0), makePin(1, NodeKindOutputPin, 2, {0}),
                     makePin(5, NodeKindInputPin, 16), makeElement(5, NodeKindMute),
                     makePin(6, NodeKindOutputPin, 1, {5})});
    GraphHal hal(graph.nodes());
    FakeTopologyPort port;
    TopologyUnderTest miniport;
    ASSERT_EQ(miniport.init(hal.unknown(), &port), STATUS_SUCCESS);
    // Only element 0 has jack kind 0, so it alone is a streaming pin; 1, 5 and 6 follow in node
    // order as filter pins 1, 2 and 3.
    EXPECT_EQ(pinIds(miniport, graph.nodes()), (std::vector<LONG>{0, 1, 5, 6}));
    // Pin 0 feeds pin 1 with no node between; the mute (element 5, no sources) is fed by filter
    // pin 2, the pin with ID 5, and feeds pin 3 (ID 6).
    EXPECT_EQ(miniport.connections(), (std::vector<PCCONNECTION_DESCRIPTOR>{C(F, 0, F, 1), C(F, 2, 0, 1), C(0, 0, F, 3)}));
}

TEST_F(TopologyBuild, ClocksAndPinKindsWithoutTerminalInfoAreNeitherPinsNorNodes)
{
    FakeGraph graph({makePin(0, NodeKindInputPin, 0), makeElement(1, NodeKindClock), makeElement(2, NodeKindInputPin),
                     makeElement(3, NodeKindMute, {0}), makePin(4, NodeKindOutputPin, 2, {3})});
    GraphHal hal(graph.nodes());
    FakeTopologyPort port;
    TopologyUnderTest miniport;
    ASSERT_EQ(miniport.init(hal.unknown(), &port), STATUS_SUCCESS);
    // The pins are elements 0 and 4 and the single node is the mute; the clock and the bare
    // input-pin element are dropped.
    EXPECT_EQ(miniport.descriptor()->PinCount, 2u);
    EXPECT_EQ(miniport.descriptor()->NodeCount, 1u);
    // The creator's and the HAL's references, and the miniport's on what it keeps.
    EXPECT_EQ(graph.elements[1]->references(), 2);
    EXPECT_EQ(graph.elements[2]->references(), 2);
    EXPECT_EQ(graph.elements[3]->references(), 3);
}

TEST_F(TopologyBuild, NodeKindsGiveTheirTypesNamesAndTables)
{
    struct Case {
        LONG kind;
        ULONG sources;
        const GUID* type;
        const GUID* name;
        const PCAUTOMATION_TABLE* table;
    };
    // The selector's type depends on its source count (one gives DEV_SPECIFIC, two MUX), and the
    // three tone kinds share type and table, differing only by name.
    const Case cases[] = {
        {NodeKindMute, 1, &KSNODETYPE_MUTE, nullptr, &g_AutomationTableMute},
        {NodeKindVolume, 1, &KSNODETYPE_VOLUME, nullptr, &g_AutomationTableVolume},
        {NodeKindSelector, 1, &KSNODETYPE_DEV_SPECIFIC, nullptr, &g_AutomationTableDevSpecific},
        {NodeKindSelector, 2, &KSNODETYPE_MUX, nullptr, &g_AutomationTableMux},
        {NodeKindSum, 2, &KSNODETYPE_SUM, nullptr, nullptr},
        {NodeKindAgc, 1, &KSNODETYPE_AGC, nullptr, &g_AutomationTableAgc},
        {NodeKindLoudness, 1, &KSNODETYPE_LOUDNESS, nullptr, &g_AutomationTableLoudness},
        {NodeKindInputGainPad, 1, &KSNODETYPE_DEV_SPECIFIC, &NODENAME_INPUT_GAIN_PAD, &g_AutomationTableVendorNode},
        {NodeKindBass, 1, &KSNODETYPE_TONE, &KSAUDFNAME_BASS, &g_AutomationTableTone},
        {NodeKindMid, 1, &KSNODETYPE_TONE, &KSAUDFNAME_MIDRANGE, &g_AutomationTableTone},
        {NodeKindTreble, 1, &KSNODETYPE_TONE, &KSAUDFNAME_TREBLE, &g_AutomationTableTone},
        {NodeKindOutputTypeSelect, 1, &KSNODETYPE_DEV_SPECIFIC, &NODENAME_OUTPUT_TYPE_SELECT, &g_AutomationTableOutputType},
        {NodeKindVendorSwitch, 1, &KSNODETYPE_DEV_SPECIFIC, &NODENAME_VENDOR_SWITCH, &g_AutomationTableVendorNode},
        {NodeKindMicSwitch, 1, &KSNODETYPE_DEV_SPECIFIC, &NODENAME_MIC_SWITCH, &g_AutomationTableVendorNode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // input pin 0 -> node 1 (fed on every input by the pin) -> output pin 2
        FakeGraph graph({makePin(0, NodeKindInputPin, 0), makeElement(1, c.kind, std::vector<LONG>(c.sources, 0)),
                         makePin(2, NodeKindOutputPin, 1, {1})});
        GraphHal hal(graph.nodes());
        FakeTopologyPort port;
        TopologyUnderTest miniport;
        ASSERT_EQ(miniport.init(hal.unknown(), &port), STATUS_SUCCESS);
        const PCNODE_DESCRIPTOR& node = miniport.descriptor()->Nodes[0];
        EXPECT_EQ(node.Flags, 0u);
        EXPECT_EQ(*node.Type, *c.type);
        if (c.name == nullptr) {
            EXPECT_EQ(node.Name, nullptr);
        } else {
            ASSERT_NE(node.Name, nullptr);
            EXPECT_EQ(*node.Name, *c.name);
        }
        EXPECT_EQ(node.AutomationTable, c.table);
        std::vector<PCCONNECTION_DESCRIPTOR> expected;
        // With two sources this expects C(F, 0, 0, 1), C(F, 0, 0, 2), then C(0, 0, F, 1), filter
        // pin 1 being the output pin.
        for (ULONG input = 1; input <= c.sources; ++input) expected.push_back(C(F, 0, 0, input));
        expected.push_back(C(0, 0, F, 1));
        EXPECT_EQ(miniport.connections(), expected);
    }
}

TEST_F(TopologyBuild, JackKindsGivePinCategoriesAndNames)
{
    // Compared only by value against the category the pre-Vista stereo-mix case must produce.
    const GUID kStereoMixBeforeVista = {0x00DFF077, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};
    struct Case {
        ULONG jack;
        const GUID* category;
        const GUID* inputName;
        const GUID* outputName;
        // Cases with vista false build on a machine set to the older OS version; only jack kinds 8
        // and 16 have such a case.
        bool vista = true;
    };
    // Kinds 8 and 16 are the only ones here whose result depends on the OS version: the analog
    // connector loses its name before Vista and stereo mix takes another category.
    const Case cases[] = {
        {0, &KSCATEGORY_AUDIO, nullptr, nullptr},
        {1, &KSNODETYPE_SPEAKER, nullptr, nullptr},
        {2, &KSNODETYPE_HEADPHONES, nullptr, nullptr},
        // No Settings value can be read here: the defaults.
        {3, &KSNODETYPE_SPDIF_INTERFACE, &PINNAME_SPDIF_IN_DEFAULT, &PINNAME_SPDIF_OUT_DEFAULT},
        {4, &KSNODETYPE_HDMI_INTERFACE, &PINNAME_HDMI, &PINNAME_HDMI},
        {5, &KSNODETYPE_DISPLAYPORT_INTERFACE, &PINNAME_DISPLAYPORT, &PINNAME_DISPLAYPORT},
        {6, &KSNODETYPE_LINE_CONNECTOR, nullptr, nullptr},
        {7, &KSNODETYPE_MICROPHONE, nullptr, nullptr},
        {8, &KSNODETYPE_ANALOG_CONNECTOR, &PINNAME_ANALOG_CONNECTOR, &PINNAME_ANALOG_CONNECTOR},
        {8, &KSNODETYPE_ANALOG_CONNECTOR, nullptr, nullptr, false},
        {9, &KSNODETYPE_CD_PLAYER, nullptr, nullptr},
        {10, &KSNODETYPE_VIDEO_DISC_AUDIO, nullptr, nullptr},
        {11, &KSNODETYPE_DESKTOP_MICROPHONE, nullptr, nullptr},
        {12, &KSNODETYPE_TELEPHONE, nullptr, nullptr},
        {13, &KSNODETYPE_HANDSET, nullptr, nullptr},
        {14, &KSNODETYPE_HEADSET, nullptr, nullptr},
        {15, &KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION, nullptr, nullptr},
        {16, &KSNODETYPE_ANALOG_CONNECTOR, &PINNAME_STEREO_MIX, &PINNAME_STEREO_MIX},
        {16, &kStereoMixBeforeVista, nullptr, nullptr, false},
        {17, &KSNODETYPE_HEADPHONES, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "jack kind " << c.jack << (c.vista ? "" : " before Vista"));
        // The machine's OS version is set before init, since the pin descriptors are built there.
        machine().setOsVersion(c.vista ? 0x06000000 : 0x05010000);
        // Pins: the input of the kind (ID 1), the output of the kind (ID 2) fed by it.
        FakeGraph graph({makePin(1, NodeKindInputPin, c.jack), makePin(2, NodeKindOutputPin, c.jack, {1})});
        GraphHal hal(graph.nodes());
        FakeTopologyPort port;
        TopologyUnderTest miniport;
        ASSERT_EQ(miniport.init(hal.unknown(), &port), STATUS_SUCCESS);
        const PCFILTER_DESCRIPTOR& d = *miniport.descriptor();
        ASSERT_EQ(d.PinCount, 2u);
        for (ULONG pin = 0; pin < 2; ++pin) {
            const KSPIN_DESCRIPTOR& ks = d.Pins[pin].KsPinDescriptor;
            bool input = ks.DataFlow == KSPIN_DATAFLOW_IN;
            EXPECT_EQ(*ks.Category, *c.category) << (input ? "input" : "output");
            const GUID* name = input ? c.inputName : c.outputName;
            if (name == nullptr) {
                EXPECT_EQ(ks.Name, nullptr) << (input ? "input" : "output");
            } else {
                ASSERT_NE(ks.Name, nullptr) << (input ? "input" : "output");
                EXPECT_EQ(*ks.Name, *name) << (input ? "input" : "output");
            }
        }
    }
}

TEST_F(TopologyBuild, RefusedNodeListsFailInitAndKeepNothing)
{
    struct Case {
        const char* what;
        std::vector<FakeElement*> elements;
        NTSTATUS status;
    };
    // All elements are created when the array is built; each case's FakeGraph takes over its own
    // list and releases it at the end of that iteration.
    Case cases[] = {
        {"no output pin", {makePin(0, NodeKindInputPin, 0), makeElement(1, NodeKindMute, {0})}, STATUS_UNSUCCESSFUL},
        {"no element at all", {}, STATUS_UNSUCCESSFUL},
        {"output pin fed by nothing known", {makePin(0, NodeKindInputPin, 0), makePin(1, NodeKindOutputPin, 2, {9})},
         STATUS_UNSUCCESSFUL},
        {"output pin without sources", {makePin(0, NodeKindInputPin, 0), makePin(1, NodeKindOutputPin, 2)},
         STATUS_UNSUCCESSFUL},
        {"node source names nothing",
         {makePin(0, NodeKindInputPin, 0), makeElement(1, NodeKindVolume, {7}), makePin(2, NodeKindOutputPin, 2, {1})},
         STATUS_UNSUCCESSFUL},
        {"node without sources and without its pin",
         {makePin(0, NodeKindInputPin, 0), makeElement(1, NodeKindMute), makePin(2, NodeKindOutputPin, 2, {1})},
         STATUS_UNSUCCESSFUL},
        {"source is a clock",
         {makeElement(0, NodeKindClock), makeElement(1, NodeKindMute, {0}), makePin(2, NodeKindOutputPin, 2, {1})},
         STATUS_UNSUCCESSFUL},
        {"sources in a cycle",
         {makePin(0, NodeKindInputPin, 0), makeElement(1, NodeKindSum, {0, 2}), makeElement(2, NodeKindVolume, {1}),
          makePin(3, NodeKindOutputPin, 2, {2})},
         STATUS_UNSUCCESSFUL},
        {"unknown node kind",
         {makePin(0, NodeKindInputPin, 0), makeElement(1, 14, {0}), makePin(2, NodeKindOutputPin, 2, {1})},
         STATUS_INVALID_PARAMETER},
        {"unknown jack kind", {makePin(0, NodeKindInputPin, 18), makePin(1, NodeKindOutputPin, 2, {0})},
         STATUS_INVALID_PARAMETER},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeGraph graph(c.elements);
        GraphHal hal(graph.nodes());
        FakeTopologyPort port;
        TopologyUnderTest miniport;
        // Structural faults fail with STATUS_UNSUCCESSFUL, while an unknown node kind or jack kind
        // fails with STATUS_INVALID_PARAMETER.
        EXPECT_EQ(miniport.init(hal.unknown(), &port), c.status);
        auto* info = miniport.query<IMiniport>(IID_IMiniport);
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        // A miniport whose init failed reports STATUS_DEVICE_CONFIGURATION_ERROR instead of a
        // descriptor.
        EXPECT_EQ(info->GetDescription(&descriptor), STATUS_DEVICE_CONFIGURATION_ERROR);
        info->Release();
        // Nothing was kept: the HAL has no registration and only the test's references remain on
        // the HAL, the port, and each element (creator plus HAL).
        EXPECT_FALSE(hal.registered());
        EXPECT_EQ(hal.references(), 1);
        EXPECT_EQ(port.references(), 1);
        for (FakeElement* e : graph.elements) EXPECT_EQ(e->references(), 2) << "element " << e->id;
    }
}

} // namespace
