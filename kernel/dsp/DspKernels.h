// Internals of the sample conversion primitives: the table of per-implementation kernels
// and the scalar element operations that define every result. The public entry points
// check their arguments and clamp scale exponents; kernels get valid arguments only.
#pragma once
#include "dsp/SampleConversion.h"

typedef struct _DSP_KERNELS {
    VOID (*Int16ToFloat)(const SHORT* psSrc, FLOAT* pfDst, LONG lCount, LONG lScale);
    VOID (*FloatToInt16)(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lRounding, LONG lScale);
    VOID (*Int32ToFloat)(const LONG* plSrc, FLOAT* pfDst, LONG lCount, LONG lScale);
    VOID (*Int24ToFloat)(const UCHAR* pucSrc, FLOAT* pfDst, LONG lCount);
    VOID (*FloatToInt32)(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lRounding, LONG lScale);
    VOID (*FloatToInt24)(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale);
    VOID (*Multiply)(FLOAT fFactor, FLOAT* pfBuffer, LONG lCount);
    VOID (*Deinterleave)(const FLOAT* pfSrc, LONG lChannels, LONG lFrames, FLOAT* const* ppfDst);
    VOID (*Interleave)(const FLOAT* const* ppfSrc, LONG lChannels, LONG lFrames, FLOAT* pfDst);
} DSP_KERNELS;

extern const DSP_KERNELS g_DspReferenceKernels;
#if defined(__x86_64__)
extern const DSP_KERNELS g_DspSse2Kernels;
extern const DSP_KERNELS g_DspAvx2Kernels;
extern const DSP_KERNELS g_DspAvx512Kernels;
VOID DspAvx2FloatToInt16(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lRounding, LONG lScale);
VOID DspAvx512FloatToInt16(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lRounding, LONG lScale);
VOID DspAvx2FloatToInt32(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lRounding, LONG lScale);
VOID DspAvx512FloatToInt32(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lRounding, LONG lScale);
VOID DspAvx512FloatToInt24(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale);
VOID DspSse2Deinterleave(const FLOAT* pfSrc, LONG lChannels, LONG lFrames, FLOAT* const* ppfDst);
VOID DspSse2Interleave(const FLOAT* const* ppfSrc, LONG lChannels, LONG lFrames, FLOAT* pfDst);
#endif

// Reference kernels; the vector kernels finish their tails (and rare scale exponents)
// with these, so every element ends up computed by one definition or an equivalent one.
VOID DspRefInt16ToFloat(const SHORT* psSrc, FLOAT* pfDst, LONG lCount, LONG lScale);
VOID DspRefFloatToInt16(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lRounding, LONG lScale);
VOID DspRefInt32ToFloat(const LONG* plSrc, FLOAT* pfDst, LONG lCount, LONG lScale);
VOID DspRefInt24ToFloat(const UCHAR* pucSrc, FLOAT* pfDst, LONG lCount);
VOID DspRefFloatToInt32(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lRounding, LONG lScale);
VOID DspRefFloatToInt24(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale);
VOID DspRefMultiply(FLOAT fFactor, FLOAT* pfBuffer, LONG lCount);
VOID DspRefDeinterleave(const FLOAT* pfSrc, LONG lChannels, LONG lFrames, FLOAT* const* ppfDst);
VOID DspRefInterleave(const FLOAT* const* ppfSrc, LONG lChannels, LONG lFrames, FLOAT* pfDst);

// 2^lExponent as a single for lExponent in -126..127 (normal values only).
inline FLOAT DspPow2Single(LONG lExponent)
{
    ULONG ulBits = static_cast<ULONG>(lExponent + 127) << 23;
    FLOAT fValue;
    __builtin_memcpy(&fValue, &ulBits, sizeof(fValue));
    return fValue;
}

// 2^lExponent as a double for lExponent in -1022..1023.
inline DOUBLE DspPow2Double(LONG lExponent)
{
    ULONGLONG ullBits = static_cast<ULONGLONG>(lExponent + 1023) << 52;
    DOUBLE dValue;
    __builtin_memcpy(&dValue, &ullBits, sizeof(dValue));
    return dValue;
}

// Kernel-internal rounding path: ties to even through the processor's own conversion,
// taken only while MXCSR rounds to nearest (always so inside the processing pass).
#define DSP_ROUND_HARDWARE_EVEN 0x100

// The rounding mode a kernel path implements, for the reference kernel finishing its tail.
inline LONG DspRoundingOf(LONG lPath)
{
    return lPath == DSP_ROUND_HARDWARE_EVEN ? DSP_ROUND_NEAREST_EVEN : lPath;
}

// Paths that convert with the processor's own rounding (truncation, or the MXCSR's ties
// to even) get 0x80000000, the most negative integer, for every out-of-range value and
// every NaN; only the rounding worked out from the fraction needs its input kept inside
// the 32-bit range.
constexpr bool DspIsProcessorRounding(LONG lPath)
{
    return lPath == DSP_ROUND_TOWARD_ZERO || lPath == DSP_ROUND_HARDWARE_EVEN;
}

// Scale exponents for which a vector kernel scales by adding -lScale to the exponent field
// of the source clamped at the integer limits times 2^lScale, instead of multiplying and
// clamping the product. The clamped source times 2^-lScale is the clamped product exactly,
// and the mask that clears NaN after a multiplying conversion is not needed.
// For these exponents what the add does to a value it does not scale exactly still
// converts right: a zero or subnormal becomes a normal value of magnitude below 2^-2, and
// a NaN's exponent field wraps to one of the same size, so every one of them converts to
// 0, as the definition wants (NaN included, without a mask).
#define DSP_EXPONENT_SCALE_MIN      (-124)
#define DSP_EXPONENT_SCALE_MAX      (-1)

inline bool DspIsExponentScale(LONG lScale)
{
    return lScale >= DSP_EXPONENT_SCALE_MIN && lScale <= DSP_EXPONENT_SCALE_MAX;
}

// The source limits and the exponent increment of that scaling, for integer limits
// fLow..fHigh (each exact in single precision, so the source limits are too).
typedef struct _DSP_EXPONENT_SCALE {
    FLOAT fLow;
    FLOAT fHigh;
    LONG lExponentBits;
} DSP_EXPONENT_SCALE;

inline DSP_EXPONENT_SCALE DspExponentScale(LONG lScale, FLOAT fLow, FLOAT fHigh)
{
    FLOAT fFactor = DspPow2Single(lScale);
    return DSP_EXPONENT_SCALE{fLow * fFactor, fHigh * fFactor, static_cast<LONG>(static_cast<ULONG>(-lScale) << 23)};
}

#if defined(__x86_64__)
inline bool DspMxcsrRoundsToNearest()
{
    return (__builtin_ia32_stmxcsr() & 0x6000) == 0;
}
#endif

inline LONG DspClampScale(LONG lScale, LONG lMin, LONG lMax)
{
    return lScale < lMin ? lMin : (lScale > lMax ? lMax : lScale);
}

// Beyond +-1022 every non-zero float already saturates or rounds to 0, so clamping the
// exponent there keeps the result of the exact product.
#define DSP_DOUBLE_SCALE_LIMIT 1022

// Rounds a finite value of magnitude below 2^40 to an integral value without consulting the
// processor's rounding mode: truncation and the subtraction of the integral part are exact.
inline DOUBLE DspRoundDouble(DOUBLE dValue, LONG lRounding)
{
    DOUBLE dTrunc = static_cast<DOUBLE>(static_cast<LONGLONG>(dValue));
    if (lRounding == DSP_ROUND_TOWARD_ZERO) {
        return dTrunc;
    }
    DOUBLE dFraction = dValue - dTrunc;
    DOUBLE dMagnitude = dFraction < 0.0 ? -dFraction : dFraction;
    DOUBLE dStep = dFraction < 0.0 ? -1.0 : 1.0;
    if (dMagnitude > 0.5) {
        return dTrunc + dStep;
    }
    if (dMagnitude == 0.5) {
        if (lRounding != DSP_ROUND_NEAREST_EVEN) {
            return dTrunc + dStep;
        }
        return (static_cast<LONGLONG>(dTrunc) & 1) != 0 ? dTrunc + dStep : dTrunc;
    }
    return dTrunc;
}

// One element of FloatToInt16Scaled: the product is exact in double precision, so
// saturating before rounding (at integral bounds) equals rounding then saturating.
inline SHORT DspFloatToInt16Element(FLOAT fSrc, DOUBLE dFactor, LONG lRounding)
{
    DOUBLE dValue = static_cast<DOUBLE>(fSrc) * dFactor;
    if (dValue != dValue) {
        return 0;
    }
    if (dValue >= 32767.0) {
        return 32767;
    }
    if (dValue <= -32768.0) {
        return -32768;
    }
    return static_cast<SHORT>(DspRoundDouble(dValue, lRounding));
}

inline LONG DspFloatToInt32Element(FLOAT fSrc, DOUBLE dFactor, LONG lRounding)
{
    DOUBLE dValue = static_cast<DOUBLE>(fSrc) * dFactor;
    if (dValue != dValue) {
        return 0;
    }
    if (dValue >= 2147483647.0) {
        return 0x7FFFFFFF;
    }
    if (dValue <= -2147483648.0) {
        return static_cast<LONG>(0x80000000u);
    }
    return static_cast<LONG>(DspRoundDouble(dValue, lRounding));
}

// One element of FloatToInt24Scaled. The single-precision product is formed as the exact
// double product rounded once to single, so it is also right where 2^-scale is not a
// normal single (scale 127).
inline LONG DspFloatToInt24Element(FLOAT fSrc, DOUBLE dFactor)
{
    FLOAT fValue = static_cast<FLOAT>(static_cast<DOUBLE>(fSrc) * dFactor);
    if (fValue != fValue) {
        return 0;
    }
    if (fValue >= 8388607.0f) {
        return 0x7FFFFF;
    }
    if (fValue <= -8388608.0f) {
        return -8388608;
    }
    return static_cast<LONG>(DspRoundDouble(static_cast<DOUBLE>(fValue), DSP_ROUND_NEAREST_EVEN));
}

inline LONG DspReadInt24(const UCHAR* pucSrc)
{
    ULONG ulValue = static_cast<ULONG>(pucSrc[0]) | (static_cast<ULONG>(pucSrc[1]) << 8) |
                    (static_cast<ULONG>(pucSrc[2]) << 16);
    return static_cast<LONG>(ulValue << 8) >> 8;
}

inline VOID DspWriteInt24(UCHAR* pucDst, LONG lValue)
{
    pucDst[0] = static_cast<UCHAR>(lValue);
    pucDst[1] = static_cast<UCHAR>(lValue >> 8);
    pucDst[2] = static_cast<UCHAR>(lValue >> 16);
}
