// The processing pass: the render and capture paths run it over every buffer so that the
// entities attached to a stream engine (software mute, software volume) can work on the
// audio as 32-bit float, one buffer per channel.
//
// How a stream engine plugs in:
//   - It embeds one CSampleProcessor; the processor owns the engine's processing buffers
//     and frees them when it is destroyed.
//   - It implements IProcessingEntities over its attached-entity list: the count, and a
//     call of the processing operation of the entity at an index, in list order.
//   - After entities were attached (PASSIVE_LEVEL) it calls Prepare, which allocates the
//     buffers once; the pass itself allocates nothing and may run at DISPATCH_LEVEL.
//   - For every buffer the render and capture paths call Process with the stream's current
//     format (m_CurrentWaveFormat), the buffer and its byte count.
#pragma once
#include <ntddk.h>
#include <ks/mmreg.h>

// Frames and channels of one chunk: the pass converts at most this much at a time.
#define DSP_CHUNK_FRAMES 512
#define DSP_MAX_CHANNELS 8
#define DSP_FLOAT_BUFFER_BYTES (DSP_CHUNK_FRAMES * DSP_MAX_CHANNELS * sizeof(FLOAT))
#define DSP_CHANNEL_BUFFER_BYTES (DSP_CHUNK_FRAMES * sizeof(FLOAT))

// 'Stre', the engine's tag, composed the way the compiler composes a four-character constant.
#define DSP_POOL_TAG ((static_cast<ULONG>('S') << 24) | (static_cast<ULONG>('t') << 16) | \
                      (static_cast<ULONG>('r') << 8) | static_cast<ULONG>('e'))

// The format tag, or for an extensible format the tag carried in its sub-format.
inline USHORT SampleTypeOf(const WAVEFORMATEXTENSIBLE* pFormat)
{
    USHORT usTag = pFormat->Format.wFormatTag;
    if (usTag == WAVE_FORMAT_EXTENSIBLE) {
        usTag = static_cast<USHORT>(pFormat->SubFormat.Data1 & 0xFFFF);
    }
    return usTag;
}

// What a muting processor does to the buffer it is handed (IStreamProcessor layout): every
// channel buffer of a PCM pass cleared, or ulFrames frames of any other stream zeroed.
// Up to DISPATCH_LEVEL.
VOID SilenceProcessedBuffer(const WAVEFORMATEXTENSIBLE* pFormat, PVOID pvData, ULONG ulFrames);

// What the pass needs from the engine's attached-entity list. ProcessEntity calls the
// processing operation of entity ulIndex: for PCM, pvData is the FLOAT*[nChannels] array
// of channel buffers holding ulFrames samples each; for other sample types it is the
// stream buffer of this chunk, ulFrames frames of nBlockAlign bytes.
class IProcessingEntities {
public:
    virtual ULONG GetProcessingEntityCount() = 0;
    virtual NTSTATUS ProcessEntity(ULONG ulIndex, const WAVEFORMATEXTENSIBLE* pFormat, PVOID pvData, ULONG ulFrames) = 0;
    // Whether entity ulIndex would leave audio of this format unchanged just now.
    virtual BOOLEAN EntityPassesThrough(ULONG ulIndex, const WAVEFORMATEXTENSIBLE* pFormat) = 0;

protected:
    ~IProcessingEntities() = default;
};

class CSampleProcessor {
public:
    CSampleProcessor();
    ~CSampleProcessor();
    CSampleProcessor(const CSampleProcessor&) = delete;
    CSampleProcessor& operator=(const CSampleProcessor&) = delete;

    // PASSIVE_LEVEL. With no attached entity does nothing; otherwise allocates whatever
    // buffer is still missing (non-paged, DSP_POOL_TAG). STATUS_INSUFFICIENT_RESOURCES
    // unless all of them exist afterwards.
    NTSTATUS Prepare(IProcessingEntities* pEntities);

    // Up to DISPATCH_LEVEL. Runs the attached entities over ulBufSize bytes at pvBuffer.
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* pFormat, IProcessingEntities* pEntities, PVOID pvBuffer, ULONG ulBufSize);

    BOOLEAN IsPrepared() const;

private:
    static BOOLEAN AllPassThrough(const WAVEFORMATEXTENSIBLE* pFormat, IProcessingEntities* pEntities, ULONG ulEntities);
    NTSTATUS ProcessPcmChunk(const WAVEFORMATEXTENSIBLE* pFormat, IProcessingEntities* pEntities, ULONG ulEntities,
                             PUCHAR pucChunk, ULONG ulFrames);
    NTSTATUS ProcessRawChunk(const WAVEFORMATEXTENSIBLE* pFormat, IProcessingEntities* pEntities, ULONG ulEntities,
                             PUCHAR pucChunk, ULONG ulFrames);

    FLOAT* m_pfFloatBuffer;        // DSP_CHUNK_FRAMES interleaved frames of up to 8 channels
    FLOAT** m_ppfChannelBuffers;   // DSP_MAX_CHANNELS buffers of DSP_CHUNK_FRAMES samples
};
