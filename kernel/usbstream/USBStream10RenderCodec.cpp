// CUSBStream10RenderCodec: class 1.0 playback through a codec chip that has to be told the
// rate and whether the samples are PCM, and that cannot play every format the interface
// lists on every output.
#include "usbstream/USBStream10.h"

#define CODEC_REG_CONTROL 0
#define CODEC_RATE_MASK 0x7000
#define CODEC_RATE_44100 0x0000
#define CODEC_RATE_48000 0x2000
#define CODEC_RATE_96000 0x6000
#define CODEC_NON_PCM_MASK 0x0002
#define CODEC_NON_PCM 0x0002

#define WAVE_FORMAT_AC3_SPDIF 0x0092
#define CODEC_HIGH_RATE 96000
#define CODEC_HIGH_RATE_ALTERNATE_SETTING 5
#define CODEC_SPDIF_ALTERNATE_SETTING 2

// The results of the writes are ignored: a codec that missed them still plays, at the rate
// it last had.
VOID CUSBStream10RenderCodec::OnStreamOpened()
{
    PAGED_CODE();
    if (m_pCodecRegisters == nullptr) {
        return;
    }
    switch (m_CurrentWaveFormat.Format.nSamplesPerSec) {
    case 44100:
        m_pCodecRegisters->WriteCodecRegister(CODEC_REG_CONTROL, CODEC_RATE_44100, CODEC_RATE_MASK);
        break;
    case 48000:
        m_pCodecRegisters->WriteCodecRegister(CODEC_REG_CONTROL, CODEC_RATE_48000, CODEC_RATE_MASK);
        break;
    case 96000:
        m_pCodecRegisters->WriteCodecRegister(CODEC_REG_CONTROL, CODEC_RATE_96000, CODEC_RATE_MASK);
        break;
    default:
        break;
    }
    BOOLEAN bPcm = SampleTypeOf(&m_CurrentWaveFormat) == WAVE_FORMAT_PCM;
    m_pCodecRegisters->WriteCodecRegister(CODEC_REG_CONTROL, bPcm ? 0 : CODEC_NON_PCM, CODEC_NON_PCM_MASK);
}

NTSTATUS CUSBStream10RenderCodec::SetName(PCWSTR pwszName)
{
    PAGED_CODE();
    NTSTATUS ntStatus = CUSBStream10Render::SetName(pwszName);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = ApplyFormatQuirks();
    }
    return ntStatus;
}

static BOOLEAN IsAc3Format(PCWAVEFORMATEXTENSIBLE pFormat)
{
    return SampleTypeOf(pFormat) == WAVE_FORMAT_AC3_SPDIF;
}

static BOOLEAN IsHighRatePcm(PCWAVEFORMATEXTENSIBLE pFormat)
{
    return SampleTypeOf(pFormat) == WAVE_FORMAT_PCM && pFormat->Format.nSamplesPerSec == CODEC_HIGH_RATE;
}

// A stereo 16-bit extensible format of the given sample type (its tag in the PCM sub-format).
static VOID BuildStereoFormat(PWAVEFORMATEXTENSIBLE pFormat, USHORT usSampleType, ULONG ulRate)
{
    RtlZeroMemory(pFormat, sizeof(WAVEFORMATEXTENSIBLE));
    pFormat->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    pFormat->Format.nChannels = 2;
    pFormat->Format.nSamplesPerSec = ulRate;
    pFormat->Format.nBlockAlign = 4;
    pFormat->Format.nAvgBytesPerSec = ulRate * 4;
    pFormat->Format.wBitsPerSample = 16;
    pFormat->Samples.wValidBitsPerSample = 16;
    pFormat->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    pFormat->SubFormat.Data1 = usSampleType;
}

// Speakers, headphones and S/PDIF drop the AC-3 formats and 96 kHz PCM the interface
// lists; headphones and S/PDIF get 96 kHz stereo PCM back on the alternate setting that
// carries it, and S/PDIF gets AC-3 at 44.1, 48 and 96 kHz first.
NTSTATUS CUSBStream10RenderCodec::ApplyFormatQuirks()
{
    PAGED_CODE();
    ULONG ulType = GetStreamType();
    if (ulType != STREAM_TYPE_SPK && ulType != STREAM_TYPE_HP && ulType != STREAM_TYPE_SPDIF) {
        return STATUS_SUCCESS;
    }
    RemoveFormats(IsAc3Format);
    RemoveFormats(IsHighRatePcm);
    if (ulType == STREAM_TYPE_SPK) {
        return STATUS_SUCCESS;
    }
    WAVEFORMATEXTENSIBLE Format;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (ulType == STREAM_TYPE_SPDIF) {
        static const struct {
            ULONG ulRate;
            UCHAR ucAlternateSetting;
        } aAc3[] = {{44100, CODEC_SPDIF_ALTERNATE_SETTING},
                    {48000, CODEC_SPDIF_ALTERNATE_SETTING},
                    {CODEC_HIGH_RATE, CODEC_HIGH_RATE_ALTERNATE_SETTING}};
        for (ULONG i = 0; i < ARRAYSIZE(aAc3) && NT_SUCCESS(ntStatus); ++i) {
            BuildStereoFormat(&Format, WAVE_FORMAT_AC3_SPDIF, aAc3[i].ulRate);
            ntStatus = AddFormat(&Format, aAc3[i].ucAlternateSetting);
        }
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
    }
    BuildStereoFormat(&Format, WAVE_FORMAT_PCM, CODEC_HIGH_RATE);
    Format.Format.cbSize = 22;
    Format.dwChannelMask = 3;
    return AddFormat(&Format, CODEC_HIGH_RATE_ALTERNATE_SETTING);
}
