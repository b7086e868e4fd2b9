// The processing pass over a stream buffer and the allocation of its buffers.
#include "dsp/ProcessingPass.h"
#include "dsp/SampleConversion.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#else
#error "the processing pass controls the SSE floating-point state of an x86-64 processor"
#endif

namespace {

// MXCSR: flush denormal results to zero, treat denormal inputs as zero, rounding control.
const ULONG c_ulMxcsrFlushToZero = 0x8000;
const ULONG c_ulMxcsrDenormalsAreZero = 0x0040;
const ULONG c_ulMxcsrRoundingMask = 0x6000;   // 00: to nearest

// Gains near silence produce denormals, which are slow and inaudible; and the
// conversions must not depend on whatever rounding mode the caller left behind. The pass
// sets both for its own duration only.
inline ULONG EnterPassFpuState()
{
    ULONG ulSaved = _mm_getcsr();
    _mm_setcsr((ulSaved | c_ulMxcsrFlushToZero | c_ulMxcsrDenormalsAreZero) & ~c_ulMxcsrRoundingMask);
    return ulSaved;
}

inline VOID LeavePassFpuState(ULONG ulSaved)
{
    _mm_setcsr(ulSaved);
}

// PCM the pass can take apart: 16-, 24- or 32-bit containers, 1 to 8 channels, and
// frames that are exactly the channels' samples. Anything else passes unprocessed,
// since converting it would read or write past the samples the frame really holds.
inline bool IsConvertiblePcm(const WAVEFORMATEX* pFormat)
{
    ULONG ulBits = pFormat->wBitsPerSample;
    ULONG ulChannels = pFormat->nChannels;
    if (ulBits != 16 && ulBits != 24 && ulBits != 32) {
        return false;
    }
    if (ulChannels == 0 || ulChannels > DSP_MAX_CHANNELS) {
        return false;
    }
    return pFormat->nBlockAlign == ulChannels * (ulBits / 8);
}

} // namespace

CSampleProcessor::CSampleProcessor() : m_pfFloatBuffer(nullptr), m_ppfChannelBuffers(nullptr)
{
}

CSampleProcessor::~CSampleProcessor()
{
    if (m_ppfChannelBuffers != nullptr) {
        for (ULONG ulChannel = 0; ulChannel < DSP_MAX_CHANNELS; ++ulChannel) {
            if (m_ppfChannelBuffers[ulChannel] != nullptr) {
                ExFreePoolWithTag(m_ppfChannelBuffers[ulChannel], DSP_POOL_TAG);
            }
        }
        ExFreePoolWithTag(m_ppfChannelBuffers, DSP_POOL_TAG);
        m_ppfChannelBuffers = nullptr;
    }
    if (m_pfFloatBuffer != nullptr) {
        ExFreePoolWithTag(m_pfFloatBuffer, DSP_POOL_TAG);
        m_pfFloatBuffer = nullptr;
    }
}

BOOLEAN CSampleProcessor::IsPrepared() const
{
    if (m_pfFloatBuffer == nullptr || m_ppfChannelBuffers == nullptr) {
        return FALSE;
    }
    for (ULONG ulChannel = 0; ulChannel < DSP_MAX_CHANNELS; ++ulChannel) {
        if (m_ppfChannelBuffers[ulChannel] == nullptr) {
            return FALSE;
        }
    }
    return TRUE;
}

NTSTATUS CSampleProcessor::Prepare(IProcessingEntities* pEntities)
{
    PAGED_CODE();
    if (pEntities == nullptr || pEntities->GetProcessingEntityCount() == 0) {
        return STATUS_SUCCESS;
    }
    if (m_pfFloatBuffer == nullptr) {
        m_pfFloatBuffer = static_cast<FLOAT*>(ExAllocatePoolWithTag(NonPagedPool, DSP_FLOAT_BUFFER_BYTES, DSP_POOL_TAG));
    }
    if (m_ppfChannelBuffers == nullptr) {
        SIZE_T ulArrayBytes = DSP_MAX_CHANNELS * sizeof(FLOAT*);
        m_ppfChannelBuffers = static_cast<FLOAT**>(ExAllocatePoolWithTag(NonPagedPool, ulArrayBytes, DSP_POOL_TAG));
        if (m_ppfChannelBuffers != nullptr) {
            RtlZeroMemory(m_ppfChannelBuffers, ulArrayBytes);
        }
    }
    if (m_ppfChannelBuffers != nullptr) {
        for (ULONG ulChannel = 0; ulChannel < DSP_MAX_CHANNELS; ++ulChannel) {
            if (m_ppfChannelBuffers[ulChannel] == nullptr) {
                m_ppfChannelBuffers[ulChannel] =
                    static_cast<FLOAT*>(ExAllocatePoolWithTag(NonPagedPool, DSP_CHANNEL_BUFFER_BYTES, DSP_POOL_TAG));
            }
        }
    }
    return IsPrepared() ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS CSampleProcessor::Process(const WAVEFORMATEXTENSIBLE* pFormat, IProcessingEntities* pEntities, PVOID pvBuffer,
                                   ULONG ulBufSize)
{
    ULONG ulBlockAlign = pFormat->Format.nBlockAlign;
    if (ulBlockAlign == 0 || ulBufSize % ulBlockAlign != 0) {
        DbgPrint("0 != lBufSize(%d) Div m_CurrentWaveFormat.Format.nBlockAlign(%d) \n", static_cast<LONG>(ulBufSize),
                 static_cast<LONG>(ulBlockAlign));
        return STATUS_UNSUCCESSFUL;
    }
    ULONG ulFrames = ulBufSize / ulBlockAlign;
    ULONG ulEntities = pEntities != nullptr ? pEntities->GetProcessingEntityCount() : 0;
    if (ulEntities == 0 || ulFrames == 0 || AllPassThrough(pFormat, pEntities, ulEntities)) {
        return STATUS_SUCCESS;
    }
    bool bPcm = SampleTypeOf(pFormat) == WAVE_FORMAT_PCM;
    if (bPcm) {
        if (!IsConvertiblePcm(&pFormat->Format)) {
            return STATUS_SUCCESS;
        }
        if (!IsPrepared()) {
            return STATUS_INSUFFICIENT_RESOURCES;   // Prepare failed or was never called
        }
    }

    // The pass runs in transfer completions at DISPATCH_LEVEL, where the kernel does not
    // keep the vector registers of the thread it interrupted: save them around the pass.
    // The AVX-512 components are asked for on every processor; only those the processor
    // has are saved, and the kernels use no others.
    XSTATE_SAVE XStateSave;
    NTSTATUS ntStatus =
        KeSaveExtendedProcessorState(XSTATE_MASK_LEGACY | XSTATE_MASK_AVX | XSTATE_MASK_AVX512, &XStateSave);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    ULONG ulSavedFpuState = EnterPassFpuState();
    PUCHAR pucChunk = static_cast<PUCHAR>(pvBuffer);
    while (ulFrames > 0) {
        ULONG ulChunkFrames = ulFrames < DSP_CHUNK_FRAMES ? ulFrames : DSP_CHUNK_FRAMES;
        if (bPcm) {
            ntStatus = ProcessPcmChunk(pFormat, pEntities, ulEntities, pucChunk, ulChunkFrames);
        } else {
            ntStatus = ProcessRawChunk(pFormat, pEntities, ulEntities, pucChunk, ulChunkFrames);
        }
        if (!NT_SUCCESS(ntStatus)) {
            break;
        }
        pucChunk += ulChunkFrames * ulBlockAlign;
        ulFrames -= ulChunkFrames;
    }
    LeavePassFpuState(ulSavedFpuState);
    KeRestoreExtendedProcessorState(&XStateSave);
    return ntStatus;
}

// Entities that would give every sample back as it is need no pass: the buffer stays
// bit-exact, which the float round trip cannot promise for 32-bit samples.
BOOLEAN CSampleProcessor::AllPassThrough(const WAVEFORMATEXTENSIBLE* pFormat, IProcessingEntities* pEntities,
                                         ULONG ulEntities)
{
    for (ULONG ulIndex = 0; ulIndex < ulEntities; ++ulIndex) {
        if (!pEntities->EntityPassesThrough(ulIndex, pFormat)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Integer samples to float at full scale +-1.0, through the entities one channel buffer
// each, and back: 16- and 32-bit samples truncate toward zero, 24-bit samples round to
// nearest even; all three saturate.
NTSTATUS CSampleProcessor::ProcessPcmChunk(const WAVEFORMATEXTENSIBLE* pFormat, IProcessingEntities* pEntities,
                                           ULONG ulEntities, PUCHAR pucChunk, ULONG ulFrames)
{
    LONG lChannels = pFormat->Format.nChannels;
    LONG lFrames = static_cast<LONG>(ulFrames);
    LONG lSamples = lFrames * lChannels;
    ULONG ulBits = pFormat->Format.wBitsPerSample;

    if (ulBits == 16) {
        Int16ToFloatScaled(reinterpret_cast<SHORT*>(pucChunk), m_pfFloatBuffer, lSamples, 15);
    } else if (ulBits == 24) {
        Int24ToFloat(pucChunk, m_pfFloatBuffer, lSamples);
        DivideByConstant(8388608.0f, m_pfFloatBuffer, lSamples);
    } else {
        Int32ToFloatScaled(reinterpret_cast<LONG*>(pucChunk), m_pfFloatBuffer, lSamples, 31);
    }
    Deinterleave(m_pfFloatBuffer, lChannels, lFrames, m_ppfChannelBuffers);

    for (ULONG ulIndex = 0; ulIndex < ulEntities; ++ulIndex) {
        NTSTATUS ntStatus = pEntities->ProcessEntity(ulIndex, pFormat, m_ppfChannelBuffers, ulFrames);
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
    }

    Interleave(m_ppfChannelBuffers, lChannels, lFrames, m_pfFloatBuffer);
    if (ulBits == 16) {
        FloatToInt16Scaled(m_pfFloatBuffer, reinterpret_cast<SHORT*>(pucChunk), lSamples, DSP_ROUND_TOWARD_ZERO, -15);
    } else if (ulBits == 24) {
        FloatToInt24Scaled(m_pfFloatBuffer, pucChunk, lSamples, -23);
    } else {
        FloatToInt32Scaled(m_pfFloatBuffer, reinterpret_cast<LONG*>(pucChunk), lSamples, DSP_ROUND_TOWARD_ZERO, -31);
    }
    return STATUS_SUCCESS;
}

// Formats the pass does not convert (float, compressed, bitstream) reach the entities as
// they are.
NTSTATUS CSampleProcessor::ProcessRawChunk(const WAVEFORMATEXTENSIBLE* pFormat, IProcessingEntities* pEntities,
                                           ULONG ulEntities, PUCHAR pucChunk, ULONG ulFrames)
{
    for (ULONG ulIndex = 0; ulIndex < ulEntities; ++ulIndex) {
        NTSTATUS ntStatus = pEntities->ProcessEntity(ulIndex, pFormat, pucChunk, ulFrames);
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
    }
    return STATUS_SUCCESS;
}

VOID SilenceProcessedBuffer(const WAVEFORMATEXTENSIBLE* pFormat, PVOID pvData, ULONG ulFrames)
{
    if (pFormat == nullptr || pvData == nullptr || ulFrames == 0) {
        return;
    }
    if (SampleTypeOf(pFormat) == WAVE_FORMAT_PCM) {
        FLOAT** ppfChannels = static_cast<FLOAT**>(pvData);
        for (ULONG ulChannel = 0; ulChannel < pFormat->Format.nChannels; ulChannel++) {
            ZeroFloats(ppfChannels[ulChannel], static_cast<LONG>(ulFrames));
        }
    } else {
        RtlZeroMemory(pvData, static_cast<SIZE_T>(ulFrames) * pFormat->Format.nBlockAlign);
    }
}
