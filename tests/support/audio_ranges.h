// The range an audio client asks a wave pin for when it wants 48 kHz 16-bit stereo and
// lets the filter's intersection fill in the rest.
#pragma once
#include <ks/ksmedia.h>

namespace trvtest {

inline KSDATARANGE_AUDIO stereo48k16Range()
{
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = 16;
    range.MaximumBitsPerSample = 16;
    range.MinimumSampleFrequency = 48000;
    range.MaximumSampleFrequency = 48000;
    return range;
}

} // namespace trvtest
