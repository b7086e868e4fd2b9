// The codec-register chip's function, trimmed by its settings: the configuration
// descriptor is assembled anew without the input terminals, mixer paths, record sources
// and output channel layouts the settings switch off, so that everything after the HAL
// sees only what remains.
//
// What the rebuild assumes of the chip's AudioControl interface: one mixer unit (the
// analogue mixer), one selector unit (the record selector), input terminals told apart by
// type (microphone 0x02xx, line connector 0x0603, S/PDIF 0x0605), and single-source
// feature units on the paths from a terminal to the mixer or the selector. A path is
// removed with its feature units; a unit left without sources, and an output terminal
// whose source is gone, go too, and so does a streaming interface whose terminal went.
#pragma once
#include <usb/usb.h>

#define CODEC_REBUILD_SCRATCH_BYTES 4096

// pucSettings: one byte per CodecSetting (AudioHal.h), already combined (a disabled
// terminal also disables its paths). The result replaces the descriptor in place and is
// never longer. PASSIVE_LEVEL.
// STATUS_UNSUCCESSFUL: both the 6- and the 8-channel layouts disabled, or the result
// would not fit the scratch block; STATUS_INVALID_PARAMETER: a malformed descriptor, or
// one with more than 32 interface descriptors (alternate settings included).
NTSTATUS RebuildCodecConfiguration(PUSB_CONFIGURATION_DESCRIPTOR pConfiguration, const UCHAR* pucSettings);
