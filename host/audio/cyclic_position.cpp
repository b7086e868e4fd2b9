#include "cyclic_position.h"

#include <platform/machine.h>

namespace host {

CyclicPosition::CyclicPosition(ULONG bufferSize, ULONG bytesPerSecond)
    : bufferSize_(bufferSize), bytesPerSecond_(bytesPerSecond)
{
}

void CyclicPosition::reset(ULONG offset, LONGLONG time)
{
    lastOffset_ = offset;
    lastTime_ = time;
    bytes_ = 0;
}

ULONGLONG CyclicPosition::resume(ULONG offset, LONGLONG time)
{
    if (bufferSize_ != 0) {
        bytes_ += (ULONGLONG{offset} + bufferSize_ - lastOffset_) % bufferSize_;
    }
    lastOffset_ = offset;
    lastTime_ = time;
    return bytes_;
}

ULONGLONG CyclicPosition::advance(ULONG offset, LONGLONG time)
{
    if (bufferSize_ == 0) {
        return bytes_;
    }
    const ULONGLONG delta = (ULONGLONG{offset} + bufferSize_ - lastOffset_) % bufferSize_;
    const ULONGLONG expected =
        static_cast<ULONGLONG>(time - lastTime_) * bytesPerSecond_ / static_cast<ULONGLONG>(platform::kSecond);
    // Whole passes the readings could not show, rounded so that a clock a little off
    // the nominal rate does not count a pass that did not happen.
    const ULONGLONG unseenPasses = expected > delta ? (expected - delta + bufferSize_ / 2) / bufferSize_ : 0;
    bytes_ += delta + unseenPasses * bufferSize_;
    lastOffset_ = offset;
    lastTime_ = time;
    return bytes_;
}

} // namespace host
