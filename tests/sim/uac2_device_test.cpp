// The class 2.0 audio function of a simulated device, driven the way the bus drives it:
// control requests to its clock, units, terminals and streaming interfaces, answered in
// the class 2.0 layouts, and the interrupt messages it queues for changes of its own.
#include <gtest/gtest.h>
#include <usb/usbaudio.h>
#include <usb/usbdescriptors.h>

#include <memory>
#include <vector>

#include "sim/audio/audio_device.h"
#include "sim/descriptors/descriptor_builder.h"
#include "sim/profiles/profiles.h"

namespace {

using namespace sim;

// Bit 7 sets direction (device-to-host for 0xA1), bits 5-6 select class requests, and the low bits
// address an interface.
constexpr uint8_t kClassIn = 0xA1, kClassOut = 0x21;  // class request to an interface
// The class 2.0 request codes for current value, range and memory access.
constexpr uint8_t kCur = 0x01, kRange = 0x02, kMem = 0x03;
// The T1AA profile's entities and interfaces.
constexpr uint8_t kClock = 10, kPlaybackUnit = 2, kHeadphones = 3, kMicrophone = 5, kCaptureUnit = 6;
// Interface number of the playback streaming interface; its alternates are queried with wIndex
// equal to this number.
constexpr uint8_t kPlayback = 1;
constexpr uint8_t kDsdSetting = 4;

// wIndex carries the entity ID in its high byte and interface 0 in its low byte, e.g. clock 10
// gives 0x0A00.
uint16_t entity(uint8_t id) { return static_cast<uint16_t>(id << 8); }  // on AudioControl interface 0

std::vector<uint8_t> le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

uint32_t read32(const std::vector<uint8_t>& b, std::size_t at)
{
    // Little-endian, matching le32.
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | uint32_t{b[at + 3]} << 24;
}

struct Reply {
    bool stalled;
    std::vector<uint8_t> data;
};

// One device with its audio function, configured as the driver leaves it.
class Uac2Device {
public:
    // Mirrors the driver's bring-up: attach the audio model with the profile's options, then
    // SET_CONFIGURATION 1 so the interfaces exist for the class requests.
    explicit Uac2Device(const Profile& profile) : device_(makeDevice(profile))
    {
        audio_ = attachAudioDevice(device_, {profile.vendor, profile.uac2});
        device_.control({0, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}, {});
    }
    // This form does not select a configuration; callers that need it must send SET_CONFIGURATION
    // themselves.
    Uac2Device(DescriptorSet descriptors, AudioModelOptions options) : device_(std::move(descriptors))
    {
        audio_ = attachAudioDevice(device_, std::move(options));
    }

    Reply get(uint8_t request, uint16_t value, uint16_t index, uint16_t length)
    {
        // Filled with 0xEE so bytes the device did not write would show up, then cut to the length
        // the device reported, so a short answer is visible.
        std::vector<uint8_t> data(length, 0xEE);
        const ControlResult r = device_.control({kClassIn, request, value, index, length}, data);
        data.resize(r.length);
        return {r.stalled, data};
    }
    bool set(uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data)
    {
        // True unless the device stalled; a stall is how it refuses a value or control.
        return !device_.control({kClassOut, request, value, index, static_cast<uint16_t>(data.size())}, data).stalled;
    }
    // Control selector 1 (sampling frequency), channel 0, on the clock entity, with the rate as
    // four little-endian bytes.
    bool setRate(uint32_t rate) { return set(kCur, 0x0100, entity(kClock), le32(rate)); }

    UsbDevice& device() { return device_; }
    AudioDevice& audio() { return *audio_; }

private:
    UsbDevice device_;
    std::shared_ptr<AudioDevice> audio_;
};

// Reads the range as a host does: 14 bytes give wNumSubRanges plus one 12-byte subrange, then a
// second read sized 2 + 12 × count; four rates take 50 bytes.
std::vector<uint32_t> rangeRates(Uac2Device& d, uint8_t clockId)
{
    const Reply head = d.get(kRange, 0x0100, entity(clockId), 14);
    EXPECT_EQ(head.data.size(), 14u) << "the first read carries one subrange";
    const uint16_t count = static_cast<uint16_t>(head.data[0] | head.data[1] << 8);
    const Reply all = d.get(kRange, 0x0100, entity(clockId), static_cast<uint16_t>(2 + 12 * count));
    std::vector<uint32_t> rates;
    for (uint16_t i = 0; i < count; ++i) {
        const std::size_t at = 2 + 12u * i;
        EXPECT_EQ(read32(all.data, at), read32(all.data, at + 4)) << "MIN = MAX: a discrete rate";
        EXPECT_EQ(read32(all.data, at + 8), 0u) << "RES 0";
        rates.push_back(read32(all.data, at));
    }
    return rates;
}

TEST(Uac2Device, ClockSourceAnswersItsDiscreteRatesAndHoldsTheOneSet)
{
    Uac2Device product(*findProfile("t1aa"));
    EXPECT_EQ(rangeRates(product, kClock), kDefaultClockRates);
    Uac2Device fullSpeed(*findProfile("t1aa-fs"));
    EXPECT_EQ(rangeRates(fullSpeed, kClock), (std::vector<uint32_t>{44100, 48000, 88200, 96000}));

    struct Case {
        uint32_t rate;
        bool accepted;
    };
    // An accepted rate becomes current and a refused one leaves the previous; 22050 and 192001 are
    // not in the list, so after 96000, 44100, 22050 the clock still reads 44100.
    const Case cases[] = {{96000, true}, {44100, true}, {22050, false}, {192001, false}, {192000, true}};
    uint32_t expected = kDefaultClockRates.front();
    for (const Case& c : cases) {
        EXPECT_EQ(product.setRate(c.rate), c.accepted) << c.rate;
        expected = c.accepted ? c.rate : expected;
        EXPECT_EQ(read32(product.get(kCur, 0x0100, entity(kClock), 4).data, 0), expected) << "after " << c.rate;
        // Selector 2 is the clock-valid control, which reads 1 whatever rate was last set.
        EXPECT_EQ(product.get(kCur, 0x0200, entity(kClock), 1).data, std::vector<uint8_t>{1}) << "CLOCK_VALID";
    }
    EXPECT_TRUE(product.get(kCur, 0x0300, entity(kClock), 4).stalled) << "no such clock control";
}

// A loaded device has no profile options; clockRates, keyed by clock ID, replaces the default list
// and keeps the given order rather than sorting.
TEST(Uac2Device, LoadedDeviceAnswersTheConfiguredRateList)
{
    const DescriptorSet descriptors = makeDevice(*findProfile("t1aa")).descriptors();
    Uac2Device plain(descriptors, {});
    EXPECT_EQ(rangeRates(plain, kClock), kDefaultClockRates) << "nothing said: the default list";
    AudioModelOptions options;
    options.uac2.clockRates[kClock] = {48000, 44100};
    Uac2Device configured(descriptors, options);
    EXPECT_EQ(rangeRates(configured, kClock), (std::vector<uint32_t>{48000, 44100})) << "in the device's order";
}

TEST(Uac2Device, EndpointsRunAtTheirClocksRate)
{
    Uac2Device d(*findProfile("t1aa"));
    IsoSink* sink = d.audio().streaming().firstSink();
    IsoSource* source = d.audio().streaming().firstSource();
    ASSERT_TRUE(sink != nullptr && source != nullptr);
    // Before any SET_CUR the clock runs at its first listed rate.
    EXPECT_EQ(sink->rate(), 44100u) << "the clock's first rate from power-on";
    ASSERT_TRUE(d.setRate(176400));
    EXPECT_EQ(sink->rate(), 176400u);
    EXPECT_EQ(source->rate(), 176400u) << "one clock drives both interfaces";
}

TEST(Uac2Device, ValidAlternateSettingsFollowTheClockRate)
{
    Uac2Device d(*findProfile("t1aa"));
    struct Case {
        uint32_t rate;
        uint8_t bitmap;  // settings 0..4 of the playback interface
    };
    // Bit n marks alternate n valid; setting 4 is valid at 88.2 and 176.4 kHz only, while settings
    // 0 to 3 are valid at all four rates.
    const Case cases[] = {{48000, 0b01111}, {88200, 0b11111}, {96000, 0b01111}, {176400, 0b11111}};
    for (const Case& c : cases) {
        ASSERT_TRUE(d.setRate(c.rate));
        // Selector 2 on interface 1 asks for 5 bytes but receives 2: bControlSize 1 and a one-byte
        // bitmap.
        const Reply r = d.get(kCur, 0x0200, kPlayback, 5);
        ASSERT_EQ(r.data.size(), 2u) << c.rate;
        EXPECT_EQ(r.data[0], 1) << "bControlSize";
        EXPECT_EQ(r.data[1], c.bitmap) << c.rate;
    }
    EXPECT_TRUE(d.get(kCur, 0x0100, kPlayback, 5).stalled) << "only the valid-settings control is modelled";
}

TEST(Uac2Device, FeatureUnitControlsUseTheClass2Layouts)
{
    Uac2Device d(*findProfile("t1aa"));
    struct Case {
        const char* what;
        uint8_t request;
        uint16_t value;
        uint8_t unit;
        uint16_t length;
        std::vector<uint8_t> reply;  // empty: stalls
    };
    // Volume is in 1/256 dB, little-endian: −60 dB is 0xC400, 1 dB is 0x0100, −20 dB is 0xEC00.
    // The pad range is 0xEC00 to 0x1400 (−20 to +20 dB) with 0x0080 steps. Selectors 0x82 and 0x90
    // sit above the standard ones.
    const Case cases[] = {
        {"volume range: one subrange, -60..0 dB by 1 dB", kRange, 0x0201, kPlaybackUnit, 8,
         {1, 0, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01}},
        {"volume starts at -20 dB", kCur, 0x0201, kPlaybackUnit, 2, {0x00, 0xEC}},
        {"master mute, one byte", kCur, 0x0100, kPlaybackUnit, 1, {0}},
        {"mute has no range", kRange, 0x0100, kPlaybackUnit, 5, {}},
        {"no bass control", kCur, 0x0300, kPlaybackUnit, 1, {}},
        {"input gain pad range, half-decibel steps", kRange, 0x0C00, kCaptureUnit, 8,
         {1, 0, 0x00, 0xEC, 0x00, 0x14, 0x80, 0x00}},
        {"our software volume, from the memory block", kCur, 0x8201, kPlaybackUnit, 2, {0, 0}},
        {"our switch on the master channel", kCur, 0x9000, kPlaybackUnit, 1, {0}},
        {"our switch is master only", kCur, 0x9001, kPlaybackUnit, 1, {}},
    };
    for (const Case& c : cases) {
        const Reply r = d.get(c.request, c.value, entity(c.unit), c.length);
        // A stall must bring no data, so an empty reply vector stands for both.
        EXPECT_EQ(r.stalled, c.reply.empty()) << c.what;
        EXPECT_EQ(r.data, c.reply) << c.what;
    }

    // −10 × 256 = −2560, which is 0xF600 little-endian.
    EXPECT_TRUE(d.set(kCur, 0x0201, entity(kPlaybackUnit), {0x00, 0xF6}));  // -10 dB
    EXPECT_EQ(d.audio().uac2()->current(kPlaybackUnit, 2, 1), -10 * 256);
    // 0x8000 is the class 2.0 silence value, accepted although it lies below the −60 dB minimum.
    EXPECT_TRUE(d.set(kCur, 0x0201, entity(kPlaybackUnit), {0x00, 0x80})) << "silence is always accepted";
    // 0x0100 is +1 dB, above the 0 dB maximum, so the write stalls and the stored volume stays.
    EXPECT_FALSE(d.set(kCur, 0x0201, entity(kPlaybackUnit), {0x00, 0x01})) << "+1 dB is out of range";
    EXPECT_FALSE(d.set(kCur, 0x0100, entity(kPlaybackUnit), {2})) << "a switch is 0 or 1";
    EXPECT_TRUE(d.set(kCur, 0x9000, entity(kPlaybackUnit), {1}));
    EXPECT_EQ(d.audio().uac2()->current(kPlaybackUnit, 0x90, 0), 1);
}

TEST(Uac2Device, MemoryBlockDescribesOurControlsAndReadOnlyOnesRefuseWrites)
{
    const DescriptorSet descriptors = makeDevice(*findProfile("t1aa")).descriptors();
    AudioModelOptions options;
    // Gives the playback unit a memory block; per the existing comment, selector 0x82 ends up
    // read-only.
    options.uac2.memoryBlocks[kPlaybackUnit] = {memoryBlockControl(0x90), 0x1u << 2, 0x1u << 2};  // 0x82 read-only
    Uac2Device d(descriptors, options);

    // For MEM requests wValue is a byte offset into the block; offset 16 holds its total length,
    // here 30 = 18 header bytes + three 4-byte entries.
    const Reply length = d.get(kMem, 16, entity(kPlaybackUnit), 2);
    ASSERT_EQ(length.data, (std::vector<uint8_t>{30, 0})) << "18 header bytes and three entries";
    const Reply block = d.get(kMem, 0, entity(kPlaybackUnit), 30);
    ASSERT_EQ(block.data.size(), 30u);
    EXPECT_EQ(read32(block.data, 18), 0xC0000000u) << "0x90: bits 30 and 31";
    EXPECT_EQ(read32(block.data, 22), 0x4u);
    // Offset 40 lies beyond the 30-byte block, so the read stalls rather than returning padding.
    EXPECT_TRUE(d.get(kMem, 40, entity(kPlaybackUnit), 2).stalled) << "past the block";
    EXPECT_TRUE(d.get(kMem, 16, entity(kCaptureUnit), 2).stalled) << "a unit without a block";

    EXPECT_FALSE(d.get(kCur, 0x8201, entity(kPlaybackUnit), 2).stalled);
    // Reading the read-only control succeeds but writing stalls, so the block's flags reach the
    // request handling.
    EXPECT_FALSE(d.set(kCur, 0x8201, entity(kPlaybackUnit), {0x00, 0xFA})) << "read-only";
}

TEST(Uac2Device, TerminalsAnswerJacksAndQueueInterruptsForPresenceChanges)
{
    Uac2Device d(*findProfile("t1aa"));
    // Asks for 9 bytes and gets them all: one jack count byte, then a 32-bit channel mask at
    // offset 1.
    const Reply jacks = d.get(kCur, 0x02FF, entity(kHeadphones), 9);
    ASSERT_EQ(jacks.data.size(), 9u);
    EXPECT_EQ(jacks.data[0], 1) << "one jack";
    EXPECT_EQ(read32(jacks.data, 1), 0x3u) << "left and right";
    const Reply presence = d.get(kCur, 0x0200, entity(kMicrophone), 6);
    ASSERT_EQ(presence.data.size(), 6u);
    EXPECT_EQ(read32(presence.data, 1), 0x1u) << "the microphone is plugged in";
    // Entity 7 is taken here as the streaming terminal, which has no connector control to answer.
    EXPECT_TRUE(d.get(kCur, 0x0200, entity(7), 6).stalled) << "the streaming terminal has no connector";

    // The status endpoint is found from the layout of interface 0 alternate 0, not hard-coded.
    const uint8_t statusEndpoint = d.device().layout().find(0, 0)->endpoints.at(0).address;
    EXPECT_FALSE(d.device().interruptIn(statusEndpoint)) << "nothing to report yet";
    // Unplugging queues exactly one message; the next read returns nothing and the connector CUR
    // then reads 0.
    d.audio().uac2()->setPresence(kHeadphones, 0);
    const auto message = d.device().interruptIn(statusEndpoint);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, (std::vector<uint8_t>{0x00, kCur, 0x00, 0x02, 0x00, kHeadphones}))
        << "class message, CUR of the connector control of terminal 3 on interface 0";
    EXPECT_FALSE(d.device().interruptIn(statusEndpoint));
    EXPECT_EQ(read32(d.get(kCur, 0x0200, entity(kHeadphones), 6).data, 1), 0u);
}

TEST(Uac2Device, ProductNamesItsChipAtString0x32)
{
    const DescriptorSet descriptors = makeDevice(*findProfile("t1aa")).descriptors();
    // The loaded descriptor set must carry string 0x32 even though the device descriptor does not
    // point to it.
    ASSERT_TRUE(descriptors.strings.contains(0x32));
    EXPECT_EQ(descriptors.strings.at(0x32), u"T1AA");
}

} // namespace
