// Scalar reference kernels of the sample conversion primitives. They state each result
// element by element and stay the oracle the vector kernels are checked against.
#include "dsp/DspKernels.h"

VOID DspRefInt16ToFloat(const SHORT* psSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    FLOAT fFactor = DspPow2Single(-lScale);
    for (LONG lIndex = 0; lIndex < lCount; ++lIndex) {
        pfDst[lIndex] = static_cast<FLOAT>(psSrc[lIndex]) * fFactor;
    }
}

VOID DspRefFloatToInt16(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lRounding, LONG lScale)
{
    // Scales in double, not single like the vector kernels, and leaves rounding and clamping to
    // DspFloatToInt16Element. The vector kernels also call it for their leftover tail, so a count
    // of zero must do nothing, which the loop guarantees.
    DOUBLE dFactor = DspPow2Double(-lScale);
    for (LONG lIndex = 0; lIndex < lCount; ++lIndex) {
        psDst[lIndex] = DspFloatToInt16Element(pfSrc[lIndex], dFactor, lRounding);
    }
}

VOID DspRefInt32ToFloat(const LONG* plSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    FLOAT fFactor = DspPow2Single(-lScale);
    for (LONG lIndex = 0; lIndex < lCount; ++lIndex) {
        // A LONG above 2^24 in magnitude can round in this conversion, since a float holds only 24
        // significant bits.
        pfDst[lIndex] = static_cast<FLOAT>(plSrc[lIndex]) * fFactor;
    }
}

VOID DspRefInt24ToFloat(const UCHAR* pucSrc, FLOAT* pfDst, LONG lCount)
{
    for (LONG lIndex = 0; lIndex < lCount; ++lIndex) {
        // Samples are 3 bytes apart and there is no scale, so every 24-bit value converts exactly.
        pfDst[lIndex] = static_cast<FLOAT>(DspReadInt24(pucSrc + 3 * lIndex));
    }
}

VOID DspRefFloatToInt32(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lRounding, LONG lScale)
{
    DOUBLE dFactor = DspPow2Double(-lScale);
    for (LONG lIndex = 0; lIndex < lCount; ++lIndex) {
        plDst[lIndex] = DspFloatToInt32Element(pfSrc[lIndex], dFactor, lRounding);
    }
}

VOID DspRefFloatToInt24(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale)
{
    DOUBLE dFactor = DspPow2Double(-lScale);
    for (LONG lIndex = 0; lIndex < lCount; ++lIndex) {
        // There is no rounding argument, so DspFloatToInt24Element sets the rounding.
        DspWriteInt24(pucDst + 3 * lIndex, DspFloatToInt24Element(pfSrc[lIndex], dFactor));
    }
}

VOID DspRefMultiply(FLOAT fFactor, FLOAT* pfBuffer, LONG lCount)
{
    for (LONG lIndex = 0; lIndex < lCount; ++lIndex) {
        pfBuffer[lIndex] *= fFactor;
    }
}

VOID DspRefDeinterleave(const FLOAT* pfSrc, LONG lChannels, LONG lFrames, FLOAT* const* ppfDst)
{
    for (LONG lChannel = 0; lChannel < lChannels; ++lChannel) {
        FLOAT* pfChannel = ppfDst[lChannel];
        for (LONG lFrame = 0; lFrame < lFrames; ++lFrame) {
            // The source is frame-major: with 2 channels, frame 3 of channel 1 is element 3 * 2 +
            // 1 = 7.
            pfChannel[lFrame] = pfSrc[lFrame * lChannels + lChannel];
        }
    }
}

VOID DspRefInterleave(const FLOAT* const* ppfSrc, LONG lChannels, LONG lFrames, FLOAT* pfDst)
{
    for (LONG lChannel = 0; lChannel < lChannels; ++lChannel) {
        const FLOAT* pfChannel = ppfSrc[lChannel];
        for (LONG lFrame = 0; lFrame < lFrames; ++lFrame) {
            pfDst[lFrame * lChannels + lChannel] = pfChannel[lFrame];
        }
    }
}

// The entries are matched by position to the DSP_KERNELS fields, in the same order as the SSE2
// table.
const DSP_KERNELS g_DspReferenceKernels = {
    DspRefInt16ToFloat,
    DspRefFloatToInt16,
    DspRefInt32ToFloat,
    DspRefInt24ToFloat,
    DspRefFloatToInt32,
    DspRefFloatToInt24,
    DspRefMultiply,
    DspRefDeinterleave,
    DspRefInterleave,
};
