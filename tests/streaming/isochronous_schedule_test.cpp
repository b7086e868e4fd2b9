// Where isochronous transfers land on the bus: ASAP ones follow each other on their
// pipe without gaps, explicit start frames are honoured or refused, late frames are
// marked, and high speed carries several packets per frame.
#include <gtest/gtest.h>

#include "host/usb/isochronous_schedule.h"

namespace {

TEST(IsochronousSchedule, PacketsPerFrameFollowSpeedAndInterval)
{
    struct Case { bool highSpeed; UCHAR interval; ULONG packets; };
    const Case cases[] = {{false, 1, 1}, {false, 4, 1}, {true, 1, 8}, {true, 2, 4}, {true, 3, 2}, {true, 4, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(host::isochronousPacketsPerFrame(c.highSpeed, c.interval), c.packets)
            << (c.highSpeed ? "HS" : "FS") << " bInterval " << int(c.interval);
    }
}

TEST(IsochronousSchedule, AsapTransfersFollowEachOtherUntilThePipeRunsDry)
{
    host::IsochronousSchedule schedule;
    auto first = schedule.place(100, true, 0, 5, 1);
    auto second = schedule.place(100, true, 0, 5, 1);
    EXPECT_EQ(first.startFrame, 101u);
    EXPECT_EQ(second.startFrame, 106u);  // no gap
    // Submitted after the queue drained: starts on the next frame, not in the past.
    auto late = schedule.place(200, true, 0, 40, 8);
    EXPECT_EQ(late.startFrame, 201u);
    EXPECT_EQ(late.frames, 5u);
    EXPECT_EQ(late.latePackets, 0u);
    schedule.reset();
    EXPECT_EQ(schedule.place(202, true, 0, 1, 1).startFrame, 203u);
}

TEST(IsochronousSchedule, ExplicitStartFramesAreKeptRefusedOrPartlyLate)
{
    host::IsochronousSchedule schedule;
    EXPECT_EQ(schedule.place(100, false, 105, 5, 1).startFrame, 105u);
    EXPECT_EQ(schedule.place(100, false, 100 + 2000, 5, 1).status, USBD_STATUS_BAD_START_FRAME);
    auto behind = schedule.place(100, false, 99, 3 * 8, 8);  // frames 99 and 100 are gone
    EXPECT_EQ(behind.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(behind.latePackets, 16u);
    EXPECT_EQ(schedule.place(100, false, 101, 7, 8).status, USBD_STATUS_INVALID_PARAMETER);  // not whole frames
}

} // namespace
