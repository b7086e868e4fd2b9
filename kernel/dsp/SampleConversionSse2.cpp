// SSE2 kernels of the sample conversion primitives (the x86-64 baseline).
//
// Float-to-integer conversions work in single precision where the reference works in
// double: for a scale exponent whose 2^-s is a normal single, src * 2^-s is exact in single
// precision unless it overflows (then it saturates either way) or falls below 2^-126 (then
// it rounds to 0 either way), so both give the same integers. Rounding is done from the
// truncated value and the exact fraction, never through the MXCSR rounding mode.
#include "dsp/DspKernels.h"

#if defined(__x86_64__)
#include <emmintrin.h>

namespace {

// Scale exponents for which the single-precision kernels are exact; others go to the
// reference kernels (a caller asking for them is not on the audio path).
inline bool IsSingleScale(LONG lScale)
{
    return lScale >= -126 && lScale <= 126;
}

// Rounds lanes of magnitude below 2^31 (integral beyond 2^23) to integers.
template <LONG tRounding>
inline __m128i RoundToInt(__m128 v)
{
    if (tRounding == DSP_ROUND_HARDWARE_EVEN) {
        return _mm_cvtps_epi32(v);
    }
    __m128i t = _mm_cvttps_epi32(v);
    if (tRounding == DSP_ROUND_TOWARD_ZERO) {
        return t;
    }
    const __m128 fHalf = _mm_set1_ps(0.5f);
    __m128 fraction = _mm_sub_ps(v, _mm_cvtepi32_ps(t));
    __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), fraction);
    __m128i up;
    if (tRounding == DSP_ROUND_NEAREST_EVEN) {
        const __m128i one = _mm_set1_epi32(1);
        __m128i tie = _mm_castps_si128(_mm_cmpeq_ps(magnitude, fHalf));
        tie = _mm_and_si128(tie, _mm_cmpeq_epi32(_mm_and_si128(t, one), one));
        up = _mm_or_si128(_mm_castps_si128(_mm_cmpgt_ps(magnitude, fHalf)), tie);
    } else {
        up = _mm_castps_si128(_mm_cmpge_ps(magnitude, fHalf));
    }
    __m128i step = _mm_or_si128(_mm_srai_epi32(_mm_castps_si128(fraction), 31), _mm_set1_epi32(1));
    return _mm_add_epi32(t, _mm_and_si128(up, step));
}

// The 16-bit pack saturates everything below -32768 (0x80000000 included), so the only
// clamp needed is the upper one: 2^31 and above would come back as the most negative
// value. A NaN passes min unchanged (min returns its second operand then) and is cleared
// through the ordered mask at the end.
template <LONG tRounding>
inline __m128i ToInt16Range(__m128 v)
{
    __m128i ordered = _mm_castps_si128(_mm_cmpord_ps(v, v));
    v = _mm_min_ps(_mm_set1_ps(32767.0f), v);
    if (!DspIsProcessorRounding(tRounding)) {
        v = _mm_max_ps(v, _mm_set1_ps(-32768.0f));
    }
    return _mm_and_si128(RoundToInt<tRounding>(v), ordered);
}

template <LONG tRounding>
VOID FloatToInt16Loop(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lScale)
{
    const __m128 factor = _mm_set1_ps(DspPow2Single(-lScale));
    LONG lIndex = 0;
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        __m128i t0 = ToInt16Range<tRounding>(_mm_mul_ps(_mm_loadu_ps(pfSrc + lIndex), factor));
        __m128i t1 = ToInt16Range<tRounding>(_mm_mul_ps(_mm_loadu_ps(pfSrc + lIndex + 4), factor));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(psDst + lIndex), _mm_packs_epi32(t0, t1));
    }
    DspRefFloatToInt16(pfSrc + lIndex, psDst + lIndex, lCount - lIndex, DspRoundingOf(tRounding), lScale);
}

// Below -2^31 the conversion's 0x80000000 is already the saturated value; at 2^31 and
// above it is flipped into 0x7FFFFFFF.
template <LONG tRounding>
inline __m128i ToInt32Range(__m128 v)
{
    __m128i ordered = _mm_castps_si128(_mm_cmpord_ps(v, v));
    __m128i high = _mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(2147483648.0f)));
    __m128i t;
    if (DspIsProcessorRounding(tRounding)) {
        t = _mm_xor_si128(RoundToInt<tRounding>(v), high);
    } else {
        t = RoundToInt<tRounding>(_mm_max_ps(v, _mm_set1_ps(-2147483648.0f)));
        t = _mm_or_si128(_mm_andnot_si128(high, t), _mm_and_si128(high, _mm_set1_epi32(0x7FFFFFFF)));
    }
    return _mm_and_si128(t, ordered);
}

template <LONG tRounding>
VOID FloatToInt32Loop(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lScale)
{
    const __m128 factor = _mm_set1_ps(DspPow2Single(-lScale));
    LONG lIndex = 0;
    for (; lIndex + 4 <= lCount; lIndex += 4) {
        __m128i t = ToInt32Range<tRounding>(_mm_mul_ps(_mm_loadu_ps(pfSrc + lIndex), factor));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(plDst + lIndex), t);
    }
    DspRefFloatToInt32(pfSrc + lIndex, plDst + lIndex, lCount - lIndex, DspRoundingOf(tRounding), lScale);
}

template <LONG tRounding>
inline __m128i ToInt24(__m128 v)
{
    // max/min return their second operand when one is NaN, so a NaN stays NaN, converts to
    // 0x80000000 and leaves 0 in the low three bytes that are kept.
    v = _mm_min_ps(_mm_set1_ps(8388607.0f), _mm_max_ps(_mm_set1_ps(-8388608.0f), v));
    return RoundToInt<tRounding>(v);
}

// Four 32-bit lanes to 12 bytes at the bottom of the register, the top 4 bytes zero.
inline __m128i Pack24(__m128i t)
{
    const __m128i first = _mm_set1_epi64x(0x0000000000FFFFFFLL);
    const __m128i second = _mm_set1_epi64x(0x00FFFFFF00000000LL);
    // In each 64-bit half: sample a at bits 0..23, sample b moved down to bits 24..47.
    __m128i pairs = _mm_or_si128(_mm_and_si128(t, first), _mm_srli_epi64(_mm_and_si128(t, second), 8));
    return _mm_or_si128(_mm_move_epi64(pairs), _mm_slli_si128(_mm_srli_si128(pairs, 8), 6));
}

// Two 64-bit halves of 6 bytes each (two samples) to two sign-extended 32-bit lanes each.
inline __m128i Unpack24Pairs(__m128i pairs)
{
    const __m128i first = _mm_set1_epi64x(0x00000000FFFFFF00LL);
    const __m128i second = _mm_set1_epi64x(static_cast<long long>(0xFFFFFF0000000000ULL));
    __m128i t = _mm_or_si128(_mm_and_si128(_mm_slli_epi64(pairs, 8), first),
                             _mm_and_si128(_mm_slli_epi64(pairs, 16), second));
    return _mm_srai_epi32(t, 8);
}

VOID Sse2Int16ToFloat(const SHORT* psSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    const __m128 factor = _mm_set1_ps(DspPow2Single(-lScale));
    LONG lIndex = 0;
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psSrc + lIndex));
        __m128 f0 = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16));
        __m128 f1 = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16));
        if (lScale != 0) {
            f0 = _mm_mul_ps(f0, factor);
            f1 = _mm_mul_ps(f1, factor);
        }
        _mm_storeu_ps(pfDst + lIndex, f0);
        _mm_storeu_ps(pfDst + lIndex + 4, f1);
    }
    DspRefInt16ToFloat(psSrc + lIndex, pfDst + lIndex, lCount - lIndex, lScale);
}

VOID Sse2FloatToInt16(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lRounding, LONG lScale)
{
    if (!IsSingleScale(lScale)) {
        DspRefFloatToInt16(pfSrc, psDst, lCount, lRounding, lScale);
    } else if (lRounding == DSP_ROUND_TOWARD_ZERO) {
        FloatToInt16Loop<DSP_ROUND_TOWARD_ZERO>(pfSrc, psDst, lCount, lScale);
    } else if (lRounding == DSP_ROUND_NEAREST_EVEN && DspMxcsrRoundsToNearest()) {
        FloatToInt16Loop<DSP_ROUND_HARDWARE_EVEN>(pfSrc, psDst, lCount, lScale);
    } else if (lRounding == DSP_ROUND_NEAREST_EVEN) {
        FloatToInt16Loop<DSP_ROUND_NEAREST_EVEN>(pfSrc, psDst, lCount, lScale);
    } else {
        FloatToInt16Loop<DSP_ROUND_NEAREST_AWAY>(pfSrc, psDst, lCount, lScale);
    }
}

VOID Sse2Int32ToFloat(const LONG* plSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    const __m128 factor = _mm_set1_ps(DspPow2Single(-lScale));
    LONG lIndex = 0;
    for (; lIndex + 4 <= lCount; lIndex += 4) {
        __m128 f = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plSrc + lIndex)));
        if (lScale != 0) {
            f = _mm_mul_ps(f, factor);
        }
        _mm_storeu_ps(pfDst + lIndex, f);
    }
    DspRefInt32ToFloat(plSrc + lIndex, pfDst + lIndex, lCount - lIndex, lScale);
}

VOID Sse2Int24ToFloat(const UCHAR* pucSrc, FLOAT* pfDst, LONG lCount)
{
    LONG lIndex = 0;
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        const UCHAR* pucBlock = pucSrc + 3 * lIndex;
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pucBlock));        // bytes 0..15
        __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pucBlock + 16));   // bytes 16..23
        __m128i c = _mm_or_si128(_mm_srli_si128(a, 12), _mm_slli_si128(b, 4));           // bytes 12..23
        __m128i s0 = Unpack24Pairs(_mm_unpacklo_epi64(a, _mm_srli_si128(a, 6)));
        __m128i s1 = Unpack24Pairs(_mm_unpacklo_epi64(c, _mm_srli_si128(c, 6)));
        _mm_storeu_ps(pfDst + lIndex, _mm_cvtepi32_ps(s0));
        _mm_storeu_ps(pfDst + lIndex + 4, _mm_cvtepi32_ps(s1));
    }
    DspRefInt24ToFloat(pucSrc + 3 * lIndex, pfDst + lIndex, lCount - lIndex);
}

VOID Sse2FloatToInt32(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lRounding, LONG lScale)
{
    if (!IsSingleScale(lScale)) {
        DspRefFloatToInt32(pfSrc, plDst, lCount, lRounding, lScale);
    } else if (lRounding == DSP_ROUND_TOWARD_ZERO) {
        FloatToInt32Loop<DSP_ROUND_TOWARD_ZERO>(pfSrc, plDst, lCount, lScale);
    } else if (lRounding == DSP_ROUND_NEAREST_EVEN && DspMxcsrRoundsToNearest()) {
        FloatToInt32Loop<DSP_ROUND_HARDWARE_EVEN>(pfSrc, plDst, lCount, lScale);
    } else if (lRounding == DSP_ROUND_NEAREST_EVEN) {
        FloatToInt32Loop<DSP_ROUND_NEAREST_EVEN>(pfSrc, plDst, lCount, lScale);
    } else {
        FloatToInt32Loop<DSP_ROUND_NEAREST_AWAY>(pfSrc, plDst, lCount, lScale);
    }
}

// Four samples make 12 bytes. While another block follows, one 16-byte store writes
// them and 4 bytes of the next block, which the next store overwrites; the last block is
// stored exactly, so nothing beyond the destination is touched.
template <LONG tRounding>
VOID FloatToInt24Loop(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale)
{
    const __m128 factor = _mm_set1_ps(DspPow2Single(-lScale));
    LONG lIndex = 0;
    for (; lIndex + 8 <= lCount; lIndex += 4) {
        __m128i p = Pack24(ToInt24<tRounding>(_mm_mul_ps(_mm_loadu_ps(pfSrc + lIndex), factor)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pucDst + 3 * lIndex), p);
    }
    if (lIndex + 4 <= lCount) {
        __m128i p = Pack24(ToInt24<tRounding>(_mm_mul_ps(_mm_loadu_ps(pfSrc + lIndex), factor)));
        UCHAR* pucBlock = pucDst + 3 * lIndex;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pucBlock), p);
        ULONG ulLast = static_cast<ULONG>(_mm_cvtsi128_si32(_mm_srli_si128(p, 8)));
        RtlCopyMemory(pucBlock + 8, &ulLast, sizeof(ulLast));
        lIndex += 4;
    }
    DspRefFloatToInt24(pfSrc + lIndex, pucDst + 3 * lIndex, lCount - lIndex, lScale);
}

VOID Sse2FloatToInt24(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale)
{
    if (!IsSingleScale(lScale)) {
        DspRefFloatToInt24(pfSrc, pucDst, lCount, lScale);
    } else if (DspMxcsrRoundsToNearest()) {
        FloatToInt24Loop<DSP_ROUND_HARDWARE_EVEN>(pfSrc, pucDst, lCount, lScale);
    } else {
        FloatToInt24Loop<DSP_ROUND_NEAREST_EVEN>(pfSrc, pucDst, lCount, lScale);
    }
}

VOID Sse2Multiply(FLOAT fFactor, FLOAT* pfBuffer, LONG lCount)
{
    const __m128 factor = _mm_set1_ps(fFactor);
    LONG lIndex = 0;
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        _mm_storeu_ps(pfBuffer + lIndex, _mm_mul_ps(_mm_loadu_ps(pfBuffer + lIndex), factor));
        _mm_storeu_ps(pfBuffer + lIndex + 4, _mm_mul_ps(_mm_loadu_ps(pfBuffer + lIndex + 4), factor));
    }
    DspRefMultiply(fFactor, pfBuffer + lIndex, lCount - lIndex);
}

} // namespace

// Layout kernels only move values, so they are exact by construction. Channel counts the
// hardware formats use most (2, 4, 8) get transposes: 4 and 8 channels go four frames by
// four channels at a time, which for 8 channels is the 8x8 transpose as four 4x4 blocks.
// The channel pointers are copied into locals first: the compiler cannot tell that the
// float stores leave the caller's pointer array alone and would reload it every step.
VOID DspSse2Deinterleave(const FLOAT* pfSrc, LONG lChannels, LONG lFrames, FLOAT* const* ppfDst)
{
    LONG lFrame = 0;
    if (lChannels == 1) {
        RtlCopyMemory(ppfDst[0], pfSrc, static_cast<SIZE_T>(lFrames) * sizeof(FLOAT));
        return;
    }
    if (lChannels == 2) {
        FLOAT* pfLeft = ppfDst[0];
        FLOAT* pfRight = ppfDst[1];
        for (; lFrame + 4 <= lFrames; lFrame += 4) {
            __m128 a = _mm_loadu_ps(pfSrc + 2 * lFrame);
            __m128 b = _mm_loadu_ps(pfSrc + 2 * lFrame + 4);
            _mm_storeu_ps(pfLeft + lFrame, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(pfRight + lFrame, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    } else if (lChannels == 4 || lChannels == 8) {
        FLOAT* apfDst[8];
        for (LONG lChannel = 0; lChannel < lChannels; ++lChannel) {
            apfDst[lChannel] = ppfDst[lChannel];
        }
        for (; lFrame + 4 <= lFrames; lFrame += 4) {
            for (LONG lGroup = 0; lGroup < lChannels; lGroup += 4) {
                const FLOAT* pfRow = pfSrc + lFrame * lChannels + lGroup;
                __m128 r0 = _mm_loadu_ps(pfRow);
                __m128 r1 = _mm_loadu_ps(pfRow + lChannels);
                __m128 r2 = _mm_loadu_ps(pfRow + 2 * lChannels);
                __m128 r3 = _mm_loadu_ps(pfRow + 3 * lChannels);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                _mm_storeu_ps(apfDst[lGroup] + lFrame, r0);
                _mm_storeu_ps(apfDst[lGroup + 1] + lFrame, r1);
                _mm_storeu_ps(apfDst[lGroup + 2] + lFrame, r2);
                _mm_storeu_ps(apfDst[lGroup + 3] + lFrame, r3);
            }
        }
    }
    for (; lFrame < lFrames; ++lFrame) {
        for (LONG lChannel = 0; lChannel < lChannels; ++lChannel) {
            ppfDst[lChannel][lFrame] = pfSrc[lFrame * lChannels + lChannel];
        }
    }
}

VOID DspSse2Interleave(const FLOAT* const* ppfSrc, LONG lChannels, LONG lFrames, FLOAT* pfDst)
{
    LONG lFrame = 0;
    if (lChannels == 1) {
        RtlCopyMemory(pfDst, ppfSrc[0], static_cast<SIZE_T>(lFrames) * sizeof(FLOAT));
        return;
    }
    if (lChannels == 2) {
        const FLOAT* pfLeft = ppfSrc[0];
        const FLOAT* pfRight = ppfSrc[1];
        for (; lFrame + 4 <= lFrames; lFrame += 4) {
            __m128 l = _mm_loadu_ps(pfLeft + lFrame);
            __m128 r = _mm_loadu_ps(pfRight + lFrame);
            _mm_storeu_ps(pfDst + 2 * lFrame, _mm_unpacklo_ps(l, r));
            _mm_storeu_ps(pfDst + 2 * lFrame + 4, _mm_unpackhi_ps(l, r));
        }
    } else if (lChannels == 4 || lChannels == 8) {
        const FLOAT* apfSrc[8];
        for (LONG lChannel = 0; lChannel < lChannels; ++lChannel) {
            apfSrc[lChannel] = ppfSrc[lChannel];
        }
        for (; lFrame + 4 <= lFrames; lFrame += 4) {
            for (LONG lGroup = 0; lGroup < lChannels; lGroup += 4) {
                __m128 r0 = _mm_loadu_ps(apfSrc[lGroup] + lFrame);
                __m128 r1 = _mm_loadu_ps(apfSrc[lGroup + 1] + lFrame);
                __m128 r2 = _mm_loadu_ps(apfSrc[lGroup + 2] + lFrame);
                __m128 r3 = _mm_loadu_ps(apfSrc[lGroup + 3] + lFrame);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                FLOAT* pfRow = pfDst + lFrame * lChannels + lGroup;
                _mm_storeu_ps(pfRow, r0);
                _mm_storeu_ps(pfRow + lChannels, r1);
                _mm_storeu_ps(pfRow + 2 * lChannels, r2);
                _mm_storeu_ps(pfRow + 3 * lChannels, r3);
            }
        }
    }
    for (; lFrame < lFrames; ++lFrame) {
        for (LONG lChannel = 0; lChannel < lChannels; ++lChannel) {
            pfDst[lFrame * lChannels + lChannel] = ppfSrc[lChannel][lFrame];
        }
    }
}

const DSP_KERNELS g_DspSse2Kernels = {
    Sse2Int16ToFloat,
    Sse2FloatToInt16,
    Sse2Int32ToFloat,
    Sse2Int24ToFloat,
    Sse2FloatToInt32,
    Sse2FloatToInt24,
    Sse2Multiply,
    DspSse2Deinterleave,
    DspSse2Interleave,
};

#endif // __x86_64__
