// AVX-512 kernels of the float to 16-, 24- and 32-bit conversions, for processors with AVX-512
// byte permutes (VBMI); the AVX-512 table takes every other kernel from the AVX2 file.
// With byte permutes across the whole register the 4-to-3 byte packing costs one
// instruction per 64 output bytes, where AVX2 needs a shuffle, a permute and a blend per
// 32 bytes; the conversions round to nearest by the instruction's own rounding control,
// whatever the MXCSR says; and masked loads and stores finish the tails without the
// scalar reference.
#include "dsp/DspKernels.h"

#if defined(__x86_64__)
// The compiler's own AVX-512 intrinsics start their results from a deliberately undefined
// register, which its flow analysis then reports as maybe uninitialized once inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#define DSP_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi")))

namespace {

// Byte j of output register k (of three, 192 bytes for 64 samples) is packed byte 64k + j,
// that is byte o % 3 of sample o / 3 of source block b, with o = (64k + j) % 48 and
// b = (64k + j) / 48. Source block b is the first operand of the two-register permute when
// b == k and the second when b == k + 1, whose bytes are numbered from 64.
struct PACK24_INDEXES {
    UCHAR aucIndex[3][64];
};

constexpr PACK24_INDEXES MakePack24Indexes()
{
    PACK24_INDEXES Indexes{};
    for (LONG lRegister = 0; lRegister < 3; ++lRegister) {
        for (LONG lByte = 0; lByte < 64; ++lByte) {
            LONG lPacked = 64 * lRegister + lByte;
            LONG lOffset = lPacked % 48;
            LONG lOperand = lPacked / 48 - lRegister;
            Indexes.aucIndex[lRegister][lByte] =
                static_cast<UCHAR>(64 * lOperand + 4 * (lOffset / 3) + lOffset % 3);
        }
    }
    return Indexes;
}

alignas(64) constexpr PACK24_INDEXES s_Pack24 = MakePack24Indexes();

struct Avx512To24 {
    __m512 factor;
    __m512 low;
    __m512 high;

    DSP_AVX512 explicit Avx512To24(LONG lScale)
        : factor(_mm512_set1_ps(DspPow2Single(-lScale))),
          low(_mm512_set1_ps(-8388608.0f)),
          high(_mm512_set1_ps(8388607.0f))
    {
    }

    // Sixteen samples scaled, clamped and rounded, one per dword. The clamps take the
    // sample as their second operand, which max and min return when it is NaN; the
    // conversion makes 0x80000000 of it, whose low three bytes are the 0 a NaN gives.
    // The rounding is ties to even by the instruction itself, whatever the MXCSR says.
    DSP_AVX512 __m512i operator()(__m512 v) const
    {
        v = _mm512_min_ps(high, _mm512_max_ps(low, _mm512_mul_ps(v, factor)));
        return _mm512_cvt_roundps_epi32(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
};

// Sixteen samples to 16-bit, rounded toward zero or to nearest with ties to even. Scaling
// through the exponent field clamps first and needs no NaN mask (see DspIsExponentScale);
// after a multiply, the one clamp is the upper one, since the saturating narrowing takes
// everything below -32768 (0x80000000 included) to -32768, and a NaN is cleared through
// the ordered mask.
template <bool tTruncate, bool tByExponent>
struct Avx512To16 {
    __m512 factor;
    __m512 low;
    __m512 high;
    __m512i exponent;

    DSP_AVX512 explicit Avx512To16(LONG lScale)
    {
        DSP_EXPONENT_SCALE Scale = DspExponentScale(tByExponent ? lScale : -1, -32768.0f, 32767.0f);
        factor = _mm512_set1_ps(DspPow2Single(-lScale));
        low = _mm512_set1_ps(Scale.fLow);
        high = _mm512_set1_ps(tByExponent ? Scale.fHigh : 32767.0f);
        exponent = _mm512_set1_epi32(Scale.lExponentBits);
    }

    DSP_AVX512 static __m512i Round(__m512 v)
    {
        if (tTruncate) {
            return _mm512_cvttps_epi32(v);
        }
        return _mm512_cvt_roundps_epi32(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }

    DSP_AVX512 __m256i operator()(__m512 v) const
    {
        if (tByExponent) {
            v = _mm512_min_ps(high, _mm512_max_ps(low, v));
            v = _mm512_castsi512_ps(_mm512_add_epi32(_mm512_castps_si512(v), exponent));
            return _mm512_cvtsepi32_epi16(Round(v));
        }
        v = _mm512_mul_ps(v, factor);
        __mmask16 kOrdered = _mm512_cmp_ps_mask(v, v, _CMP_ORD_Q);
        return _mm512_maskz_cvtsepi32_epi16(kOrdered, Round(_mm512_min_ps(high, v)));
    }
};

template <bool tTruncate, bool tByExponent>
DSP_AVX512 VOID FloatToInt16Loop(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lScale)
{
    const Avx512To16<tTruncate, tByExponent> convert(lScale);
    LONG lIndex = 0;
    for (; lIndex + 32 <= lCount; lIndex += 32) {
        __m256i t0 = convert(_mm512_loadu_ps(pfSrc + lIndex));
        __m256i t1 = convert(_mm512_loadu_ps(pfSrc + lIndex + 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(psDst + lIndex), t0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(psDst + lIndex + 16), t1);
    }
    for (; lIndex < lCount; lIndex += 16) {
        LONG lSamples = lCount - lIndex < 16 ? lCount - lIndex : 16;
        __mmask16 kSamples = static_cast<__mmask16>((1u << lSamples) - 1);
        __m256i t = convert(_mm512_maskz_loadu_ps(kSamples, pfSrc + lIndex));
        _mm256_mask_storeu_epi16(psDst + lIndex, kSamples, t);
    }
}

template <bool tTruncate>
DSP_AVX512 VOID FloatToInt16Kernel(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lScale)
{
    if (DspIsExponentScale(lScale)) {
        FloatToInt16Loop<tTruncate, true>(pfSrc, psDst, lCount, lScale);
    } else {
        FloatToInt16Loop<tTruncate, false>(pfSrc, psDst, lCount, lScale);
    }
}

// Sixteen samples to 32-bit: the conversion gives 0x80000000 below -2^31, the saturated
// value already; at 2^31 and above it is replaced by 0x7FFFFFFF, and a NaN by 0.
template <bool tTruncate>
DSP_AVX512 inline __m512i ToInt32(__m512 v, __m512 factor)
{
    v = _mm512_mul_ps(v, factor);
    __mmask16 kOrdered = _mm512_cmp_ps_mask(v, v, _CMP_ORD_Q);
    __mmask16 kHigh = _mm512_cmp_ps_mask(v, _mm512_set1_ps(2147483648.0f), _CMP_GE_OQ);
    __m512i t = Avx512To16<tTruncate, false>::Round(v);
    return _mm512_maskz_mov_epi32(kOrdered, _mm512_mask_mov_epi32(t, kHigh, _mm512_set1_epi32(0x7FFFFFFF)));
}

template <bool tTruncate>
DSP_AVX512 VOID FloatToInt32Loop(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lScale)
{
    const __m512 factor = _mm512_set1_ps(DspPow2Single(-lScale));
    LONG lIndex = 0;
    for (; lIndex + 32 <= lCount; lIndex += 32) {
        __m512i t0 = ToInt32<tTruncate>(_mm512_loadu_ps(pfSrc + lIndex), factor);
        __m512i t1 = ToInt32<tTruncate>(_mm512_loadu_ps(pfSrc + lIndex + 16), factor);
        _mm512_storeu_si512(plDst + lIndex, t0);
        _mm512_storeu_si512(plDst + lIndex + 16, t1);
    }
    for (; lIndex < lCount; lIndex += 16) {
        LONG lSamples = lCount - lIndex < 16 ? lCount - lIndex : 16;
        __mmask16 kSamples = static_cast<__mmask16>((1u << lSamples) - 1);
        __m512i t = ToInt32<tTruncate>(_mm512_maskz_loadu_ps(kSamples, pfSrc + lIndex), factor);
        _mm512_mask_storeu_epi32(plDst + lIndex, kSamples, t);
    }
}

} // namespace

DSP_AVX512 VOID DspAvx512FloatToInt32(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lRounding, LONG lScale)
{
    if (lScale < -126 || lScale > 126) {
        DspRefFloatToInt32(pfSrc, plDst, lCount, lRounding, lScale);
    } else if (lRounding == DSP_ROUND_TOWARD_ZERO) {
        FloatToInt32Loop<true>(pfSrc, plDst, lCount, lScale);
    } else if (lRounding == DSP_ROUND_NEAREST_EVEN) {
        FloatToInt32Loop<false>(pfSrc, plDst, lCount, lScale);
    } else {
        DspAvx2FloatToInt32(pfSrc, plDst, lCount, lRounding, lScale);
    }
}

// Ties away from zero have no rounding control of their own; the AVX2 kernel works them
// out from the fraction.
DSP_AVX512 VOID DspAvx512FloatToInt16(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lRounding, LONG lScale)
{
    if (lScale < -126 || lScale > 126) {
        DspRefFloatToInt16(pfSrc, psDst, lCount, lRounding, lScale);
    } else if (lRounding == DSP_ROUND_TOWARD_ZERO) {
        FloatToInt16Kernel<true>(pfSrc, psDst, lCount, lScale);
    } else if (lRounding == DSP_ROUND_NEAREST_EVEN) {
        FloatToInt16Kernel<false>(pfSrc, psDst, lCount, lScale);
    } else {
        DspAvx2FloatToInt16(pfSrc, psDst, lCount, lRounding, lScale);
    }
}

// Sixty-four samples make three whole 64-byte stores, each joining two converted blocks
// through one two-register byte permute. Blocks of sixteen that remain, and the last
// partial one, go through masked loads and stores of exactly their bytes, so nothing
// beyond either buffer is read or written.
DSP_AVX512 VOID DspAvx512FloatToInt24(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale)
{
    if (lScale < -126 || lScale > 126) {
        DspRefFloatToInt24(pfSrc, pucDst, lCount, lScale);
        return;
    }
    const Avx512To24 convert(lScale);
    const __m512i index0 = _mm512_load_si512(s_Pack24.aucIndex[0]);
    const __m512i index1 = _mm512_load_si512(s_Pack24.aucIndex[1]);
    const __m512i index2 = _mm512_load_si512(s_Pack24.aucIndex[2]);
    LONG lIndex = 0;
    for (; lIndex + 64 <= lCount; lIndex += 64) {
        __m512i t0 = convert(_mm512_loadu_ps(pfSrc + lIndex));
        __m512i t1 = convert(_mm512_loadu_ps(pfSrc + lIndex + 16));
        __m512i t2 = convert(_mm512_loadu_ps(pfSrc + lIndex + 32));
        __m512i t3 = convert(_mm512_loadu_ps(pfSrc + lIndex + 48));
        UCHAR* pucBlock = pucDst + 3 * lIndex;
        _mm512_storeu_si512(pucBlock, _mm512_permutex2var_epi8(t0, index0, t1));
        _mm512_storeu_si512(pucBlock + 64, _mm512_permutex2var_epi8(t1, index1, t2));
        _mm512_storeu_si512(pucBlock + 128, _mm512_permutex2var_epi8(t2, index2, t3));
    }
    for (; lIndex < lCount; lIndex += 16) {
        LONG lSamples = lCount - lIndex < 16 ? lCount - lIndex : 16;
        __mmask16 kSamples = static_cast<__mmask16>((1u << lSamples) - 1);
        __mmask64 kBytes = (1ull << (3 * lSamples)) - 1;
        __m512i t = convert(_mm512_maskz_loadu_ps(kSamples, pfSrc + lIndex));
        _mm512_mask_storeu_epi8(pucDst + 3 * lIndex, kBytes, _mm512_permutexvar_epi8(index0, t));
    }
}

#endif // __x86_64__
