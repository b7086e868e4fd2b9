/*
 * Matches kernel-streaming data formats against data ranges and builds one format from two
 * overlapping audio ranges. Ranges are first compared on their three GUIDs, where GUID_NULL on
 * either side is a wildcard. Only ranges that pass audioRangeOf's size, major-format and specifier
 * checks are then compared on channels, bits and rates. defaultIntersection writes a complete
 * header-plus-wave format into the caller's byte vector.
 */
#include "data_formats.h"

#include <algorithm>
#include <cstring>

namespace platform::portcls {

namespace {

bool isWildcard(const GUID& guid) { return IsEqualGUID(guid, GUID_NULL); }
bool guidMatches(const GUID& left, const GUID& right)
{
    // GUID_NULL on either side counts as a match, so a range with a null sub-format accepts every
    // sub-format the other side names.
    return isWildcard(left) || isWildcard(right) || IsEqualGUID(left, right);
}

const KSDATARANGE_AUDIO* audioRangeOf(const KSDATARANGE& range)
{
    const bool audioSpecifier = IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
                                IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    // The size check keeps the audio limits read through the returned pointer inside the bytes the
    // range claims; a too-short range is treated as not audio.
    if (range.FormatSize < sizeof(KSDATARANGE_AUDIO) || !IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !audioSpecifier) {
        return nullptr;
    }
    return reinterpret_cast<const KSDATARANGE_AUDIO*>(&range);
}

// Audio sub-formats are {tag-0000-0010-8000-00AA00389B71}; 0 when the GUID is not one.
WORD formatTagOf(const GUID& subFormat)
{
    const GUID& base = KSDATAFORMAT_TYPE_AUDIO;
    // Only the first field may differ from the audio major-format GUID, and it must fit a WORD: a
    // sub-format with Data1 0x0003 and the shared tail yields tag 3, while Data1 0x10000 yields
    // WAVE_FORMAT_UNKNOWN.
    const bool derived = subFormat.Data2 == base.Data2 && subFormat.Data3 == base.Data3 &&
                         std::memcmp(subFormat.Data4, base.Data4, sizeof(base.Data4)) == 0 &&
                         subFormat.Data1 <= 0xFFFF;
    return derived ? static_cast<WORD>(subFormat.Data1) : WAVE_FORMAT_UNKNOWN;
}

ULONG validBitsOf(const WAVEFORMATEX& wave)
{
    if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE && wave.cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(wave);
        if (extensible.Samples.wValidBitsPerSample != 0) {
            return extensible.Samples.wValidBitsPerSample;
        }
    }
    return wave.wBitsPerSample;
}

DWORD defaultChannelMask(ULONG channels)
{
    // The bottom bits are set, one per channel, so 6 channels give 0x3F; from 32 up every bit is
    // set, which also keeps the shift below the width of the type.
    return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
}

} // namespace

const WAVEFORMATEX* waveFormatOf(const KSDATAFORMAT& format)
{
    const auto* bytes = reinterpret_cast<const BYTE*>(&format);
    if (IsEqualGUID(format.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
        format.FormatSize >= sizeof(KSDATAFORMAT_WAVEFORMATEX)) {
        // Each specifier is accepted only when FormatSize covers the whole structure that holds
        // the wave format, so the returned pointer stays within the bytes the header claims.
        return reinterpret_cast<const WAVEFORMATEX*>(bytes + offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx));
    }
    if (IsEqualGUID(format.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND) &&
        format.FormatSize >= sizeof(KSDATAFORMAT_DSOUND)) {
        return reinterpret_cast<const WAVEFORMATEX*>(bytes + offsetof(KSDATAFORMAT_DSOUND, BufferDesc) +
                                                     offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx));
    }
    return nullptr;
}

bool guidsMatch(const KSDATARANGE& left, const KSDATARANGE& right)
{
    return guidMatches(left.MajorFormat, right.MajorFormat) && guidMatches(left.SubFormat, right.SubFormat) &&
           guidMatches(left.Specifier, right.Specifier);
}

bool formatFitsRange(const KSDATAFORMAT& format, const KSDATARANGE& range)
{
    if (!guidsMatch(format, range)) {
        return false;
    }
    const KSDATARANGE_AUDIO* audio = audioRangeOf(range);
    if (audio == nullptr) {
        return true;
    }
    const WAVEFORMATEX* wave = waveFormatOf(format);
    if (wave == nullptr) {
        return false;
    }
    // Valid bits are checked against the range, not the container width, so an extensible format
    // carrying 24 valid bits in 32 must fit 24.
    const ULONG bits = validBitsOf(*wave);
    return wave->nChannels >= 1 && wave->nChannels <= audio->MaximumChannels &&
           bits >= audio->MinimumBitsPerSample && bits <= audio->MaximumBitsPerSample &&
           wave->nSamplesPerSec >= audio->MinimumSampleFrequency &&
           wave->nSamplesPerSec <= audio->MaximumSampleFrequency;
}

NTSTATUS defaultIntersection(const KSDATARANGE& client, const KSDATARANGE& pin, std::vector<BYTE>* format)
{
    const KSDATARANGE_AUDIO* clientAudio = audioRangeOf(client);
    const KSDATARANGE_AUDIO* pinAudio = audioRangeOf(pin);
    if (clientAudio == nullptr || pinAudio == nullptr || !guidsMatch(client, pin)) {
        return STATUS_NO_MATCH;
    }
    // A wildcard pin sub-format takes the client's, which may itself be GUID_NULL; that gives tag
    // WAVE_FORMAT_UNKNOWN and no match below.
    const GUID subFormat = isWildcard(pin.SubFormat) ? client.SubFormat : pin.SubFormat;
    const ULONG channels = std::min(clientAudio->MaximumChannels, pinAudio->MaximumChannels);
    const ULONG bits = std::min(clientAudio->MaximumBitsPerSample, pinAudio->MaximumBitsPerSample);
    const ULONG rate = std::min(clientAudio->MaximumSampleFrequency, pinAudio->MaximumSampleFrequency);
    const WORD tag = formatTagOf(subFormat);
    // Each limit is the smaller maximum, then checked against the larger minimum. Client bits 8–16
    // with pin bits 16–24 give 16, which passes; client 8–12 with pin 16–24 give 12, below 16, so
    // there is no match.
    if (tag == WAVE_FORMAT_UNKNOWN || channels == 0 ||
        bits < std::max(clientAudio->MinimumBitsPerSample, pinAudio->MinimumBitsPerSample) ||
        rate < std::max(clientAudio->MinimumSampleFrequency, pinAudio->MinimumSampleFrequency)) {
        return STATUS_NO_MATCH;
    }

    // Beyond two channels or sixteen bits a format needs the extensible form to say what
    // its channels and valid bits are.
    const bool extensible = channels > 2 || bits > 16;
    const ULONG size = extensible ? sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE)
                                  : static_cast<ULONG>(sizeof(KSDATAFORMAT_WAVEFORMATEX));
    // assign zero-fills the buffer, so fields not set below, such as cbSize in the plain form,
    // stay 0.
    format->assign(size, 0);
    auto* header = reinterpret_cast<KSDATAFORMAT*>(format->data());
    auto* wave = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(format->data() + sizeof(KSDATAFORMAT));
    // Bits round up to whole bytes, so 20 bits get a 24-bit container. With 2 channels, 24 bits
    // and 48000 Hz, nBlockAlign is 6 and nAvgBytesPerSec is 288000, and the extensible form is
    // used because bits exceed 16.
    const WORD container = static_cast<WORD>((bits + 7) / 8 * 8);
    wave->Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : tag;
    wave->Format.nChannels = static_cast<WORD>(channels);
    wave->Format.nSamplesPerSec = rate;
    wave->Format.wBitsPerSample = container;
    wave->Format.nBlockAlign = static_cast<WORD>(channels * container / 8);
    wave->Format.nAvgBytesPerSec = rate * wave->Format.nBlockAlign;
    if (extensible) {
        wave->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        wave->Samples.wValidBitsPerSample = static_cast<WORD>(bits);
        wave->dwChannelMask = defaultChannelMask(channels);
        wave->SubFormat = subFormat;
    }
    header->FormatSize = size;
    header->SampleSize = wave->Format.nBlockAlign;
    header->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header->SubFormat = subFormat;
    header->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    return STATUS_SUCCESS;
}

} // namespace platform::portcls
