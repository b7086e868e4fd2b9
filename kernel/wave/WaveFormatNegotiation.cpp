// Format negotiation of the wave filter: data-range intersection on the streaming and
// S/PDIF pins, and the wave format carried by a data format the port hands over.
#include <ksmedia.h>

#include "config/Settings.h"
#include "wave/MiniportWaveCyclic.h"

// Channel mask given to every S/PDIF result in IntersectSpdif; the value is defined locally rather
// than taken from the included headers.
#define KSAUDIO_SPEAKER_STEREO 0x3

// A null specifier counts as "no specifier": IntersectSpdif accepts it and answers in the plain
// WAVEFORMATEX layout, and IntersectPcm takes its unspecified branch, which ignores the client's
// limits.
static BOOLEAN IsNullGuid(const GUID& Guid) { return IsEqualGUID(Guid, GUID_NULL); }

// PASSIVE_LEVEL. 0 when the setting is absent.
ULONG CMiniportWaveCyclic::ReadDefaultRate()
{
    // The read goes through SettingsAccess for a REG_DWORD value, so this must not run above
    // PASSIVE_LEVEL.
    PAGED_CODE();
    // Without a HAL there is no device object to read settings through, so the setting is treated
    // as absent.
    PDEVICE_OBJECT pDeviceObject = m_pHal != nullptr ? m_pHal->GetDeviceObject() : nullptr;
    ULONG ulRate = 0;
    // A failed read gives 0 exactly like a missing value, and IntersectPcm treats 0 as "no
    // preferred rate".
    if (pDeviceObject == nullptr ||
        !NT_SUCCESS(SettingsAccess(pDeviceObject, SETTINGS_READ, nullptr, u"DefaultRate", REG_DWORD, &ulRate,
                                   sizeof(ulRate)))) {
        return 0;
    }
    return ulRate;
}

// Replaces the computed format by the engine format with the same channels, rate, valid
// bits and sub-format, so what the port gets is always something the device plays.
NTSTATUS CMiniportWaveCyclic::CompleteFromEngine(PWAVEFORMATEXTENSIBLE pResult)
{
    // The scan is linear and the first matching entry wins, so the engine's format order decides
    // between equal candidates.
    ULONG ulFormats = m_pEngine->GetFormatCount();
    for (ULONG ulIdx = 0; ulIdx < ulFormats; ulIdx++) {
        WAVEFORMATEXTENSIBLE Format;
        // The match ignores wBitsPerSample and the channel mask. Example: computed 2 channels,
        // 48000 Hz, 24 valid bits, PCM; an engine entry with those values and a 32-bit container
        // is taken, container included.
        if (NT_SUCCESS(GetEngineFormat(ulIdx, &Format)) && Format.Format.nChannels == pResult->Format.nChannels &&
            Format.Format.nSamplesPerSec == pResult->Format.nSamplesPerSec &&
            Format.Samples.wValidBitsPerSample == pResult->Samples.wValidBitsPerSample &&
            IsEqualGUID(Format.SubFormat, pResult->SubFormat)) {
            // The whole structure is replaced, so block align, bytes per second, container size
            // and channel mask all come from the engine, not from the computation.
            RtlCopyMemory(pResult, &Format, sizeof(WAVEFORMATEXTENSIBLE));
            return STATUS_SUCCESS;
        }
    }
    // Reaches the port unchanged through IntersectPcm and DataRangeIntersection.
    return STATUS_NO_MATCH;
}

// Size query: a zero output length asks only for the size, answered through *pulResultLength with
// STATUS_BUFFER_OVERFLOW. A nonzero but short length fails without reporting the size. Callers
// return any status other than STATUS_SUCCESS as is.
static NTSTATUS CheckOutputLength(ULONG ulOutputLength, ULONG ulSize, PULONG pulResultLength)
{
    if (ulOutputLength == 0) {
        *pulResultLength = ulSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    return ulOutputLength < ulSize ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

// PASSIVE_LEVEL.
NTSTATUS CMiniportWaveCyclic::DataRangeIntersection(ULONG ulPinId, PKSDATARANGE pClientRange, PKSDATARANGE pMyRange,
                                                    ULONG ulOutputLength, PVOID pvResultantFormat,
                                                    PULONG pulResultLength)
{
    PAGED_CODE();
    // The engine must exist because both the sub-format check below and CompleteFromEngine read
    // its format list.
    if (pClientRange == nullptr || pMyRange == nullptr || pulResultLength == nullptr || m_pEngine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only audio ranges are intersected; any other major format is simply not ours.
    if (!IsEqualGUID(pClientRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        return STATUS_NO_MATCH;
    }
    // The client's sub-format must equal one the engine actually lists, and VENDOR_RAW entries
    // never qualify. A failing GetEngineFormat only skips that index. The loop condition stops at
    // the first hit.
    BOOLEAN bKnownSubFormat = FALSE;
    ULONG ulFormats = m_pEngine->GetFormatCount();
    for (ULONG ulIdx = 0; ulIdx < ulFormats && !bKnownSubFormat; ulIdx++) {
        WAVEFORMATEXTENSIBLE Format;
        bKnownSubFormat = NT_SUCCESS(GetEngineFormat(ulIdx, &Format)) &&
                          !IsEqualGUID(Format.SubFormat, KSDATAFORMAT_SUBTYPE_VENDOR_RAW) &&
                          IsEqualGUID(Format.SubFormat, pClientRange->SubFormat);
    }
    if (!bKnownSubFormat) {
        return STATUS_NO_MATCH;
    }
    // These casts happen before the client's FormatSize is checked. The client's limits are read
    // only after IntersectSpdif or IntersectPcm (specified branch) has confirmed the size.
    auto pClient = reinterpret_cast<PKSDATARANGE_AUDIO>(pClientRange);
    auto pMine = reinterpret_cast<PKSDATARANGE_AUDIO>(pMyRange);
    // The S/PDIF rules apply only when the pin id matches and the pin exists. Otherwise, even that
    // id falls through to the PCM path.
    if (ulPinId == WAVE_PIN_SPDIF && HasSpdifPin()) {
        return IntersectSpdif(pClient, pMine, ulOutputLength, pvResultantFormat, pulResultLength);
    }
    // Every other pin, including a S/PDIF id without the pin, is negotiated as the streaming pin.
    return IntersectPcm(pClient, pMine, ulOutputLength, pvResultantFormat, pulResultLength);
}

// The S/PDIF pin carries encoded stereo: the result names the client's sub-format, in a
// plain or a DirectSound layout. The channel mask is front stereo, which is what the
// encoded stream occupies on the wire.
NTSTATUS CMiniportWaveCyclic::IntersectSpdif(PKSDATARANGE_AUDIO pClient, PKSDATARANGE_AUDIO pMine,
                                             ULONG ulOutputLength, PVOID pvResult, PULONG pulResultLength)
{
    const KSDATARANGE& ClientHeader = pClient->DataRange;
    if (IsEqualGUID(ClientHeader.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
        // PCM is refused here, so this pin only negotiates encoded sub-formats the engine lists.
        return STATUS_NO_MATCH;
    }
    BOOLEAN bDsound = IsEqualGUID(ClientHeader.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    if (!bDsound && !IsNullGuid(ClientHeader.Specifier) &&
        !IsEqualGUID(ClientHeader.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        return STATUS_NO_MATCH;
    }
    // The answer's size follows the chosen layout, not the client's FormatSize.
    ULONG ulSize = bDsound ? WAVE_DSOUND_INTERSECTION_SIZE : WAVE_INTERSECTION_SIZE;
    // The size answer comes before the channel check, so a size reply does not promise that the
    // later call will match.
    NTSTATUS ntStatus = CheckOutputLength(ulOutputLength, ulSize, pulResultLength);
    if (!NT_SUCCESS(ntStatus) || ntStatus == STATUS_BUFFER_OVERFLOW) {
        return ntStatus;
    }
    if (ClientHeader.FormatSize < sizeof(KSDATARANGE_AUDIO) || pvResult == nullptr) {
        return STATUS_INVALID_PARAMETER;  // the client's limits are not there to read
    }
    // The common maximum must be exactly two. Client 8 and ours 2 gives 2, a match; client 6 and
    // ours 8 gives 6, no match. Minimum channel counts are not consulted.
    ULONG ulChannels = WaveMin(pClient->MaximumChannels, pMine->MaximumChannels);
    if (ulChannels != 2) {
        return STATUS_NO_MATCH;
    }
    auto pHeader = static_cast<PKSDATAFORMAT>(pvResult);
    PWAVEFORMATEXTENSIBLE pFormat;
    if (bDsound) {
        // Zeroing the whole result leaves every DirectSound buffer-description field other than
        // the wave format at zero.
        RtlZeroMemory(pvResult, ulSize);
        pHeader->Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
        pFormat = reinterpret_cast<PWAVEFORMATEXTENSIBLE>(&static_cast<PKSDATAFORMAT_DSOUND>(pvResult)->BufferDesc.WaveFormatEx);
    } else {
        // The client's header is only a starting point: Specifier, FormatSize, Flags, Reserved,
        // MajorFormat, SubFormat and SampleSize are all overwritten below.
        RtlCopyMemory(pHeader, &ClientHeader, sizeof(KSDATAFORMAT));
        pHeader->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        pFormat = reinterpret_cast<PWAVEFORMATEXTENSIBLE>(&static_cast<PKSDATAFORMAT_WAVEFORMATEX>(pvResult)->WaveFormatEx);
    }
    pHeader->FormatSize = ulSize;
    pHeader->Flags = 0;
    pHeader->Reserved = 0;
    pHeader->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    pHeader->SubFormat = ClientHeader.SubFormat;

    // Takes the larger end of the common range for bits and rate; the minimums are not compared on
    // this pin.
    ULONG ulBits = WaveMin(pClient->MaximumBitsPerSample, pMine->MaximumBitsPerSample);
    ULONG ulRate = WaveMin(pClient->MaximumSampleFrequency, pMine->MaximumSampleFrequency);
    RtlZeroMemory(pFormat, sizeof(WAVEFORMATEXTENSIBLE));
    pFormat->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    pFormat->Format.nChannels = 2;
    pFormat->Format.nSamplesPerSec = ulRate;
    pFormat->Format.wBitsPerSample = static_cast<WORD>(ulBits);
    // Two channels of ulBits each. 16 bits gives 4 bytes per frame, which at 48000 Hz is 192000
    // bytes per second.
    pFormat->Format.nBlockAlign = static_cast<WORD>(ulBits * 2 / 8);
    pFormat->Format.nAvgBytesPerSec = pFormat->Format.nBlockAlign * ulRate;
    // 22 extra bytes: the extensible part that follows the base WAVEFORMATEX.
    pFormat->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    // Capped at 24, so a 32-bit container still reports 24 valid bits.
    pFormat->Samples.wValidBitsPerSample = static_cast<WORD>(WaveMin(ulBits, 24));
    pFormat->dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    pFormat->SubFormat = ClientHeader.SubFormat;
    // The header's sample size is one frame, the same as the block align.
    pHeader->SampleSize = pFormat->Format.nBlockAlign;
    *pulResultLength = ulSize;
    return STATUS_SUCCESS;
}

// The streaming pin: the largest common format, at "DefaultRate" when the range allows
// it, then replaced by the engine's own description of that format.
NTSTATUS CMiniportWaveCyclic::IntersectPcm(PKSDATARANGE_AUDIO pClient, PKSDATARANGE_AUDIO pMine, ULONG ulOutputLength,
                                           PVOID pvResult, PULONG pulResultLength)
{
    const KSDATARANGE& ClientHeader = pClient->DataRange;
    BOOLEAN bSpecified = !IsNullGuid(ClientHeader.Specifier);
    if (bSpecified && IsEqualGUID(ClientHeader.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        // DirectSound answers are only built on the S/PDIF pin; here the refusal is "not
        // supported" rather than "no match".
        return STATUS_NOT_SUPPORTED;
    }
    // As on the S/PDIF pin, the size question is answered before any range is compared.
    NTSTATUS ntStatus = CheckOutputLength(ulOutputLength, WAVE_INTERSECTION_SIZE, pulResultLength);
    if (!NT_SUCCESS(ntStatus) || ntStatus == STATUS_BUFFER_OVERFLOW) {
        return ntStatus;
    }
    if (pvResult == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto pResult = static_cast<PKSDATAFORMAT_WAVEFORMATEX>(pvResult);
    WAVEFORMATEXTENSIBLE Format;
    RtlZeroMemory(&Format, sizeof(Format));
    Format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    if (bSpecified) {
        // The client's limits are read only in this branch, so only here must the range be a full
        // audio range.
        if (ClientHeader.FormatSize < sizeof(KSDATARANGE_AUDIO)) {
            return STATUS_INVALID_PARAMETER;
        }
        // Rate and bits ranges must overlap; channels are not compared. Client 8000–96000 Hz
        // against ours 44100–192000 Hz overlaps.
        if (pMine->MaximumSampleFrequency < pClient->MinimumSampleFrequency ||
            pClient->MaximumSampleFrequency < pMine->MinimumSampleFrequency ||
            pMine->MaximumBitsPerSample < pClient->MinimumBitsPerSample ||
            pClient->MaximumBitsPerSample < pMine->MinimumBitsPerSample) {
            return STATUS_NO_MATCH;
        }
        // Upper ends of the overlap; in the example above the rate becomes 96000. The container
        // size and derived fields stay zero here and come from the engine's entry.
        Format.Format.nChannels = static_cast<WORD>(WaveMin(pClient->MaximumChannels, pMine->MaximumChannels));
        Format.Format.nSamplesPerSec = WaveMin(pClient->MaximumSampleFrequency, pMine->MaximumSampleFrequency);
        Format.Samples.wValidBitsPerSample =
            static_cast<WORD>(WaveMin(pClient->MaximumBitsPerSample, pMine->MaximumBitsPerSample));
        Format.SubFormat = ClientHeader.SubFormat;
    } else {
        // Without a specifier the client gives no limits, so this pin's own maxima and PCM are
        // used.
        Format.Format.nChannels = static_cast<WORD>(pMine->MaximumChannels);
        Format.Format.nSamplesPerSec = pMine->MaximumSampleFrequency;
        Format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    // The preferred rate is checked against this pin's range only. With "DefaultRate" 48000 and
    // ours 44100–192000, 48000 replaces the maximum.
    ULONG ulDefaultRate = ReadDefaultRate();
    if (ulDefaultRate != 0 && ulDefaultRate >= pMine->MinimumSampleFrequency &&
        ulDefaultRate <= pMine->MaximumSampleFrequency) {
        Format.Format.nSamplesPerSec = ulDefaultRate;
    }
    if (!bSpecified) {
        // The container equals the valid bits here. 24 bits times 2 channels gives block align 6,
        // and at 48000 Hz that is 288000 bytes per second.
        ULONG ulBits = pMine->MaximumBitsPerSample;
        Format.Format.wBitsPerSample = static_cast<WORD>(ulBits);
        Format.Samples.wValidBitsPerSample = static_cast<WORD>(ulBits);
        Format.Format.nBlockAlign = static_cast<WORD>(ulBits * Format.Format.nChannels / 8);
        Format.Format.nAvgBytesPerSec = Format.Format.nBlockAlign * Format.Format.nSamplesPerSec;
        Format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    }
    // Whatever was computed, success hands out only an exact engine entry. If none matches, the
    // intersection fails.
    ntStatus = CompleteFromEngine(&Format);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // The header comes from this pin's range, not the client's, so the client's specifier and
    // sizes do not reach the answer.
    RtlCopyMemory(&pResult->DataFormat, &pMine->DataRange, sizeof(KSDATAFORMAT));
    RtlCopyMemory(&pResult->WaveFormatEx, &Format, sizeof(WAVEFORMATEXTENSIBLE));
    // Size and sample size are set after the copy because the range header carries its own values.
    // Sample size 0 is used for this answer.
    pResult->DataFormat.FormatSize = WAVE_INTERSECTION_SIZE;
    pResult->DataFormat.SampleSize = 0;
    *pulResultLength = WAVE_INTERSECTION_SIZE;
    return STATUS_SUCCESS;
}

// The wave format of a data format, accepted by the engine. The WAVEFORMATEX follows the
// header directly (82, 88 with attributes, 104 bytes) or after the DirectSound buffer
// description (90, 96 with attributes). Shared by NewStream and the stream's SetFormat.
NTSTATUS CMiniportWaveCyclic::ExtractFormat(PKSDATAFORMAT pDataFormat, PWAVEFORMATEXTENSIBLE pFormat)
{
    PAGED_CODE();
    // FormatSize must cover at least a header plus a WAVEFORMATEX before any byte past the header
    // is read.
    if (pDataFormat == nullptr || pFormat == nullptr || m_pEngine == nullptr ||
        pDataFormat->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX) ||
        !IsEqualGUID(pDataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The attributes flag adds six bytes to each accepted size, which is why each pair of sizes is
    // chosen by it.
    BOOLEAN bAttributes = (pDataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) != 0;
    ULONG ulSize = pDataFormat->FormatSize;
    ULONG ulOffset;
    // WAVE_INTERSECTION_SIZE, the size IntersectPcm and the plain S/PDIF answer write, is accepted
    // whether or not attributes are flagged.
    if (ulSize == (bAttributes ? 88u : 82u) || ulSize == WAVE_INTERSECTION_SIZE) {
        ulOffset = sizeof(KSDATAFORMAT);
    } else if (ulSize == (bAttributes ? 96u : 90u)) {
        // The DirectSound layout puts its buffer description between the header and the wave
        // format.
        ulOffset = FIELD_OFFSET(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // cbSize lies within FormatSize for both offsets because each accepted size covers the
    // WAVEFORMATEX.
    auto pWave = reinterpret_cast<PWAVEFORMATEX>(reinterpret_cast<PUCHAR>(pDataFormat) + ulOffset);
    // The format's extra bytes must lie inside the data format and fit an extensible one.
    ULONG cbWave = sizeof(WAVEFORMATEX) + pWave->cbSize;
    if (cbWave > sizeof(WAVEFORMATEXTENSIBLE) || ulOffset + cbWave > ulSize) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(pFormat, sizeof(WAVEFORMATEXTENSIBLE));
    RtlCopyMemory(pFormat, pWave, cbWave);
    // Every engine refusal becomes STATUS_INVALID_PARAMETER, so callers cannot tell an unsupported
    // format from a malformed one.
    return NT_SUCCESS(m_pEngine->CheckFormat(&pFormat->Format)) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
