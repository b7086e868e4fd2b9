// IClockSource: a class 2.0 clock source entity (which asks the device) or its Clock node
// (which answers from its cache). The class 2.0 streams set the interface's sampling
// frequency through it when they open.
#pragma once
#include "model/ModelInterfaces.h"

DEFINE_GUID(IID_IClockSource, 0xE1A6E8A0, 0x3C43, 0x4950, 0x90, 0x1B, 0x9E, 0x84, 0xF6, 0xC3, 0xC2, 0xEC);

// The operations keep their interface order; the ones after SetFrequency (GetFrequency,
// GetClockValid, SetFrequencyList) arrive with the class 2.0 clock entities.
struct IClockSource : IUnknown {
    // In: capacity of plFrequencies; out: frequencies written (Hz).
    STDMETHOD_(NTSTATUS, GetFrequencies)(PULONG pulCount, PULONG pulFrequencies) PURE;
    STDMETHOD_(NTSTATUS, GetFrequencyCount)(PULONG pulCount) PURE;
    STDMETHOD_(NTSTATUS, SetFrequency)(ULONG ulFrequency) PURE;
};
typedef IClockSource* PCLOCKSOURCE;
