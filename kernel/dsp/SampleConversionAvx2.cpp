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

// Loads eight samples scaled by 2^-lScale: multiplied, for the caller to clamp; or, for
// the exponents DspIsExponentScale accepts, clamped at the integer limits times 2^lScale
// and scaled through the exponent field. The clamps take the source as their second
// operand, which min and max return when it is NaN, so a NaN reaches the exponent add.
template <bool tByExponent>
struct Avx2Scaler {
    __m256 factor;
    __m256 low = _mm256_setzero_ps();
    __m256 high = _mm256_setzero_ps();
    __m256i exponent = _mm256_setzero_si256();

    DSP_AVX2 Avx2Scaler(LONG lScale, FLOAT fLow, FLOAT fHigh)
    {
        factor = _mm256_set1_ps(DspPow2Single(-lScale));
        if (tByExponent) {
            DSP_EXPONENT_SCALE Scale = DspExponentScale(lScale, fLow, fHigh);
            low = _mm256_set1_ps(Scale.fLow);
            high = _mm256_set1_ps(Scale.fHigh);
            exponent = _mm256_set1_epi32(Scale.lExponentBits);
        }
    }

    DSP_AVX2 __m256 operator()(const FLOAT* pfSrc) const
    {
        __m256 v = _mm256_loadu_ps(pfSrc);
        if (!tByExponent) {
            return _mm256_mul_ps(v, factor);
        }
        v = _mm256_min_ps(high, _mm256_max_ps(low, v));
        return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(v), exponent));
    }
};

// The 16-bit pack saturates everything below -32768 (0x80000000 included), so the only
// clamp needed is the upper one: 2^31 and above would come back as the most negative
// value. A NaN passes min unchanged (min returns its second operand then) and is cleared
// through the ordered mask at the end.
template <LONG tRounding>
DSP_AVX2 inline __m256i ToInt16Range(__m256 v)
{
    __m256i ordered = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_ORD_Q));
    v = _mm256_min_ps(_mm256_set1_ps(32767.0f), v);
    if (!DspIsProcessorRounding(tRounding)) {
        v = _mm256_max_ps(v, _mm256_set1_ps(-32768.0f));
    }
    return _mm256_and_si256(RoundToInt<tRounding>(v), ordered);
}

template <LONG tRounding, bool tByExponent>
DSP_AVX2 inline __m256i ToInt16(const Avx2Scaler<tByExponent>& scaled, const FLOAT* pfSrc)
{
    if (tByExponent) {
        return RoundToInt<tRounding>(scaled(pfSrc));
    }
    return ToInt16Range<tRounding>(scaled(pfSrc));
}

template <LONG tRounding, bool tByExponent>
DSP_AVX2 VOID FloatToInt16Loop(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lScale)
{
    const Avx2Scaler<tByExponent> scaled(lScale, -32768.0f, 32767.0f);
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    LONG lIndex = 0;
    for (; lIndex + 32 <= lCount; lIndex += 32) {
        __m256i t0 = ToInt16<tRounding>(scaled, pfSrc + lIndex);
        __m256i t1 = ToInt16<tRounding>(scaled, pfSrc + lIndex + 8);
        __m256i t2 = ToInt16<tRounding>(scaled, pfSrc + lIndex + 16);
        __m256i t3 = ToInt16<tRounding>(scaled, pfSrc + lIndex + 24);
        __m256i packed0 = _mm256_permutevar8x32_epi32(_mm256_packs_epi32(t0, t1), order);
        __m256i packed1 = _mm256_permutevar8x32_epi32(_mm256_packs_epi32(t2, t3), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(psDst + lIndex), packed0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(psDst + lIndex + 16), packed1);
    }
    for (; lIndex + 18 <= lCount; lIndex += 16) {
        __m256i t0 = ToInt16<tRounding>(scaled, pfSrc + lIndex);
        __m256i t1 = ToInt16<tRounding>(scaled, pfSrc + lIndex + 8);
        // The pack works per 128-bit lane; restore the element order across lanes.
        __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(t0, t1), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(psDst + lIndex), packed);
    }
    DspRefFloatToInt16(pfSrc + lIndex, psDst + lIndex, lCount - lIndex, DspRoundingOf(tRounding), lScale);
}

template <LONG tRounding>
DSP_AVX2 VOID FloatToInt16Kernel(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lScale)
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
DSP_AVX2 inline __m256i ToInt32Range(__m256 v)
{
    __m256i ordered = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_ORD_Q));
    __m256i high = _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ));
    __m256i t;
    if (DspIsProcessorRounding(tRounding)) {
        t = _mm256_xor_si256(RoundToInt<tRounding>(v), high);
    } else {
        t = RoundToInt<tRounding>(_mm256_max_ps(v, _mm256_set1_ps(-2147483648.0f)));
        t = _mm256_blendv_epi8(t, _mm256_set1_epi32(0x7FFFFFFF), high);
    }
    return _mm256_and_si256(t, ordered);
}

// The 32- and 24-bit kernels multiply at every scale: through the exponent field they
// measured slower here, the integer add then competing with their compares and shuffles
// for the same pipes.
template <LONG tRounding>
DSP_AVX2 VOID FloatToInt32Loop(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lScale)
{
    const Avx2Scaler<false> scaled(lScale, 0.0f, 0.0f);
    LONG lIndex = 0;
    for (; lIndex + 32 <= lCount; lIndex += 32) {
        __m256i t0 = ToInt32Range<tRounding>(scaled(pfSrc + lIndex));
        __m256i t1 = ToInt32Range<tRounding>(scaled(pfSrc + lIndex + 8));
        __m256i t2 = ToInt32Range<tRounding>(scaled(pfSrc + lIndex + 16));
        __m256i t3 = ToInt32Range<tRounding>(scaled(pfSrc + lIndex + 24));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(plDst + lIndex), t0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(plDst + lIndex + 8), t1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(plDst + lIndex + 16), t2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(plDst + lIndex + 24), t3);
    }
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(plDst + lIndex), ToInt32Range<tRounding>(scaled(pfSrc + lIndex)));
    }
    DspRefFloatToInt32(pfSrc + lIndex, plDst + lIndex, lCount - lIndex, DspRoundingOf(tRounding), lScale);
}

// The multiply by 2^-lScale is left out at scale 0 in a loop of its own, so no build
// depends on the compiler to take the test out of the loop.
template <bool tScaled>
DSP_AVX2 VOID Int16ToFloatLoop(const SHORT* psSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    const __m256 factor = _mm256_set1_ps(DspPow2Single(-lScale));
    LONG lIndex = 0;
    for (; lIndex + 18 <= lCount; lIndex += 16) {
        __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psSrc + lIndex));
        __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psSrc + lIndex + 8));
        __m256 f0 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(x0));
        __m256 f1 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(x1));
        if (tScaled) {
            f0 = _mm256_mul_ps(f0, factor);
            f1 = _mm256_mul_ps(f1, factor);
        }
        _mm256_storeu_ps(pfDst + lIndex, f0);
        _mm256_storeu_ps(pfDst + lIndex + 8, f1);
    }
    DspRefInt16ToFloat(psSrc + lIndex, pfDst + lIndex, lCount - lIndex, lScale);
}

DSP_AVX2 VOID Avx2Int16ToFloat(const SHORT* psSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    if (lScale != 0) {
        Int16ToFloatLoop<true>(psSrc, pfDst, lCount, lScale);
    } else {
        Int16ToFloatLoop<false>(psSrc, pfDst, lCount, lScale);
    }
}

} // namespace

DSP_AVX2 VOID DspAvx2FloatToInt16(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lRounding, LONG lScale)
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

namespace {

template <bool tScaled>
DSP_AVX2 VOID Int32ToFloatLoop(const LONG* plSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    const __m256 factor = _mm256_set1_ps(DspPow2Single(-lScale));
    LONG lIndex = 0;
    for (; lIndex + 16 <= lCount; lIndex += 16) {
        __m256 f0 = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(plSrc + lIndex)));
        __m256 f1 = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(plSrc + lIndex + 8)));
        if (tScaled) {
            f0 = _mm256_mul_ps(f0, factor);
            f1 = _mm256_mul_ps(f1, factor);
        }
        _mm256_storeu_ps(pfDst + lIndex, f0);
        _mm256_storeu_ps(pfDst + lIndex + 8, f1);
    }
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        __m256 f = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(plSrc + lIndex)));
        if (tScaled) {
            f = _mm256_mul_ps(f, factor);
        }
        _mm256_storeu_ps(pfDst + lIndex, f);
    }
    DspRefInt32ToFloat(plSrc + lIndex, pfDst + lIndex, lCount - lIndex, lScale);
}

DSP_AVX2 VOID Avx2Int32ToFloat(const LONG* plSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    if (lScale != 0) {
        Int32ToFloatLoop<true>(plSrc, pfDst, lCount, lScale);
    } else {
        Int32ToFloatLoop<false>(plSrc, pfDst, lCount, lScale);
    }
}

// Each sample lands in the top three bytes of its lane and the arithmetic shift
// sign-extends it. Lane 0 takes bytes 0..11 of a block of eight samples, lane 1 bytes
// 12..23. After the first block, one 32-byte load from 4 bytes before the block serves
// both lanes (lane 0 then holds bytes -4..11, lane 1 bytes 12..27); the bytes before the
// block are the source's own, and those after it while two more samples follow. The
// first block and those too near the end use two 16-byte loads inside their 24 bytes.
DSP_AVX2 inline __m256i Int24Block(__m256i x, __m256i spread)
{
    return _mm256_srai_epi32(_mm256_shuffle_epi8(x, spread), 8);
}

DSP_AVX2 VOID Avx2Int24ToFloat(const UCHAR* pucSrc, FLOAT* pfDst, LONG lCount)
{
    const __m256i spreadSplit = _mm256_setr_epi8(
        -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
        -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
    const __m256i spreadWide = _mm256_setr_epi8(
        -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15,
        -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    LONG lIndex = 0;
    if (lCount >= 8) {
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pucSrc));
        __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pucSrc + 8));
        _mm256_storeu_ps(pfDst, _mm256_cvtepi32_ps(Int24Block(_mm256_set_m128i(hi, lo), spreadSplit)));
        lIndex = 8;
    }
    // The second load reads 4 bytes past its block: two more samples must follow it.
    for (; lIndex + 18 <= lCount; lIndex += 16) {
        const UCHAR* pucBlock = pucSrc + 3 * lIndex;
        __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pucBlock - 4));
        __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pucBlock + 20));
        _mm256_storeu_ps(pfDst + lIndex, _mm256_cvtepi32_ps(Int24Block(x0, spreadWide)));
        _mm256_storeu_ps(pfDst + lIndex + 8, _mm256_cvtepi32_ps(Int24Block(x1, spreadWide)));
    }
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        const UCHAR* pucBlock = pucSrc + 3 * lIndex;
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pucBlock));
        __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pucBlock + 8));
        _mm256_storeu_ps(pfDst + lIndex, _mm256_cvtepi32_ps(Int24Block(_mm256_set_m128i(hi, lo), spreadSplit)));
    }
    DspRefInt24ToFloat(pucSrc + 3 * lIndex, pfDst + lIndex, lCount - lIndex);
}

} // namespace

DSP_AVX2 VOID DspAvx2FloatToInt32(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lRounding, LONG lScale)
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

namespace {

// Clamped, rounded and squeezed: the low three bytes of each lane go to the bottom 12
// bytes of their 128-bit half, so as dwords the register reads a0 a1 a2 0 b0 b1 b2 0,
// with a and b the two halves' four samples. A NaN stays NaN through max/min (they return
// their second operand then), converts to 0x80000000 and leaves 0 in the kept bytes.
template <LONG tRounding>
DSP_AVX2 inline __m256i ToLanes24(const Avx2Scaler<false>& scaled, const FLOAT* pfSrc)
{
    const __m256i squeeze = _mm256_setr_epi8(
        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    __m256 v = scaled(pfSrc);
    v = _mm256_min_ps(_mm256_set1_ps(8388607.0f), _mm256_max_ps(_mm256_set1_ps(-8388608.0f), v));
    return _mm256_shuffle_epi8(RoundToInt<tRounding>(v), squeeze);
}

// Eight samples' 24 bytes at the bottom of the register.
template <LONG tRounding>
DSP_AVX2 inline __m256i ToPacked24(const Avx2Scaler<false>& scaled, const FLOAT* pfSrc)
{
    return _mm256_permutevar8x32_epi32(ToLanes24<tRounding>(scaled, pfSrc), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
}

// Thirty-two samples make 96 bytes, three whole 32-byte stores: each squeezed register is
// permuted so that its six dwords of data sit where the stores need them, and neighbours
// are joined by dword blends. Fewer stores than one per eight samples, and none of them
// overlaps another or crosses a cache line when the destination is 32-byte aligned. The
// blocks of eight that remain use one 32-byte store that runs 8 bytes into the next
// block, which the next store overwrites; the last block is stored exactly, so nothing
// beyond the destination is touched.
template <LONG tRounding>
DSP_AVX2 VOID FloatToInt24Loop(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale)
{
    const Avx2Scaler<false> scaled(lScale, 0.0f, 0.0f);
    const __m256i place0 = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    const __m256i place1 = _mm256_setr_epi32(2, 4, 5, 6, 3, 7, 0, 1);
    const __m256i place2 = _mm256_setr_epi32(5, 6, 3, 7, 0, 1, 2, 4);
    const __m256i place3 = _mm256_setr_epi32(3, 7, 0, 1, 2, 4, 5, 6);
    LONG lIndex = 0;
    for (; lIndex + 32 <= lCount; lIndex += 32) {
        __m256i t0 = ToLanes24<tRounding>(scaled, pfSrc + lIndex);
        __m256i t1 = ToLanes24<tRounding>(scaled, pfSrc + lIndex + 8);
        __m256i t2 = ToLanes24<tRounding>(scaled, pfSrc + lIndex + 16);
        __m256i t3 = ToLanes24<tRounding>(scaled, pfSrc + lIndex + 24);
        t0 = _mm256_permutevar8x32_epi32(t0, place0);
        t1 = _mm256_permutevar8x32_epi32(t1, place1);
        t2 = _mm256_permutevar8x32_epi32(t2, place2);
        t3 = _mm256_permutevar8x32_epi32(t3, place3);
        UCHAR* pucBlock = pucDst + 3 * lIndex;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pucBlock), _mm256_blend_epi32(t0, t1, 0xC0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pucBlock + 32), _mm256_blend_epi32(t1, t2, 0xF0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pucBlock + 64), _mm256_blend_epi32(t2, t3, 0xFC));
    }
    for (; lIndex + 16 <= lCount; lIndex += 8) {
        __m256i t = ToPacked24<tRounding>(scaled, pfSrc + lIndex);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pucDst + 3 * lIndex), t);
    }
    for (; lIndex + 8 <= lCount; lIndex += 8) {
        __m256i t = ToPacked24<tRounding>(scaled, pfSrc + lIndex);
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
    for (; lIndex + 18 <= lCount; lIndex += 16) {
        _mm256_storeu_ps(pfBuffer + lIndex, _mm256_mul_ps(_mm256_loadu_ps(pfBuffer + lIndex), factor));
        _mm256_storeu_ps(pfBuffer + lIndex + 8, _mm256_mul_ps(_mm256_loadu_ps(pfBuffer + lIndex + 8), factor));
    }
    DspRefMultiply(fFactor, pfBuffer + lIndex, lCount - lIndex);
}

// Transposes two 4x4 blocks at once, one per 128-bit lane: lane l of r0..r3 holds rows
// 4l..4l+3 of an 8x4 block, and afterwards lane l of r0..r3 holds its columns.
DSP_AVX2 inline VOID TransposeLanes4x4(__m256& r0, __m256& r1, __m256& r2, __m256& r3)
{
    __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    r0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    r1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    r2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    r3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// Two 4-float halves from two addresses in one register.
DSP_AVX2 inline __m256 LoadHalves(const FLOAT* pfLow, const FLOAT* pfHigh)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(pfLow)), _mm_loadu_ps(pfHigh), 1);
}

DSP_AVX2 inline VOID StoreHalves(FLOAT* pfLow, FLOAT* pfHigh, __m256 v)
{
    _mm_storeu_ps(pfLow, _mm256_castps256_ps128(v));
    _mm_storeu_ps(pfHigh, _mm256_extractf128_ps(v, 1));
}

// Eight frames of eight channels per step, as an 8x8 transpose: the rows' halves are
// loaded so that frames 0..3 sit in the low lanes and frames 4..7 in the high lanes, and
// two lane-wise 4x4 transposes then leave each channel's eight frames in one register.
// The channel pointers live in locals: the stores through them cannot change them.
DSP_AVX2 LONG Avx2Deinterleave8(const FLOAT* pfSrc, LONG lFrames, FLOAT* const* ppfDst)
{
    FLOAT* apfDst[8];
    for (LONG lChannel = 0; lChannel < 8; ++lChannel) {
        apfDst[lChannel] = ppfDst[lChannel];
    }
    LONG lFrame = 0;
    for (; lFrame + 8 <= lFrames; lFrame += 8) {
        const FLOAT* pfRow = pfSrc + 8 * lFrame;
        __m256 a0 = LoadHalves(pfRow, pfRow + 32);
        __m256 a1 = LoadHalves(pfRow + 8, pfRow + 40);
        __m256 a2 = LoadHalves(pfRow + 16, pfRow + 48);
        __m256 a3 = LoadHalves(pfRow + 24, pfRow + 56);
        __m256 b0 = LoadHalves(pfRow + 4, pfRow + 36);
        __m256 b1 = LoadHalves(pfRow + 12, pfRow + 44);
        __m256 b2 = LoadHalves(pfRow + 20, pfRow + 52);
        __m256 b3 = LoadHalves(pfRow + 28, pfRow + 60);
        TransposeLanes4x4(a0, a1, a2, a3);
        TransposeLanes4x4(b0, b1, b2, b3);
        _mm256_storeu_ps(apfDst[0] + lFrame, a0);
        _mm256_storeu_ps(apfDst[1] + lFrame, a1);
        _mm256_storeu_ps(apfDst[2] + lFrame, a2);
        _mm256_storeu_ps(apfDst[3] + lFrame, a3);
        _mm256_storeu_ps(apfDst[4] + lFrame, b0);
        _mm256_storeu_ps(apfDst[5] + lFrame, b1);
        _mm256_storeu_ps(apfDst[6] + lFrame, b2);
        _mm256_storeu_ps(apfDst[7] + lFrame, b3);
    }
    return lFrame;
}

DSP_AVX2 LONG Avx2Interleave8(const FLOAT* const* ppfSrc, LONG lFrames, FLOAT* pfDst)
{
    const FLOAT* apfSrc[8];
    for (LONG lChannel = 0; lChannel < 8; ++lChannel) {
        apfSrc[lChannel] = ppfSrc[lChannel];
    }
    LONG lFrame = 0;
    for (; lFrame + 8 <= lFrames; lFrame += 8) {
        __m256 a0 = _mm256_loadu_ps(apfSrc[0] + lFrame);
        __m256 a1 = _mm256_loadu_ps(apfSrc[1] + lFrame);
        __m256 a2 = _mm256_loadu_ps(apfSrc[2] + lFrame);
        __m256 a3 = _mm256_loadu_ps(apfSrc[3] + lFrame);
        __m256 b0 = _mm256_loadu_ps(apfSrc[4] + lFrame);
        __m256 b1 = _mm256_loadu_ps(apfSrc[5] + lFrame);
        __m256 b2 = _mm256_loadu_ps(apfSrc[6] + lFrame);
        __m256 b3 = _mm256_loadu_ps(apfSrc[7] + lFrame);
        TransposeLanes4x4(a0, a1, a2, a3);
        TransposeLanes4x4(b0, b1, b2, b3);
        FLOAT* pfRow = pfDst + 8 * lFrame;
        StoreHalves(pfRow, pfRow + 32, a0);
        StoreHalves(pfRow + 4, pfRow + 36, b0);
        StoreHalves(pfRow + 8, pfRow + 40, a1);
        StoreHalves(pfRow + 12, pfRow + 44, b1);
        StoreHalves(pfRow + 16, pfRow + 48, a2);
        StoreHalves(pfRow + 20, pfRow + 52, b2);
        StoreHalves(pfRow + 24, pfRow + 56, a3);
        StoreHalves(pfRow + 28, pfRow + 60, b3);
    }
    return lFrame;
}

// Stereo, eight frames per step: the in-lane shuffle leaves frames in the order
// 0 1 4 5 | 2 3 6 7, which one cross-lane permute puts right.
DSP_AVX2 LONG Avx2Deinterleave2(const FLOAT* pfSrc, LONG lFrames, FLOAT* const* ppfDst)
{
    FLOAT* pfLeft = ppfDst[0];
    FLOAT* pfRight = ppfDst[1];
    LONG lFrame = 0;
    for (; lFrame + 8 <= lFrames; lFrame += 8) {
        __m256 a = _mm256_loadu_ps(pfSrc + 2 * lFrame);
        __m256 b = _mm256_loadu_ps(pfSrc + 2 * lFrame + 8);
        __m256 l = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        __m256 r = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        l = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(l), _MM_SHUFFLE(3, 1, 2, 0)));
        r = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), _MM_SHUFFLE(3, 1, 2, 0)));
        _mm256_storeu_ps(pfLeft + lFrame, l);
        _mm256_storeu_ps(pfRight + lFrame, r);
    }
    return lFrame;
}

DSP_AVX2 LONG Avx2Interleave2(const FLOAT* const* ppfSrc, LONG lFrames, FLOAT* pfDst)
{
    const FLOAT* pfLeft = ppfSrc[0];
    const FLOAT* pfRight = ppfSrc[1];
    LONG lFrame = 0;
    for (; lFrame + 8 <= lFrames; lFrame += 8) {
        __m256 l = _mm256_loadu_ps(pfLeft + lFrame);
        __m256 r = _mm256_loadu_ps(pfRight + lFrame);
        __m256 lo = _mm256_unpacklo_ps(l, r);   // frames 0 1 | 4 5
        __m256 hi = _mm256_unpackhi_ps(l, r);   // frames 2 3 | 6 7
        _mm256_storeu_ps(pfDst + 2 * lFrame, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(pfDst + 2 * lFrame + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    return lFrame;
}

// The AVX2 steps take whole blocks of eight frames; what is left, and the channel counts
// without a wide transpose, go to the SSE2 kernels with the pointers moved past the done
// frames.
VOID Avx2Deinterleave(const FLOAT* pfSrc, LONG lChannels, LONG lFrames, FLOAT* const* ppfDst)
{
    LONG lDone = 0;
    if (lChannels == 2) {
        lDone = Avx2Deinterleave2(pfSrc, lFrames, ppfDst);
    } else if (lChannels == 8) {
        lDone = Avx2Deinterleave8(pfSrc, lFrames, ppfDst);
    }
    if (lDone == 0) {
        DspSse2Deinterleave(pfSrc, lChannels, lFrames, ppfDst);
    } else if (lDone < lFrames) {
        FLOAT* apfRest[8];
        for (LONG lChannel = 0; lChannel < lChannels; ++lChannel) {
            apfRest[lChannel] = ppfDst[lChannel] + lDone;
        }
        DspSse2Deinterleave(pfSrc + lDone * lChannels, lChannels, lFrames - lDone, apfRest);
    }
}

VOID Avx2Interleave(const FLOAT* const* ppfSrc, LONG lChannels, LONG lFrames, FLOAT* pfDst)
{
    LONG lDone = 0;
    if (lChannels == 2) {
        lDone = Avx2Interleave2(ppfSrc, lFrames, pfDst);
    } else if (lChannels == 8) {
        lDone = Avx2Interleave8(ppfSrc, lFrames, pfDst);
    }
    if (lDone == 0) {
        DspSse2Interleave(ppfSrc, lChannels, lFrames, pfDst);
    } else if (lDone < lFrames) {
        const FLOAT* apfRest[8];
        for (LONG lChannel = 0; lChannel < lChannels; ++lChannel) {
            apfRest[lChannel] = ppfSrc[lChannel] + lDone;
        }
        DspSse2Interleave(apfRest, lChannels, lFrames - lDone, pfDst + lDone * lChannels);
    }
}

} // namespace

const DSP_KERNELS g_DspAvx2Kernels = {
    Avx2Int16ToFloat,
    DspAvx2FloatToInt16,
    Avx2Int32ToFloat,
    Avx2Int24ToFloat,
    DspAvx2FloatToInt32,
    Avx2FloatToInt24,
    Avx2Multiply,
    Avx2Deinterleave,
    Avx2Interleave,
};

// The AVX-512 table differs only where the wider registers pay: the conversions from
// float to integers.
const DSP_KERNELS g_DspAvx512Kernels = {
    Avx2Int16ToFloat,
    DspAvx512FloatToInt16,
    Avx2Int32ToFloat,
    Avx2Int24ToFloat,
    DspAvx512FloatToInt32,
    DspAvx512FloatToInt24,
    Avx2Multiply,
    Avx2Deinterleave,
    Avx2Interleave,
};

#endif // __x86_64__
