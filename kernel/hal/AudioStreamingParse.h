// The AudioStreaming walk: one USB stream object (also the interface's stream engine) per
// AudioStreaming interface, every format of every alternate setting, the engine's
// elements on the topology, and the driver-made nodes of simple topologies.
#pragma once
#include "hal/InterfaceList.h"
#include "dsp/StreamProcessor.h"
#include "model/ModelInterfaces.h"

// Which stream classes the walk constructs and with which pool tag.
typedef enum _AS_STREAM_FLAVOUR {
    AsStreamUac1 = 0,       // CUSBStream10Render / CUSBStream10Capture
    AsStreamUac2 = 1,       // CUSBStream20Render / class 2.0 capture (clock through IClockLink)
} AS_STREAM_FLAVOUR;

// PASSIVE_LEVEL. pHal answers IUSBDevice (the streams' device object) and lists the nodes;
// pGraph finds entities and appends nodes; pEngines receives each stream's IStreamEngine.
// With pCodecRegisters (class 1.0 only; borrowed, the HAL outlives its streams) the render
// streams are CUSBStream10RenderCodec, which write the codec's rate register when they open.
// Everything appended stays in the lists on failure and is released with them.
NTSTATUS ParseAudioStreamingInterfaces(PAUDIOHAL pHal, PAUDIOGRAPH pGraph, CInterfaceList* pEngines,
                                       AS_STREAM_FLAVOUR Flavour, PUSB_CONFIGURATION_DESCRIPTOR pConfiguration,
                                       PUSB_INTERFACE_DESCRIPTOR pFirstInterface, ULONG ulLength,
                                       PCODECREGISTERS pCodecRegisters = nullptr);

// Class 2.0: the clock a terminal names (its clock source ID, through which the streams
// set the rate, and the clock's node, referenced) and that clock's rates in the device's
// order (pulCount: in, the capacity; out, the rates written).
NTSTATUS AsGetTerminalClock(PAUDIOELEMENT pTerminal, PAUDIOGRAPH pGraph, PULONG pulClockId, PUNKNOWN* ppClock);
NTSTATUS AsGetClockRates(PUNKNOWN pClock, PULONG pulCount, PULONG pulRates);
