// Class 2.0 clock interfaces. A clock source entity asks the device; its Clock node
// answers from the list read at parse time and remembers the last rate set through it
// (both in Uac2Entities.h). The class 2.0
// streams set the interface's sampling frequency through them when they open, and the
// AudioStreaming walk lists a stream's formats at the rates of its terminal's clock.
#pragma once
#include "ModelInterfaces.h"

DEFINE_GUID(IID_IClockSource, 0xE1A6E8A0, 0x3C43, 0x4950, 0x90, 0x1B, 0x9E, 0x84, 0xF6, 0xC3, 0xC2, 0xEC);
DEFINE_GUID(IID_IClockLink, 0xE2FABFB5, 0xCA88, 0x4F28, 0xAF, 0xF8, 0x48, 0x50, 0x5F, 0xDC, 0x23, 0x4B);

#define POOLTAG_UAC2 'UAC2'
#define POOLTAG_UA20 'UA20'
#define POOLTAG_CLOC 'cloc'
#define CLOCK_MAX_FREQUENCIES 30

struct IClockSource : IUnknown {
    // In: capacity of pulFrequencies; out: frequencies written (Hz), in the device's order.
    STDMETHOD_(NTSTATUS, GetFrequencies)(PULONG pulCount, PULONG pulFrequencies) PURE;
    STDMETHOD_(NTSTATUS, GetFrequencyCount)(PULONG pulCount) PURE;
    STDMETHOD_(NTSTATUS, SetFrequency)(ULONG ulFrequency) PURE;
    STDMETHOD_(NTSTATUS, GetFrequency)(PULONG pulFrequency) PURE;
    STDMETHOD_(NTSTATUS, GetClockValid)(PUCHAR pucValid) PURE;
    // Clock nodes only: keeps a copy of the list.
    STDMETHOD_(NTSTATUS, SetFrequencyList)(ULONG ulCount, const ULONG* pulFrequencies) PURE;
};
typedef IClockSource* PCLOCKSOURCE;

// Answered by class 2.0 terminals: the clock source that clocks them.
struct IClockLink : IUnknown {
    STDMETHOD_(NTSTATUS, GetClockSourceId)(PULONG pulClockId) PURE;
};
typedef IClockLink* PCLOCKLINK;
