// The header of a shared block is mapped writable into the owner's process. Whatever the
// process writes there, the kernel streams the blocks it chose, in the direction it knows,
// at its own positions, signals on the block it picked, and stops every stream it started.
#include "asio_fixture.h"

namespace trvtest {
namespace {

constexpr ULONG kStereo16RingAt48k = 48000 * 4 * 40 / 1000;
constexpr ULONG kStereo16FrameBytes = 4;

// Hostile header contents, one set per step: flags flipped and cleared, counts and
// positions past the ring, odd positions, the signal moved.
void scribble(AsioBufferHeader* header, uint32_t step)
{
    static const uint32_t values[] = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, kStereo16RingAt48k, kStereo16RingAt48k + 3, 3};
    auto pick = [&](uint32_t salt) { return values[(step + salt) % std::size(values)]; };
    header->active = pick(0);
    header->capture = pick(1);
    header->channels = pick(2);
    header->firstChannel = pick(3);
    header->ringBytes = pick(4);
    header->devicePosition = pick(5);
    header->signal = pick(6);
    header->periodCount = pick(0) | 0xFFFF0000u;
}

class AsioSharedHeader : public AsioDeviceTest {};

TEST_F(AsioSharedHeader, WhatAProcessWritesIntoTheHeaderDecidesNothing)
{
    start({EngineSpec{}, EngineSpec{.capture = true}});
    AsioApp& owner = app();
    platform::IoResult created = owner.createBuffers(480, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 2 * owner.addressBytes());
    ASSERT_EQ(created.status, STATUS_SUCCESS);
    std::vector<AsioBufferHeader*> blocks = AsioApp::blocksOf(created, owner.addressBytes());
    ASSERT_EQ(blocks.size(), 2u);
    HANDLE period = owner.createEvent();
    ASSERT_EQ(owner.sendHandle(IOCTL_ASIO_START, period).status, STATUS_SUCCESS);

    for (uint32_t step = 0; step < 40; ++step) {
        for (AsioBufferHeader* block : blocks) {
            scribble(block, step);
        }
        machine().runFor(platform::kMillisecond);
    }
    // No block claims the signal now; the one the kernel picked still sets the event.
    for (AsioBufferHeader* block : blocks) {
        block->signal = 0;
        block->devicePosition = 1;
        block->periodCount = 0x80000000u;
    }
    owner.eventSignalled(period);
    machine().runFor(10 * platform::kMillisecond);
    EXPECT_TRUE(owner.eventSignalled(period));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        uint32_t position = blocks[i]->devicePosition;
        EXPECT_LT(position, kStereo16RingAt48k) << i;
        EXPECT_EQ(position % kStereo16FrameBytes, 0u) << i << ": the kernel's position moves by whole frames";
        EXPECT_LT(blocks[i]->periodCount, 1000u) << i << ": the kernel counts its own transfers";
    }

    // Both blocks claim to be inactive capture blocks as the owner stops: both streams stop.
    for (AsioBufferHeader* block : blocks) {
        block->active = 0;
        block->capture = 1;
    }
    ASSERT_EQ(owner.ioctl(IOCTL_ASIO_STOP).status, STATUS_SUCCESS);
    for (AsioBufferHeader* block : blocks) {
        block->periodCount = 0;
    }
    machine().runFor(20 * platform::kMillisecond);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i]->periodCount, 0u) << i << ": the stream still runs for the owner";
    }
    EXPECT_EQ(owner.ioctl(IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_SUCCESS);
    EXPECT_EQ(owner.process().liveViews(), 0u);
    owner.exit();

    // The streams were handed back whole: the next owner plays and records.
    AsioApp& next = app();
    created = next.createBuffers(480, {{0, 0}, {1, 0}}, 2 * next.addressBytes());
    ASSERT_EQ(created.status, STATUS_SUCCESS);
    blocks = AsioApp::blocksOf(created, next.addressBytes());
    ASSERT_EQ(next.sendHandle(IOCTL_ASIO_START, next.createEvent()).status, STATUS_SUCCESS);
    machine().runFor(20 * platform::kMillisecond);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_GT(blocks[i]->periodCount, 3u) << i;
    }
    EXPECT_EQ(next.ioctl(IOCTL_ASIO_STOP).status, STATUS_SUCCESS);
    next.exit();
}

} // namespace
} // namespace trvtest
