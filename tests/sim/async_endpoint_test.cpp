// The asynchronous OUT endpoint of a class 2.0 device: the feedback values its chip
// sends, and its buffer under a host that follows them the way a driver does (integer
// hertz, a carried schedule), with the device clock off by ±200 ppm or wandering. The IN
// endpoint produces at the same clock.
#include <gtest/gtest.h>
#include <usb/usbdescriptors.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "sim/audio/audio_device.h"
#include "sim/profiles/profiles.h"
#include "sim/streaming/feedback_reporter.h"
#include "sim/streaming/iso_sink.h"
#include "sim/streaming/pcm_source.h"

namespace {

using namespace sim;

// One millisecond in the time unit that consume, isochronousOut and isochronousIn take; kMs / 8 is
// one high-speed microframe.
constexpr int64_t kMs = 10000;
const StreamFormat kStereo16{2, 2, 16, {}};

TEST(FeedbackReporter, EncodesTheRateAsTheChipDoes)
{
    struct Case {
        bool highSpeed;
        uint32_t rate;
        int32_t ppm;
        uint32_t value;
    };
    const Case cases[] = {
        {true, 48000, 0, 0x60000},      // 6.0 frames per microframe
        {true, 48000, 200, 0x6004F},    // 48009.6 Hz
        {false, 48000, 0, 0xC0000},     // 48.0 frames per frame, 10.14
        {false, 48000, -200, 0xBFF63},  // 47990.4 Hz
        {true, 44100, 200, 0x5837B},    // off nominal: exact
        // The inexact values of the 44.1 kHz family at nominal rate.
        {true, 44100, 0, 0x58380},
        {true, 88200, 0, 0xB0640},
        {true, 176400, 0, 0x160C60},
        {false, 44100, 0, 0xB0640},   // 0x2C1900 once shifted to 16.16
        {false, 88200, 0, 0x160CC0},  // 0x583300
        {false, 176400, 0, 0x2C1980}, // 0xB06600
    };
    for (const Case& c : cases) {
        // High speed sends a 4-byte value at 8000 packets a second, full speed a 3-byte one at
        // 1000. The bytes are read back little-endian, and the clock offset is passed as ppm times
        // 1000.
        FeedbackReporter reporter(c.highSpeed, c.highSpeed ? 8000 : 1000);
        IsoSink sink(kStereo16, c.rate);
        std::vector<uint8_t> room(4, 0xEE);
        const std::size_t bytes = reporter.write(room, sink, int64_t{c.ppm} * 1000);
        ASSERT_EQ(bytes, c.highSpeed ? 4u : 3u) << c.rate;
        uint32_t sent = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            sent |= uint32_t{room[i]} << (8 * i);
        }
        EXPECT_EQ(sent, c.value) << std::hex << c.rate << (c.highSpeed ? " HS " : " FS ") << std::dec << c.ppm;
    }
    FeedbackReporter fullSpeed(false, 1000);
    // Two bytes cannot hold the 3-byte full-speed value, so nothing is written.
    std::vector<uint8_t> tooSmall(2);
    EXPECT_EQ(fullSpeed.write(tooSmall, IsoSink(kStereo16, 48000), 0), 0u) << "a packet too small for the value";
}

TEST(FeedbackReporter, LeansOnTheHostOnlyOnceTheBufferLeavesItsBand)
{
    struct Case {
        const char* what;
        unsigned framesPerPacket;  // at high speed, 48 kHz
        int packets;
        int direction;  // of the trim: -1 slower, 0 none, +1 faster
    };
    const Case cases[] = {
        {"the host sends the device's rate", 6, 8000, 0},
        {"the host sends too much", 7, 8000, -1},
        {"the host sends too little", 5, 8000, +1},
        {"too little, but still within a millisecond", 5, 40, 0},
    };
    // At high speed and 48 kHz, 6 frames a microframe matches the device. Sending 7 or 5 for 8000
    // microframes (one second) leaves the buffer 8000 frames over or short, and the reported rate
    // moves by at most 24 Hz. Five frames for 40 microframes is only 40 frames short, under the 48
    // of a millisecond, so there is no trim.
    for (const Case& c : cases) {
        IsoSink sink(kStereo16, 48000);
        PcmSource host(kStereo16);
        std::vector<uint8_t> packet(c.framesPerPacket * kStereo16.frameBytes());
        for (int i = 0; i < c.packets; ++i) {
            host.read(packet);
            sink.consume(packet, kMs / 8);
        }
        FeedbackReporter reporter(true, 8000);
        // value encodes what the reporter would send now with no clock offset, and rateOf turns it
        // back into hertz.
        const double hz = reporter.rateOf(reporter.value(sink, 0));
        if (c.direction == 0) {
            EXPECT_DOUBLE_EQ(hz, 48000) << c.what;
        } else {
            EXPECT_NEAR(hz, 48000 + c.direction * 24, 0.1) << c.what << ": the trim is capped";
        }
    }
}

// A host that follows feedback as a driver does: the rate in whole hertz from the mean
// of each transfer's values (one per frame), the packets of each transfer laid out by a
// carried accumulator.
class FollowingHost {
public:
    // pps_ is packets per second, 8000 or 1000; current_ starts at the nominal rate until the
    // first transfer's feedback has been averaged.
    FollowingHost(UsbDevice& device, bool highSpeed, uint32_t rate)
        : device_(device), packetsPerFrame_(highSpeed ? 8 : 1), pps_(1000 * packetsPerFrame_), nominal_(rate),
          current_(rate), source_(kStereo16)
    {
    }

    void runFrames(uint64_t frames)
    {
        for (uint64_t f = 0; f < frames; ++f) {
            for (uint32_t p = 0; p < packetsPerFrame_; ++p) {
                // Each packet holds nominal_ / pps_ whole frames, and the accumulator carries the
                // rest of the current rate across packets. At high speed and 44.1 kHz each packet
                // adds 44100 - 40000 = 4100. The first packet therefore holds 5 frames and carries
                // 4100, while the second reaches 8200, holds 6 frames and keeps 200.
                accumulator_ += static_cast<int64_t>(current_) - static_cast<int64_t>(nominal_ / pps_ * pps_);
                const int64_t extra = accumulator_ / pps_;
                accumulator_ %= pps_;
                std::vector<uint8_t> packet((nominal_ / pps_ + extra) * kStereo16.frameBytes());
                source_.read(packet);
                device_.isochronousOut(kDataEndpoint, packet, kMs / packetsPerFrame_);
            }
            uint8_t value[4] = {};
            const std::size_t bytes = device_.isochronousIn(kFeedbackEndpoint, value, kMs);
            uint32_t v = value[0] | value[1] << 8 | value[2] << 16 | (bytes == 4 ? uint32_t{value[3]} << 24 : 0);
            // A 3-byte full-speed value is 10.14, so shifting it left by 2 gives 16.16: 0xC0000
            // becomes 0x300000. Frames per packet times pps_ is hertz, so 0x300000 is 48 times
            // 1000 and 0x60000 at high speed is 6 times 8000, both 48000 Hz.
            v = bytes == 3 ? v << 2 : v;
            sum_ += (v >> 16) * pps_ + (((v & 0xFFFF) * pps_) >> 16);
            if (++values_ == kFramesPerTransfer) {
                // Every five frames, the mean of their values cut to whole hertz becomes the rate
                // the following packets follow.
                current_ = static_cast<uint32_t>(sum_ / values_);
                sum_ = values_ = 0;
            }
        }
    }

    static constexpr uint8_t kDataEndpoint = 0x01, kFeedbackEndpoint = 0x82;

private:
    static constexpr uint64_t kFramesPerTransfer = 5;
    UsbDevice& device_;
    uint32_t packetsPerFrame_;
    int64_t pps_;
    uint32_t nominal_;
    uint32_t current_;
    int64_t accumulator_ = 0;
    uint64_t sum_ = 0;
    uint64_t values_ = 0;
    PcmSource source_;
};

TEST(AsynchronousEndpoint, BufferStaysBoundedUnderAFollowingHost)
{
    struct Case {
        const char* profile;
        uint32_t rate;
        double ppm;
        bool drift;
        uint64_t seconds;
    };
    const Case cases[] = {
        {"t1aa-fs", 48000, 200, false, 300},  {"t1aa-fs", 48000, -200, false, 300},
        {"t1aa-fs", 44100, 200, false, 300},  {"t1aa-fs", 44100, -200, true, 300},
        {"t1aa", 44100, 0, false, 120},       {"t1aa", 96000, -200, false, 60},
    };
    for (const Case& c : cases) {
        const Profile& profile = *findProfile(c.profile);
        UsbDevice device = makeAudioDevice(profile);
        AudioDevice& audio = *audioDeviceOf(device);
        audio.clock().setOffsetPpm(c.ppm);
        audio.clock().setDrift(c.drift);
        // Configures the device and sets interface 1 to alternate setting 1. It then writes the
        // rate as a 4-byte little-endian class SET request to the entity in the high byte of
        // wIndex; any stall ends the test.
        ASSERT_FALSE(device.control({0, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}, {}).stalled);
        ASSERT_FALSE(device.control({0x01, USB_REQUEST_SET_INTERFACE, 1, 1, 0}, {}).stalled);
        std::vector<uint8_t> rate = {static_cast<uint8_t>(c.rate), static_cast<uint8_t>(c.rate >> 8),
                                     static_cast<uint8_t>(c.rate >> 16), 0};
        ASSERT_FALSE(device.control({0x21, 0x01, 0x0100, 10 << 8, 4}, rate).stalled);

        FollowingHost host(device, profile.description.highSpeed, c.rate);
        const IsoSink& sink = *audio.streaming().sink(FollowingHost::kDataEndpoint);
        // For 300-second cases the first call runs 240000 frames and the second the last 60000,
        // after the lowest and highest levels are noted. For 120 seconds or less the first call
        // runs everything and the second none, so the checks against the noted levels hold
        // trivially.
        host.runFrames(c.seconds * 1000 - 60'000 * (c.seconds > 120));
        const int64_t settledMin = sink.stats().minLevel, settledMax = sink.stats().maxLevel;
        host.runFrames(60'000 * (c.seconds > 120));
        const std::string what = std::string(c.profile) + " " + std::to_string(c.rate) + " " + std::to_string(c.ppm);
        EXPECT_EQ(sink.stats().glitches, 0u) << what;
        // Within the band of a millisecond either side, and whatever the trim needs.
        const int64_t bound = c.rate / 1000 * 2;
        EXPECT_LE(sink.stats().maxLevel - sink.stats().minLevel, 2 * bound) << what;
        EXPECT_EQ(sink.stats().minLevel, settledMin) << what << ": the last minute reached no new low";
        EXPECT_EQ(sink.stats().maxLevel, settledMax) << what << ": nor a new high";
        const FeedbackReporter* feedback = audio.streaming().feedbackFor(FollowingHost::kDataEndpoint);
        ASSERT_NE(feedback, nullptr);
        // The mean reported rate must lie within 2 Hz of the offset clock, e.g. 48000 * 1.0002 =
        // 48009.6 at +200 ppm.
        EXPECT_NEAR(feedback->stats().meanHz(), c.rate * (1 + c.ppm / 1e6), 2.0) << what;
    }
}

TEST(AsynchronousEndpoint, InEndpointProducesAtTheDeviceClock)
{
    for (double ppm : {200.0, -200.0}) {
        UsbDevice device = makeAudioDevice(*findProfile("t1aa"));
        AudioDevice& audio = *audioDeviceOf(device);
        audio.clock().setOffsetPpm(ppm);
        ASSERT_FALSE(device.control({0, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}, {}).stalled);
        std::vector<uint8_t> rate = {0x80, 0xBB, 0, 0};  // 48000
        ASSERT_FALSE(device.control({0x21, 0x01, 0x0100, 10 << 8, 4}, rate).stalled);
        const uint8_t capture = 0x83;
        std::vector<uint8_t> room(64);
        uint64_t bytes = 0;
        // 80000 microframes at kMs / 8 each is ten seconds; no SET_INTERFACE is sent for endpoint
        // 0x83 here.
        for (int microframe = 0; microframe < 8 * 10'000; ++microframe) {
            bytes += device.isochronousIn(capture, room, kMs / 8);
        }
        // Ten seconds at 48 kHz is 480000 frames. At two bytes a frame, +200 ppm must give 480096
        // and -200 ppm 479904.
        EXPECT_EQ(bytes / 2, static_cast<uint64_t>(std::llround(480000 * (1 + ppm / 1e6)))) << ppm << " ppm, mono 16-bit";
    }
}

} // namespace
