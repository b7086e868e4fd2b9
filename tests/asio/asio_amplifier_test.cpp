// Our class 2.0 amplifier (chip T1AA) through the private interface: PCM on both of its
// engines, and DSD on its playback, whose raw-data alternate settings carry DSD64 and
// DSD128 in 32-bit words. DSD runs on the playback-only variant: a client may choose DSD
// only when every engine the low-latency path serves carries it, and the microphone has
// PCM alone.
#include <sim/profiles/profiles.h>
#include <sim/streaming/iso_sink.h>
#include <sim/streaming/wav_file.h>

#include <algorithm>
#include <filesystem>

#include "asio_fixture.h"

namespace trvtest {
namespace {

constexpr ULONG kDsd64 = 2822400;
constexpr ULONG kDsd128 = 5644800;
constexpr ULONG kDsd64StereoRing = 44100 * 2 * 8 * 40 / 1000;  // 40 ms of 64-sample frames

using AsioAmplifier = AsioDeviceTest;

TEST_F(AsioAmplifier, APcmOwnerStreamsPlaybackAndMicrophone)
{
    startDevice(sim::makeAudioDevice(*sim::findProfile("t1aa")));
    AsioApp& owner = app(true);
    auto counts = owner.query<AsioChannelCounts>(IOCTL_ASIO_GET_CHANNEL_COUNTS);
    EXPECT_EQ(counts.engineCount, 2u);
    EXPECT_EQ(counts.outputChannels, 2u);
    EXPECT_EQ(counts.inputChannels, 1u);
    platform::IoResult created = owner.createBuffers(480, {{0, 0}, {0, 1}, {1, 0}}, 2 * 4);
    ASSERT_EQ(created.status, STATUS_SUCCESS);
    std::vector<AsioBufferHeader*> blocks = AsioApp::blocksOf(created, 4);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->ringBytes, 48000u * 4 * 40 / 1000);
    EXPECT_EQ(blocks[1]->ringBytes, 48000u * 2 * 40 / 1000);
    EXPECT_EQ(blocks[1]->signal, 1u) << "the microphone's block signals";

    HANDLE period = owner.createEvent();
    ASSERT_EQ(owner.sendHandle(IOCTL_ASIO_START, period).status, STATUS_SUCCESS);
    machine().runFor(100 * platform::kMillisecond);
    for (AsioBufferHeader* block : blocks) {
        EXPECT_NEAR(block->periodCount, 50.0, 10.0) << "2 ms transfers, capture " << block->capture;
        EXPECT_LT(block->devicePosition, block->ringBytes);
    }
    EXPECT_TRUE(owner.eventSignalled(period));
    EXPECT_EQ(owner.ioctl(IOCTL_ASIO_STOP).status, STATUS_SUCCESS);
    EXPECT_EQ(owner.ioctl(IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_SUCCESS);
    EXPECT_EQ(owner.process().liveViews(), 0u);
}

class AsioDsd : public AsioDeviceTest {
protected:
    void SetUp() override
    {
        AsioDeviceTest::SetUp();
        startDevice(sim::makeAudioDevice(*sim::findProfile("t1aa-dac")));
    }
    // A client in DSD at the given rate.
    AsioApp& dsdClient(ULONG rate)
    {
        AsioApp& client = app();
        EXPECT_EQ(client.ioctlIn(IOCTL_ASIO_SET_IO_FORMAT, ULONG{ASIO_IO_FORMAT_DSD}).status, STATUS_SUCCESS);
        EXPECT_EQ(client.ioctlIn(IOCTL_ASIO_SET_SAMPLE_RATE, rate).status, STATUS_SUCCESS);
        return client;
    }
};

TEST_F(AsioDsd, RatesBufferSizesAndLatenciesFollowTheDsdRules)
{
    AsioApp& client = app();
    // Asking changes nothing; choosing DSD keeps the PCM rate until a DSD rate is set.
    EXPECT_EQ(client.ioctlIn(IOCTL_ASIO_CAN_DO_IO_FORMAT, ULONG{ASIO_IO_FORMAT_DSD}).status, STATUS_SUCCESS);
    EXPECT_EQ(client.query<ULONG>(IOCTL_ASIO_GET_IO_FORMAT), ASIO_IO_FORMAT_PCM);
    ASSERT_EQ(client.ioctlIn(IOCTL_ASIO_SET_IO_FORMAT, ULONG{ASIO_IO_FORMAT_DSD}).status, STATUS_SUCCESS);
    NTSTATUS status = STATUS_SUCCESS;
    client.query<AsioBufferSize>(IOCTL_ASIO_GET_BUFFER_SIZE, &status);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "no DSD buffer sizes at a PCM rate";
    auto pcmRateLatencies = client.query<AsioLatencies>(IOCTL_ASIO_GET_LATENCIES);
    EXPECT_EQ(pcmRateLatencies.input, 10u * 2816u);
    EXPECT_EQ(pcmRateLatencies.output, 10u * 5632u);

    struct Case {
        ULONG rate;
        NTSTATUS can;  // CAN_SAMPLE_RATE: the engines alone
        NTSTATUS set;  // SET_SAMPLE_RATE: the I/O format's range first
    };
    const Case rates[] = {
        {48000, STATUS_UNSUCCESSFUL, STATUS_INVALID_PARAMETER},  // a PCM rate
        {kDsd64 * 4, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},  // DSD256: no alternate setting carries it
        {3072000, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},     // the 48 kHz family: none either
        {kDsd128, STATUS_SUCCESS, STATUS_SUCCESS},               // 176.4 kHz words
        {kDsd64, STATUS_SUCCESS, STATUS_SUCCESS},                // 88.2 kHz words
    };
    for (const Case& c : rates) {
        EXPECT_EQ(client.ioctlIn(IOCTL_ASIO_CAN_SAMPLE_RATE, c.rate).status, c.can) << c.rate;
        EXPECT_EQ(client.ioctlIn(IOCTL_ASIO_SET_SAMPLE_RATE, c.rate).status, c.set) << c.rate;
    }

    const SizesAtSetting sizes[] = {
        {kDsd64, 0, {11264, 140800, 11264, 64}, {2 * 64 * 44, 2 * 64 * 88}},  // 2 ms is not offered
        {kDsd64, 4, {11264, 140800, 28160, 64}, {28160, 56320}},
        {kDsd128, 8, {22528, 281600, 50 * 128 * 44, 128}, {50 * 128 * 44, 50 * 128 * 88}},
    };
    for (const SizesAtSetting& c : sizes) {
        expectSizesAtSetting(client, c);
    }

    AsioChannelInfo info{};
    std::memcpy(&info, client.ioctl(IOCTL_ASIO_GET_CHANNEL_INFO, &info, 52, 52).output.data(), 52);
    EXPECT_EQ(info.type, ASIO_SAMPLE_TYPE_DSD_INT8_MSB1);
    // A PCM client beside it still sees the PCM type.
    AsioApp& pcm = app();
    AsioChannelInfo pcmInfo{};
    std::memcpy(&pcmInfo, pcm.ioctl(IOCTL_ASIO_GET_CHANNEL_INFO, &pcmInfo, 52, 52).output.data(), 52);
    EXPECT_EQ(pcmInfo.type, ASIO_SAMPLE_TYPE_INT16);
}

// A host may create buffers of any size from the minimum to the maximum; while it holds
// them it is told the latencies of those buffers (input one, output two, in ASIO
// samples), whatever the latency setting prefers. A client without buffers, and the
// owner once it disposes, hear the setting's figures again.
TEST_F(AsioDsd, ABufferHolderIsToldTheLatenciesOfItsOwnBuffers)
{
    struct Case {
        ULONG ioFormat;
        ULONG rate;
        ULONG bufferFrames;  // as the ASIO driver asks the kernel: in DSD, 64-sample frames
        AsioLatencies holding;
        AsioLatencies setting;  // latency index 4 (10 ms)
    };
    const Case cases[] = {
        {ASIO_IO_FORMAT_PCM, 48000, 97, {97, 194}, {480, 960}},
        {ASIO_IO_FORMAT_PCM, 48000, 2400, {2400, 4800}, {480, 960}},
        {ASIO_IO_FORMAT_PCM, 44100, 333, {333, 666}, {440, 880}},
        {ASIO_IO_FORMAT_DSD, kDsd64, 177, {177 * 64, 354 * 64}, {28160, 56320}},
    };
    for (const Case& c : cases) {
        AsioApp& owner = app();
        AsioApp& other = app();
        ASSERT_EQ(owner.ioctlIn(IOCTL_ASIO_SET_IO_FORMAT, c.ioFormat).status, STATUS_SUCCESS);
        ASSERT_EQ(owner.ioctlIn(IOCTL_ASIO_SET_SAMPLE_RATE, c.rate).status, STATUS_SUCCESS);
        ASSERT_EQ(owner.ioctlIn(IOCTL_ASIO_SET_LATENCY, ULONG{4}).status, STATUS_SUCCESS);
        ASSERT_EQ(owner.createBuffers(c.bufferFrames, {{0, 0}, {0, 1}}, 8).status, STATUS_SUCCESS) << c.bufferFrames;
        auto holding = owner.query<AsioLatencies>(IOCTL_ASIO_GET_LATENCIES);
        EXPECT_EQ(holding.input, c.holding.input) << c.bufferFrames;
        EXPECT_EQ(holding.output, c.holding.output) << c.bufferFrames;
        if (c.ioFormat == ASIO_IO_FORMAT_PCM) {
            ASSERT_EQ(other.ioctlIn(IOCTL_ASIO_SET_SAMPLE_RATE, c.rate).status, STATUS_SUCCESS);
            auto others = other.query<AsioLatencies>(IOCTL_ASIO_GET_LATENCIES);
            EXPECT_EQ(others.input, c.setting.input) << "a client without buffers";
            EXPECT_EQ(others.output, c.setting.output) << "a client without buffers";
        }
        ASSERT_EQ(owner.ioctl(IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_SUCCESS);
        auto disposed = owner.query<AsioLatencies>(IOCTL_ASIO_GET_LATENCIES);
        EXPECT_EQ(disposed.input, c.setting.input) << c.bufferFrames << " disposed";
        EXPECT_EQ(disposed.output, c.setting.output) << c.bufferFrames << " disposed";
        owner.close();
        other.close();
    }
}

TEST_F(AsioDsd, ARateOutsideTheIoFormatCannotCreateBuffers)
{
    AsioApp& dsdAtPcmRate = app();
    ASSERT_EQ(dsdAtPcmRate.ioctlIn(IOCTL_ASIO_SET_IO_FORMAT, ULONG{ASIO_IO_FORMAT_DSD}).status, STATUS_SUCCESS);
    EXPECT_EQ(dsdAtPcmRate.createBuffers(88, {{0, 0}}, 8).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(dsdAtPcmRate.process().liveViews(), 0u);
    dsdAtPcmRate.close();

    // Back in PCM with the DSD rate it set.
    AsioApp& pcmAtDsdRate = dsdClient(kDsd64);
    ASSERT_EQ(pcmAtDsdRate.ioctlIn(IOCTL_ASIO_SET_IO_FORMAT, ULONG{ASIO_IO_FORMAT_PCM}).status, STATUS_SUCCESS);
    EXPECT_EQ(pcmAtDsdRate.createBuffers(96, {{0, 0}}, 8).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pcmAtDsdRate.process().liveViews(), 0u);
}

// The owner streams DSD64 over the raw-data alternate setting: the ring starts with the
// DSD idle pattern, the pre-roll and the URBs follow the buffer size in 64-sample frames,
// the device receives 32-bit words at 88.2 kHz, and a stop leaves DSD silence.
TEST_F(AsioDsd, TheOwnerStreamsOverTheRawDataAlternateSetting)
{
    struct Case {
        ULONG bufferFrames;  // the ASIO buffer size / 64
        ULONG urbsInFlight;
        ULONG clientPosition;
        ULONG urbMilliseconds;
    };
    constexpr ULONG kChunk1ms = 2 * 44 * 8;  // two channels, 44 frames of 8 bytes
    const Case cases[] = {
        {88, 3, 2 * kChunk1ms, 1},     // 2 ms: 1 ms URBs, 3 in flight
        {440, 4, 4 * 2 * kChunk1ms, 2},  // 10 ms: 2 ms URBs, 4 in flight
        {1100, 4, kDsd64StereoRing - 5 * 5 * kChunk1ms - (kDsd64StereoRing - 5 * 5 * kChunk1ms) % (5 * kChunk1ms),
         5},  // 25 ms: 5 ms URBs; the lead stays a chunk short of where the device began
    };
    for (const Case& c : cases) {
        AsioApp& owner = dsdClient(kDsd64);
        platform::IoResult created = owner.createBuffers(c.bufferFrames, {{0, 0}, {0, 1}}, 8);
        ASSERT_EQ(created.status, STATUS_SUCCESS) << c.bufferFrames;
        AsioBufferHeader* block = AsioApp::blocksOf(created, 8).at(0);
        ASSERT_EQ(block->ringBytes, kDsd64StereoRing);
        const auto* ring = reinterpret_cast<const uint8_t*>(block + 1);
        EXPECT_TRUE(std::all_of(ring, ring + block->ringBytes, [](uint8_t b) { return b == 0x69; }));

        // The device begins the transfers in flight before the ring's end; the streams fill
        // those as they start (a transfer of 88.2 kHz words is a few bytes over a chunk).
        // That silence is not the client's to fill: its seen position stands with the device.
        HANDLE period = owner.createEvent();
        ASSERT_EQ(owner.sendHandle(IOCTL_ASIO_START, period).status, STATUS_SUCCESS);
        const ULONG filled = c.urbsInFlight * c.urbMilliseconds * kChunk1ms;
        EXPECT_NEAR((block->devicePosition + filled) % kDsd64StereoRing, filled, 8 * c.urbsInFlight * c.urbMilliseconds)
            << c.bufferFrames;
        EXPECT_EQ(block->seenPosition, block->devicePosition) << c.bufferFrames;
        EXPECT_EQ(block->clientPosition, c.clientPosition) << c.bufferFrames;

        machine().runFor(100 * platform::kMillisecond);
        const uint32_t transfers = block->periodCount;
        EXPECT_NEAR(transfers, 100.0 / c.urbMilliseconds, 100.0 / c.urbMilliseconds / 5 + 2) << c.bufferFrames;
        EXPECT_TRUE(owner.eventSignalled(period));
        {
            auto lock = port_->lockDevice();
            sim::IsoSink* sink = sim::audioDeviceOf(port_->device())->streaming().firstSink();
            ASSERT_NE(sink, nullptr);
            EXPECT_EQ(sink->rate(), 88200u);
            EXPECT_EQ(sink->format().subslotBytes, 4u);
            EXPECT_GT(sink->stats().framesReceived, 88200u / 20);
            EXPECT_EQ(sink->stats().partialFrames, 0u);
        }

        ASSERT_EQ(owner.ioctl(IOCTL_ASIO_STOP).status, STATUS_SUCCESS);
        EXPECT_TRUE(std::all_of(ring, ring + block->ringBytes, [](uint8_t b) { return b == 0x96; }));
        EXPECT_EQ(owner.ioctl(IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_SUCCESS);
        owner.close();
    }
}

// The ring holds each channel's 64 DSD samples as 8 bytes, two 32-bit words; the raw-data
// setting carries one word per channel in turn. Every word the device receives must be
// the one the client wrote for that channel and that half, whatever the transfer sizes
// (a transfer of 88.2 kHz words often ends inside a 64-sample frame).
TEST_F(AsioDsd, EachChannelsWordsReachTheDeviceInTheirOwnSlots)
{
    constexpr uint32_t kWords[2][2] = {{0xA0000001, 0xA0000002}, {0xB0000001, 0xB0000002}};  // [channel][half]
    const auto path = std::filesystem::temp_directory_path() / "trv_asio_dsd_channels.wav";
    for (const ULONG rate : {kDsd64, kDsd128}) {
        AsioApp& owner = dsdClient(rate);
        platform::IoResult created = owner.createBuffers(88 * rate / kDsd64, {{0, 0}, {0, 1}}, 8);
        ASSERT_EQ(created.status, STATUS_SUCCESS) << rate;
        AsioBufferHeader* block = AsioApp::blocksOf(created, 8).at(0);
        auto* ring = reinterpret_cast<uint8_t*>(block + 1);
        for (ULONG at = 0; at < block->ringBytes; at += 4) {
            const uint32_t word = kWords[at / 8 % 2][at / 4 % 2];
            std::memcpy(ring + at, &word, 4);  // little-endian, as the wire's words
        }
        {
            auto lock = port_->lockDevice();
            sim::audioDeviceOf(port_->device())->streaming().firstSink()->recordTo(path);
        }
        ASSERT_EQ(owner.sendHandle(IOCTL_ASIO_START, owner.createEvent()).status, STATUS_SUCCESS);
        machine().runFor(30 * platform::kMillisecond);
        {
            auto lock = port_->lockDevice();
            sim::audioDeviceOf(port_->device())->streaming().firstSink()->stopRecording();
        }
        ASSERT_EQ(owner.ioctl(IOCTL_ASIO_STOP).status, STATUS_SUCCESS);
        EXPECT_EQ(owner.ioctl(IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_SUCCESS);
        owner.close();

        auto wav = sim::readWav(path);
        ASSERT_TRUE(wav) << wav.error();
        const std::vector<uint8_t> received = wav->pcm.bytes();
        ASSERT_GT(received.size(), rate / 32 / 50 * 8) << "20 ms of stereo words at least";
        size_t misplaced = 0;
        for (size_t frame = 0; frame < received.size() / 8; ++frame) {
            for (unsigned channel = 0; channel < 2; ++channel) {
                uint32_t word = 0;
                std::memcpy(&word, received.data() + frame * 8 + channel * 4, 4);
                misplaced += word != kWords[channel][frame % 2];
            }
        }
        EXPECT_EQ(misplaced, 0u) << rate << ": words out of their channel or half";
    }
    std::filesystem::remove(path);
}

} // namespace
} // namespace trvtest
