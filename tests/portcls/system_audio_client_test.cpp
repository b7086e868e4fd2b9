// The system audio client on the fake wave filter: render data kept ahead of the play
// position and underruns when the source starves; capture drained in order and an
// overrun when more than a buffer went by unread.
#include <host/audio/system_audio_client.h>

#include "portcls/portcls_fixture.h"
#include "support/audio_ranges.h"

namespace {

using fakes::FakeWave;
using host::SystemAudioClient;

// A frame is four bytes, and kBufferFrames is the DMA buffer's size in frames.
constexpr ULONG kFrameBytes = 4;  // 16-bit stereo
constexpr ULONG kBufferFrames = FakeWave::kBufferSize / kFrameBytes;

// Each frame carries its running number, so a frame in the buffer tells which it is.
ULONG frameAt(const std::vector<BYTE>& buffer, ULONG frame)
{
    ULONG value = 0;
    // The frame index wraps modulo kBufferFrames, so frame kBufferFrames + 2 is read from slot 2.
    std::memcpy(&value, buffer.data() + (frame % kBufferFrames) * kFrameBytes, kFrameBytes);
    return value;
}

class SystemAudioClientTest : public PortClsTest {
protected:
    void SetUp() override
    {
        // Each test starts the device and opens the Wave filter before creating a pin on it.
        PortClsTest::SetUp();
        startAndOpen(u"Wave");
    }
    void TearDown() override
    {
        // The client, which owns the pin, is destroyed before the base fixture tears the device
        // down.
        client.reset();
        PortClsTest::TearDown();
    }

    void openRender(ULONG leadFrames, ULONG framesAvailable)
    {
        std::unique_ptr<platform::KsPin> pin;
        ASSERT_EQ(filter->createPin(FakeWave::kRender, trvtest::stereo48k16Range(), &pin), STATUS_SUCCESS);
        // The fake wave exposes the stream of the pin just created, so this is read right after
        // createPin.
        stream = wave->stream;
        client = SystemAudioClient::render(std::move(pin), leadFrames, [this, framesAvailable](BYTE* data, ULONG frames) {
            // The inner min keeps the subtraction from wrapping once produced passes
            // framesAvailable. For example, with framesAvailable 300 and produced 288, a request
            // for 48 frames is given 12, and any later request is given 0. With ~0u the source
            // never runs dry in practice.
            const ULONG given = std::min(frames, framesAvailable - std::min(framesAvailable, produced));
            for (ULONG i = 0; i < given; ++i, ++produced) {
                std::memcpy(data + i * kFrameBytes, &produced, kFrameBytes);
            }
            return given;
        });
    }

    const std::vector<BYTE>& buffer() const
    {
        // The buffer is reached through the pin's DMA channel, which the test treats as the fake
        // channel type.
        return reinterpret_cast<fakes::FakeDmaChannel*>(client->pin().dmaChannel())->buffer;
    }

    std::unique_ptr<SystemAudioClient> client;
    fakes::FakeStream* stream = nullptr;
    // produced counts the frames handed out so far, and it is also the number written into the
    // next frame.
    ULONG produced = 0;
};

TEST_F(SystemAudioClientTest, RenderKeepsTheLeadWrittenAheadOfThePlayPosition)
{
    constexpr ULONG kLead = 240;
    openRender(kLead, ~0u);
    ASSERT_EQ(client->start(), STATUS_SUCCESS);
    EXPECT_EQ(client->pin().state(), KSSTATE_RUN);
    EXPECT_EQ(client->counters().framesWritten, kLead) << "the lead is written before the stream runs";

    ULONG played = 0;
    // Each 48-frame advance wakes the client, which tops the buffer back up to the lead. At step
    // 0, 48 frames have played and 288 are written; after 25 steps, 1200 have played.
    for (int step = 0; step < 25; ++step) {  // two and a half passes through the buffer
        stream->advance(48 * kFrameBytes);
        played += 48;
        const auto counters = client->counters();
        ASSERT_EQ(counters.framesWritten, played + kLead) << step;
        EXPECT_EQ(frameAt(buffer(), played), played) << "the frame about to play";
        EXPECT_EQ(frameAt(buffer(), played + kLead - 1), played + kLead - 1) << "the last frame written";
    }
    const auto counters = client->counters();
    EXPECT_EQ(counters.underruns, 0u);
    EXPECT_EQ(counters.wakeups, 25u);
    const auto positions = client->positions();
    ASSERT_EQ(positions.size(), 25u);
    EXPECT_EQ(positions.back().bytes, ULONGLONG{played} * kFrameBytes);
    // The reported offset is the byte count wrapped to the buffer size, while bytes keeps growing
    // without wrapping.
    EXPECT_EQ(positions.back().offset, played * kFrameBytes % FakeWave::kBufferSize);
}

TEST_F(SystemAudioClientTest, RenderCountsAnUnderrunWhenPlayPassesTheWrittenData)
{
    // Start writes 240 frames and the first advance raises this to 288. The second wants 336 but
    // the source stops at 300. The 240-frame advance then plays up to frame 336, past the written
    // data, which counts one underrun.
    openRender(240, 300);  // the source dries up after 300 frames
    ASSERT_EQ(client->start(), STATUS_SUCCESS);
    stream->advance(48 * kFrameBytes);
    EXPECT_EQ(client->counters().framesWritten, 288u);
    stream->advance(48 * kFrameBytes);  // played 96, written 300
    stream->advance(240 * kFrameBytes); // played 336: past the data
    EXPECT_EQ(client->counters().underruns, 1u);
    EXPECT_EQ(client->counters().framesWritten, 300u);
}

TEST_F(SystemAudioClientTest, APauseLongerThanTheBufferIsNotCountedAsPlay)
{
    constexpr ULONG kLead = 240;
    openRender(kLead, ~0u);
    ASSERT_EQ(client->start(), STATUS_SUCCESS);
    // After three advances, 144 frames have played and 384 have been written.
    for (int step = 0; step < 3; ++step) {
        stream->advance(48 * kFrameBytes);
    }
    ASSERT_EQ(client->pause(), STATUS_SUCCESS);
    EXPECT_EQ(client->pin().state(), KSSTATE_PAUSE);
    // Time spent paused must not move the position. Otherwise the 200 ms would be counted as play
    // and reported as an underrun.
    machine().runFor(200 * platform::kMillisecond);  // twenty passes' worth of the 10 ms buffer
    ASSERT_EQ(client->resume(), STATUS_SUCCESS);
    EXPECT_EQ(client->pin().state(), KSSTATE_RUN);
    EXPECT_EQ(client->positionBytes(), 144u * kFrameBytes) << "the count stood still with the position";
    EXPECT_EQ(client->counters().framesWritten, 144u + kLead);
    stream->advance(48 * kFrameBytes);
    // Only the one advance after resuming is added: 144 + 48 = 192 frames.
    EXPECT_EQ(client->positions().back().bytes, 192u * kFrameBytes);
    EXPECT_EQ(client->counters().underruns, 0u);
    EXPECT_EQ(frameAt(buffer(), 192), 192u) << "the frame about to play";
}

TEST_F(SystemAudioClientTest, CaptureDrainsInOrderAndCountsAnOverrunAfterABufferUnread)
{
    std::unique_ptr<platform::KsPin> pin;
    ASSERT_EQ(filter->createPin(FakeWave::kCapture, trvtest::stereo48k16Range(), &pin), STATUS_SUCCESS);
    stream = wave->stream;
    // The DMA buffer is reached before the pin is moved into the client.
    auto& dma = reinterpret_cast<fakes::FakeDmaChannel*>(pin->dmaChannel())->buffer;
    std::vector<ULONG> received;
    client = SystemAudioClient::capture(std::move(pin), [&](const BYTE* data, ULONG frames) {
        for (ULONG i = 0; i < frames; ++i) {
            ULONG value = 0;
            std::memcpy(&value, data + i * kFrameBytes, kFrameBytes);
            received.push_back(value);
        }
    });
    ASSERT_EQ(client->start(), STATUS_SUCCESS);

    // The device records running frame numbers, then tells the port.
    ULONG recorded = 0;
    // With notify, the position moves through advance, which wakes the client. Without it, only
    // the position is set, so no wakeup happens.
    auto record = [&](ULONG frames, bool notify) {
        for (ULONG i = 0; i < frames; ++i, ++recorded) {
            std::memcpy(dma.data() + (recorded % kBufferFrames) * kFrameBytes, &recorded, kFrameBytes);
        }
        if (notify) {
            stream->advance(frames * kFrameBytes);
        } else {
            stream->position = recorded * kFrameBytes % FakeWave::kBufferSize;
        }
    };
    for (int step = 0; step < 12; ++step) {
        record(48, true);
    }
    // Twelve notified steps of 48 frames each give 576 frames, which must arrive in recording
    // order.
    ASSERT_EQ(received.size(), 576u);
    for (ULONG i = 0; i < received.size(); ++i) {
        ASSERT_EQ(received[i], i);
    }
    EXPECT_EQ(client->counters().overruns, 0u);

    // Fifteen milliseconds pass with no wakeup: more than the ten the buffer holds.
    record(720, false);
    machine().runFor(15 * platform::kMillisecond);
    // service is called directly because no advance woke the client.
    client->service();
    EXPECT_EQ(client->counters().overruns, 1u);
    // The total is 1296 frames of bytes, even though the offset alone cannot show the extra pass
    // through the buffer.
    EXPECT_EQ(client->positions().back().bytes, ULONGLONG{recorded} * kFrameBytes)
        << "the unseen pass through the buffer is counted from the time that went by";
    // Nothing from the overwritten pass reaches the callback after the overrun.
    EXPECT_EQ(received.size(), 576u) << "frames written over were delivered";
}

} // namespace
