// Data formats against data ranges, as the port checks a pin's format and intersects a
// client's range with a pin's when the miniport leaves that to the port.
#pragma once
#include <ks/ksmedia.h>

#include <vector>

namespace platform::portcls {

// The wave format a format carries (WAVEFORMATEX or DirectSound specifier), or null.
const WAVEFORMATEX* waveFormatOf(const KSDATAFORMAT& format);

// Major format, sub-format and specifier agree, a null GUID in either matching anything.
bool guidsMatch(const KSDATARANGE& left, const KSDATARANGE& right);

// The format lies within the range: matching GUIDs and, for an audio range, channels,
// bits per sample and sample rate inside its limits.
bool formatFitsRange(const KSDATAFORMAT& format, const KSDATARANGE& range);

// The richest format both audio ranges allow: most channels, most bits, highest rate.
// STATUS_NO_MATCH when they do not overlap or are not audio ranges.
NTSTATUS defaultIntersection(const KSDATARANGE& client, const KSDATARANGE& pin, std::vector<BYTE>* format);

} // namespace platform::portcls
