// The owner's shared blocks and its streaming: creation for 32-bit and 64-bit callers,
// the block that signals, the pre-roll each buffer size gets, the stream taking over the
// USB stream and handing it back, power transitions, and what a dying owner leaves.
#include "asio_fixture.h"

#include <platform/dispatcher.h>

#include <atomic>
#include <thread>

namespace trvtest {
namespace {

constexpr ULONG kStereo16RingAt48k = 48000 * 4 * 40 / 1000;

class AsioBuffers : public AsioDeviceTest {
protected:
    void setPower(DEVICE_POWER_STATE state)
    {
        POWER_STATE power;
        power.DeviceState = state;
        ASSERT_TRUE(NT_SUCCESS(PoRequestPowerIrp(port_->physicalDeviceObject(), IRP_MN_SET_POWER, power, nullptr,
                                                 nullptr, nullptr)));
    }
    // Buffers for every output channel of a one-engine stereo device, then started.
    std::vector<AsioBufferHeader*> startStreaming(AsioApp& owner, ULONG bufferFrames, HANDLE* period = nullptr)
    {
        platform::IoResult created = owner.createBuffers(bufferFrames, {{0, 0}, {0, 1}}, owner.addressBytes());
        EXPECT_EQ(created.status, STATUS_SUCCESS);
        HANDLE event = owner.createEvent();
        EXPECT_EQ(owner.sendHandle(IOCTL_ASIO_START, event).status, STATUS_SUCCESS);
        if (period != nullptr) {
            *period = event;
        }
        return AsioApp::blocksOf(created, owner.addressBytes());
    }
};

TEST_F(AsioBuffers, ThirtyTwoAndSixtyFourBitCallersGetOneAddressPerEngine)
{
    start({EngineSpec{}, EngineSpec{}, EngineSpec{.capture = true}});
    for (bool is32bit : {true, false}) {
        AsioApp& owner = app(is32bit);
        ULONG length = 3 * owner.addressBytes();
        platform::IoResult created = owner.createBuffers(480, {{0, 3}, {1, 0}}, length);
        ASSERT_EQ(created.status, STATUS_SUCCESS) << is32bit;
        EXPECT_EQ(created.information, length);
        std::vector<AsioBufferHeader*> blocks = AsioApp::blocksOf(created, owner.addressBytes());
        ASSERT_EQ(blocks.size(), 3u);
        for (AsioBufferHeader* block : blocks) {
            ASSERT_NE(block, nullptr);
            if (is32bit) {
                EXPECT_LT(reinterpret_cast<uintptr_t>(block), uintptr_t{1} << 32);
            }
        }
        struct Expected {
            uint32_t active, capture, channels, firstChannel, ringBytes;
        };
        const Expected expected[] = {{0, 0, 2, 0, kStereo16RingAt48k},
                                     {1, 0, 2, 2, kStereo16RingAt48k},
                                     {1, 1, 2, 0, kStereo16RingAt48k}};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(blocks[i]->active, expected[i].active) << i;
            EXPECT_EQ(blocks[i]->capture, expected[i].capture) << i;
            EXPECT_EQ(blocks[i]->channels, expected[i].channels) << i;
            EXPECT_EQ(blocks[i]->firstChannel, expected[i].firstChannel) << i;
            EXPECT_EQ(blocks[i]->ringBytes, expected[i].ringBytes) << i;
        }
        EXPECT_EQ(owner.query<ULONG>(IOCTL_ASIO_IS_IN_USE), 1u);
        EXPECT_EQ(owner.ioctl(IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_SUCCESS);
        EXPECT_EQ(owner.process().liveViews(), 0u);
    }
}

TEST_F(AsioBuffers, TheMappingIsASecondViewOfTheKernelBlock)
{
    startStereo();
    AsioApp& owner = app(true);
    HANDLE period = nullptr;
    std::vector<AsioBufferHeader*> blocks = startStreaming(owner, 480, &period);
    ASSERT_EQ(blocks.size(), 1u);
    uint32_t before = blocks[0]->periodCount;
    uint32_t positionBefore = blocks[0]->devicePosition;
    machine().runFor(50 * platform::kMillisecond);
    // The kernel's writes show in the process's view while it streams.
    EXPECT_GT(blocks[0]->periodCount, before + 10);
    EXPECT_NE(blocks[0]->devicePosition, positionBefore);
    EXPECT_LT(blocks[0]->devicePosition, blocks[0]->ringBytes);
    EXPECT_TRUE(owner.eventSignalled(period));
    EXPECT_EQ(owner.ioctl(IOCTL_ASIO_STOP).status, STATUS_SUCCESS);
}

TEST_F(AsioBuffers, AWrongOutputLengthFailsAndLeavesNoBlocks)
{
    start({EngineSpec{}, EngineSpec{.capture = true}});
    AsioApp& owner = app();
    for (ULONG length : {0u, 8u, 12u, 24u}) {
        EXPECT_EQ(owner.createBuffers(96, {{0, 0}}, length).status, STATUS_INVALID_PARAMETER) << length;
        EXPECT_EQ(owner.process().liveViews(), 0u);
        EXPECT_EQ(owner.query<ULONG>(IOCTL_ASIO_IS_IN_USE), 0u);
    }
    // The creator stays the owner: a second client is refused, the owner itself succeeds.
    AsioApp& other = app();
    EXPECT_EQ(other.createBuffers(96, {{0, 0}}, 16).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other.query<ULONG>(IOCTL_ASIO_GET_SAMPLE_RATE), 48000u);  // its queries still work
    EXPECT_EQ(owner.createBuffers(96, {{0, 0}}, 16).status, STATUS_SUCCESS);
    // A second creation by the owner would overwrite its blocks: refused.
    EXPECT_EQ(owner.createBuffers(96, {{0, 0}}, 16).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(owner.process().liveViews(), 2u);
}

TEST_F(AsioBuffers, ARequestWhoseEntriesRunPastTheInputIsRefused)
{
    startStereo();
    AsioApp& owner = app();
    AsioCreateBuffersRequest request{};
    request.channelCount = 1000;  // far more entries than the 20 bytes carry
    request.bufferFrames = 96;
    EXPECT_EQ(owner.ioctl(IOCTL_ASIO_CREATE_BUFFERS, &request, sizeof(request), 8).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(owner.process().liveViews(), 0u);
}

TEST_F(AsioBuffers, TheLastActiveCaptureBlockSignalsElseTheLastActiveBlock)
{
    start({EngineSpec{}, EngineSpec{}, EngineSpec{.capture = true}, EngineSpec{.capture = true}});
    struct Case {
        std::vector<AsioChannelRequest> channels;
        int signalling;  // block index
    };
    const Case cases[] = {
        {{{0, 0}, {0, 2}}, 1},          // render only: the last active render block
        {{{0, 0}}, 0},
        {{{0, 3}, {1, 1}}, 2},          // any capture wins
        {{{1, 0}, {1, 2}, {0, 0}}, 3},
    };
    for (const Case& c : cases) {
        AsioApp& owner = app();
        platform::IoResult created = owner.createBuffers(96, c.channels, 32);
        ASSERT_EQ(created.status, STATUS_SUCCESS);
        std::vector<AsioBufferHeader*> blocks = AsioApp::blocksOf(created, 8);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(blocks[i]->signal, i == c.signalling ? 1u : 0u) << "case " << c.signalling << " block " << i;
        }
        owner.close();
    }
}

TEST_F(AsioBuffers, ThePreRollFollowsTheBufferSize)
{
    startStereo();
    // The streams fill their first transfers from the ring as they start, from silence
    // before the ring's start: after the start the device stands at the client's pre-roll
    // and the client leads it by that pre-roll. Those silent transfers are no room for the
    // client to fill: its seen position stands with the device, so a playback block that
    // signals does not send the client a whole transfer pipeline further ahead.
    struct Case {
        ULONG bufferFrames;
        ULONG chunkBytes;  // one URB of the block
        ULONG lead;        // the client's position
    };
    const Case cases[] = {
        {96, 192, 2 * 192},    // 2 ms: 1 ms URBs, 3 in flight
        {480, 384, 4 * 384},   // 10 ms: 2 ms URBs, 4 in flight
        {48, 192, 2 * 192},    // below 2 ms counts as 2
        {1200, 960, 3 * 960},  // 25 ms: 5 ms URBs, 4 in flight; the lead stays a chunk short of the device's start
    };
    for (const Case& c : cases) {
        AsioApp& owner = app();
        std::vector<AsioBufferHeader*> blocks = startStreaming(owner, c.bufferFrames);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0]->devicePosition, 0u) << c.bufferFrames;
        EXPECT_EQ(blocks[0]->seenPosition, 0u) << c.bufferFrames;
        EXPECT_EQ(blocks[0]->clientPosition, c.lead) << c.bufferFrames;
        EXPECT_EQ(blocks[0]->devicePosition % c.chunkBytes, 0u);
        EXPECT_EQ(owner.ioctl(IOCTL_ASIO_STOP).status, STATUS_SUCCESS);
        owner.close();
    }
}

TEST_F(AsioBuffers, StartAndStopNeedTheOwnerAndOnePeriodEvent)
{
    startStereo();
    AsioApp& owner = app();
    AsioApp& other = app();
    HANDLE event = owner.createEvent();
    EXPECT_EQ(owner.sendHandle(IOCTL_ASIO_START, event).status, STATUS_INVALID_PARAMETER);  // no buffers
    startStreaming(owner, 96);
    EXPECT_EQ(owner.sendHandle(IOCTL_ASIO_START, event).status, STATUS_INVALID_PARAMETER);  // already started
    EXPECT_EQ(other.ioctl(IOCTL_ASIO_STOP).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other.ioctl(IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_INVALID_PARAMETER);
    // A stop with input does nothing; the real one stops and silences the ring.
    ULONG junk = 1;
    EXPECT_EQ(owner.ioctlIn(IOCTL_ASIO_STOP, junk).status, STATUS_SUCCESS);
    EXPECT_EQ(owner.ioctl(IOCTL_ASIO_STOP).status, STATUS_SUCCESS);
    EXPECT_EQ(owner.ioctl(IOCTL_ASIO_STOP).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(owner.ioctl(IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_SUCCESS);
    EXPECT_EQ(other.query<ULONG>(IOCTL_ASIO_IS_IN_USE), 0u);
}

TEST_F(AsioBuffers, AStopWhileAsleepIsAnsweredBackInD0AndASecondOneFailsAtOnce)
{
    startStereo();
    AsioApp& owner = app();
    AsioApp& other = app();
    HANDLE period = nullptr;
    std::vector<AsioBufferHeader*> blocks = startStreaming(owner, 480, &period);
    setPower(PowerDeviceD3);
    std::atomic<NTSTATUS> stopStatus = STATUS_PENDING;
    std::atomic<bool> attached = false;
    std::thread stopper([&] {
        platform::ThreadAttachment attach("asio-stop");
        attached = true;
        stopStatus = owner.ioctl(IOCTL_ASIO_STOP).status;
    });
    while (!attached) {
        std::this_thread::yield();
    }
    // Virtual time moves only once the attached stopper waits for its held request.
    machine().runFor(5 * platform::kMillisecond);
    EXPECT_EQ(stopStatus.load(), STATUS_PENDING);
    EXPECT_EQ(other.ioctl(IOCTL_ASIO_STOP).status, STATUS_INVALID_PARAMETER);
    setPower(PowerDeviceD0);
    stopper.join();
    EXPECT_EQ(stopStatus.load(), STATUS_SUCCESS);
    // Stopped, not restarted: the counter stands still.
    uint32_t count = blocks[0]->periodCount;
    machine().runFor(20 * platform::kMillisecond);
    EXPECT_EQ(blocks[0]->periodCount, count);
}

TEST_F(AsioBuffers, StreamingResumesAfterPowerDownWithFreshPositions)
{
    startStereo();
    AsioApp& owner = app();
    std::vector<AsioBufferHeader*> blocks = startStreaming(owner, 480);
    machine().runFor(30 * platform::kMillisecond);
    setPower(PowerDeviceD3);
    uint32_t asleep = blocks[0]->periodCount;
    machine().runFor(30 * platform::kMillisecond);
    EXPECT_EQ(blocks[0]->periodCount, asleep);
    setPower(PowerDeviceD0);
    EXPECT_EQ(blocks[0]->clientPosition, 4u * 384u);
    machine().runFor(30 * platform::kMillisecond);
    EXPECT_GT(blocks[0]->periodCount, 5u);
    EXPECT_EQ(owner.ioctl(IOCTL_ASIO_STOP).status, STATUS_SUCCESS);
}

TEST_F(AsioBuffers, AnOwnerThatDiesWhileStreamingLeavesTheDeviceToTheNextClient)
{
    startStereo();
    for (bool closeEventFirst : {true, false}) {
        AsioApp& owner = app(closeEventFirst);
        HANDLE period = nullptr;
        startStreaming(owner, 96, &period);
        HANDLE notify = owner.createEvent();
        ASSERT_EQ(owner.sendHandle(IOCTL_ASIO_SET_NOTIFY_EVENT, notify).status, STATUS_SUCCESS);
        machine().runFor(10 * platform::kMillisecond);
        if (closeEventFirst) {
            platform::ProcessScope scope(owner.process());
            CloseHandle(period);
            CloseHandle(notify);
        }
        owner.exit();  // the remaining handles close as the process ends
        AsioApp& next = app();
        EXPECT_EQ(next.query<ULONG>(IOCTL_ASIO_IS_IN_USE), 0u);
        std::vector<AsioBufferHeader*> blocks = startStreaming(next, 96);
        machine().runFor(10 * platform::kMillisecond);
        EXPECT_GT(blocks[0]->periodCount, 3u);
        EXPECT_EQ(next.ioctl(IOCTL_ASIO_STOP).status, STATUS_SUCCESS);
        next.exit();
    }
}

} // namespace
} // namespace trvtest
