/*
 * Computes packets per frame for an isochronous endpoint and places each transfer of a pipe on
 * frame numbers. It remembers where the last placed transfer ends, so ASAP transfers follow it
 * back to back.
 */
#include "host/usb/isochronous_schedule.h"

namespace host {

ULONG isochronousPacketsPerFrame(bool highSpeed, UCHAR interval)
{
    if (!highSpeed || interval < 1 || interval > 4) {
        return 1;
    }
    // bInterval 1, 2, 3, 4 gives 8, 4, 2, 1 packets per frame.
    return 8u >> (interval - 1);
}

IsochronousSlot IsochronousSchedule::place(ULONG currentFrame, bool asap, ULONG startFrame, ULONG packets,
                                           ULONG packetsPerFrame)
{
    IsochronousSlot slot;
    if (packets == 0 || packetsPerFrame == 0 || packets % packetsPerFrame != 0) {
        slot.status = USBD_STATUS_INVALID_PARAMETER;
        return slot;
    }
    // Packets must fill whole frames: 24 packets at 8 per frame take 3 frames, and 20 would be
    // refused.
    slot.frames = packets / packetsPerFrame;
    if (asap) {
        // The earliest frame the controller can still reach is the next one.
        const ULONG earliest = currentFrame + 1;
        // The signed difference keeps the comparison right across frame-number wraparound. At
        // current frame 100, a pipe whose next frame is 105 starts there, and one left at 99
        // starts at 101.
        slot.startFrame = havePipeFrame_ && static_cast<LONG>(nextFrame_ - earliest) >= 0 ? nextFrame_ : earliest;
    } else {
        const LONG distance = static_cast<LONG>(startFrame - currentFrame);
        if (distance > static_cast<LONG>(USBD_ISO_START_FRAME_RANGE) ||
            distance < -static_cast<LONG>(USBD_ISO_START_FRAME_RANGE)) {
            slot.status = USBD_STATUS_BAD_START_FRAME;
            return slot;
        }
        slot.startFrame = startFrame;
        if (distance <= 0) {
            // Frames up to and including the current one can no longer be scheduled.
            const ULONG lateFrames = static_cast<ULONG>(1 - distance);
            slot.latePackets = (lateFrames >= slot.frames ? slot.frames : lateFrames) * packetsPerFrame;
        }
    }
    havePipeFrame_ = true;
    nextFrame_ = slot.startFrame + slot.frames;
    return slot;
}

} // namespace host
