// USB Audio Class 1.0 and 2.0 codes: interface classes, class-specific descriptor
// types and subtypes, terminal types, control selectors and request codes. Shared by
// the driver, which parses these descriptors, and the simulator, which writes them.
#pragma once

// ---- interface subclass and protocol ----
#define USB_AUDIO_SUBCLASS_UNDEFINED       0x00
// These values go in bInterfaceSubClass of an audio-class interface and separate the one control
// interface from its streaming interfaces.
#define USB_AUDIO_SUBCLASS_AUDIOCONTROL    0x01
#define USB_AUDIO_SUBCLASS_AUDIOSTREAMING  0x02
#define USB_AUDIO_SUBCLASS_MIDISTREAMING   0x03
// bInterfaceProtocol tells class 1.0 from 2.0, and a parser must read it before it interprets the
// subtypes below, because several subtypes share values between the two versions.
#define USB_AUDIO_PROTOCOL_UAC1            0x00
#define USB_AUDIO_PROTOCOL_UAC2            0x20  // IP_VERSION_02_00
#define USB_AUDIO_FUNCTION_SUBCLASS_UNDEFINED 0x00

// ---- class-specific descriptor types ----
#define CS_UNDEFINED     0x20
// These values go in bDescriptorType. Audio descriptors inside an interface all use CS_INTERFACE
// and are told apart by the subtype byte that follows.
#define CS_DEVICE        0x21
#define CS_CONFIGURATION 0x22
#define CS_STRING        0x23
#define CS_INTERFACE     0x24
#define CS_ENDPOINT      0x25

// ---- AudioControl interface descriptor subtypes ----
#define UAC_AC_HEADER              0x01
#define UAC_INPUT_TERMINAL         0x02
#define UAC_OUTPUT_TERMINAL        0x03
#define UAC_MIXER_UNIT             0x04
#define UAC_SELECTOR_UNIT          0x05
#define UAC_FEATURE_UNIT           0x06
// The values 0x07 and 0x08 mean different units per version. For example, subtype 0x08 is an
// extension unit under class 1.0 but a processing unit under 2.0, so a switch on subtype has to
// branch on the protocol first.
#define UAC1_PROCESSING_UNIT       0x07
#define UAC1_EXTENSION_UNIT        0x08
#define UAC2_EFFECT_UNIT           0x07
#define UAC2_PROCESSING_UNIT       0x08
#define UAC2_EXTENSION_UNIT        0x09
#define UAC2_CLOCK_SOURCE          0x0A
#define UAC2_CLOCK_SELECTOR        0x0B
#define UAC2_CLOCK_MULTIPLIER      0x0C
#define UAC2_SAMPLE_RATE_CONVERTER 0x0D

// ---- AudioStreaming interface descriptor subtypes ----
#define UAC_AS_GENERAL      0x01
#define UAC_FORMAT_TYPE     0x02
// UAC1_FORMAT_SPECIFIC and UAC2_ENCODER share 0x03, so here too the version decides the meaning.
#define UAC1_FORMAT_SPECIFIC 0x03
#define UAC2_ENCODER        0x03
#define UAC2_DECODER        0x04

// ---- class-specific endpoint descriptor subtype ----
#define UAC_EP_GENERAL 0x01

// ---- format types and tags ----
#define UAC_FORMAT_TYPE_UNDEFINED 0x00
#define UAC_FORMAT_TYPE_I         0x01
#define UAC_FORMAT_TYPE_II        0x02
#define UAC_FORMAT_TYPE_III       0x03
// Class 1.0 wFormatTag values.
#define UAC1_FORMAT_PCM        0x0001
#define UAC1_FORMAT_PCM8       0x0002
#define UAC1_FORMAT_IEEE_FLOAT 0x0003
#define UAC1_FORMAT_ALAW       0x0004
#define UAC1_FORMAT_MULAW      0x0005
// Class 2.0 bmFormats bits (type I).
#define UAC2_FORMAT_PCM        0x00000001u
#define UAC2_FORMAT_PCM8       0x00000002u
#define UAC2_FORMAT_IEEE_FLOAT 0x00000004u
#define UAC2_FORMAT_ALAW       0x00000008u
#define UAC2_FORMAT_MULAW      0x00000010u
#define UAC2_FORMAT_RAW_DATA   0x80000000u

// ---- terminal types ----
#define UAC_TERMINAL_USB_UNDEFINED       0x0100
// The high byte groups the terminal types: 0x01 USB, 0x02 input, 0x03 output, 0x04 bidirectional,
// 0x05 telephony, 0x06 external and 0x07 embedded. Low byte 0x00 is the undefined type of each
// group.
#define UAC_TERMINAL_USB_STREAMING       0x0101
#define UAC_TERMINAL_USB_VENDOR          0x01FF
#define UAC_TERMINAL_INPUT_UNDEFINED     0x0200
#define UAC_TERMINAL_MICROPHONE          0x0201
#define UAC_TERMINAL_DESKTOP_MICROPHONE  0x0202
#define UAC_TERMINAL_PERSONAL_MICROPHONE 0x0203
#define UAC_TERMINAL_OMNI_MICROPHONE     0x0204
#define UAC_TERMINAL_MICROPHONE_ARRAY    0x0205
#define UAC_TERMINAL_PROCESSING_MIC_ARRAY 0x0206
#define UAC_TERMINAL_OUTPUT_UNDEFINED    0x0300
#define UAC_TERMINAL_SPEAKER             0x0301
#define UAC_TERMINAL_HEADPHONES          0x0302
#define UAC_TERMINAL_HEAD_MOUNTED_DISPLAY 0x0303
#define UAC_TERMINAL_DESKTOP_SPEAKER     0x0304
#define UAC_TERMINAL_ROOM_SPEAKER        0x0305
#define UAC_TERMINAL_COMMUNICATION_SPEAKER 0x0306
#define UAC_TERMINAL_LOW_FREQUENCY_SPEAKER 0x0307
#define UAC_TERMINAL_BIDIRECTIONAL_UNDEFINED 0x0400
#define UAC_TERMINAL_HANDSET             0x0401
#define UAC_TERMINAL_HEADSET             0x0402
#define UAC_TERMINAL_SPEAKERPHONE        0x0403
#define UAC_TERMINAL_TELEPHONY_UNDEFINED 0x0500
#define UAC_TERMINAL_PHONE_LINE          0x0501
#define UAC_TERMINAL_TELEPHONE           0x0502
#define UAC_TERMINAL_EXTERNAL_UNDEFINED  0x0600
#define UAC_TERMINAL_ANALOG_CONNECTOR    0x0601
#define UAC_TERMINAL_DIGITAL_AUDIO_INTERFACE 0x0602
#define UAC_TERMINAL_LINE_CONNECTOR      0x0603
#define UAC_TERMINAL_LEGACY_AUDIO_CONNECTOR 0x0604
#define UAC_TERMINAL_SPDIF_INTERFACE     0x0605
#define UAC_TERMINAL_1394_DA_STREAM      0x0606
#define UAC_TERMINAL_1394_DV_STREAM      0x0607
#define UAC_TERMINAL_EMBEDDED_UNDEFINED  0x0700
#define UAC_TERMINAL_CD_PLAYER           0x0703
#define UAC_TERMINAL_VIDEO_DISC_AUDIO    0x070A
#define UAC_TERMINAL_DVD_AUDIO           0x070B
#define UAC_TERMINAL_TV_TUNER_AUDIO      0x070C
#define UAC_TERMINAL_RADIO_RECEIVER      0x0710
#define UAC_TERMINAL_SYNTHESIZER         0x0713

// ---- class 2.0 function categories (bCategory of the AC header) ----
#define UAC2_FUNCTION_DESKTOP_SPEAKER 0x01
#define UAC2_FUNCTION_HEADSET         0x04
#define UAC2_FUNCTION_CONVERTER       0x06
#define UAC2_FUNCTION_PRO_AUDIO       0x0A
#define UAC2_FUNCTION_OTHER           0xFF

// ---- feature unit control selectors ----
// Class 1.0 bmaControls: bit (selector - 1) set when the control exists.
// Class 2.0 bmaControls: two bits at 2 * (selector - 1): 01 read-only, 11 host-programmable.
#define UAC_FU_MUTE             0x01
#define UAC_FU_VOLUME           0x02
#define UAC_FU_BASS             0x03
#define UAC_FU_MID              0x04
#define UAC_FU_TREBLE           0x05
#define UAC_FU_GRAPHIC_EQUALIZER 0x06
#define UAC_FU_AUTOMATIC_GAIN   0x07
#define UAC_FU_DELAY            0x08
#define UAC_FU_BASS_BOOST       0x09
#define UAC_FU_LOUDNESS         0x0A
// In the class 2.0 layout the highest selector, UAC2_FU_OVERFLOW (15), sits at bits 29..28.
#define UAC2_FU_INPUT_GAIN      0x0B
#define UAC2_FU_INPUT_GAIN_PAD  0x0C
#define UAC2_FU_PHASE_INVERTER  0x0D
#define UAC2_FU_UNDERFLOW       0x0E
#define UAC2_FU_OVERFLOW        0x0F
#define UAC2_CONTROL_READ_ONLY  0x1
#define UAC2_CONTROL_READ_WRITE 0x3

// ---- other control selectors ----
#define UAC1_EP_SAMPLING_FREQ_CONTROL 0x01
#define UAC1_EP_PITCH_CONTROL         0x02
#define UAC2_CS_SAM_FREQ_CONTROL      0x01
#define UAC2_CS_CLOCK_VALID_CONTROL   0x02
#define UAC2_CX_CLOCK_SELECTOR_CONTROL 0x01
#define UAC2_SU_SELECTOR_CONTROL      0x01
#define UAC2_TE_CONNECTOR_CONTROL     0x02
#define UAC2_AS_ACT_ALT_SETTING_CONTROL 0x01
#define UAC2_AS_VAL_ALT_SETTINGS_CONTROL 0x02

// Class 2.0 clock source bmAttributes, bits 1..0.
#define UAC2_CLOCK_EXTERNAL            0x00
#define UAC2_CLOCK_INTERNAL_FIXED      0x01
#define UAC2_CLOCK_INTERNAL_VARIABLE   0x02
#define UAC2_CLOCK_INTERNAL_PROGRAMMABLE 0x03
#define UAC2_CLOCK_SYNCED_TO_SOF       0x04

// Class-specific isochronous endpoint bmAttributes (class 1.0).
#define UAC1_EP_ATTR_SAMPLING_FREQ 0x01
#define UAC1_EP_ATTR_PITCH         0x02
#define UAC_EP_ATTR_MAX_PACKETS_ONLY 0x80

// ---- class request codes ----
#define UAC1_SET_CUR  0x01
#define UAC1_SET_MIN  0x02
#define UAC1_SET_MAX  0x03
#define UAC1_SET_RES  0x04
#define UAC1_SET_MEM  0x05
#define UAC1_GET_CUR  0x81
#define UAC1_GET_MIN  0x82
#define UAC1_GET_MAX  0x83
#define UAC1_GET_RES  0x84
#define UAC1_GET_MEM  0x85
#define UAC1_GET_STAT 0xFF
// Class 2.0 uses one code per attribute for both get and set, and the direction bit of
// bmRequestType tells which it is.
#define UAC2_CUR   0x01
#define UAC2_RANGE 0x02
#define UAC2_MEM   0x03
