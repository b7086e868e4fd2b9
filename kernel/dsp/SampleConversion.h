// Sample conversion primitives: integer PCM to and from 32-bit float with scaling,
// rounding and saturation, interleaving, vector arithmetic, and the power routines used
// for decibel-to-gain computations.
//
// Every primitive works on arrays; counts are in elements. A primitive called with scale
// exponent s multiplies by 2^-s on the way in (integer to float) or on the way out (float
// to integer). Each primitive has a scalar reference implementation and vectorised ones
// (SSE2, and AVX2 where the processor has it); all of them give bit-identical results,
// whatever the caller's floating-point control state, because the float-to-integer
// rounding is done explicitly instead of through the processor's rounding mode.
//
// Every routine here may run at DISPATCH_LEVEL: none allocates, waits or touches pageable
// memory.
#pragma once
#include <ntddk.h>

// Status values of the primitives. The processing pass ignores them; entities may not.
typedef LONG DSPSTATUS;
#define DSP_STATUS_SUCCESS          0     // done
#define DSP_STATUS_MISALIGNED       2     // done, but a buffer was not 16-byte aligned
#define DSP_STATUS_BAD_COUNT        (-6)  // an element or frame count of 0 or less
#define DSP_STATUS_NULL_POINTER     (-8)
#define DSP_STATUS_DIVIDE_BY_ZERO   (-10)
#define DSP_STATUS_BAD_CHANNELS     (-53) // a channel count of 0 or less

// Rounding modes of the float-to-integer primitives; any other value rounds like
// DSP_ROUND_NEAREST_AWAY.
#define DSP_ROUND_TOWARD_ZERO       0
#define DSP_ROUND_NEAREST_EVEN      1
#define DSP_ROUND_NEAREST_AWAY      2

// Scale exponents that keep 2^-s a normal single-precision value for the source type.
#define DSP_INT16_SCALE_MIN         (-112)
#define DSP_INT16_SCALE_MAX         126
#define DSP_INT32_SCALE_MIN         (-96)
#define DSP_INT32_SCALE_MAX         126
#define DSP_INT24_SCALE_MIN         (-127)
#define DSP_INT24_SCALE_MAX         127

// dst = src * 2^-lScale; lScale is limited to DSP_INT16_SCALE_MIN..MAX.
DSPSTATUS Int16ToFloatScaled(const SHORT* psSrc, FLOAT* pfDst, LONG lCount, LONG lScale);
// dst = saturate16(round(src * 2^-lScale)), as if computed in double precision; NaN gives 0.
DSPSTATUS FloatToInt16Scaled(const FLOAT* pfSrc, SHORT* psDst, LONG lCount, LONG lRounding, LONG lScale);
// dst = float(src) * 2^-lScale; lScale is limited to DSP_INT32_SCALE_MIN..MAX.
DSPSTATUS Int32ToFloatScaled(const LONG* plSrc, FLOAT* pfDst, LONG lCount, LONG lScale);
// dst = the signed value of 3 little-endian bytes.
DSPSTATUS Int24ToFloat(const UCHAR* pucSrc, FLOAT* pfDst, LONG lCount);
// buffer *= (1 / fDivisor), the reciprocal taken in single precision.
DSPSTATUS DivideByConstant(FLOAT fDivisor, FLOAT* pfBuffer, LONG lCount);
// dst = saturate32(round(src * 2^-lScale)), as if computed in double precision; NaN gives 0.
DSPSTATUS FloatToInt32Scaled(const FLOAT* pfSrc, LONG* plDst, LONG lCount, LONG lRounding, LONG lScale);
// v = src * 2^-lScale in single precision; v >= 8388607 gives 0x7FFFFF, v <= -8388608 gives
// 0x800000, otherwise v rounded to nearest with ties to even; 3 bytes little-endian per
// sample; NaN gives 0. lScale is limited to DSP_INT24_SCALE_MIN..MAX.
DSPSTATUS FloatToInt24Scaled(const FLOAT* pfSrc, UCHAR* pucDst, LONG lCount, LONG lScale);
DSPSTATUS ZeroFloats(FLOAT* pfBuffer, LONG lCount);
DSPSTATUS Int32ToFloat(const LONG* plSrc, FLOAT* pfDst, LONG lCount);
// Factor 1 leaves the buffer alone, factor 0 clears it, anything else multiplies in place.
DSPSTATUS MultiplyByConstant(FLOAT fFactor, FLOAT* pfBuffer, LONG lCount);
// ppfDst[c][i] = pfSrc[i * lChannels + c].
DSPSTATUS Deinterleave(const FLOAT* pfSrc, LONG lChannels, LONG lFrames, FLOAT* const* ppfDst);
// pfDst[i * lChannels + c] = ppfSrc[c][i].
DSPSTATUS Interleave(const FLOAT* const* ppfSrc, LONG lChannels, LONG lFrames, FLOAT* pfDst);
// dst[i] = base[i] ^ exponent[i] in single precision (faithfully rounded).
DSPSTATUS PowerVector(const FLOAT* pfBase, const FLOAT* pfExponent, FLOAT* pfDst, LONG lCount);
// Base 2: 2^round(exponent) for a rounded exponent of 0..15 (halves away from zero), else 0.
// Base 10: 10^exponent with the fractional part of the exponent quantised to 1/200.
// Any other base, or a NaN exponent: 0.
FLOAT PowerTable(FLOAT fBase, FLOAT fExponent);

// Which implementation the primitives run. The best one the processor supports is chosen
// on first use; tests and benchmarks may force another to compare them.
typedef enum _DSP_IMPLEMENTATION {
    DspImplementationReference = 0,  // scalar, the definition the others are checked against
    DspImplementationSse2 = 1,
    DspImplementationAvx2 = 2,
    DspImplementationAvx512 = 3,     // AVX2 plus AVX-512 (F, BW, VL and the byte permutes of VBMI)
} DSP_IMPLEMENTATION;

BOOLEAN DspIsImplementationAvailable(DSP_IMPLEMENTATION Implementation);
DSP_IMPLEMENTATION DspGetBestImplementation(VOID);
DSP_IMPLEMENTATION DspGetImplementation(VOID);
// STATUS_NOT_SUPPORTED when the processor lacks the instructions.
NTSTATUS DspSelectImplementation(DSP_IMPLEMENTATION Implementation);
