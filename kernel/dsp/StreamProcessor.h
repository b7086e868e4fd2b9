// IStreamProcessor: what a software control offers the stream engine it is attached to.
// The engine runs every attached processor over each buffer inside the processing pass
// and tells each one when its stream has stopped.
//
// A processor sees the audio as the pass hands it over: for PCM (format tag 1, or
// WAVE_FORMAT_EXTENSIBLE with a PCM sub-format) pvData is an array of nChannels FLOAT
// buffers of ulFrames samples each, full scale +-1.0; for any other sample type it is the
// stream buffer itself, ulFrames frames of nBlockAlign bytes. A control that only scales
// or silences channels (mute, a per-channel gain table) works on the channel buffers and
// leaves other sample types alone or zeroes them whole.
#pragma once
#include <ks/mmreg.h>
#include <ks/portcls.h>

DEFINE_GUID(IID_IStreamProcessor, 0x1EDBBC0C, 0xAA74, 0x4046, 0x91, 0x1E, 0xC8, 0xBD, 0xE6, 0x4A, 0x66, 0xFF);

struct IStreamProcessor : IUnknown {
    // Up to DISPATCH_LEVEL, in the transfer path: no waiting, no allocation, no paged code.
    // The control's values may change concurrently through its property handlers; a
    // processor reads each of them once per call.
    STDMETHOD_(NTSTATUS, Process)(const WAVEFORMATEXTENSIBLE* pFormat, PVOID pvData, ULONG ulFrames) PURE;
    // Up to DISPATCH_LEVEL: TRUE when Process, called now on audio of this format, would
    // give back every sample as it is (unmuted, unity gain). When all processors of an
    // engine say so the pass leaves the buffer alone: the float round trip is not exact
    // for 32-bit samples beyond 24 significant bits.
    STDMETHOD_(BOOLEAN, PassesThrough)(const WAVEFORMATEXTENSIBLE* pFormat) PURE;
    // PASSIVE_LEVEL, after the stream stopped and its last transfer came back: state that
    // belongs to one run of the audio (ramps, filter memory) starts over here.
    STDMETHOD_(NTSTATUS, StreamStopped)() PURE;
};
typedef IStreamProcessor* PSTREAMPROCESSOR;
