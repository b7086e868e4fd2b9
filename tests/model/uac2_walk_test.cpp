// The class 2.0 AudioControl walk on hand-made blocks: clock sources and their rate lists,
// the class 2.0 feature-unit controls (the product's own ones from the memory block), the
// software volume's gains on the audio, and the subtypes the walk refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "kernel/model/Uac2Entities.h"
#include "model/fake_audio_hal.h"
#include "support/machine_fixture.h"

namespace {

using namespace trvtest;
using Bytes = std::vector<uint8_t>;

// Every terminal below names this clock id, and Device recognises it in the high byte of a
// request's wIndex.
constexpr UCHAR kClockId = 5;

// Puts a 9-byte interface descriptor (class 1, subclass 1, protocol 0x20) and a 9-byte
// class-specific header in front of the descriptors, then appends each descriptor unchanged
// without checking its length.
Bytes block(std::initializer_list<Bytes> descriptors)
{
    Bytes bytes = {9, 4, 0, 0, 0, 1, 1, 0x20, 0};           // AudioControl interface, class 2.0
    Bytes header = {9, 0x24, 1, 0x00, 0x02, 0x04, 0, 0, 0};  // the header is skipped
    bytes.insert(bytes.end(), header.begin(), header.end());
    for (const Bytes& d : descriptors) bytes.insert(bytes.end(), d.begin(), d.end());
    return bytes;
}
// An 8-byte clock source descriptor, subtype 0x0A, with bmAttributes 0x01 and bmControls 0x07.
Bytes clockSource(UCHAR id) { return {8, 0x24, 0x0A, id, 0x01, 0x07, 0, 0}; }
// A 17-byte input terminal of type 0x0101 clocked by kClockId, with 2 channels, bmChannelConfig 3
// and zero bmControls.
Bytes usbInputTerminal(UCHAR id) { return {17, 0x24, 2, id, 0x01, 0x01, 0, kClockId, 2, 3, 0, 0, 0, 0, 0, 0, 0}; }
// A 12-byte output terminal of type 0x0302 with the given source, kClockId and controls as the low
// byte of bmControls.
Bytes outputTerminal(UCHAR id, UCHAR source, UCHAR controls = 0)
{
    return {12, 0x24, 3, id, 0x02, 0x03, 0, source, kClockId, controls, 0, 0};
}
// One 4-byte bmaControls entry per value (master first).
Bytes featureUnit(UCHAR id, UCHAR source, std::initializer_list<uint32_t> entries)
{
    // bLength counts the 5 leading bytes, the trailing iFeature byte and 4 bytes per entry: three
    // entries give 6 + 12 = 18.
    Bytes d = {static_cast<uint8_t>(6 + 4 * entries.size()), 0x24, 6, id, source};
    for (uint32_t e : entries) {
        // Each entry is written little-endian, so 0x00C00000 becomes the bytes 00 00 C0 00.
        for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(e >> (8 * i)));
    }
    d.push_back(0);
    return d;
}

// Writes the low size bytes of value little-endian starting at at. Any byte past the span's end is
// dropped, so a short buffer gets a cut reply rather than an overrun.
void putLe(std::span<uint8_t> data, size_t at, uint32_t value, size_t size)
{
    for (size_t i = 0; i < size && at + i < data.size(); ++i) data[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A class 2.0 device: its clock's subranges (wNumSubRanges may claim more than it sends),
// the feature unit's memory block and one level range for every level control.
struct Device {
    struct Subrange {
        uint32_t min, max, res;
    };
    // The default list holds four discrete rates, each with min equal to max and a res of zero.
    std::vector<Subrange> subranges{{44100, 44100, 0}, {48000, 48000, 0}, {88200, 88200, 0}, {96000, 96000, 0}};
    std::optional<uint16_t> claimedCount;     // wNumSubRanges when it differs from the list
    std::optional<ULONG> firstReplyBytes;     // a short reply to the first RANGE read
    Bytes memory;                             // MEM block; empty: the request fails
    // Levels are in 1/256 dB, so -100 * 256 is -100 dB. The current level of -20 dB is what the
    // software-volume test reads back as a gain near 0.1.
    int16_t levelMin = -100 * 256, levelMax = 0, levelRes = 1;
    int16_t levelCur = -20 * 256;

    // Both callbacks capture this, so the Device must outlive every parse and request made through
    // that hal.
    void attach(FakeAudioHal& hal)
    {
        hal.answerWith([this](const FakeRequest& r, std::span<uint8_t> data) -> NTSTATUS {
            // OUT requests are accepted unread; the hal still records their payload.
            if (!r.in) return STATUS_SUCCESS;
            // Zeroing first means that any byte not written below comes back as zero.
            std::fill(data.begin(), data.end(), uint8_t{0});
            // The control selector is the high byte of wValue and the entity is the high byte of
            // wIndex. Request 0x02 is RANGE, 0x03 is MEM, and any other IN request is answered as
            // a CUR read.
            const UCHAR selector = static_cast<UCHAR>(r.value >> 8);
            const UCHAR entity = static_cast<UCHAR>(r.index >> 8);
            // The clock's RANGE on selector 1 is its rate list: a 2-byte count, then 12 bytes per
            // subrange, so four rates take 2 + 48 = 50 bytes.
            if (entity == kClockId && r.request == 0x02 && selector == 1) {
                putLe(data, 0, claimedCount.value_or(static_cast<uint16_t>(subranges.size())), 2);
                for (size_t i = 0; i < subranges.size(); ++i) {
                    putLe(data, 2 + 12 * i, subranges[i].min, 4);
                    putLe(data, 6 + 12 * i, subranges[i].max, 4);
                    putLe(data, 10 + 12 * i, subranges[i].res, 4);
                }
                return STATUS_SUCCESS;
            }
            // An empty memory block fails every MEM request.
            if (r.request == 0x03) {
                if (memory.empty()) return STATUS_UNSUCCESSFUL;
                // A MEM read with wValue 16 is answered with the block's length in two bytes. Any
                // other MEM read gets the block from its start, cut to the buffer.
                if (r.value == 16) putLe(data, 0, static_cast<uint32_t>(memory.size()), 2);
                else std::copy_n(memory.begin(), std::min(memory.size(), data.size()), data.begin());
                return STATUS_SUCCESS;
            }
            // Any other RANGE reply is a count of 1 followed by levelMin, levelMax and levelRes,
            // two bytes each.
            if (r.request == 0x02) {
                putLe(data, 0, 1, 2);
                putLe(data, 2, static_cast<uint16_t>(levelMin), 2);
                putLe(data, 4, static_cast<uint16_t>(levelMax), 2);
                putLe(data, 6, static_cast<uint16_t>(levelRes), 2);
                return STATUS_SUCCESS;
            }
            // Only a 2-byte CUR read gets levelCur; a CUR read of any other size stays all zeros.
            if (data.size() == 2) putLe(data, 0, static_cast<uint16_t>(levelCur), 2);
            return STATUS_SUCCESS;
        });
        hal.limitRepliesWith([this](const FakeRequest& r, ULONG requested) -> ULONG {
            // Only the clock's rate RANGE is shortened, to 2 + 12 bytes per listed subrange, so a
            // claimedCount above the list leaves the walk short of data. firstReplyBytes overrides
            // this only when 14 bytes (2 + 12, a count and one subrange) are asked for.
            if ((r.index >> 8) == kClockId && r.request == 0x02 && r.value == 0x0100) {
                const ULONG carried = static_cast<ULONG>(2 + 12 * subranges.size());
                return firstReplyBytes && requested == 14 ? *firstReplyBytes : carried;
            }
            return requested;
        });
    }
};

class Uac2Walk : public MachineTest {};

// Returns the nth node of the given kind, counting from zero, in the order AddNode received them,
// or null if there is none. Because of &&, nth is decremented only on a kind match.
PAUDIOELEMENT nodeOfKind(FakeAudioHal& hal, LONG kind, size_t nth = 0)
{
    for (PAUDIOELEMENT node : hal.nodes()) {
        if (node->GetKind() == kind && nth-- == 0) return node;
    }
    return nullptr;
}

// Asks for the count first, then fills a vector of that size. The reference from QueryInterface is
// dropped before returning.
std::vector<ULONG> clockRates(PAUDIOELEMENT node)
{
    PCLOCKSOURCE clock = nullptr;
    EXPECT_EQ(node->QueryInterface(IID_IClockSource, reinterpret_cast<PVOID*>(&clock)), STATUS_SUCCESS);
    ULONG count = 0;
    clock->GetFrequencyCount(&count);
    std::vector<ULONG> rates(count);
    EXPECT_EQ(clock->GetFrequencies(&count, rates.data()), STATUS_SUCCESS);
    clock->Release();
    return rates;
}

TEST_F(Uac2Walk, ClockNodeKeepsTheDiscreteRatesInTheDevicesOrder)
{
    FakeAudioHal hal;
    Device device;
    // The rates are listed out of numeric order, so a sorted result would fail the check.
    device.subranges = {{96000, 96000, 0}, {44100, 44100, 0}, {88200, 88200, 0}, {48000, 48000, 0}};
    device.attach(hal);
    ASSERT_EQ(hal.parse20(block({clockSource(kClockId), usbInputTerminal(1), outputTerminal(2, 1)})), STATUS_SUCCESS);
    PAUDIOELEMENT clock = nodeOfKind(hal, NodeKindClock);
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(clockRates(clock), (std::vector<ULONG>{96000, 44100, 88200, 48000}));

    // The terminals name their clock; setting a rate through the node reaches the device
    // and becomes the node's current frequency.
    PCLOCKLINK link = nullptr;
    // Index 1 is the input terminal, because the clock source is added as entity 0.
    ASSERT_EQ(hal.entities()[1]->QueryInterface(IID_IClockLink, reinterpret_cast<PVOID*>(&link)), STATUS_SUCCESS);
    ULONG clockId = 0;
    EXPECT_EQ(link->GetClockSourceId(&clockId), STATUS_SUCCESS);
    EXPECT_EQ(clockId, kClockId);
    link->Release();
    PCLOCKSOURCE source = nullptr;
    ASSERT_EQ(clock->QueryInterface(IID_IClockSource, reinterpret_cast<PVOID*>(&source)), STATUS_SUCCESS);
    // This starts at 1, so the check below proves that GetFrequency itself wrote the 0 the node
    // holds before any rate is set.
    ULONG current = 1;
    EXPECT_EQ(source->GetFrequency(&current), STATUS_SUCCESS);
    EXPECT_EQ(current, 0u);
    EXPECT_EQ(source->SetFrequency(88200), STATUS_SUCCESS);
    EXPECT_EQ(source->GetFrequency(&current), STATUS_SUCCESS);
    EXPECT_EQ(current, 88200u);
    // The last request is a SET (0x01) on selector 1 of the clock. 88200 is 0x00015888, sent as
    // four little-endian bytes.
    const FakeRequest& sent = hal.requests().back();
    EXPECT_EQ(sent.request, 0x01);
    EXPECT_EQ(sent.value, 0x0100);
    EXPECT_EQ(sent.index, kClockId << 8);
    EXPECT_EQ(sent.data, (Bytes{0x88, 0x58, 0x01, 0x00}));
    source->Release();
}

TEST_F(Uac2Walk, ClocksWithoutAUsableRateListFailTheParse)
{
    struct Case {
        const char* what;
        std::vector<Device::Subrange> subranges;
        std::optional<uint16_t> claimed;
        std::optional<ULONG> firstReply;
        NTSTATUS status;
    };
    const std::vector<Device::Subrange> four = {{44100, 44100, 0}, {48000, 48000, 0}, {88200, 88200, 0}, {96000, 96000, 0}};
    // 31 identical discrete rates, one more than the 30 named in the case.
    std::vector<Device::Subrange> many(31, Device::Subrange{48000, 48000, 0});
    const Case cases[] = {
        {"continuous subrange", {{44100, 192000, 100}}, {}, {}, STATUS_INVALID_PARAMETER},
        {"discrete then continuous", {{44100, 44100, 0}, {48000, 96000, 0}}, {}, {}, STATUS_INVALID_PARAMETER},
        {"no rates", {}, {}, {}, STATUS_UNSUCCESSFUL},
        {"reply too short for a count", four, {}, 1u, STATUS_UNSUCCESSFUL},
        {"claims more subranges than it carries", {{44100, 44100, 0}, {48000, 48000, 0}}, 4, {}, STATUS_UNSUCCESSFUL},
        {"more than 30 rates", many, {}, {}, STATUS_INSUFFICIENT_RESOURCES},
    };
    // Each case needs a fresh hal and Device, because the callbacks capture the device by pointer.
    for (const Case& c : cases) {
        FakeAudioHal hal;
        Device device;
        device.subranges = c.subranges;
        device.claimedCount = c.claimed;
        device.firstReplyBytes = c.firstReply;
        device.attach(hal);
        EXPECT_EQ(hal.parse20(block({clockSource(kClockId)})), c.status) << c.what;
        // A failed parse leaves no clock node behind.
        EXPECT_EQ(nodeOfKind(hal, NodeKindClock), nullptr) << c.what;
    }
}

TEST_F(Uac2Walk, RefusesTheSubtypesItDoesNotBuild)
{
    struct Case {
        const char* what;
        Bytes descriptor;
    };
    const Case cases[] = {
        {"effect unit", {8, 0x24, 0x07, 3, 0, 0, 1, 0}},
        {"processing unit", {13, 0x24, 0x08, 3, 0, 0, 1, 1, 2, 0, 0, 0, 0}},
        {"clock selector", {8, 0x24, 0x0B, 6, 1, kClockId, 0, 0}},
        {"clock multiplier", {7, 0x24, 0x0C, 6, kClockId, 0, 0}},
        {"sample rate converter", {8, 0x24, 0x0D, 6, 1, kClockId, kClockId, 0}},
    };
    for (const Case& c : cases) {
        FakeAudioHal hal;
        Device device;
        device.attach(hal);
        // The clock and the input terminal parse on their own elsewhere, so the status is
        // attributed to the last descriptor.
        EXPECT_EQ(hal.parse20(block({clockSource(kClockId), usbInputTerminal(1), c.descriptor})), STATUS_UNSUCCESSFUL)
            << c.what;
    }
}

TEST_F(Uac2Walk, ExtensionUnitBecomesASumOfItsInputs)
{
    FakeAudioHal hal;
    Device device;
    device.attach(hal);
    Bytes extension = {10, 0x24, 0x09, 3, 0x34, 0x12, 2, 1, 4, 0};  // wExtensionCode, 2 pins: 1 and 4
    ASSERT_EQ(hal.parse20(block({clockSource(kClockId), usbInputTerminal(1), usbInputTerminal(4), extension,
                                 outputTerminal(2, 3)})),
              STATUS_SUCCESS);
    PAUDIOELEMENT sum = nodeOfKind(hal, NodeKindSum);
    ASSERT_NE(sum, nullptr);
    // The sum has one source per input pin of the extension unit.
    EXPECT_EQ(sum->GetSourceCount(), 2u);
    // The unit itself is kept as entity 3, after the clock and the two terminals.
    EXPECT_EQ(hal.entities()[3]->GetKind(), 9);
}

TEST_F(Uac2Walk, FeatureUnitControlsFollowTheirFields)
{
    // Volume (CS 2) sits in bits 2-3; 0b01 is read-only and still makes a node. The
    // product's switch 0x90 and software volume 0x82 come from the memory block.
    struct Case {
        const char* what;
        std::initializer_list<uint32_t> entries;
        Bytes memory;
        std::vector<LONG> kinds;
    };
    // The test lays out 4 bytes per channel from offset 18, master first. Channels 1 and 2 start
    // at 22 and 26, and the master's fourth byte is 21.
    Bytes vendor(30, 0);
    vendor[18 + 4 + 0] = 0x0C;           // channel 1: 0x82, read/write
    vendor[18 + 8 + 0] = 0x0C;           // channel 2
    vendor[18 + 3] = 0xC0;               // master: 0x90 (bits 30-31)
    // 0x04 puts volume bits 2-3 at 0b01; 0x0F sets both the mute and volume fields to 0b11;
    // 0x00C00000 sets bits 22-23 on channels 1 and 2 but not on the master.
    const Case cases[] = {
        {"read-only volume", {0x04, 0, 0}, {}, {NodeKindVolume}},
        {"mute and volume", {0x0F, 0, 0}, {}, {NodeKindMute, NodeKindVolume}},
        {"input gain pad", {0, 0x00C00000, 0x00C00000}, {}, {NodeKindInputGainPad}},
        {"vendor controls from the block", {0x03, 0, 0}, vendor, {NodeKindMute, NodeKindVendorSwitch, NodeKindVolume}},
        {"no block: no vendor controls", {0x03, 0, 0}, {}, {NodeKindMute}},
    };
    for (const Case& c : cases) {
        FakeAudioHal hal;
        Device device;
        device.memory = c.memory;
        device.attach(hal);
        ASSERT_EQ(hal.parse20(block({clockSource(kClockId), usbInputTerminal(1), featureUnit(3, 1, c.entries),
                                     outputTerminal(2, 3)})),
                  STATUS_SUCCESS)
            << c.what;
        // Clock and pin nodes are left out, so only the feature unit's nodes are compared, in the
        // order AddNode received them.
        std::vector<LONG> kinds;
        for (PAUDIOELEMENT node : hal.nodes()) {
            LONG kind = node->GetKind();
            if (kind != NodeKindClock && kind != NodeKindInputPin && kind != NodeKindOutputPin) kinds.push_back(kind);
        }
        EXPECT_EQ(kinds, c.kinds) << c.what;
    }
}

TEST_F(Uac2Walk, InputGainPadSetsEveryChannelForChannelMinusOne)
{
    FakeAudioHal hal;
    Device device;
    device.attach(hal);
    ASSERT_EQ(hal.parse20(block({clockSource(kClockId), usbInputTerminal(1), featureUnit(3, 1, {0, 0x00C00000, 0x00C00000}),
                                 outputTerminal(2, 3)})),
              STATUS_SUCCESS);
    PLEVELCONTROL pad = nullptr;
    ASSERT_EQ(nodeOfKind(hal, NodeKindInputGainPad)->QueryInterface(IID_ILevelControl, reinterpret_cast<PVOID*>(&pad)),
              STATUS_SUCCESS);
    const size_t before = hal.requests().size();
    // Levels are dB times 65536, so this is -10 dB. LEVEL_ALL_CHANNELS turns into one request per
    // channel.
    EXPECT_EQ(pad->SetValue(LEVEL_ALL_CHANNELS, -10 * 65536), STATUS_SUCCESS);
    std::vector<USHORT> values;
    for (size_t i = before; i < hal.requests().size(); ++i) values.push_back(hal.requests()[i].value);
    // wValue's low byte is the channel: requests go to channels 1 and 2, with none for the master
    // channel 0.
    EXPECT_EQ(values, (std::vector<USHORT>{0x0C01, 0x0C02}));
    LONG value = 0;
    EXPECT_EQ(pad->GetValue(1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -10 * 65536);
    // The value just set reads back both for one channel and for all channels.
    EXPECT_EQ(pad->GetValue(LEVEL_ALL_CHANNELS, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -10 * 65536);
    pad->Release();
}

TEST_F(Uac2Walk, SoftwareVolumeScalesTheAudioByItsGain)
{
    FakeAudioHal hal;
    Device device;
    // Both channel entries carry 0x0C while the feature unit's own entries are all zero, so the
    // volume node can only come from the memory block.
    device.memory.assign(30, 0);
    device.memory[18 + 4] = 0x0C;
    device.memory[18 + 8] = 0x0C;
    device.attach(hal);
    ASSERT_EQ(hal.parse20(block({clockSource(kClockId), usbInputTerminal(1), featureUnit(3, 1, {0, 0, 0}),
                                 outputTerminal(2, 3)})),
              STATUS_SUCCESS);
    PAUDIOELEMENT node = nodeOfKind(hal, NodeKindVolume);
    ASSERT_NE(node, nullptr);
    PLEVELCONTROL level = nullptr;
    ASSERT_EQ(node->QueryInterface(IID_ILevelControl, reinterpret_cast<PVOID*>(&level)), STATUS_SUCCESS);
    auto* volume = static_cast<CSoftwareVolume*>(level);
    level->Release();  // the HAL's node list keeps the node
    EXPECT_NEAR(volume->GetGain(0), 0.1f, 0.002f) << "-20 dB read from the device";

    // -6.02 dB is 20 * log10(0.5), so the gain comes out near 0.5; LEVEL_MINUS_INFINITY gives
    // exactly 0.
    EXPECT_EQ(volume->SetValue(0, static_cast<LONG>(-6.02 * 65536)), STATUS_SUCCESS);
    EXPECT_EQ(volume->SetValue(1, LEVEL_MINUS_INFINITY), STATUS_SUCCESS);
    EXPECT_NEAR(volume->GetGain(0), 0.5f, 0.005f);
    EXPECT_EQ(volume->GetGain(1), 0.0f);

    PSTREAMPROCESSOR processor = nullptr;
    ASSERT_EQ(node->QueryInterface(IID_IStreamProcessor, reinterpret_cast<PVOID*>(&processor)), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_PCM;
    format.Format.nChannels = 2;
    // At gain 0.5, left's 1.0 becomes 0.5 and -0.5 becomes -0.25; right, at gain 0, becomes all
    // zeros.
    float left[3] = {1.0f, -0.5f, 0.25f};
    float right[3] = {1.0f, 1.0f, 1.0f};
    float* channels[2] = {left, right};
    // One channel's gain is not 1, so the node does not pass the audio through.
    EXPECT_FALSE(processor->PassesThrough(&format));
    EXPECT_EQ(processor->Process(&format, channels, 3), STATUS_SUCCESS);
    EXPECT_NEAR(left[0], 0.5f, 0.005f);
    EXPECT_NEAR(left[1], -0.25f, 0.003f);
    EXPECT_EQ(right[2], 0.0f);

    // At 0 dB on every channel the node changes nothing, and says so, so the pass can
    // leave the samples as they are; one channel below 0 dB is enough to need it.
    EXPECT_EQ(volume->SetValue(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(volume->SetValue(1, 0), STATUS_SUCCESS);
    EXPECT_EQ(volume->GetGain(0), 1.0f);
    EXPECT_TRUE(processor->PassesThrough(&format));
    EXPECT_EQ(volume->SetValue(1, -65536), STATUS_SUCCESS);
    EXPECT_FALSE(processor->PassesThrough(&format));

    // Behind a selector whose selection is another input, the node leaves the audio alone;
    // other sample types always pass unchanged.
    PSOFTWAREVOLUME wiring = nullptr;
    ASSERT_EQ(node->QueryInterface(IID_ISoftwareVolume, reinterpret_cast<PVOID*>(&wiring)), STATUS_SUCCESS);
    // The node is placed on selector input 1 while input 2 is selected. Process then leaves the
    // buffer alone, and PassesThrough is true even though channel 1 is still at -1 dB.
    wiring->SetInputNumber(1);
    wiring->SetSelectedInput(2);
    float again[3] = {1.0f, 1.0f, 1.0f};
    // Both channel pointers share one buffer, so scaling by either channel would show in again.
    float* one[2] = {again, again};
    processor->Process(&format, one, 3);
    EXPECT_EQ(again[0], 1.0f);
    EXPECT_TRUE(processor->PassesThrough(&format));
    wiring->Release();
    processor->Release();
}

// A microphone terminal reads its jacks with the class requests only when its connector
// control is readable; a jack is connected exactly when the presence mask names it.
TEST_F(Uac2Walk, TerminalJacksFollowTheConnectorControl)
{
    struct Case {
        const char* what;
        UCHAR controls;         // bmControls, low byte
        uint32_t presenceMask;
        NTSTATUS describe;
        ULONG connected;
    };
    const Case cases[] = {
        {"connector readable, plugged", 0x04, 0x1, STATUS_SUCCESS, 1},
        {"connector readable, unplugged", 0x04, 0x2, STATUS_SUCCESS, 0},
        {"no connector control", 0x00, 0x1, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        FakeAudioHal hal;
        // The callback captures c by reference, which holds only within this iteration. Only IN
        // class-interface requests 0x01 succeed; every other request fails with a zeroed buffer.
        hal.answerWith([&](const FakeRequest& r, std::span<uint8_t> data) -> NTSTATUS {
            std::fill(data.begin(), data.end(), uint8_t{0});
            if (!r.in || r.function != URB_FUNCTION_CLASS_INTERFACE || r.request != 0x01) return STATUS_UNSUCCESSFUL;
            if (r.value == 0x02FF) {  // one jack on channel 1, presence reported by the device
                data[0] = 1;
                putLe(data, 1, 0x1, 4);
                putLe(data, 5, 0x00010000, 4);
            } else if (r.value == 0x0200) {
                // The case's mask goes at offset 1. Mask 0x1 matches the jack value 0x1 from the
                // 0x02FF reply, and 0x2 does not.
                putLe(data, 1, c.presenceMask, 4);
            }
            return STATUS_SUCCESS;
        });
        // An input terminal of type 0x0201 with one channel and bmChannelConfig 4. c.controls is
        // at offset 14, the low byte of bmControls.
        Bytes microphone = {17, 0x24, 2, 1, 0x01, 0x02, 0, kClockId, 1, 4, 0, 0, 0, 0, c.controls, 0, 0};
        ASSERT_EQ(hal.parse20(block({microphone})), STATUS_SUCCESS) << c.what;
        // The 0x02FF jack read must appear exactly when the connector control bits are non-zero.
        const bool asked = std::any_of(hal.requests().begin(), hal.requests().end(),
                                       [](const FakeRequest& r) { return r.value == 0x02FF; });
        EXPECT_EQ(asked, c.controls != 0) << c.what;
        PTERMINALINFO terminal = nullptr;
        ASSERT_EQ(hal.entities()[0]->QueryInterface(IID_ITerminalInfo, reinterpret_cast<PVOID*>(&terminal)), STATUS_SUCCESS);
        JackRecord jack = {};
        // With no connector control the call returns STATUS_INVALID_PARAMETER and jack stays
        // zeroed, so IsConnected reads 0.
        EXPECT_EQ(terminal->GetJackDescriptions(sizeof(jack), &jack, 0), c.describe) << c.what;
        EXPECT_EQ(jack.IsConnected, c.connected) << c.what;
        terminal->Release();
    }
}

} // namespace
