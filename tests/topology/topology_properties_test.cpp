// The property handlers of the topology filter, called the way the port calls them:
// switches and levels on a walked class 1.0 function (what the device receives), the
// device-specific property by node kind, node names and output types on nodes over fake
// units, the filter's own properties, and every size protocol.
#include <usb/usb.h>
#include <usb/usbaudio.h>

#include "kernel/topology/TopologyTables.h"
#include "model/ac_block.h"
#include "model/fake_audio_hal.h"
#include "support/machine_fixture.h"
#include "topology/topology_support.h"

namespace {

using namespace trvtest;
using namespace trvtest::topo;

// USB Audio class request codes. setsSince picks out writes by kSetCur, and answerLikeADevice
// chooses its reply from the GET code.
constexpr UCHAR kSetCur = 0x01;
constexpr UCHAR kGetCur = 0x81;
constexpr UCHAR kGetMin = 0x82;
constexpr UCHAR kGetMax = 0x83;
constexpr UCHAR kGetRes = 0x84;

// What the walked device answers (class units: 1/256 dB volume, 1/4 dB tone).
struct DeviceLevels {
    // With these defaults, volume runs from -60 dB to 0 dB in 0.5 dB steps and sits at -20 dB.
    // Tone runs from -12 dB to +12 dB in 1 dB steps. Tests change single fields to shape the
    // device.
    int16_t volumeMin = -60 * 256;
    int16_t volumeMax = 0;
    int16_t volumeRes = 128;  // 0.5 dB
    int16_t volumeCur = -20 * 256;
    int8_t toneMin = -48;
    int8_t toneMax = 48;
    int8_t toneRes = 4;
    uint8_t selectorCur = 1;
};

void answerLikeADevice(FakeAudioHal& device, DeviceLevels levels)
{
    // Installs a reply for each device request. The buffer is zeroed, and only IN class-interface
    // requests get a value, chosen by control selector and request code.
    device.answerWith([levels](const FakeRequest& r, std::span<uint8_t> data) {
        std::fill(data.begin(), data.end(), uint8_t{0});
        // OUT requests such as SET_CUR succeed with nothing to answer, so the filter's writes
        // never fail at the device.
        if (!r.in || r.function != URB_FUNCTION_CLASS_INTERFACE) return STATUS_SUCCESS;
        // The control selector is wValue's high byte; the low byte is the channel.
        const uint8_t selector = static_cast<uint8_t>(r.value >> 8);
        int value = 0;
        if (selector == UAC_FU_VOLUME) {
            // Any GET other than MIN, MAX or RES, which here means GET_CUR, yields the current
            // volume.
            value = r.request == kGetMin ? levels.volumeMin
                  : r.request == kGetMax ? levels.volumeMax
                  : r.request == kGetRes ? levels.volumeRes
                                         : levels.volumeCur;
        } else if (selector >= UAC_FU_BASS && selector <= UAC_FU_TREBLE) {
            // Bass, mid and treble share one range, and their GET_CUR answers 0.
            value = r.request == kGetMin ? levels.toneMin : r.request == kGetMax ? levels.toneMax
                  : r.request == kGetRes ? levels.toneRes : 0;
        } else if (selector == 0 && r.request == kGetCur) {
            value = levels.selectorCur;  // a selector unit
        }
        // Writes the value little-endian across the whole reply. The two-byte -20 dB volume, -5120
        // or 0xEC00, becomes 00 EC, and a one-byte tone reply keeps only the low byte.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
        return STATUS_SUCCESS;
    });
}

// A filter over a walked class 1.0 AudioControl block.
class WalkedFilter {
public:
    explicit WalkedFilter(const ac::Bytes& block, DeviceLevels levels = {})
    {
        // The answer is installed before parsing, so requests sent during the parse or Init see
        // the device's levels. EXPECT rather than ASSERT is used because ASSERT cannot return from
        // a constructor.
        answerLikeADevice(device, levels);
        EXPECT_EQ(device.parse(block), STATUS_SUCCESS);
        // The HAL is built over the nodes the parse produced, and the miniport is then initialised
        // on it with this object's port.
        hal.emplace(device.nodes());
        EXPECT_EQ(miniport.init(hal->unknown(), &port), STATUS_SUCCESS);
    }
    ULONG node(const GUID& type, ULONG nth = 0) const
    {
        // Returns the index of the nth node of that type. A missing node fails the test and yields
        // ~0u.
        auto index = miniport.nodeOfType(type, nth);
        EXPECT_TRUE(index.has_value());
        return index.value_or(~0u);
    }
    // The class SET_CUR requests the device received since `first`.
    std::vector<FakeRequest> setsSince(std::size_t first) const
    {
        std::vector<FakeRequest> sets;
        // Scans the device's request log from first and keeps the OUT SET_CUR requests, so a test
        // can count what one property call sent.
        for (std::size_t i = first; i < device.requests().size(); ++i) {
            if (!device.requests()[i].in && device.requests()[i].request == kSetCur) sets.push_back(device.requests()[i]);
        }
        return sets;
    }
    std::size_t requestCount() const { return device.requests().size(); }

    // Declaration order matters: members are destroyed in reverse, so the miniport goes before the
    // port, HAL and device it uses.
    FakeAudioHal device;
    std::optional<GraphHal> hal;
    FakeTopologyPort port;
    TopologyUnderTest miniport;
};

int16_t wireValue(const FakeRequest& r)
{
    // Rebuilds the signed value a SET carried. Two bytes are read as a little-endian int16 and one
    // byte is sign-extended: bytes 00 F6 give -2560 (-10 dB), and the single byte F0 gives -16.
    return static_cast<int16_t>(r.data.size() >= 2 ? r.data[0] | (r.data[1] << 8) : static_cast<int8_t>(r.data.at(0)));
}

// Streaming in -> FU2 (master: mute, volume, bass, AGC; channels 1 and 2: mute, volume)
// -> headphones.
ac::Bytes controlsBlock()
{
    // The three bitmaps are for the master channel and channels 1 and 2. 0x47 sets bits 0, 1, 2
    // and 6; 0x03 sets bits 0 and 1.
    const ac::Bytes unit = ac::featureUnit(2, 1, {0x47, 0x03, 0x03});
    // Input terminal 1 feeds feature unit 2, which feeds output terminal 3.
    return ac::block({ac::inputTerminal(1), unit, ac::outputTerminal(3, 2, UAC_TERMINAL_HEADPHONES)});
}

// Each test builds its own filter, so the fixture adds nothing to the machine setup.
class TopologyProperties : public MachineTest {};

// ---- The tables ----

TEST_F(TopologyProperties, TablesListTheirItemsAndTheControlChangeEvent)
{
    // Short names for the access flags each item must declare.
    constexpr ULONG G = KSPROPERTY_TYPE_GET, S = KSPROPERTY_TYPE_SET, B = KSPROPERTY_TYPE_BASICSUPPORT;
    struct Item {
        const GUID* set;
        ULONG id;
        ULONG flags;
    };
    struct Case {
        const char* what;
        const PCAUTOMATION_TABLE* table;
        std::vector<Item> items;
        bool event;
    };
    // Each case lists a table's property items in order. The vendor topology item 3 appears only
    // in the volume and tone tables, as SET only.
    const Case cases[] = {
        {"mute", &g_AutomationTableMute, {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, G | S | B}}, true},
        {"volume",
         &g_AutomationTableVolume,
         {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G | S | B}, {&KSPROPSETID_VendorTopology, 3, S}},
         true},
        {"tone",
         &g_AutomationTableTone,
         {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, G | S | B},
          {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, G | S | B},
          {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, G | S | B},
          {&KSPROPSETID_VendorTopology, 3, S}},
         true},
        {"AGC", &g_AutomationTableAgc, {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, G | S | B}}, true},
        {"loudness", &g_AutomationTableLoudness, {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, G | S | B}}, true},
        {"MUX", &g_AutomationTableMux, {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, G | S}}, false},
        {"device-specific", &g_AutomationTableDevSpecific, {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, G | S | B}},
         false},
        {"vendor node",
         &g_AutomationTableVendorNode,
         {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, G | S | B}, {&KSPROPSETID_VendorNodeName, 1, G}},
         true},
        {"output type",
         &g_AutomationTableOutputType,
         {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, S | B},
          {&KSPROPSETID_VendorNodeName, 1, G},
          {&KSPROPSETID_VendorOutputType, 1, G},
          {&KSPROPSETID_VendorOutputType, 2, G}},
         true},
        {"filter",
         &g_AutomationTableFilter,
         {{&KSPROPSETID_VendorTopology, 2, G},
          {&KSPROPSETID_VendorTopology, 4, G | B},
          {&KSPROPSETID_VendorPinCaps, 1, G | B}},
         false},
    };
    // For each table, the item count, sets, IDs, flags and a non-null handler must match. There
    // are no methods, and a table with an event has exactly the control-change event.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PCAUTOMATION_TABLE& t = *c.table;
        EXPECT_EQ(t.PropertyItemSize, sizeof(PCPROPERTY_ITEM));
        ASSERT_EQ(t.PropertyCount, c.items.size());
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            EXPECT_EQ(*t.Properties[i].Set, *c.items[i].set) << i;
            EXPECT_EQ(t.Properties[i].Id, c.items[i].id) << i;
            EXPECT_EQ(t.Properties[i].Flags, c.items[i].flags) << i;
            EXPECT_NE(t.Properties[i].Handler, nullptr) << i;
        }
        EXPECT_EQ(t.MethodCount, 0u);
        ASSERT_EQ(t.EventCount, c.event ? 1u : 0u);
        if (c.event) {
            EXPECT_EQ(t.EventItemSize, sizeof(PCEVENT_ITEM));
            EXPECT_EQ(*t.Events[0].Set, KSEVENTSETID_AudioControlChange);
            EXPECT_EQ(t.Events[0].Id, static_cast<ULONG>(KSEVENT_CONTROL_CHANGE));
            EXPECT_EQ(t.Events[0].Flags, static_cast<ULONG>(KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT));
        }
    }
}

// ---- Switches ----

TEST_F(TopologyProperties, MuteGetsAndSetsOneChannelAsAULong)
{
    // The filter walks controlsBlock, so node indexes come from the parse.
    WalkedFilter f(controlsBlock());
    const ULONG mute = f.node(KSNODETYPE_MUTE);
    const auto& set = KSPROPSETID_Audio;

    // After the property ID, get takes the channel instance and the buffer size.
    PropertyResult r = f.miniport.get(mute, set, KSPROPERTY_AUDIO_MUTE, 1, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.valueSize, 4u);
    EXPECT_EQ(r.at<ULONG>(), 0u);  // the whole ULONG, not just its low byte

    std::size_t before = f.requestCount();
    // Setting 7 sends a single byte 1, and the readback below reports 1.
    r = f.miniport.set(mute, set, KSPROPERTY_AUDIO_MUTE, 1, 7);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.valueSize, 4u);
    auto sets = f.setsSince(before);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].value, (UAC_FU_MUTE << 8) | 2);  // logical channel 1 is channel number 2
    EXPECT_EQ(sets[0].data, (std::vector<uint8_t>{1}));
    EXPECT_EQ(f.miniport.get(mute, set, KSPROPERTY_AUDIO_MUTE, 1, 4).at<ULONG>(), 1u);
    // Channel 0 was never set and still reads the device's zero.
    EXPECT_EQ(f.miniport.get(mute, set, KSPROPERTY_AUDIO_MUTE, 0, 4).at<ULONG>(), 0u);

    struct Refused {
        const char* what;
        ULONG verb;
        std::optional<ULONG> channel;
        ULONG size;
    };
    // Channel 2 is past the two channels, and a missing instance gives no channel. Buffers under
    // four bytes are refused for GET and SET alike.
    const Refused refused[] = {
        {"GET channel 2 of 2", KSPROPERTY_TYPE_GET, 2, 4},  {"SET channel 2 of 2", KSPROPERTY_TYPE_SET, 2, 4},
        {"GET without channel", KSPROPERTY_TYPE_GET, std::nullopt, 4}, {"GET into 3 bytes", KSPROPERTY_TYPE_GET, 0, 3},
        {"SET from 3 bytes", KSPROPERTY_TYPE_SET, 0, 3},
    };
    for (const Refused& c : refused) {
        EXPECT_EQ(f.miniport.property(mute, set, KSPROPERTY_AUDIO_MUTE, c.verb, c.channel, c.size).status,
                  STATUS_INVALID_PARAMETER)
            << c.what;
    }
}

TEST_F(TopologyProperties, SwitchBasicSupportFollowsTheSizeOfTheBuffer)
{
    WalkedFilter f(controlsBlock());
    const ULONG mute = f.node(KSNODETYPE_MUTE);
    // 88 is a 40-byte description, plus a 16-byte members header, plus one 16-byte stepping range
    // per channel.
    const ULONG full = 16 * 2 + 56;  // two channels
    struct Case {
        ULONG size;
        NTSTATUS status;
        ULONG written;
    };
    // Under four bytes the call fails and reports the full size. From four bytes up, the handler
    // writes the largest whole part that fits: the access flags, then the description, then
    // everything. A buffer of full - 1 bytes therefore still gets only 40.
    const Case cases[] = {{0, STATUS_BUFFER_TOO_SMALL, full}, {3, STATUS_BUFFER_TOO_SMALL, full},
                          {4, STATUS_SUCCESS, 4},             {39, STATUS_SUCCESS, 4},
                          {40, STATUS_SUCCESS, 40},           {full - 1, STATUS_SUCCESS, 40},
                          {full, STATUS_SUCCESS, full},       {200, STATUS_SUCCESS, full}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        PropertyResult r = f.miniport.basicSupport(mute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, c.size);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.valueSize, c.written);
        if (c.size >= 4) {
            // 0x203 is KSPROPERTY_TYPE_BASICSUPPORT together with GET and SET.
            EXPECT_EQ(r.at<ULONG>(), 0x203u);
        }
        // The first 40 bytes are the KSPROPERTY_DESCRIPTION.
        if (c.size < 40) continue;
        auto d = r.at<KSPROPERTY_DESCRIPTION>();
        EXPECT_EQ(d.DescriptionSize, full);
        EXPECT_EQ(d.PropTypeSet.Set, KSPROPTYPESETID_General);
        EXPECT_EQ(d.PropTypeSet.Id, static_cast<ULONG>(VT_BOOL));
        EXPECT_EQ(d.PropTypeSet.Flags, 0u);
        EXPECT_EQ(d.MembersListCount, 1u);
        EXPECT_EQ(d.Reserved, 0u);
        if (c.size < full) continue;
        auto h = r.at<KSPROPERTY_MEMBERSHEADER>(40);
        // One range per channel, flagged multichannel, each a boolean range from 0 to 1 in steps
        // of 1.
        EXPECT_EQ(h.MembersFlags, static_cast<ULONG>(KSPROPERTY_MEMBER_STEPPEDRANGES));
        EXPECT_EQ(h.MembersSize, 16u);
        EXPECT_EQ(h.MembersCount, 2u);
        EXPECT_EQ(h.Flags, static_cast<ULONG>(KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL));
        for (ULONG ch = 0; ch < 2; ++ch) {
            auto s = r.at<KSPROPERTY_STEPPING_LONG>(56 + 16 * ch);
            EXPECT_EQ(s.SteppingDelta, 1u);
            EXPECT_EQ(s.Reserved, 0u);
            EXPECT_EQ(s.Bounds.SignedMinimum, 0);
            EXPECT_EQ(s.Bounds.SignedMaximum, 1);
        }
    }
}

TEST_F(TopologyProperties, AgcIsASwitchOfItsOwn)
{
    WalkedFilter f(controlsBlock());
    const ULONG agc = f.node(KSNODETYPE_AGC);
    EXPECT_EQ(f.miniport.set(agc, KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, 0, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(f.miniport.get(agc, KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, 0, 4).at<ULONG>(), 1u);
    // 72 is 56 + 16 for one channel, because the block offers AGC on the master channel only.
    EXPECT_EQ(f.miniport.basicSupport(agc, KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, 0).valueSize, 16u * 1 + 56);
    // The mute item is not the AGC node's.
    EXPECT_EQ(f.miniport.get(agc, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, 0, 4).status, kNoSuchItem);
}

// ---- Levels ----

TEST_F(TopologyProperties, VolumeClampsQuantisesWhatItSendsAndKeepsWhatWasAsked)
{
    WalkedFilter f(controlsBlock());  // -60 dB .. 0 dB in 0.5 dB steps
    const ULONG volume = f.node(KSNODETYPE_VOLUME);
    struct Case {
        const char* what;
        LONG requested;
        int16_t sent;  // 1/256 dB
        LONG kept;
    };
    // The request is clamped to the device range and kept unquantised, while the device gets it on
    // the 0.5 dB grid. -10.3 dB sends -10 dB, and -10.7 dB sends -10.5 dB (-2688). +100 dB clamps
    // to 0 and -80 dB clamps to -60 dB, both on the wire and in the kept value.
    const Case cases[] = {
        {"+100 dB", dB(100), 0, 0},
        {"-10.3 dB", dB(-10.3), -10 * 256, dB(-10.3)},
        {"-10.7 dB", dB(-10.7), -10 * 256 - 128, dB(-10.7)},
        {"-80 dB", dB(-80), -60 * 256, dB(-60)},
        {"minus infinity", LEVEL_MINUS_INFINITY, static_cast<int16_t>(0x8000), LEVEL_MINUS_INFINITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = f.requestCount();
        PropertyResult r = f.miniport.set(volume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 1,
                                          static_cast<ULONG>(c.requested));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.valueSize, 4u);
        auto sets = f.setsSince(before);
        ASSERT_EQ(sets.size(), 1u);
        // Logical channel 1 is again channel number 2 in wValue.
        EXPECT_EQ(sets[0].value, (UAC_FU_VOLUME << 8) | 2);
        EXPECT_EQ(wireValue(sets[0]), c.sent);
        // The readback returns the kept request, not the quantised wire value.
        r = f.miniport.get(volume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, 4);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.at<LONG>(), c.kept);
    }
    EXPECT_TRUE(f.port.generated.empty());  // the standard property raises no event
}

TEST_F(TopologyProperties, LevelBasicSupportGivesEachChannelTheRange)
{
    WalkedFilter f(controlsBlock());
    const ULONG volume = f.node(KSNODETYPE_VOLUME);
    // A zero-size buffer only asks for the size: 88 bytes for two channels.
    PropertyResult r = f.miniport.basicSupport(volume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.valueSize, 16u * 2 + 56);
    r = f.miniport.basicSupport(volume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 88);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // VT_I4 marks a signed level, where the switch used VT_BOOL.
    EXPECT_EQ(r.at<KSPROPERTY_DESCRIPTION>().PropTypeSet.Id, static_cast<ULONG>(VT_I4));
    EXPECT_EQ(r.at<KSPROPERTY_MEMBERSHEADER>(40).MembersCount, 2u);
    // Each channel reports the device's 0.5 dB step and the -60 dB to 0 dB bounds, converted to
    // property units.
    for (ULONG ch = 0; ch < 2; ++ch) {
        auto s = r.at<KSPROPERTY_STEPPING_LONG>(56 + 16 * ch);
        EXPECT_EQ(s.SteppingDelta, static_cast<ULONG>(dB(0.5)));
        EXPECT_EQ(s.Bounds.SignedMinimum, dB(-60));
        EXPECT_EQ(s.Bounds.SignedMaximum, 0);
    }
}

TEST_F(TopologyProperties, AZeroStepIsReportedAsTheSmallestStepAndNotQuantised)
{
    DeviceLevels levels;
    // A device that reports zero resolution.
    levels.volumeRes = 0;
    WalkedFilter f(controlsBlock(), levels);
    const ULONG volume = f.node(KSNODETYPE_VOLUME);
    PropertyResult r = f.miniport.basicSupport(volume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 88);
    // The reported step becomes 1, the smallest the property can express, instead of 0.
    EXPECT_EQ(r.at<KSPROPERTY_STEPPING_LONG>(56).SteppingDelta, 1u);
    std::size_t before = f.requestCount();
    const ULONG requested = static_cast<ULONG>(dB(-10.25));
    EXPECT_EQ(f.miniport.set(volume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, requested).status,
              STATUS_SUCCESS);
    auto sets = f.setsSince(before);
    ASSERT_EQ(sets.size(), 1u);
    // With no grid, -10.25 dB goes out exactly: -2560 - 64 = -2624.
    EXPECT_EQ(wireValue(sets[0]), -10 * 256 - 64);  // -10.25 dB, as asked
}

TEST_F(TopologyProperties, ThePrivateLevelSetRaisesOneControlChangeForItsNode)
{
    WalkedFilter f(controlsBlock());
    const ULONG volume = f.node(KSNODETYPE_VOLUME);
    const ULONG bass = f.node(KSNODETYPE_TONE);
    std::size_t before = f.requestCount();
    // Item 3 of the vendor topology set writes a level on channel 0. It sends one request, as the
    // standard property does, and also raises a control change naming the node.
    PropertyResult r = f.miniport.set(volume, KSPROPSETID_VendorTopology, 3, 0, static_cast<ULONG>(dB(-6)));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(f.setsSince(before).size(), 1u);
    EXPECT_EQ(f.port.changedNodes(), (std::vector<ULONG>{volume}));
    // The value then reads back through the standard volume property.
    EXPECT_EQ(f.miniport.get(volume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 4).at<LONG>(), dB(-6));

    f.port.generated.clear();
    // The same item on the bass node writes bass, which reads back through KSPROPERTY_AUDIO_BASS.
    EXPECT_EQ(f.miniport.set(bass, KSPROPSETID_VendorTopology, 3, 0, static_cast<ULONG>(dB(3))).status, STATUS_SUCCESS);
    EXPECT_EQ(f.port.changedNodes(), (std::vector<ULONG>{bass}));
    EXPECT_EQ(f.miniport.get(bass, KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, 0, 4).at<LONG>(), dB(3));

    // A refused request raises nothing; the set is SET-only.
    f.port.generated.clear();
    // Channel 5 is refused before anything is sent or raised, and GET is not a listed verb for
    // this item.
    EXPECT_EQ(f.miniport.set(volume, KSPROPSETID_VendorTopology, 3, 5, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(f.miniport.get(volume, KSPROPSETID_VendorTopology, 3, 0, 4).status, kVerbNotListed);
    EXPECT_TRUE(f.port.generated.empty());
}

TEST_F(TopologyProperties, ToneNodesServeTheirOwnPropertyOnly)
{
    WalkedFilter f(controlsBlock());
    // The first tone node is bass, the only tone control the block enables.
    const ULONG bass = f.node(KSNODETYPE_TONE);
    const ULONG volume = f.node(KSNODETYPE_VOLUME);
    std::size_t before = f.requestCount();
    EXPECT_EQ(f.miniport.set(bass, KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, 0, static_cast<ULONG>(dB(-4.5))).status,
              STATUS_SUCCESS);
    auto sets = f.setsSince(before);
    ASSERT_EQ(sets.size(), 1u);
    // -4.5 dB on the 1 dB grid goes out as -4 dB, which is -16 quarter-dB units in one signed
    // byte.
    EXPECT_EQ(sets[0].data, (std::vector<uint8_t>{static_cast<uint8_t>(-16)}));  // -4 dB in 1/4 dB
    // The tone table also lists MID and TREBLE: on a bass node they are refused.
    EXPECT_EQ(f.miniport.get(bass, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, 0, 4).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(f.miniport.get(bass, KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, 0, 4).status, STATUS_INVALID_PARAMETER);
    // Handed the wrong item directly, the level handler refuses the pair.
    const PCPROPERTY_ITEM& volumeItem = f.miniport.descriptor()->Nodes[volume].AutomationTable->Properties[0];
    LONG value = 0;
    ULONG channel = 0;
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = f.miniport.unknown();
    request.Node = bass;
    request.PropertyItem = &volumeItem;
    request.Verb = KSPROPERTY_TYPE_GET;
    request.InstanceSize = 4;
    request.Instance = &channel;
    request.ValueSize = 4;
    request.Value = &value;
    EXPECT_EQ(volumeItem.Handler(&request), STATUS_INVALID_PARAMETER);
}

TEST_F(TopologyProperties, EveryHandlerChecksTheNodeAndTheTarget)
{
    WalkedFilter f(controlsBlock());
    const PCFILTER_DESCRIPTOR& d = *f.miniport.descriptor();
    // Eight node tables are probed. Each item is sent as a plain GET with a four-byte channel and
    // a four-byte value.
    const PCAUTOMATION_TABLE* tables[] = {&g_AutomationTableMute,  &g_AutomationTableVolume, &g_AutomationTableTone,
                                          &g_AutomationTableAgc,   &g_AutomationTableMux,    &g_AutomationTableDevSpecific,
                                          &g_AutomationTableVendorNode, &g_AutomationTableOutputType};
    for (const PCAUTOMATION_TABLE* table : tables) {
        for (ULONG i = 0; i < table->PropertyCount; ++i) {
            const PCPROPERTY_ITEM& item = table->Properties[i];
            ULONG value = 0;
            ULONG channel = 0;
            PCPROPERTY_REQUEST request{};
            request.PropertyItem = &item;
            request.Verb = KSPROPERTY_TYPE_GET;
            request.InstanceSize = 4;
            request.Instance = &channel;
            request.ValueSize = 4;
            request.Value = &value;
            request.MajorTarget = f.miniport.unknown();
            // NodeCount is one past the last node.
            request.Node = d.NodeCount;
            EXPECT_EQ(item.Handler(&request), STATUS_INVALID_PARAMETER) << "past the nodes, item " << item.Id;
            // KSFILTER_NODE addresses the filter itself, which these node handlers refuse.
            request.Node = KSFILTER_NODE;
            EXPECT_EQ(item.Handler(&request), STATUS_INVALID_PARAMETER) << "the filter, item " << item.Id;
            request.Node = 0;
            request.MajorTarget = static_cast<IPortTopology*>(&f.port);
            EXPECT_EQ(item.Handler(&request), STATUS_INVALID_PARAMETER) << "not our miniport, item " << item.Id;
        }
    }
    // The port may hand the miniport's primary interface rather than its unknown.
    auto* primary = f.miniport.query<IMiniportTopology>(IID_IMiniportTopology);
    const ULONG volume = f.node(KSNODETYPE_VOLUME);
    // The primary interface is passed as the last argument of property, where it becomes the
    // request's target.
    PropertyResult r = f.miniport.property(volume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET,
                                           0, 4, {}, primary);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    primary->Release();
}

// ---- Selectors ----

TEST_F(TopologyProperties, MuxSourceTakesOnlyExistingInputs)
{
    // Two inputs -> SU3 (MUX) -> SU4 (one input: device-specific) -> USB streaming out.
    WalkedFilter f(ac::block({ac::inputTerminal(1, UAC_TERMINAL_MICROPHONE),
                              ac::inputTerminal(2, UAC_TERMINAL_LINE_CONNECTOR),
                              ac::selectorUnit(3, {1, 2}), ac::selectorUnit(4, {3}),
                              ac::outputTerminal(5, 4, UAC_TERMINAL_USB_STREAMING)}));
    // The device's current selector value is 1, so the MUX starts on input 1. The MUX takes no
    // channel instance.
    const ULONG mux = f.node(KSNODETYPE_MUX);
    const auto& set = KSPROPSETID_Audio;
    EXPECT_EQ(f.miniport.get(mux, set, KSPROPERTY_AUDIO_MUX_SOURCE, std::nullopt, 4).at<ULONG>(), 1u);

    std::size_t before = f.requestCount();
    PropertyResult r = f.miniport.set(mux, set, KSPROPERTY_AUDIO_MUX_SOURCE, std::nullopt, 2);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.valueSize, 4u);
    auto sets = f.setsSince(before);
    ASSERT_EQ(sets.size(), 1u);
    // The class request names the unit in wIndex's high byte: unit 3.
    EXPECT_EQ(sets[0].index >> 8, 3);
    EXPECT_EQ(sets[0].data, (std::vector<uint8_t>{2}));
    EXPECT_EQ(f.miniport.get(mux, set, KSPROPERTY_AUDIO_MUX_SOURCE, std::nullopt, 4).at<ULONG>(), 2u);

    before = f.requestCount();
    // Inputs are numbered 1 to 2, so 0 and 3 are refused, as is a 3-byte GET. None of these
    // reaches the device.
    EXPECT_EQ(f.miniport.set(mux, set, KSPROPERTY_AUDIO_MUX_SOURCE, std::nullopt, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(f.miniport.set(mux, set, KSPROPERTY_AUDIO_MUX_SOURCE, std::nullopt, 3).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(f.miniport.property(mux, set, KSPROPERTY_AUDIO_MUX_SOURCE, KSPROPERTY_TYPE_GET, std::nullopt, 3).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(f.setsSince(before).empty());
    EXPECT_EQ(f.miniport.get(mux, set, KSPROPERTY_AUDIO_MUX_SOURCE, std::nullopt, 4).at<ULONG>(), 2u);
    // The MUX table lists GET and SET but not basic support.
    EXPECT_EQ(f.miniport.basicSupport(mux, set, KSPROPERTY_AUDIO_MUX_SOURCE, 40).status, kVerbNotListed);
}

TEST_F(TopologyProperties, AOneInputSelectorIsDeviceSpecificAndTakesAnything)
{
    WalkedFilter f(ac::block({ac::inputTerminal(1, UAC_TERMINAL_MICROPHONE), ac::selectorUnit(2, {1}),
                              ac::outputTerminal(3, 2, UAC_TERMINAL_USB_STREAMING)}));
    const ULONG node = f.node(KSNODETYPE_DEV_SPECIFIC);
    const auto& set = KSPROPSETID_Audio;
    const ULONG id = KSPROPERTY_AUDIO_DEV_SPECIFIC;
    std::size_t before = f.requestCount();
    // Any value is accepted and nothing is sent to the device; only the four-byte size is checked.
    PropertyResult r = f.miniport.set(node, set, id, std::nullopt, 12345);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.valueSize, 4u);
    EXPECT_EQ(f.requestCount(), before);
    EXPECT_EQ(f.miniport.property(node, set, id, KSPROPERTY_TYPE_SET, std::nullopt, 3).status, STATUS_INVALID_PARAMETER);
    // The table lists GET, but on this node GET fails with STATUS_UNSUCCESSFUL.
    EXPECT_EQ(f.miniport.get(node, set, id, std::nullopt, 4).status, STATUS_UNSUCCESSFUL);

    struct Case {
        ULONG size;
        NTSTATUS status;
        ULONG written;
    };
    // 64 is a 40-byte description, plus a 16-byte header, plus one 8-byte range. A 63-byte buffer
    // gets the description alone, with no members listed.
    const Case cases[] = {{0, STATUS_BUFFER_TOO_SMALL, 64}, {4, STATUS_SUCCESS, 4}, {40, STATUS_SUCCESS, 40},
                          {63, STATUS_SUCCESS, 40},          {64, STATUS_SUCCESS, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        r = f.miniport.basicSupport(node, set, id, c.size);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.valueSize, c.written);
        if (c.size >= 4) {
            // 0x202 is BASICSUPPORT together with SET only.
            EXPECT_EQ(r.at<ULONG>(), 0x202u);
        }
        if (c.size < 40) continue;
        auto d = r.at<KSPROPERTY_DESCRIPTION>();
        EXPECT_EQ(d.DescriptionSize, 64u);
        EXPECT_EQ(d.PropTypeSet.Id, static_cast<ULONG>(VT_UI4));
        EXPECT_EQ(d.MembersListCount, c.size >= 64 ? 1u : 0u);
        if (c.size < 64) continue;
        auto h = r.at<KSPROPERTY_MEMBERSHEADER>(40);
        EXPECT_EQ(h.MembersFlags, static_cast<ULONG>(KSPROPERTY_MEMBER_RANGES));
        EXPECT_EQ(h.MembersSize, 8u);
        EXPECT_EQ(h.MembersCount, 1u);
        EXPECT_EQ(h.Flags, 0u);
        // The single range runs from 0 to 0xFFFFFFFF, the whole ULONG span.
        EXPECT_EQ(r.at<ULONG>(56), 0u);
        EXPECT_EQ(r.at<ULONG>(60), 0xFFFFFFFFu);
    }
}

// ---- Vendor nodes and the output-type selection, on nodes over fake units ----

// Streaming in (0) -> input gain pad (1) -> vendor switch (2) -> microphone switch (3)
// -> six-channel mute (4) -> speaker/headphones output (5); the type selection (6)
// hangs off the output and has the mute as its dependent.
class VendorNodes : public TopologyProperties {
protected:
    void SetUp() override
    {
        TopologyProperties::SetUp();
        // The graph is assembled by hand from real node objects over fake units. It starts from an
        // empty HAL and is appended in chain order.
        hal_.emplace(std::vector<PAUDIOELEMENT>{});
        gainUnit_.channels = 2;
        // The gain pad unit has two channels and runs from -6 dB to +12 dB in 0.25 dB steps. The
        // mute unit has six channels.
        gainUnit_.max = dB(12);
        gainUnit_.min = dB(-6);
        gainUnit_.step = dB(0.25);
        muteUnit_.channels = 6;
        input_ = makePin(0, NodeKindInputPin, 0);
        output_ = makePin(5, NodeKindOutputPin, 1, {4});
        // The output offers kinds 1 and 2, which the type selector lists and accepts.
        output_->kinds = {1, 2};
        hal_->append(input_);
        append(level(1, NodeKindInputGainPad, gainUnit_), 0);
        append(switchNode(2, NodeKindVendorSwitch, switchUnit_), 1);
        append(switchNode(3, NodeKindMicSwitch, switchUnit_), 2);
        CSwitchControl* mute = switchNode(4, NodeKindMute, muteUnit_);
        append(mute, 3);
        hal_->append(output_);
        // The selector has ID 6, is initialised over the output element and names 5 as its source.
        // It registers the mute as its dependent, so selecting a type can change how many channels
        // the mute describes.
        select_ = NewNode<COutputTypeSelector>(kTestTag);
        ASSERT_EQ(select_->Create(6), STATUS_SUCCESS);
        ASSERT_EQ(select_->Initialize(hal_->hal(), output_), STATUS_SUCCESS);
        select_->SetSources(1, std::vector<LONG>{5}.data());
        ASSERT_EQ(select_->RegisterDependent(static_cast<IControlState*>(mute)), STATUS_SUCCESS);
        hal_->append(static_cast<IAudioElement*>(static_cast<CTopologyElement*>(select_)));
        // The miniport is built only after the graph is complete, so Init sees all of it.
        miniport_.emplace();
        ASSERT_EQ(miniport_->init(hal_->unknown(), &port_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The miniport goes first, then the HAL, and only then are the fixture's own references
        // released.
        miniport_.reset();
        hal_.reset();
        for (IAudioElement* e : owned_) e->Release();
        input_->Release();
        output_->Release();
        select_->Release();
        TopologyProperties::TearDown();
    }

    CLevelControl* level(LONG id, LONG kind, FakeUnit& unit)
    {
        // Builds a level node on the given unit that addresses the volume control.
        auto* node = NewNode<CLevelControl>(kTestTag);
        EXPECT_EQ(node->Create(hal_->hal(), &unit, id, kind, UAC_FU_VOLUME), STATUS_SUCCESS);
        return node;
    }
    CSwitchControl* switchNode(LONG id, LONG kind, FakeUnit& unit)
    {
        // Builds a switch node on the given unit that addresses the mute control. Both named
        // switches share switchUnit_.
        auto* node = NewNode<CSwitchControl>(kTestTag);
        EXPECT_EQ(node->Create(hal_->hal(), &unit, id, kind, UAC_FU_MUTE), STATUS_SUCCESS);
        return node;
    }
    template <class T>
    void append(T* node, LONG source)
    {
        // The node is reached as IAudioElement through CTopologyElement, given one source, and
        // kept in owned_ so TearDown can release it.
        auto* element = static_cast<IAudioElement*>(static_cast<CTopologyElement*>(node));
        element->SetSources(1, &source);
        hal_->append(element);
        owned_.push_back(element);
    }
    // Vendor nodes share the device-specific type, so they are told apart by the name GUID passed
    // as the third argument.
    ULONG node(const GUID& name) const { return miniport_->nodeOfType(KSNODETYPE_DEV_SPECIFIC, 0, &name).value_or(~0u); }
    ULONG muteNode() const { return miniport_->nodeOfType(KSNODETYPE_MUTE).value_or(~0u); }

    FakeUnit gainUnit_, switchUnit_, muteUnit_;
    std::optional<GraphHal> hal_;
    FakeTopologyPort port_;
    std::optional<TopologyUnderTest> miniport_;
    FakeElement* input_ = nullptr;
    FakeElement* output_ = nullptr;
    COutputTypeSelector* select_ = nullptr;
    std::vector<IAudioElement*> owned_;
};

TEST_F(VendorNodes, TheInputGainPadIsALevelPerChannelNamedInItsBasicSupport)
{
    const ULONG pad = node(NODENAME_INPUT_GAIN_PAD);
    const auto& set = KSPROPSETID_Audio;
    const ULONG id = KSPROPERTY_AUDIO_DEV_SPECIFIC;
    // 3.3 dB reaches the unit as 3.25 dB on channel 1, on the 0.25 dB grid, yet reads back as
    // asked.
    EXPECT_EQ(miniport_->set(pad, set, id, 1, static_cast<ULONG>(dB(3.3))).status, STATUS_SUCCESS);
    ASSERT_FALSE(gainUnit_.writes.empty());
    EXPECT_EQ(gainUnit_.writes.back(), (std::pair<ULONG, LONG>{1, dB(3.25)}));
    EXPECT_EQ(miniport_->get(pad, set, id, 1, 4).at<LONG>(), dB(3.3));
    // Channel 2 is past the two channels, and a missing instance is refused too.
    EXPECT_EQ(miniport_->get(pad, set, id, 2, 4).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(miniport_->get(pad, set, id, std::nullopt, 4).status, STATUS_INVALID_PARAMETER);

    struct Case {
        ULONG size;
        NTSTATUS status;
        ULONG written;
    };
    // 92 is 40 + 16 plus one 36-byte value record.
    const Case cases[] = {{0, STATUS_BUFFER_TOO_SMALL, 92}, {4, STATUS_SUCCESS, 4}, {40, STATUS_SUCCESS, 40},
                          {91, STATUS_SUCCESS, 40},          {92, STATUS_SUCCESS, 92}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        PropertyResult r = miniport_->basicSupport(pad, set, id, c.size);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.valueSize, c.written);
        if (c.size >= 4) {
            EXPECT_EQ(r.at<ULONG>(), 0x203u);
        }
        if (c.size < 40) continue;
        EXPECT_EQ(r.at<KSPROPERTY_DESCRIPTION>().DescriptionSize, 92u);
        EXPECT_EQ(r.at<KSPROPERTY_DESCRIPTION>().PropTypeSet.Id, static_cast<ULONG>(VT_I4));
        EXPECT_EQ(r.at<KSPROPERTY_DESCRIPTION>().MembersListCount, c.size >= 92 ? 1u : 0u);
        if (c.size < 92) continue;
        auto h = r.at<KSPROPERTY_MEMBERSHEADER>(40);
        EXPECT_EQ(h.MembersFlags, static_cast<ULONG>(KSPROPERTY_MEMBER_VALUES));
        EXPECT_EQ(h.MembersSize, 36u);
        EXPECT_EQ(h.MembersCount, 1u);
        EXPECT_EQ(h.Flags, 0u);
        // The record holds its own size, the node's name GUID and a further ULONG, then max, min
        // and step, at offsets 56, 60, 76, 80, 84 and 88.
        EXPECT_EQ(r.at<ULONG>(56), 36u);
        EXPECT_EQ(r.at<GUID>(60), NODENAME_INPUT_GAIN_PAD);
        EXPECT_EQ(r.at<ULONG>(76), 12u);
        EXPECT_EQ(r.at<LONG>(80), dB(12));
        EXPECT_EQ(r.at<LONG>(84), dB(-6));
        EXPECT_EQ(r.at<LONG>(88), dB(0.25));
    }
}

TEST_F(VendorNodes, VendorAndMicrophoneSwitchesAreOneSwitchOnChannelZero)
{
    for (const GUID* name : {&NODENAME_VENDOR_SWITCH, &NODENAME_MIC_SWITCH}) {
        const ULONG sw = node(*name);
        const auto& set = KSPROPSETID_Audio;
        const ULONG id = KSPROPERTY_AUDIO_DEV_SPECIFIC;
        switchUnit_.writes.clear();
        // The instance is not read: channel 0 always.
        EXPECT_EQ(miniport_->set(sw, set, id, 5, 9).status, STATUS_SUCCESS);
        // The 9 goes to the unit as 1, on channel 0.
        EXPECT_EQ(switchUnit_.writes, (std::vector<std::pair<ULONG, LONG>>{{0, 1}}));
        PropertyResult r = miniport_->get(sw, set, id, std::nullopt, 4);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.at<ULONG>(), 1u);
        // GET needs a four-byte buffer.
        EXPECT_EQ(miniport_->get(sw, set, id, std::nullopt, 3).status, STATUS_INVALID_PARAMETER);

        r = miniport_->basicSupport(sw, set, id, 0);
        EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
        // Basic support is a 40-byte description with no members list.
        EXPECT_EQ(r.valueSize, 40u);
        r = miniport_->basicSupport(sw, set, id, 4);
        EXPECT_EQ(r.valueSize, 4u);
        EXPECT_EQ(r.at<ULONG>(), 0x203u);
        r = miniport_->basicSupport(sw, set, id, 100);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.valueSize, 40u);
        auto d = r.at<KSPROPERTY_DESCRIPTION>();
        EXPECT_EQ(d.AccessFlags, 0x203u);
        EXPECT_EQ(d.DescriptionSize, 40u);
        EXPECT_EQ(d.PropTypeSet.Id, static_cast<ULONG>(VT_BOOL));
        EXPECT_EQ(d.MembersListCount, 0u);
    }
}

TEST_F(VendorNodes, NodeNamesAreTheNamesOfTheirDescriptors)
{
    for (const GUID* name : {&NODENAME_INPUT_GAIN_PAD, &NODENAME_VENDOR_SWITCH, &NODENAME_MIC_SWITCH,
                             &NODENAME_OUTPUT_TYPE_SELECT}) {
        const ULONG n = node(*name);
        // Item 1 of the node-name set returns the 16-byte GUID the node was made with. A 15-byte
        // buffer is refused.
        PropertyResult r = miniport_->get(n, KSPROPSETID_VendorNodeName, 1, std::nullopt, 16);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.valueSize, 16u);
        EXPECT_EQ(r.at<GUID>(), *name);
        EXPECT_EQ(miniport_->get(n, KSPROPSETID_VendorNodeName, 1, std::nullopt, 15).status, STATUS_INVALID_PARAMETER);
    }
    // The plain mute node has no name item.
    EXPECT_EQ(miniport_->get(muteNode(), KSPROPSETID_VendorNodeName, 1, std::nullopt, 16).status, kNoSuchItem);
}

TEST_F(VendorNodes, OutputTypesAreListedAndSelectedAndHeadphonesCapTheMuteAtTwoChannels)
{
    const ULONG select = node(NODENAME_OUTPUT_TYPE_SELECT);
    const ULONG mute = muteNode();
    // The mute's values belong to selection 0 until a type is selected: all six channels.
    EXPECT_EQ(miniport_->basicSupport(mute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, 0).valueSize, 16u * 6 + 56);

    // A zero-size buffer gets BUFFER_OVERFLOW with the needed 16 bytes, but a short non-zero
    // buffer gets BUFFER_TOO_SMALL.
    PropertyResult r = miniport_->get(select, KSPROPSETID_VendorOutputType, 1, std::nullopt, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.valueSize, 16u);
    EXPECT_EQ(miniport_->get(select, KSPROPSETID_VendorOutputType, 1, std::nullopt, 15).status, STATUS_BUFFER_TOO_SMALL);
    r = miniport_->get(select, KSPROPSETID_VendorOutputType, 1, std::nullopt, 20);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.valueSize, 16u);
    // The list holds its total size, the count, then each kind: 16 bytes, 2 kinds, kinds 1 and 2.
    EXPECT_EQ((std::vector<ULONG>{r.at<ULONG>(0), r.at<ULONG>(4), r.at<ULONG>(8), r.at<ULONG>(12)}),
              (std::vector<ULONG>{16, 2, 1, 2}));

    // Item 2 is the current kind, four bytes, initially 1.
    r = miniport_->get(select, KSPROPSETID_VendorOutputType, 2, std::nullopt, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.valueSize, 4u);
    EXPECT_EQ(miniport_->get(select, KSPROPSETID_VendorOutputType, 2, std::nullopt, 3).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(miniport_->get(select, KSPROPSETID_VendorOutputType, 2, std::nullopt, 4).at<ULONG>(), 1u);

    // Select headphones (kind 2).
    r = miniport_->set(select, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, std::nullopt, 2);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.valueSize, 4u);
    // The output terminal receives the selection, and the HAL is told to update element 5.
    EXPECT_EQ(output_->selected, (std::vector<ULONG>{2}));
    EXPECT_EQ(hal_->updates, (std::vector<LONG>{5}));
    EXPECT_EQ(miniport_->get(select, KSPROPSETID_VendorOutputType, 2, std::nullopt, 4).at<ULONG>(), 2u);
    r = miniport_->basicSupport(mute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    // The dependent mute now describes two channels: 88 bytes.
    EXPECT_EQ(r.valueSize, 16u * 2 + 56);

    // A kind the output does not offer is refused by the terminal.
    EXPECT_EQ(miniport_->set(select, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, std::nullopt, 7).status,
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(miniport_->get(select, KSPROPSETID_VendorOutputType, 2, std::nullopt, 4).at<ULONG>(), 2u);
    // The selection is read through the private set only.
    EXPECT_EQ(miniport_->get(select, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, std::nullopt, 4).status,
              kVerbNotListed);
}

TEST_F(VendorNodes, OutputTypeBasicSupportNamesTheNode)
{
    const ULONG select = node(NODENAME_OUTPUT_TYPE_SELECT);
    const auto& set = KSPROPSETID_Audio;
    const ULONG id = KSPROPERTY_AUDIO_DEV_SPECIFIC;
    struct Case {
        ULONG size;
        NTSTATUS status;
        ULONG written;
    };
    // 80 is 40 + 16 plus a 24-byte value record holding its size, the node's name GUID and a zero
    // ULONG.
    const Case cases[] = {{0, STATUS_BUFFER_TOO_SMALL, 80}, {4, STATUS_SUCCESS, 4}, {40, STATUS_SUCCESS, 40},
                          {79, STATUS_SUCCESS, 40},          {80, STATUS_SUCCESS, 80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        PropertyResult r = miniport_->basicSupport(select, set, id, c.size);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.valueSize, c.written);
        if (c.size >= 4) {
            // 0x202 is BASICSUPPORT together with SET only, matching the table's flags for this
            // item.
            EXPECT_EQ(r.at<ULONG>(), 0x202u);
        }
        if (c.size < 40) continue;
        EXPECT_EQ(r.at<KSPROPERTY_DESCRIPTION>().DescriptionSize, 80u);
        EXPECT_EQ(r.at<KSPROPERTY_DESCRIPTION>().PropTypeSet.Id, static_cast<ULONG>(VT_I4));
        EXPECT_EQ(r.at<KSPROPERTY_DESCRIPTION>().MembersListCount, c.size >= 80 ? 1u : 0u);
        if (c.size < 80) continue;
        auto h = r.at<KSPROPERTY_MEMBERSHEADER>(40);
        EXPECT_EQ(h.MembersFlags, static_cast<ULONG>(KSPROPERTY_MEMBER_VALUES));
        EXPECT_EQ(h.MembersSize, 24u);
        EXPECT_EQ(h.MembersCount, 1u);
        EXPECT_EQ(r.at<ULONG>(56), 24u);
        EXPECT_EQ(r.at<GUID>(60), NODENAME_OUTPUT_TYPE_SELECT);
        EXPECT_EQ(r.at<ULONG>(76), 0u);
    }
}

// ---- The filter's own properties ----

class FilterProperties : public TopologyProperties {
protected:
    void SetUp() override
    {
        TopologyProperties::SetUp();
        // Pins: 0 streaming input (no jacks), 1 headphones with two jacks.
        FakeElement* out = makePin(1, NodeKindOutputPin, 2, {0});
        // The pin returns each JackRecord unchanged, and the jack test reads the records back as
        // KSJACK_DESCRIPTION fields.
        JackRecord left{0x1, 0x00FF00, 1, 1, 0, 1, 0xDEAD, 1, 1};
        JackRecord right{0x2, 0x0000FF, 1, 2, 0, 1, 0xBEEF, 0, 1};
        out->jacks = {left, right};
        // These capability values come back in the 32-byte record.
        out->caps = {0x11, {0, 0, 0}, 0x22, 0, 0x2, 0};
        // Pin 0 has no jacks, which the jack test relies on.
        elements_ = {makePin(0, NodeKindInputPin, 0), out};
        hal_.emplace(std::vector<PAUDIOELEMENT>(elements_.begin(), elements_.end()));
        miniport_.emplace();
        ASSERT_EQ(miniport_->init(hal_->unknown(), &port_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        miniport_.reset();
        hal_.reset();
        for (FakeElement* e : elements_) e->Release();
        TopologyProperties::TearDown();
    }
    PropertyResult jacks(ULONG verb, std::optional<ULONG> pin, ULONG size) const
    {
        // Pin properties go to the filter node, with the pin index as instance.
        return miniport_->property(kFilter, KSPROPSETID_VendorTopology, 4, verb, pin, size);
    }
    PropertyResult caps(ULONG verb, std::optional<ULONG> pin, ULONG size) const
    {
        return miniport_->property(kFilter, KSPROPSETID_VendorPinCaps, 1, verb, pin, size);
    }

    std::vector<FakeElement*> elements_;
    std::optional<GraphHal> hal_;
    FakeTopologyPort port_;
    std::optional<TopologyUnderTest> miniport_;
};

TEST_F(FilterProperties, TheVersionIsThreePointZero)
{
    PropertyResult r = miniport_->get(kFilter, KSPROPSETID_VendorTopology, 2, std::nullopt, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.valueSize, 4u);
    // The high word is 3 and the low word is 0.
    EXPECT_EQ(r.at<ULONG>(), 0x00030000u);
    // A short buffer is refused, and SET is not a listed verb.
    EXPECT_EQ(miniport_->get(kFilter, KSPROPSETID_VendorTopology, 2, std::nullopt, 3).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(miniport_->set(kFilter, KSPROPSETID_VendorTopology, 2, std::nullopt, 1).status, kVerbNotListed);
    // The stream record (ID 1) is the wave filter's.
    EXPECT_EQ(miniport_->get(kFilter, KSPROPSETID_VendorTopology, 1, std::nullopt, 32).status, kNoSuchItem);
}

TEST_F(FilterProperties, JackDescriptionsOfAPinWithTwoJacks)
{
    PropertyResult r = jacks(KSPROPERTY_TYPE_GET, 1, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    // 64 is an 8-byte header (size, then count) plus two 28-byte KSJACK_DESCRIPTION entries, at
    // offsets 8 and 36.
    EXPECT_EQ(r.valueSize, 64u);
    r = jacks(KSPROPERTY_TYPE_GET, 1, 63);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    r = jacks(KSPROPERTY_TYPE_GET, 1, 64);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.valueSize, 64u);
    EXPECT_EQ(r.at<ULONG>(0), 64u);
    EXPECT_EQ(r.at<ULONG>(4), 2u);
    auto left = r.at<KSJACK_DESCRIPTION>(8);
    auto right = r.at<KSJACK_DESCRIPTION>(36);
    EXPECT_EQ(left.ChannelMapping, 0x1u);
    EXPECT_EQ(left.Color, 0x00FF00u);
    EXPECT_EQ(left.ConnectionType, 1u);
    EXPECT_EQ(left.GeoLocation, 1u);
    EXPECT_EQ(left.GenLocation, 0u);
    EXPECT_EQ(left.PortConnection, 1u);
    EXPECT_EQ(left.IsConnected, 1u);  // field 7, not the unused field 6
    EXPECT_EQ(right.ChannelMapping, 0x2u);
    EXPECT_EQ(right.GeoLocation, 2u);
    EXPECT_EQ(right.IsConnected, 0u);

    EXPECT_EQ(jacks(KSPROPERTY_TYPE_GET, 0, 64).status, STATUS_INVALID_DEVICE_REQUEST);  // no jacks
    EXPECT_EQ(jacks(KSPROPERTY_TYPE_GET, 2, 64).status, STATUS_INVALID_DEVICE_REQUEST);  // no such pin
    EXPECT_EQ(jacks(KSPROPERTY_TYPE_GET, std::nullopt, 64).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(FilterProperties, ThePinCapabilityRecordIsThirtyTwoBytes)
{
    PropertyResult r = caps(KSPROPERTY_TYPE_GET, 1, 0);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.valueSize, 32u);
    EXPECT_EQ(caps(KSPROPERTY_TYPE_GET, 1, 31).status, STATUS_BUFFER_TOO_SMALL);
    // A 40-byte buffer takes the 32-byte record, and the reported size stays 32.
    r = caps(KSPROPERTY_TYPE_GET, 1, 40);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.valueSize, 32u);
    auto record = r.at<StreamCapsRecord>();
    EXPECT_EQ(record.ulMask, 0x11u);
    EXPECT_EQ(record.ulExtra, 0x22u);
    EXPECT_EQ(record.ulFeature, 0x2u);
    // Pin 2 does not exist.
    EXPECT_EQ(caps(KSPROPERTY_TYPE_GET, 2, 32).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(caps(KSPROPERTY_TYPE_SET, 1, 32).status, kVerbNotListed);
}

TEST_F(FilterProperties, PinPropertiesAnswerBasicSupportWithoutMembers)
{
    for (bool jackProperty : {true, false}) {
        SCOPED_TRACE(jackProperty ? "jacks" : "caps");
        auto call = [&](ULONG size) {
            return jackProperty ? jacks(KSPROPERTY_TYPE_BASICSUPPORT, 1, size)
                                : caps(KSPROPERTY_TYPE_BASICSUPPORT, 1, size);
        };
        PropertyResult r = call(0);
        EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
        // Unlike the node properties, a zero-size buffer here reports no needed size.
        EXPECT_EQ(r.valueSize, 0u);
        r = call(4);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.valueSize, 4u);
        // 0x201 is BASICSUPPORT together with GET only.
        EXPECT_EQ(r.at<ULONG>(), 0x201u);
        r = call(64);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.valueSize, 40u);
        auto d = r.at<KSPROPERTY_DESCRIPTION>();
        EXPECT_EQ(d.AccessFlags, 0x201u);
        EXPECT_EQ(d.DescriptionSize, 40u);
        // The description names no type set and lists no members.
        EXPECT_EQ(d.PropTypeSet.Set, GUID_NULL);
        EXPECT_EQ(d.PropTypeSet.Id, 0u);
        EXPECT_EQ(d.MembersListCount, 0u);
        // The pin index is checked first.
        r = jackProperty ? jacks(KSPROPERTY_TYPE_BASICSUPPORT, 9, 64) : caps(KSPROPERTY_TYPE_BASICSUPPORT, 9, 64);
        EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
    }
}

TEST_F(FilterProperties, AnItemOfAnotherSetIsRefused)
{
    // An item from KSPROPSETID_Audio is wired to the filter's handler, which checks the item's set
    // and refuses it.
    const PCPROPERTY_ITEM foreign = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET,
                                     g_AutomationTableFilter.Properties[0].Handler};
    ULONG value = 0;
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = miniport_->unknown();
    request.Node = kFilter;
    request.PropertyItem = &foreign;
    request.Verb = KSPROPERTY_TYPE_GET;
    request.ValueSize = 4;
    request.Value = &value;
    EXPECT_EQ(foreign.Handler(&request), STATUS_INVALID_DEVICE_REQUEST);
}

} // namespace
