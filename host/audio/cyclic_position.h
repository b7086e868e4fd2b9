// A stream's progress as a running byte count, from the offsets in the cyclic buffer
// that GetPosition reports. Between two readings the offset may have wrapped; when more
// time passed than one pass through the buffer takes, the nominal byte rate tells how
// many whole passes went by unseen.
#pragma once
#include <km/ntdef.h>

#include <vector>

namespace host {

struct PositionSample {
    LONGLONG time;    // interrupt time, 100 ns units
    ULONG offset;     // what GetPosition reported
    ULONGLONG bytes;  // the running count derived from it
};

class CyclicPosition {
public:
    CyclicPosition(ULONG bufferSize, ULONG bytesPerSecond);

    void reset(ULONG offset, LONGLONG time);   // the count restarts at 0 from this reading
    // A reading after the stream stood still (paused): the count carries on by the offset
    // alone, however long it stood.
    ULONGLONG resume(ULONG offset, LONGLONG time);
    ULONGLONG advance(ULONG offset, LONGLONG time);
    ULONGLONG bytes() const { return bytes_; }

private:
    ULONG bufferSize_;
    ULONG bytesPerSecond_;
    ULONG lastOffset_ = 0;
    LONGLONG lastTime_ = 0;
    ULONGLONG bytes_ = 0;
};

} // namespace host
