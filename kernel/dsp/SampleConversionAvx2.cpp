// AVX2 kernels of the sample conversion primitives, chosen at run time on processors that
// have AVX2. Same arithmetic as the SSE2 kernels, eight lanes wide. The target is AVX2
// alone, without FMA, so the compiler cannot fuse a multiply into an add and change a
// rounding.
#include "dsp/DspKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define DSP_AVX2 __attribute__((target("avx2")))

namespace {

inline bool IsSingleScale(LONG lScale)
{
    return lScale >= -126 && lScale <= 126;
}

DSP_AVX2 inline __m256 ZeroNaN(__m256 v)
{
    return _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
}

template <LONG tRounding>
DSP_AVX2 inline __m256i RoundToInt(__m256 v)
{
    if (tRounding == DSP_ROUND_HARDWARE_EVEN) {
        return _mm256_cvtps_epi32(v);
    }
    __m256i t = _mm256_cvttps_epi32(v);
    if (tRounding == DSP_ROUND_TOWARD_ZERO) {
        return t;
    }
    const __m256 fHalf = _mm256_set1_ps(0.5f);
    __m256 fraction = _mm256_sub_ps(v, _mm256_cvtepi32_ps(t));
    __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), fraction);
    __m256i up;
    if (tRounding == DSP_ROUND_NEAREST_EVEN) {
        const __m256i one = _mm256_set1_epi32(1);
        __m256i tie = _mm256_castps_si256(_mm256_cmp_ps(magnitude, fHalf, _CMP_EQ_OQ));
        tie = _mm256_and_si256(tie, _mm256_cmpeq_epi32(_mm256_and_si256(t, one), one));
        up = _mm256_or_si256(_mm256_castps_si256(_mm256_cmp_ps(magnitude, fHalf, _CMP_GT_OQ)), tie);
    } else {
        up = _mm256_castps_si256(_mm256_cmp_ps(magnitude, fHalf, _CMP_GE_OQ));
    }
    __m256i step = _mm256_or_si256(_mm256_srai_epi32(_mm256_castps_si256(fraction), 31), _mm256_set1_epi32(1));
    return _mm256_add_epi32(t, _mm256_and_si256(up, step));
}

template <LONG tRounding>
DSP_AVX2 inline __m256i ToInt16Range(__m256 v)
{
    v = _mm256_min_ps(_mm256_max_ps(ZeroNaN(v), _mm256_set1_ps(-32768.0f)), _mm256_set1_ps(32767.0f));
    return RoundToInt<tRounding>(v);
}

template <LONG tRounding>
DSP_AVX2 VOID FloatToInt16Loop(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lScale)
{
    const __m256 factor = _mm256_set1_ps(DspPow2Single(-lScale));
    LONG lIndex = 0;
    for (; lIndex + 16 <= lCount; lIndex += 16) {
        __m256i t0 = ToInt16Range<tRounding>(_mm256_mul_ps(_mm256_loadu_ps(pfSrc + lIndex), factor));
        __m256i t1 = ToInt16Range<tRounding>(_mm256_mul_ps(_mm256_loadu_ps(pfSrc + lIndex + 8), factor));
        // The pack works per 128-bit lane; restore the element order across lanes.
        __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(t0, t1), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(psDst + lIndex), packed);
    }
    DspRefFloatToInt16(pfSrc + lIndex, psDst + lIndex, lCount - lIndex, DspRoundingOf(tRounding), lScale);
}

template <LONG tRounding>
DSP_AVX2 inline __m256i ToInt32Range(__m256 v)
{
    v = ZeroNaN(v);
    __m256i high = _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ));
    __m256i t = RoundToInt<tRounding>(_mm256_max_ps(v, _mm256_set1_ps(-2147483648.0f)));
    return _mm256_blendv_epi8(t, _mm256_set1_epi32(0x7FFFFFFF), high);
}

template <LONG tRounding>
DSP_AVX2 VOID FloatToInt32Loop(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lScale)
{
    const __m256 factor = _mm256_set1_ps(DspPow2Single(-lScale));
    LONG lIndex = 0;
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        __m256i t = ToInt32Range<tRounding>(_mm256_mul_ps(_mm256_loadu_ps(pfSrc + lIndex), factor));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(plDst + lIndex), t);
    }
    DspRefFloatToInt32(pfSrc + lIndex, plDst + lIndex, lCount - lIndex, DspRoundingOf(tRounding), lScale);
}

DSP_AVX2 VOID Avx2Int16ToFloat(const SHORT* psSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    const __m256 factor = _mm256_set1_ps(DspPow2Single(-lScale));
    LONG lIndex = 0;
    for (; lIndex + 16 <= lCount; lIndex += 16) {
        __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psSrc + lIndex));
        __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psSrc + lIndex + 8));
        __m256 f0 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(x0));
        __m256 f1 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(x1));
        if (lScale != 0) {
            f0 = _mm256_mul_ps(f0, factor);
            f1 = _mm256_mul_ps(f1, factor);
        }
        _mm256_storeu_ps(pfDst + lIndex, f0);
        _mm256_storeu_ps(pfDst + lIndex + 8, f1);
    }
    DspRefInt16ToFloat(psSrc + lIndex, pfDst + lIndex, lCount - lIndex, lScale);
}

DSP_AVX2 VOID Avx2FloatToInt16(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lRounding, LONG lScale)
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

DSP_AVX2 VOID Avx2Int32ToFloat(const LONG* plSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    const __m256 factor = _mm256_set1_ps(DspPow2Single(-lScale));
    LONG lIndex = 0;
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        __m256 f = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(plSrc + lIndex)));
        if (lScale != 0) {
            f = _mm256_mul_ps(f, factor);
        }
        _mm256_storeu_ps(pfDst + lIndex, f);
    }
    DspRefInt32ToFloat(plSrc + lIndex, pfDst + lIndex, lCount - lIndex, lScale);
}

DSP_AVX2 VOID Avx2Int24ToFloat(const UCHAR* pucSrc, FLOAT* pfDst, LONG lCount)
{
    // Lane 0 takes bytes 0..11 of the block from a load at 0, lane 1 bytes 12..23 from a
    // load at 8, so every load stays inside the 24 bytes of the eight samples. Each sample
    // lands in the top three bytes of its lane and the arithmetic shift sign-extends it.
    const __m256i spread = _mm256_setr_epi8(
        -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
        -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
    LONG lIndex = 0;
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        const UCHAR* pucBlock = pucSrc + 3 * lIndex;
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pucBlock));
        __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pucBlock + 8));
        __m256i x = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
        _mm256_storeu_ps(pfDst + lIndex, _mm256_cvtepi32_ps(_mm256_srai_epi32(x, 8)));
    }
    DspRefInt24ToFloat(pucSrc + 3 * lIndex, pfDst + lIndex, lCount - lIndex);
}

DSP_AVX2 VOID Avx2FloatToInt32(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lRounding, LONG lScale)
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

template <LONG tRounding>
DSP_AVX2 VOID FloatToInt24Loop(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale)
{
    const __m256 factor = _mm256_set1_ps(DspPow2Single(-lScale));
    const __m256 fLow = _mm256_set1_ps(-8388608.0f);
    const __m256 fHigh = _mm256_set1_ps(8388607.0f);
    // Low three bytes of each lane to the bottom 12 bytes of its 128-bit half, then the
    // two halves' 12 bytes next to each other.
    const __m256i squeeze = _mm256_setr_epi8(
        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    LONG lIndex = 0;
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        __m256 v = _mm256_mul_ps(_mm256_loadu_ps(pfSrc + lIndex), factor);
        // A NaN stays NaN through max/min (they return their second operand then), converts
        // to 0x80000000 and leaves 0 in the three bytes that are kept.
        v = _mm256_min_ps(fHigh, _mm256_max_ps(fLow, v));
        __m256i t = RoundToInt<tRounding>(v);
        t = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(t, squeeze), join);
        UCHAR* pucBlock = pucDst + 3 * lIndex;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pucBlock), _mm256_castsi256_si128(t));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pucBlock + 16), _mm256_extracti128_si256(t, 1));
    }
    DspRefFloatToInt24(pfSrc + lIndex, pucDst + 3 * lIndex, lCount - lIndex, lScale);
}

DSP_AVX2 VOID Avx2FloatToInt24(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale)
{
    if (!IsSingleScale(lScale)) {
        DspRefFloatToInt24(pfSrc, pucDst, lCount, lScale);
    } else if (DspMxcsrRoundsToNearest()) {
        FloatToInt24Loop<DSP_ROUND_HARDWARE_EVEN>(pfSrc, pucDst, lCount, lScale);
    } else {
        FloatToInt24Loop<DSP_ROUND_NEAREST_EVEN>(pfSrc, pucDst, lCount, lScale);
    }
}

DSP_AVX2 VOID Avx2Multiply(FLOAT fFactor, FLOAT* pfBuffer, LONG lCount)
{
    const __m256 factor = _mm256_set1_ps(fFactor);
    LONG lIndex = 0;
    for (; lIndex + 16 <= lCount; lIndex += 16) {
        _mm256_storeu_ps(pfBuffer + lIndex, _mm256_mul_ps(_mm256_loadu_ps(pfBuffer + lIndex), factor));
        _mm256_storeu_ps(pfBuffer + lIndex + 8, _mm256_mul_ps(_mm256_loadu_ps(pfBuffer + lIndex + 8), factor));
    }
    DspRefMultiply(fFactor, pfBuffer + lIndex, lCount - lIndex);
}

} // namespace

const DSP_KERNELS g_DspAvx2Kernels = {
    Avx2Int16ToFloat,
    Avx2FloatToInt16,
    Avx2Int32ToFloat,
    Avx2Int24ToFloat,
    Avx2FloatToInt32,
    Avx2FloatToInt24,
    Avx2Multiply,
    DspSse2Deinterleave,
    DspSse2Interleave,
};

#endif // __x86_64__
