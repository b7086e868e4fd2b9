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

// Loads four samples scaled by 2^-lScale: multiplied, for the caller to clamp; or, for
// the exponents DspIsExponentScale accepts, clamped at the integer limits times 2^lScale
// and scaled through the exponent field. The clamps take the source as their second
// operand, which min and max return when it is NaN, so a NaN reaches the exponent add.
template <bool tByExponent>
struct Sse2Scaler {
    __m128 factor;
    __m128 low = _mm_setzero_ps();
    __m128 high = _mm_setzero_ps();
    __m128i exponent = _mm_setzero_si128();

    Sse2Scaler(LONG lScale, FLOAT fLow, FLOAT fHigh)
    {
        factor = _mm_set1_ps(DspPow2Single(-lScale));
        if (tByExponent) {
            DSP_EXPONENT_SCALE Scale = DspExponentScale(lScale, fLow, fHigh);
            low = _mm_set1_ps(Scale.fLow);
            high = _mm_set1_ps(Scale.fHigh);
            exponent = _mm_set1_epi32(Scale.lExponentBits);
        }
    }

    __m128 operator()(const FLOAT* pfSrc) const
    {
        __m128 v = _mm_loadu_ps(pfSrc);
        if (!tByExponent) {
            return _mm_mul_ps(v, factor);
        }
        v = _mm_min_ps(high, _mm_max_ps(low, v));
        return _mm_castsi128_ps(_mm_add_epi32(_mm_castps_si128(v), exponent));
    }
};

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

template <LONG tRounding, bool tByExponent>
inline __m128i ToInt16(const Sse2Scaler<tByExponent>& scaled, const FLOAT* pfSrc)
{
    if (tByExponent) {
        return RoundToInt<tRounding>(scaled(pfSrc));
    }
    return ToInt16Range<tRounding>(scaled(pfSrc));
}

template <LONG tRounding, bool tByExponent>
VOID FloatToInt16Loop(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lScale)
{
    const Sse2Scaler<tByExponent> scaled(lScale, -32768.0f, 32767.0f);
    LONG lIndex = 0;
    for (; lIndex + 16 <= lCount; lIndex += 16) {
        __m128i t0 = ToInt16<tRounding>(scaled, pfSrc + lIndex);
        __m128i t1 = ToInt16<tRounding>(scaled, pfSrc + lIndex + 4);
        __m128i t2 = ToInt16<tRounding>(scaled, pfSrc + lIndex + 8);
        __m128i t3 = ToInt16<tRounding>(scaled, pfSrc + lIndex + 12);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(psDst + lIndex), _mm_packs_epi32(t0, t1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(psDst + lIndex + 8), _mm_packs_epi32(t2, t3));
    }
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        __m128i t0 = ToInt16<tRounding>(scaled, pfSrc + lIndex);
        __m128i t1 = ToInt16<tRounding>(scaled, pfSrc + lIndex + 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(psDst + lIndex), _mm_packs_epi32(t0, t1));
    }
    DspRefFloatToInt16(pfSrc + lIndex, psDst + lIndex, lCount - lIndex, DspRoundingOf(tRounding), lScale);
}

template <LONG tRounding>
VOID FloatToInt16Kernel(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lScale)
{
    if (DspIsExponentScale(lScale)) {
        FloatToInt16Loop<tRounding, true>(pfSrc, psDst, lCount, lScale);
    } else {
        FloatToInt16Loop<tRounding, false>(pfSrc, psDst, lCount, lScale);
    }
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

// Scaled through the exponent field the source is clamped at -2^31 and 2^31 (2^31 - 1 has
// no single), so only exactly 2^31 is left to saturate, found by its bit pattern.
template <LONG tRounding, bool tByExponent>
inline __m128i ToInt32(const Sse2Scaler<tByExponent>& scaled, const FLOAT* pfSrc)
{
    __m128 v = scaled(pfSrc);
    if (!tByExponent) {
        return ToInt32Range<tRounding>(v);
    }
    __m128i high = _mm_cmpeq_epi32(_mm_castps_si128(v), _mm_set1_epi32(0x4F000000));
    if (DspIsProcessorRounding(tRounding)) {
        return _mm_xor_si128(RoundToInt<tRounding>(v), high);
    }
    __m128i t = RoundToInt<tRounding>(v);
    return _mm_or_si128(_mm_andnot_si128(high, t), _mm_and_si128(high, _mm_set1_epi32(0x7FFFFFFF)));
}

template <LONG tRounding, bool tByExponent>
VOID FloatToInt32Loop(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lScale)
{
    const Sse2Scaler<tByExponent> scaled(lScale, -2147483648.0f, 2147483648.0f);
    LONG lIndex = 0;
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        __m128i t0 = ToInt32<tRounding>(scaled, pfSrc + lIndex);
        __m128i t1 = ToInt32<tRounding>(scaled, pfSrc + lIndex + 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(plDst + lIndex), t0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(plDst + lIndex + 4), t1);
    }
    for (; lIndex + 4 <= lCount; lIndex += 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(plDst + lIndex), ToInt32<tRounding>(scaled, pfSrc + lIndex));
    }
    DspRefFloatToInt32(pfSrc + lIndex, plDst + lIndex, lCount - lIndex, DspRoundingOf(tRounding), lScale);
}

template <LONG tRounding>
VOID FloatToInt32Kernel(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lScale)
{
    if (DspIsExponentScale(lScale)) {
        FloatToInt32Loop<tRounding, true>(pfSrc, plDst, lCount, lScale);
    } else {
        FloatToInt32Loop<tRounding, false>(pfSrc, plDst, lCount, lScale);
    }
}

template <LONG tRounding, bool tByExponent>
inline __m128i ToInt24(const Sse2Scaler<tByExponent>& scaled, const FLOAT* pfSrc)
{
    __m128 v = scaled(pfSrc);
    if (!tByExponent) {
        // max/min return their second operand when one is NaN, so a NaN stays NaN,
        // converts to 0x80000000 and leaves 0 in the low three bytes that are kept.
        v = _mm_min_ps(_mm_set1_ps(8388607.0f), _mm_max_ps(_mm_set1_ps(-8388608.0f), v));
    }
    return RoundToInt<tRounding>(v);
}

// Four 32-bit lanes to two 64-bit halves of 6 bytes each: in each half sample a at bits
// 0..23 and sample b moved down to bits 24..47, the top two bytes zero.
inline __m128i Pack24Pairs(__m128i t)
{
    const __m128i first = _mm_set1_epi64x(0x0000000000FFFFFFLL);
    const __m128i second = _mm_set1_epi64x(0x0000FFFFFF000000LL);
    return _mm_or_si128(_mm_and_si128(t, first), _mm_and_si128(_mm_srli_epi64(t, 8), second));
}

// Four samples from two 64-bit halves that each start with two samples' 6 bytes. Shifted
// left by one byte, a half holds its first sample in the top three bytes of its low dword;
// shifted by two, its second sample in the top three bytes of its high dword. The shuffles
// take those dwords in sample order, and the arithmetic shift drops the byte below each
// sample and extends its sign.
inline __m128i Unpack24(__m128i pairs)
{
    __m128 first = _mm_castsi128_ps(_mm_slli_epi64(pairs, 8));
    __m128 second = _mm_castsi128_ps(_mm_slli_epi64(pairs, 16));
    __m128i ordered = _mm_shuffle_epi32(_mm_castps_si128(_mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 2, 0))),
                                        _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_srai_epi32(ordered, 8);
}

// The multiply by 2^-lScale is left out at scale 0 in a loop of its own, so no build
// depends on the compiler to take the test out of the loop.
template <bool tScaled>
VOID Int16ToFloatLoop(const SHORT* psSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    const __m128 factor = _mm_set1_ps(DspPow2Single(-lScale));
    LONG lIndex = 0;
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psSrc + lIndex));
        __m128 f0 = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16));
        __m128 f1 = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16));
        if (tScaled) {
            f0 = _mm_mul_ps(f0, factor);
            f1 = _mm_mul_ps(f1, factor);
        }
        _mm_storeu_ps(pfDst + lIndex, f0);
        _mm_storeu_ps(pfDst + lIndex + 4, f1);
    }
    DspRefInt16ToFloat(psSrc + lIndex, pfDst + lIndex, lCount - lIndex, lScale);
}

VOID Sse2Int16ToFloat(const SHORT* psSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    if (lScale != 0) {
        Int16ToFloatLoop<true>(psSrc, pfDst, lCount, lScale);
    } else {
        Int16ToFloatLoop<false>(psSrc, pfDst, lCount, lScale);
    }
}

VOID Sse2FloatToInt16(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lRounding, LONG lScale)
{
    if (!IsSingleScale(lScale)) {
        DspRefFloatToInt16(pfSrc, psDst, lCount, lRounding, lScale);
    } else if (lRounding == DSP_ROUND_TOWARD_ZERO) {
        FloatToInt16Kernel<DSP_ROUND_TOWARD_ZERO>(pfSrc, psDst, lCount, lScale);
    } else if (lRounding == DSP_ROUND_NEAREST_EVEN && DspMxcsrRoundsToNearest()) {
        FloatToInt16Kernel<DSP_ROUND_HARDWARE_EVEN>(pfSrc, psDst, lCount, lScale);
    } else if (lRounding == DSP_ROUND_NEAREST_EVEN) {
        FloatToInt16Kernel<DSP_ROUND_NEAREST_EVEN>(pfSrc, psDst, lCount, lScale);
    } else {
        FloatToInt16Kernel<DSP_ROUND_NEAREST_AWAY>(pfSrc, psDst, lCount, lScale);
    }
}

template <bool tScaled>
VOID Int32ToFloatLoop(const LONG* plSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    const __m128 factor = _mm_set1_ps(DspPow2Single(-lScale));
    LONG lIndex = 0;
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        __m128 f0 = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plSrc + lIndex)));
        __m128 f1 = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plSrc + lIndex + 4)));
        if (tScaled) {
            f0 = _mm_mul_ps(f0, factor);
            f1 = _mm_mul_ps(f1, factor);
        }
        _mm_storeu_ps(pfDst + lIndex, f0);
        _mm_storeu_ps(pfDst + lIndex + 4, f1);
    }
    DspRefInt32ToFloat(plSrc + lIndex, pfDst + lIndex, lCount - lIndex, lScale);
}

VOID Sse2Int32ToFloat(const LONG* plSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    if (lScale != 0) {
        Int32ToFloatLoop<true>(plSrc, pfDst, lCount, lScale);
    } else {
        Int32ToFloatLoop<false>(plSrc, pfDst, lCount, lScale);
    }
}

// Each 8-byte load starts at a pair of samples and reads the first two bytes of the next
// one, so a block of four needs one more sample after it.
VOID Sse2Int24ToFloat(const UCHAR* pucSrc, FLOAT* pfDst, LONG lCount)
{
    LONG lIndex = 0;
    for (; lIndex + 5 <= lCount; lIndex += 4) {
        const UCHAR* pucBlock = pucSrc + 3 * lIndex;
        __m128i pairs = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pucBlock)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pucBlock + 6)));
        _mm_storeu_ps(pfDst + lIndex, _mm_cvtepi32_ps(Unpack24(pairs)));
    }
    DspRefInt24ToFloat(pucSrc + 3 * lIndex, pfDst + lIndex, lCount - lIndex);
}

VOID Sse2FloatToInt32(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lRounding, LONG lScale)
{
    if (!IsSingleScale(lScale)) {
        DspRefFloatToInt32(pfSrc, plDst, lCount, lRounding, lScale);
    } else if (lRounding == DSP_ROUND_TOWARD_ZERO) {
        FloatToInt32Kernel<DSP_ROUND_TOWARD_ZERO>(pfSrc, plDst, lCount, lScale);
    } else if (lRounding == DSP_ROUND_NEAREST_EVEN && DspMxcsrRoundsToNearest()) {
        FloatToInt32Kernel<DSP_ROUND_HARDWARE_EVEN>(pfSrc, plDst, lCount, lScale);
    } else if (lRounding == DSP_ROUND_NEAREST_EVEN) {
        FloatToInt32Kernel<DSP_ROUND_NEAREST_EVEN>(pfSrc, plDst, lCount, lScale);
    } else {
        FloatToInt32Kernel<DSP_ROUND_NEAREST_AWAY>(pfSrc, plDst, lCount, lScale);
    }
}

// Four samples make 12 bytes, two pairs of 6 stored with one 8-byte store each. While
// another block follows, each store runs 2 bytes past its pair, which the next store
// overwrites; the last block is stored exactly, so nothing beyond the destination is
// touched.
template <LONG tRounding, bool tByExponent>
VOID FloatToInt24Loop(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale)
{
    const Sse2Scaler<tByExponent> scaled(lScale, -8388608.0f, 8388607.0f);
    LONG lIndex = 0;
    for (; lIndex + 8 <= lCount; lIndex += 4) {
        __m128i pairs = Pack24Pairs(ToInt24<tRounding>(scaled, pfSrc + lIndex));
        UCHAR* pucBlock = pucDst + 3 * lIndex;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pucBlock), pairs);
        _mm_storeh_pi(reinterpret_cast<__m64*>(pucBlock + 6), _mm_castsi128_ps(pairs));
    }
    if (lIndex + 4 <= lCount) {
        __m128i pairs = Pack24Pairs(ToInt24<tRounding>(scaled, pfSrc + lIndex));
        UCHAR* pucBlock = pucDst + 3 * lIndex;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pucBlock), pairs);
        ULONGLONG ullLast = static_cast<ULONGLONG>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(pairs, pairs)));
        RtlCopyMemory(pucBlock + 6, &ullLast, 6);
        lIndex += 4;
    }
    DspRefFloatToInt24(pfSrc + lIndex, pucDst + 3 * lIndex, lCount - lIndex, lScale);
}

template <LONG tRounding>
VOID FloatToInt24Kernel(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale)
{
    if (DspIsExponentScale(lScale)) {
        FloatToInt24Loop<tRounding, true>(pfSrc, pucDst, lCount, lScale);
    } else {
        FloatToInt24Loop<tRounding, false>(pfSrc, pucDst, lCount, lScale);
    }
}

VOID Sse2FloatToInt24(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale)
{
    if (!IsSingleScale(lScale)) {
        DspRefFloatToInt24(pfSrc, pucDst, lCount, lScale);
    } else if (DspMxcsrRoundsToNearest()) {
        FloatToInt24Kernel<DSP_ROUND_HARDWARE_EVEN>(pfSrc, pucDst, lCount, lScale);
    } else {
        FloatToInt24Kernel<DSP_ROUND_NEAREST_EVEN>(pfSrc, pucDst, lCount, lScale);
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
