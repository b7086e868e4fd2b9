// Where on the bus an isochronous transfer lands: frames of 1 ms, each carrying one
// packet at full speed or 1 to 8 packets (microframes of 125 µs, by bInterval) at high
// speed. A transfer starts at its explicit start frame or, ASAP, right after the last
// one queued on its pipe (or on the next frame when the pipe ran dry), and completes
// when its last frame has passed.
#pragma once
#include <usb/usb.h>

#include <cstdint>

namespace host {

// Packets per 1 ms frame for an isochronous endpoint: 8 >> (bInterval - 1) at high
// speed (bInterval 1..4), else 1.
ULONG isochronousPacketsPerFrame(bool highSpeed, UCHAR interval);

struct IsochronousSlot {
    USBD_STATUS status = USBD_STATUS_SUCCESS;  // BAD_START_FRAME or INVALID_PARAMETER when refused
    ULONG startFrame = 0;
    ULONG frames = 0;
    ULONG latePackets = 0;  // packets whose frame had already passed at submission
};

class IsochronousSchedule {
public:
    // Places a transfer of `packets` packets submitted during `currentFrame`.
    IsochronousSlot place(ULONG currentFrame, bool asap, ULONG startFrame, ULONG packets, ULONG packetsPerFrame);
    // The pipe was aborted or reset: the next ASAP transfer starts afresh.
    void reset() { havePipeFrame_ = false; }

private:
    bool havePipeFrame_ = false;
    ULONG nextFrame_ = 0;  // frame after the last transfer placed on the pipe
};

} // namespace host
