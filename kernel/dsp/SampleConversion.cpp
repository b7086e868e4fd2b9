// Entry points of the sample conversion primitives: argument checks, scale limits, the
// choice between the reference and the vector kernels, and the two power routines.
#include "dsp/DspKernels.h"

namespace {

// 10^(k/200) for k = 0..200, each the single nearest to the exact value. Decibel-to-gain
// conversions go through this table so a gain never depends on a math library.
const FLOAT s_TenthPowers[201] = {
    1.0f, 1.01157951f, 1.02329302f, 1.03514218f, 1.04712856f,
    1.05925369f, 1.07151926f, 1.08392692f, 1.09647822f, 1.10917485f,
    1.12201846f, 1.13501084f, 1.14815366f, 1.1614486f, 1.17489755f,
    1.18850219f, 1.20226443f, 1.21618605f, 1.23026872f, 1.24451458f,
    1.25892544f, 1.27350307f, 1.28824949f, 1.30316675f, 1.31825674f,
    1.33352149f, 1.3489629f, 1.36458313f, 1.38038421f, 1.39636838f,
    1.41253757f, 1.42889392f, 1.44543982f, 1.46217716f, 1.47910833f,
    1.49623561f, 1.51356125f, 1.53108752f, 1.54881656f, 1.56675112f,
    1.58489323f, 1.60324538f, 1.62181008f, 1.64058971f, 1.65958691f,
    1.67880404f, 1.69824362f, 1.71790838f, 1.73780084f, 1.7579236f,
    1.77827942f, 1.79887092f, 1.81970084f, 1.84077203f, 1.86208713f,
    1.88364911f, 1.90546072f, 1.92752492f, 1.9498446f, 1.97242272f,
    1.99526227f, 2.01836634f, 2.04173803f, 2.0653801f, 2.0892961f,
    2.11348915f, 2.1379621f, 2.16271853f, 2.18776155f, 2.21309471f,
    2.23872113f, 2.26464438f, 2.29086757f, 2.31739473f, 2.34422874f,
    2.37137365f, 2.39883304f, 2.42660999f, 2.45470881f, 2.48313308f,
    2.51188636f, 2.54097271f, 2.57039571f, 2.60015965f, 2.6302681f,
    2.66072512f, 2.69153476f, 2.72270131f, 2.75422859f, 2.78612113f,
    2.81838298f, 2.85101819f, 2.88403153f, 2.91742706f, 2.95120931f,
    2.98538256f, 3.01995182f, 3.05492115f, 3.09029531f, 3.12607932f,
    3.1622777f, 3.19889522f, 3.23593664f, 3.27340698f, 3.31131124f,
    3.34965444f, 3.38844156f, 3.42767787f, 3.4673686f, 3.50751877f,
    3.54813385f, 3.58921933f, 3.63078046f, 3.67282295f, 3.7153523f,
    3.75837398f, 3.80189395f, 3.8459177f, 3.89045143f, 3.93550086f,
    3.98107171f, 4.02717018f, 4.07380295f, 4.12097502f, 4.16869402f,
    4.2169652f, 4.26579523f, 4.31519079f, 4.36515856f, 4.41570425f,
    4.46683598f, 4.51855946f, 4.57088184f, 4.62381029f, 4.67735147f,
    4.73151255f, 4.78630114f, 4.84172344f, 4.89778805f, 4.95450211f,
    5.01187229f, 5.06990719f, 5.12861395f, 5.1880002f, 5.24807453f,
    5.30884457f, 5.37031794f, 5.43250322f, 5.49540854f, 5.55904245f,
    5.62341309f, 5.68852949f, 5.7543993f, 5.82103205f, 5.88843632f,
    5.95662165f, 6.02559566f, 6.09536886f, 6.16594982f, 6.23734856f,
    6.30957365f, 6.38263464f, 6.45654249f, 6.53130531f, 6.60693455f,
    6.68343925f, 6.76082993f, 6.83911657f, 6.91830969f, 6.99841976f,
    7.07945776f, 7.16143417f, 7.24435949f, 7.32824516f, 7.41310263f,
    7.4989419f, 7.58577585f, 7.67361498f, 7.7624712f, 7.85235643f,
    7.94328213f, 8.03526115f, 8.12830544f, 8.22242641f, 8.31763744f,
    8.41395187f, 8.5113802f, 8.60993767f, 8.70963573f, 8.8104887f,
    8.91250896f, 9.01571178f, 9.1201086f, 9.22571468f, 9.33254337f,
    9.44060898f, 9.5499258f, 9.66050911f, 9.77237225f, 9.88553047f,
    10.0f,
};

// Powers of two 2^0 through 2^15, indexed by the rounded exponent in PowerTable; any exponent that
// rounds outside 0..15 gets 0 there instead of an entry.
const FLOAT s_PowersOfTwo[16] = {
    1.0f, 2.0f, 4.0f, 8.0f, 16.0f, 32.0f, 64.0f, 128.0f,
    256.0f, 512.0f, 1024.0f, 2048.0f, 4096.0f, 8192.0f, 16384.0f, 32768.0f,
};

// Stays null until the first call of Kernels or DspSelectImplementation; after that it only
// changes through DspSelectImplementation, so every conversion uses whichever table was last
// published.
const DSP_KERNELS* g_pDspKernels = nullptr;   // chosen on first use
// Written together with g_pDspKernels, in the same order each time, so that it names the table the
// conversions use once a table has been published.
DSP_IMPLEMENTATION g_DspImplementation = DspImplementationReference;

// Returns the kernel table for an implementation, or null when this build or processor cannot run
// it; on x86-64 only the AVX2 and AVX-512 cases can return null.
const DSP_KERNELS* KernelsOf(DSP_IMPLEMENTATION Implementation)
{
    switch (Implementation) {
    case DspImplementationReference:
        return &g_DspReferenceKernels;
#if defined(__x86_64__)
    case DspImplementationSse2:
        return &g_DspSse2Kernels;
    case DspImplementationAvx2:
        // Fills in the processor data that __builtin_cpu_supports reads, so the feature test below
        // reports the processor actually present.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? &g_DspAvx2Kernels : nullptr;
    case DspImplementationAvx512:
        // The processor check also covers the operating system's saving of the wider state.
        __builtin_cpu_init();
        // All five features must be present; lacking any one gives null, and
        // DspGetBestImplementation then falls back to AVX2.
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                       __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                       __builtin_cpu_supports("avx512vbmi")
                   ? &g_DspAvx512Kernels
                   : nullptr;
#endif
    // Non-x86-64 builds reach this for every vector implementation, which leaves the reference
    // table as their only choice.
    default:
        return nullptr;
    }
}

// Two threads racing through the first use store the same table, so a relaxed
// publication is enough.
const DSP_KERNELS* Kernels()
{
    // First use picks the best implementation and publishes it; a table already chosen by
    // DspSelectImplementation is kept as it is.
    const DSP_KERNELS* pKernels = __atomic_load_n(&g_pDspKernels, __ATOMIC_ACQUIRE);
    if (pKernels == nullptr) {
        DSP_IMPLEMENTATION Best = DspGetBestImplementation();
        pKernels = KernelsOf(Best);
        // The implementation is stored before the table is published, so a reader that sees the
        // table also sees a matching implementation value.
        __atomic_store_n(&g_DspImplementation, Best, __ATOMIC_RELAXED);
        __atomic_store_n(&g_pDspKernels, pKernels, __ATOMIC_RELEASE);
    }
#if defined(__x86_64__)
    // Every conversion comes through here, so this one check covers all AVX kernels:
    // at DISPATCH_LEVEL their caller must have saved the extended processor state.
    if (pKernels == &g_DspAvx2Kernels) {
        // Reports to the platform code the extended state components the chosen table uses; the
        // SSE2 and reference tables report nothing.
        PlatformNoteExtendedStateUse(XSTATE_MASK_AVX);
    } else if (pKernels == &g_DspAvx512Kernels) {
        PlatformNoteExtendedStateUse(XSTATE_MASK_AVX | XSTATE_MASK_AVX512);
    }
#endif
    // Never null: DspGetBestImplementation only returns implementations whose table exists.
    return pKernels;
}

// Tells whether a value from a single-precision exponent is a whole number; magnitudes of 2^24 and
// above are integers with no fraction bits left.
bool IsIntegral(DOUBLE dValue)
{
    if (dValue >= 16777216.0 || dValue <= -16777216.0) {
        return true;   // every single of this magnitude is an even integer
    }
    // Below 2^24 the value fits a LONG, so truncation and comparison detect a fraction; for
    // example, 2.5 becomes 2, which does not equal 2.5.
    return static_cast<DOUBLE>(static_cast<LONG>(dValue)) == dValue;
}

// Magnitudes of 2^24 and above are even, so they are ruled out before the low bit is tested; for
// example, 3.0 gives 3, which is odd, and -4.0 gives -4, which is even.
bool IsOddIntegral(DOUBLE dValue)
{
    return dValue < 16777216.0 && dValue > -16777216.0 && IsIntegral(dValue) &&
           (static_cast<LONG>(dValue) & 1) != 0;
}

// log2 of a positive finite double: x = m * 2^e with m in [sqrt(1/2), sqrt(2)), and
// log2(m) = 2/ln(2) * atanh((m - 1) / (m + 1)) by its odd series.
DOUBLE Log2Positive(DOUBLE dValue)
{
    ULONGLONG ullBits;
    __builtin_memcpy(&ullBits, &dValue, sizeof(ullBits));
    // The biased exponent field of the double; zero means a subnormal value here, since the input
    // is positive.
    LONG lExponent = static_cast<LONG>((ullBits >> 52) & 0x7FF);
    if (lExponent == 0) {
        // Subnormal double: bring it into the normal range first.
        dValue *= 18014398509481984.0;   // 2^54
        __builtin_memcpy(&ullBits, &dValue, sizeof(ullBits));
        // Multiplying by 2^54 gives a normal number, and the 54 is taken back off the exponent so
        // the value of the logarithm stays the same.
        lExponent = static_cast<LONG>((ullBits >> 52) & 0x7FF) - 54;
    }
    lExponent -= 1023;
    // Replacing the exponent field with the bias gives the mantissa as a value in [1, 2).
    ullBits = (ullBits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
    DOUBLE dMantissa;
    __builtin_memcpy(&dMantissa, &ullBits, sizeof(dMantissa));
    // Halving the mantissa above sqrt(2) keeps |s| at or below about 0.172, so ten series terms
    // are enough; for example, x = 3 gives mantissa 1.5, then 0.75 with exponent 2.
    if (dMantissa > 1.4142135623730951) {
        dMantissa *= 0.5;
        lExponent += 1;
    }
    DOUBLE dS = (dMantissa - 1.0) / (dMantissa + 1.0);
    DOUBLE dS2 = dS * dS;
    DOUBLE dSeries = 1.0 / 19.0;
    // Horner evaluation of 1 + s^2/3 + s^4/5 + ... + s^18/19, from the innermost term outward.
    for (LONG lTerm = 17; lTerm >= 1; lTerm -= 2) {
        dSeries = dSeries * dS2 + 1.0 / lTerm;
    }
    // For x = 3, s = -0.25/1.75 = -0.142857, and the series part is about -0.415, giving 2 - 0.415
    // = 1.585.
    return lExponent + 2.8853900817779268 * dS * dSeries;   // 2 / ln(2)
}

// 2^t for the exponents a single can show; beyond them the result is 0 or infinity.
DOUBLE Exp2(DOUBLE dT)
{
    // Past these bounds the result has left the single range, so the series is skipped.
    if (dT > 130.0) {
        return __builtin_inf();
    }
    if (dT < -160.0) {
        return 0.0;
    }
    // Rounds half away from zero, so the fraction left over lies in [-0.5, 0.5]; for example, 2.7
    // splits into 3 and -0.3.
    LONG lWhole = static_cast<LONG>(dT < 0.0 ? dT - 0.5 : dT + 0.5);
    DOUBLE dX = (dT - lWhole) * 0.6931471805599453;   // ln(2); |dX| <= 0.35
    DOUBLE dSum = 1.0;
    DOUBLE dTerm = 1.0;
    // Taylor series of e^x up to x^14/14!, which is ample for |x| <= 0.35.
    for (LONG lK = 1; lK <= 14; ++lK) {
        dTerm *= dX / lK;
        dSum += dTerm;
    }
    return dSum * DspPow2Double(lWhole);
}

// Single-precision power with the special cases of the C library's powf; the core is
// computed in double precision and rounded once.
FLOAT PowerSingle(FLOAT fBase, FLOAT fExponent)
{
    DOUBLE dX = fBase;
    DOUBLE dY = fExponent;
    // Checked before NaN, so pow(1, NaN) and pow(NaN, 0) both give 1.
    if (dY == 0.0 || dX == 1.0) {
        return 1.0f;
    }
    if (dX != dX || dY != dY) {
        // Adding a NaN operand passes that NaN on as the result.
        return fBase + fExponent;   // NaN
    }
    bool bNegative = false;
    if (dX < 0.0) {
        // -1 raised to an infinite power is 1, handled before the integer test, which would treat
        // infinity as an integer.
        if (dX == -1.0 && (dY == __builtin_inf() || dY == -__builtin_inf())) {
            return 1.0f;
        }
        // A negative base has a real result only for whole-number exponents; for example,
        // (-8)^(1/3) gives NaN.
        if (!IsIntegral(dY)) {
            return __builtin_nanf("");
        }
        // From here on the base is positive, and the sign is applied once at the end; for example,
        // (-2)^3 is computed as 2^3 = 8 and then negated.
        bNegative = IsOddIntegral(dY);
        dX = -dX;
    }
    DOUBLE dResult;
    if (dX == 0.0) {
        dResult = dY > 0.0 ? 0.0 : __builtin_inf();
        // A -0.0 base does not take the negative branch above, so its sign is restored here for
        // odd integer exponents: (-0)^3 gives -0 and (-0)^-1 gives -infinity.
        bNegative = bNegative || (IsOddIntegral(dY) && __builtin_signbit(fBase));
    } else if (dX == __builtin_inf()) {
        dResult = dY > 0.0 ? __builtin_inf() : 0.0;
    } else if (dY == __builtin_inf() || dY == -__builtin_inf()) {
        // Base 1 never gets here; for example, 0.5 raised to +infinity gives 0, and 0.5 raised to
        // -infinity gives infinity.
        bool bGrows = (dX > 1.0) == (dY > 0.0);
        dResult = bGrows ? __builtin_inf() : 0.0;
    } else {
        dResult = Exp2(dY * Log2Positive(dX));
    }
    // The only rounding to single precision, so the double-precision core adds no error of its own
    // beyond this step.
    FLOAT fResult = static_cast<FLOAT>(dResult);
    return bNegative ? -fResult : fResult;
}

} // namespace

BOOLEAN DspIsImplementationAvailable(DSP_IMPLEMENTATION Implementation)
{
    return KernelsOf(Implementation) != nullptr ? TRUE : FALSE;
}

DSP_IMPLEMENTATION DspGetBestImplementation(VOID)
{
    // Tried from widest to narrowest; on x86-64 the SSE2 table always exists, so the reference
    // implementation is returned only in other builds.
    if (KernelsOf(DspImplementationAvx512) != nullptr) {
        return DspImplementationAvx512;
    }
    if (KernelsOf(DspImplementationAvx2) != nullptr) {
        return DspImplementationAvx2;
    }
    if (KernelsOf(DspImplementationSse2) != nullptr) {
        return DspImplementationSse2;
    }
    return DspImplementationReference;
}

DSP_IMPLEMENTATION DspGetImplementation(VOID)
{
    // Forces the first-use choice, so this never reports the initial default while a different
    // table is in use.
    Kernels();
    return __atomic_load_n(&g_DspImplementation, __ATOMIC_RELAXED);
}

NTSTATUS DspSelectImplementation(DSP_IMPLEMENTATION Implementation)
{
    const DSP_KERNELS* pKernels = KernelsOf(Implementation);
    // An implementation this build or processor cannot run is refused, and the current selection
    // stays as it was.
    if (pKernels == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    __atomic_store_n(&g_DspImplementation, Implementation, __ATOMIC_RELAXED);
    __atomic_store_n(&g_pDspKernels, pKernels, __ATOMIC_RELEASE);
    return STATUS_SUCCESS;
}

DSPSTATUS Int16ToFloatScaled(const SHORT* psSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    if (psSrc == nullptr || pfDst == nullptr) {
        return DSP_STATUS_NULL_POINTER;
    }
    if (lCount <= 0) {
        return DSP_STATUS_BAD_COUNT;
    }
    // Null pointers are reported before the count; the scale is clamped into the 16-bit range
    // instead of being refused.
    Kernels()->Int16ToFloat(psSrc, pfDst, lCount, DspClampScale(lScale, DSP_INT16_SCALE_MIN, DSP_INT16_SCALE_MAX));
    return DSP_STATUS_SUCCESS;
}

DSPSTATUS FloatToInt16Scaled(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lRounding, LONG lScale)
{
    if (pfSrc == nullptr || psDst == nullptr) {
        return DSP_STATUS_NULL_POINTER;
    }
    if (lCount <= 0) {
        return DSP_STATUS_BAD_COUNT;
    }
    // The outgoing scale is clamped to a symmetric limit, which differs from the limits used for
    // the incoming conversions.
    Kernels()->FloatToInt16(pfSrc, psDst, lCount, lRounding,
                            DspClampScale(lScale, -DSP_DOUBLE_SCALE_LIMIT, DSP_DOUBLE_SCALE_LIMIT));
    return DSP_STATUS_SUCCESS;
}

DSPSTATUS Int32ToFloatScaled(const LONG* plSrc, FLOAT* pfDst, LONG lCount, LONG lScale)
{
    if (plSrc == nullptr || pfDst == nullptr) {
        return DSP_STATUS_NULL_POINTER;
    }
    if (lCount <= 0) {
        return DSP_STATUS_BAD_COUNT;
    }
    Kernels()->Int32ToFloat(plSrc, pfDst, lCount, DspClampScale(lScale, DSP_INT32_SCALE_MIN, DSP_INT32_SCALE_MAX));
    return DSP_STATUS_SUCCESS;
}

DSPSTATUS Int24ToFloat(const UCHAR* pucSrc, FLOAT* pfDst, LONG lCount)
{
    if (pucSrc == nullptr || pfDst == nullptr) {
        return DSP_STATUS_NULL_POINTER;
    }
    if (lCount <= 0) {
        return DSP_STATUS_BAD_COUNT;
    }
    Kernels()->Int24ToFloat(pucSrc, pfDst, lCount);
    return DSP_STATUS_SUCCESS;
}

DSPSTATUS DivideByConstant(FLOAT fDivisor, FLOAT* pfBuffer, LONG lCount)
{
    if (pfBuffer == nullptr) {
        return DSP_STATUS_NULL_POINTER;
    }
    if (lCount <= 0) {
        return DSP_STATUS_BAD_COUNT;
    }
    if (fDivisor == 0.0f) {
        return DSP_STATUS_DIVIDE_BY_ZERO;
    }
    // Multiplies by the reciprocal; for the pass's 8388608 (2^23) the reciprocal is exact, but
    // other divisors can differ from true division by one rounding.
    Kernels()->Multiply(1.0f / fDivisor, pfBuffer, lCount);
    return DSP_STATUS_SUCCESS;
}

DSPSTATUS FloatToInt32Scaled(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lRounding, LONG lScale)
{
    if (pfSrc == nullptr || plDst == nullptr) {
        return DSP_STATUS_NULL_POINTER;
    }
    if (lCount <= 0) {
        return DSP_STATUS_BAD_COUNT;
    }
    Kernels()->FloatToInt32(pfSrc, plDst, lCount, lRounding,
                            DspClampScale(lScale, -DSP_DOUBLE_SCALE_LIMIT, DSP_DOUBLE_SCALE_LIMIT));
    return DSP_STATUS_SUCCESS;
}

DSPSTATUS FloatToInt24Scaled(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale)
{
    if (pfSrc == nullptr || pucDst == nullptr) {
        return DSP_STATUS_NULL_POINTER;
    }
    if (lCount <= 0) {
        return DSP_STATUS_BAD_COUNT;
    }
    Kernels()->FloatToInt24(pfSrc, pucDst, lCount, DspClampScale(lScale, DSP_INT24_SCALE_MIN, DSP_INT24_SCALE_MAX));
    return DSP_STATUS_SUCCESS;
}

DSPSTATUS ZeroFloats(FLOAT* pfBuffer, LONG lCount)
{
    if (pfBuffer == nullptr) {
        return DSP_STATUS_NULL_POINTER;
    }
    if (lCount <= 0) {
        return DSP_STATUS_BAD_COUNT;
    }
    // Does not go through Kernels, so it touches no vector state.
    RtlZeroMemory(pfBuffer, static_cast<SIZE_T>(lCount) * sizeof(FLOAT));
    return DSP_STATUS_SUCCESS;
}

DSPSTATUS Int32ToFloat(const LONG* plSrc, FLOAT* pfDst, LONG lCount)
{
    if (plSrc == nullptr || pfDst == nullptr) {
        return DSP_STATUS_NULL_POINTER;
    }
    if (lCount <= 0) {
        return DSP_STATUS_BAD_COUNT;
    }
    // Scale 0, which is the plain integer value after clamping by the kernel.
    Kernels()->Int32ToFloat(plSrc, pfDst, lCount, 0);
    return DSP_STATUS_SUCCESS;
}

DSPSTATUS MultiplyByConstant(FLOAT fFactor, FLOAT* pfBuffer, LONG lCount)
{
    if (pfBuffer == nullptr) {
        return DSP_STATUS_NULL_POINTER;
    }
    if (lCount <= 0) {
        return DSP_STATUS_BAD_COUNT;
    }
    // Leaves the buffer untouched, so NaNs and the signs of zeros stay exactly as they were.
    if (fFactor == 1.0f) {
        return DSP_STATUS_SUCCESS;
    }
    if (fFactor == 0.0f) {
        // Writes +0 over everything, including NaN and infinity, which a multiply by zero would
        // turn into NaN.
        return ZeroFloats(pfBuffer, lCount);
    }
    Kernels()->Multiply(fFactor, pfBuffer, lCount);
    return DSP_STATUS_SUCCESS;
}

namespace {

inline bool IsAligned16(const VOID* pv)
{
    // Tests the low four address bits.
    return (reinterpret_cast<ULONG_PTR>(pv) & 15) == 0;
}

// Common checks of the layout primitives; on success returns whether every buffer is
// 16-byte aligned.
DSPSTATUS CheckLayout(const FLOAT* pfInterleaved, LONG lChannels, LONG lFrames, const FLOAT* const* ppfChannels)
{
    if (pfInterleaved == nullptr || ppfChannels == nullptr) {
        return DSP_STATUS_NULL_POINTER;
    }
    if (lChannels <= 0) {
        return DSP_STATUS_BAD_CHANNELS;
    }
    if (lFrames <= 0) {
        return DSP_STATUS_BAD_COUNT;
    }
    bool bAligned = IsAligned16(pfInterleaved);
    // Only the first lChannels pointers are read; a null one is reported ahead of any misalignment
    // found earlier.
    for (LONG lChannel = 0; lChannel < lChannels; ++lChannel) {
        if (ppfChannels[lChannel] == nullptr) {
            return DSP_STATUS_NULL_POINTER;
        }
        bAligned = bAligned && IsAligned16(ppfChannels[lChannel]);
    }
    return bAligned ? DSP_STATUS_SUCCESS : DSP_STATUS_MISALIGNED;
}

} // namespace

DSPSTATUS Deinterleave(const FLOAT* pfSrc, LONG lChannels, LONG lFrames, FLOAT* const* ppfDst)
{
    DSPSTATUS lStatus = CheckLayout(pfSrc, lChannels, lFrames, ppfDst);
    // Only negative statuses stop the call; any other status from CheckLayout is returned after
    // the kernel runs.
    if (lStatus < 0) {
        return lStatus;
    }
    Kernels()->Deinterleave(pfSrc, lChannels, lFrames, ppfDst);
    return lStatus;
}

DSPSTATUS Interleave(const FLOAT* const* ppfSrc, LONG lChannels, LONG lFrames, FLOAT* pfDst)
{
    // The arguments are passed in the other order from Deinterleave, because here the interleaved
    // buffer is the destination.
    DSPSTATUS lStatus = CheckLayout(pfDst, lChannels, lFrames, ppfSrc);
    if (lStatus < 0) {
        return lStatus;
    }
    Kernels()->Interleave(ppfSrc, lChannels, lFrames, pfDst);
    return lStatus;
}

DSPSTATUS PowerVector(const FLOAT* pfBase, const FLOAT* pfExponent, FLOAT* pfDst, LONG lCount)
{
    if (pfBase == nullptr || pfExponent == nullptr || pfDst == nullptr) {
        return DSP_STATUS_NULL_POINTER;
    }
    if (lCount <= 0) {
        return DSP_STATUS_BAD_COUNT;
    }
    // Evaluated element by element with PowerSingle, without any kernel table.
    for (LONG lIndex = 0; lIndex < lCount; ++lIndex) {
        pfDst[lIndex] = PowerSingle(pfBase[lIndex], pfExponent[lIndex]);
    }
    return DSP_STATUS_SUCCESS;
}

FLOAT PowerTable(FLOAT fBase, FLOAT fExponent)
{
    // A NaN exponent gives 0, as any base other than 2 or 10 does.
    if (fExponent != fExponent) {
        return 0.0f;
    }
    DOUBLE dExponent = fExponent;
    if (fBase == 2.0f) {
        // Rounded half away from zero, the exponent must land on 0..15.
        if (!(dExponent > -0.5 && dExponent < 15.5)) {
            return 0.0f;
        }
        // For example, 3.4 gives index 3 and the result 8, and -0.4 gives index 0 and the result
        // 1.
        return s_PowersOfTwo[static_cast<LONG>(dExponent + 0.5)];
    }
    if (fBase == 10.0f) {
        // Past +-64 the result is infinity or 0 whatever the fraction, so the loop below
        // stays short for any exponent.
        if (dExponent > 64.0) {
            dExponent = 64.0;
        } else if (dExponent < -64.0) {
            dExponent = -64.0;
        }
        // Truncation followed by correction gives the floor; for example, -1.3 truncates to -1,
        // which is above -1.3, so it becomes -2.
        LONG lWhole = static_cast<LONG>(dExponent);
        if (lWhole > dExponent) {
            lWhole -= 1;   // floor
        }
        // The fraction becomes a step of 1/200; for example, 1.3 gives step 60 (about 1.995) times
        // 10 = 19.95, and -1.3 gives step 140 (about 5.012) / 100 = 0.0501. A fraction that rounds
        // up gives step 200, the last entry.
        LONG lStep = static_cast<LONG>((dExponent - lWhole) * 200.0 + 0.5);
        FLOAT fResult = s_TenthPowers[lStep];
        for (LONG lCount = lWhole; lCount > 0; --lCount) {
            fResult *= 10.0f;
        }
        for (LONG lCount = lWhole; lCount < 0; ++lCount) {
            fResult /= 10.0f;
        }
        return fResult;
    }
    return 0.0f;
}
