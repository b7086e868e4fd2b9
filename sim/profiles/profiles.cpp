#include "sim/profiles/profiles.h"

#include <usb/usbaudio.h>

#include "sim/audio/audio_device.h"
#include "sim/descriptors/descriptor_builder.h"

#include <variant>

namespace sim {
namespace {

constexpr std::initializer_list<uint32_t> kRates = {44100, 48000, 96000};

// Jack configuration: colour index (bits 12-15), connection type (16-23), geometric
// and general location (24-31); bits 8-11 zero means the jack reports presence.
constexpr uint32_t jackConfig(uint32_t colour, uint32_t connection, uint32_t geo, uint32_t gen, bool detects = true)
{
    return (colour << 12) | (connection << 16) | (geo << 24) | (gen << 28) | (detects ? 0u : 0x100u);
}

PcmFormat stereo16() { return {.channels = 2, .subslotBytes = 2, .bitResolution = 16, .sampleRates = kRates}; }
PcmFormat stereo24() { return {.channels = 2, .subslotBytes = 3, .bitResolution = 24, .sampleRates = kRates}; }

// Class 1.0 headphone amplifier: USB streaming -> feature unit -> headphones.
DeviceDescription headphoneAmpDescription()
{
    DeviceDescription d;
    d.vendorId = 0x1D6B;
    d.productId = 0x3E01;
    d.bcdDevice = 0x0100;
    d.manufacturer = "Norvex Audio";
    d.product = "TRV-3E Headphone Amplifier";
    d.highSpeed = true;

    AudioFunction& f = d.function;
    f.audioClass = AudioClass::Uac1;
    f.entities = {
        InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING},
        FeatureUnit{.id = 2,
                    .sourceId = 1,
                    .controls = {controlBit(UAC_FU_MUTE) | controlBit(UAC_FU_VOLUME), controlBit(UAC_FU_VOLUME),
                                 controlBit(UAC_FU_VOLUME)}},
        OutputTerminal{.id = 3, .terminalType = UAC_TERMINAL_HEADPHONES, .sourceId = 2},
    };
    f.streams = {StreamingInterface{.terminalLink = 1, .formats = {stereo16(), stereo24()}, .sync = SyncType::Adaptive}};
    return d;
}

VendorData headphoneJack()
{
    VendorData v;
    v.terminals[3].jacks = {{kStereoChannels, jackConfig(1, 1, 1, 0)}};
    v.terminals[3].presenceMask = kStereoChannels;
    return v;
}

Profile headphoneAmp()
{
    return {"headphone-amp", AudioClass::Uac1,
            "class 1.0 start-up: one playback stream, master mute and volume, per-channel volume",
            headphoneAmpDescription(), headphoneJack(), {}};
}

// Class 1.0 headphone DAC without any control: USB streaming straight into the
// headphones. The driver adds its own software mute to such a path.
Profile headphoneDac()
{
    DeviceDescription d = headphoneAmpDescription();
    d.productId = 0x3E03;
    d.product = "TRV-3E Headphone DAC";
    d.function.entities = {
        InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING},
        OutputTerminal{.id = 3, .terminalType = UAC_TERMINAL_HEADPHONES, .sourceId = 1},
    };
    return {"headphone-dac", AudioClass::Uac1,
            "class 1.0 playback path without a feature unit: the driver's software mute on the audio",
            std::move(d), headphoneJack(), {}};
}

// Class 1.0 amplifier with a volume knob: its status endpoint sends a 2-byte status word
// when the knob turns the feature unit's one control or the headphone jack changes, so
// the device's own changes reach the driver.
Profile knobAmp()
{
    DeviceDescription d = headphoneAmpDescription();
    d.productId = 0x3E05;
    d.product = "TRV-3E Headphone Amplifier K";
    for (AudioEntity& entity : d.function.entities) {
        if (auto* unit = std::get_if<FeatureUnit>(&entity)) {
            unit->controls = {controlBit(UAC_FU_VOLUME)};
        }
    }
    d.function.statusEndpoint = InterruptEndpoint{.maxPacketSize = 2};
    return {"knob-amp", AudioClass::Uac1,
            "class 1.0 amplifier with a volume knob: its status endpoint reports the knob and the headphone jack",
            std::move(d), headphoneJack(), {}};
}

// Class 1.0 headset: playback to headphones or line out (selectable), microphone with
// presence detection through mute/volume/AGC, a sidetone mixer and a capture selector.
Profile headset()
{
    DeviceDescription d;
    d.vendorId = 0x1D6B;
    d.productId = 0x3E02;
    d.manufacturer = "Norvex Audio";
    d.product = "TRV-3E Headset Adapter";
    d.highSpeed = false;
    AudioFunction& f = d.function;
    f.entities = {
        InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING},
        FeatureUnit{.id = 2,
                    .sourceId = 1,
                    .controls = {controlBit(UAC_FU_MUTE), controlBit(UAC_FU_VOLUME), controlBit(UAC_FU_VOLUME)}},
        OutputTerminal{.id = 3, .terminalType = UAC_TERMINAL_HEADPHONES, .sourceId = 2},
        InputTerminal{.id = 4, .terminalType = UAC_TERMINAL_MICROPHONE, .channels = 1, .channelConfig = 0},
        FeatureUnit{.id = 5,
                    .sourceId = 4,
                    .controls = {controlBit(UAC_FU_MUTE) | controlBit(UAC_FU_VOLUME) | controlBit(UAC_FU_AUTOMATIC_GAIN)}},
        MixerUnit{.id = 6, .sourceIds = {1, 5}, .channels = 1, .channelConfig = 0, .mixerControls = {0x00}},
        SelectorUnit{.id = 7, .sourceIds = {5, 6}},
        OutputTerminal{.id = 8, .terminalType = UAC_TERMINAL_USB_STREAMING, .sourceId = 7},
    };
    f.streams = {StreamingInterface{.terminalLink = 1, .formats = {stereo16()}, .sync = SyncType::Adaptive},
                 StreamingInterface{.terminalLink = 8,
                                    .formats = {PcmFormat{.channels = 1, .subslotBytes = 2, .bitResolution = 16,
                                                          .sampleRates = {48000}}},
                                    .sync = SyncType::Asynchronous}};
    VendorData v;
    TerminalVendorData& out = v.terminals[3];
    out.selectableTypes = {UAC_TERMINAL_HEADPHONES, UAC_TERMINAL_LINE_CONNECTOR};
    out.jacksByType[UAC_TERMINAL_HEADPHONES] = {{kStereoChannels, jackConfig(1, 1, 1, 0)}};
    out.jacksByType[UAC_TERMINAL_LINE_CONNECTOR] = {{kStereoChannels, jackConfig(4, 1, 2, 0)}};
    out.presenceMask = kStereoChannels;
    TerminalVendorData& mic = v.terminals[4];
    mic.jacks = {{0x1, jackConfig(9, 1, 1, 0)}};
    mic.presenceMask = 0x1;  // a microphone is plugged in
    return {"headset", AudioClass::Uac1,
            "class 1.0 headset: selectable headphones/line output, microphone jack presence, mixer and selector",
            std::move(d), std::move(v), {}};
}

// Class 1.0 high-speed eight-channel output, 32-bit up to 192 kHz: the widest stream a
// class 1.0 endpoint carries (800 bytes per microframe), for measuring the audio path.
Profile multichannel()
{
    DeviceDescription d;
    d.vendorId = 0x1D6B;
    d.productId = 0x3E04;
    d.manufacturer = "Norvex Audio";
    d.product = "TRV-3E Eight-Channel Output";
    d.highSpeed = true;
    constexpr uint32_t kSevenOneChannels = 0x63F;  // L R C LFE Ls Rs Sl Sr
    d.function.audioClass = AudioClass::Uac1;
    d.function.entities = {
        InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING, .channels = 8,
                      .channelConfig = kSevenOneChannels},
        OutputTerminal{.id = 2, .terminalType = UAC_TERMINAL_SPEAKER, .sourceId = 1},
    };
    d.function.streams = {StreamingInterface{
        .terminalLink = 1,
        .formats = {PcmFormat{.channels = 8, .subslotBytes = 4, .bitResolution = 32, .sampleRates = {48000, 96000, 192000}}},
        .sync = SyncType::Adaptive}};
    return {"multichannel", AudioClass::Uac1, "class 1.0 high speed: one 8-channel 32-bit output up to 192 kHz",
            std::move(d), VendorData{}, {}};
}

// The headphone amplifier built around one of our chips, identified by its string.
Profile chipVariant(std::string name, uint16_t productId, uint8_t stringIndex, std::string chipId,
                    std::map<std::pair<uint8_t, uint16_t>, uint8_t> chipBytes, std::string exercises)
{
    DeviceDescription d = headphoneAmpDescription();
    d.productId = productId;
    d.extraStrings[stringIndex] = std::move(chipId);
    VendorData v = headphoneJack();
    v.chipBytes = std::move(chipBytes);
    return {std::move(name), AudioClass::Uac1, std::move(exercises), std::move(d), std::move(v), {}};
}

// A microphone input with its own jack, recorded through one feature unit.
void addMicrophoneCapture(DeviceDescription& d, VendorData& v, uint8_t micId, uint8_t unitId, uint8_t streamingId,
                          uint32_t unitControls)
{
    d.function.entities.push_back(
        InputTerminal{.id = micId, .terminalType = UAC_TERMINAL_MICROPHONE, .channels = 1, .channelConfig = 0});
    d.function.entities.push_back(FeatureUnit{.id = unitId, .sourceId = micId, .controls = {unitControls}});
    d.function.entities.push_back(
        OutputTerminal{.id = streamingId, .terminalType = UAC_TERMINAL_USB_STREAMING, .sourceId = unitId});
    d.function.streams.push_back(StreamingInterface{
        .terminalLink = streamingId,
        .formats = {PcmFormat{.channels = 1, .subslotBytes = 2, .bitResolution = 16, .sampleRates = {48000}}},
        .sync = SyncType::Asynchronous});
    v.terminals[micId].jacks = {{0x1, jackConfig(9, 1, 1, 0)}};
    v.terminals[micId].presenceMask = 0x1;
}

// Device value of a 1.5 dB step s counted in the high byte (the R3KA encoding).
constexpr int16_t highByteStep(int s) { return static_cast<int16_t>(s * 256); }

// Chip R3KA: fixed unit IDs whose levels the firmware encodes its own way. Unit 9 is the
// master volume in the 38-row table's device values, unit 10 the channel volumes in
// 1.5 dB steps (step -15 at +6 dB) beside one-byte tone controls, unit 13 a post gain and
// unit 14 the microphone gain in 1.5 dB steps (step 0 at +6 dB).
Profile chipR3KA()
{
    DeviceDescription d = headphoneAmpDescription();
    d.productId = 0x3E10;
    d.product = "TRV-3E Headphone Amplifier (R3KA)";
    d.extraStrings[0x50] = "R3KA-0201";
    const uint32_t tones = controlBit(UAC_FU_BASS) | controlBit(UAC_FU_TREBLE);
    d.function.entities = {
        InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING},
        FeatureUnit{.id = 9, .sourceId = 1, .controls = {controlBit(UAC_FU_MUTE) | controlBit(UAC_FU_VOLUME)}},
        FeatureUnit{.id = 10, .sourceId = 9, .controls = {tones, controlBit(UAC_FU_VOLUME), controlBit(UAC_FU_VOLUME)}},
        FeatureUnit{.id = 13, .sourceId = 10, .controls = {controlBit(UAC_FU_VOLUME) | controlBit(UAC_FU_LOUDNESS)}},
        OutputTerminal{.id = 3, .terminalType = UAC_TERMINAL_HEADPHONES, .sourceId = 13},
    };
    VendorData v = headphoneJack();
    addMicrophoneCapture(d, v, 4, 14, 5,
                         controlBit(UAC_FU_MUTE) | controlBit(UAC_FU_VOLUME) | controlBit(UAC_FU_AUTOMATIC_GAIN));
    v.levels[{9, UAC_FU_VOLUME}] = {.min = -37 * 256, .max = 0, .res = 256, .initial = -10 * 256};
    v.levels[{10, UAC_FU_VOLUME}] = {.min = highByteStep(-23), .max = highByteStep(3), .res = 256,
                                     .initial = highByteStep(-19)};
    for (uint8_t unit : {13, 14}) {
        v.levels[{unit, UAC_FU_VOLUME}] = {.min = highByteStep(-28), .max = highByteStep(11), .res = 256,
                                           .initial = highByteStep(-4)};
    }
    return {"chip-r3ka", AudioClass::Uac1,
            "chip R3KA: fixed unit IDs 9, 10, 13 and 14 with the chip's level encodings and fixed ranges, microphone",
            std::move(d), std::move(v), {}};
}

// Chip R3KD: unit 9 the master volume in whole dB (192 device units each, -16 at 0 dB),
// unit 10 a 0 to +22.5 dB boost with a two-byte bass control, unit 13 the channel trims
// in 1.5 dB steps of 384 from 3456 at 0 dB.
Profile chipR3KD()
{
    DeviceDescription d = headphoneAmpDescription();
    d.productId = 0x3E11;
    d.product = "TRV-3E Headphone Amplifier (R3KD)";
    d.extraStrings[0x50] = "R3KD";
    d.function.entities = {
        InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING},
        FeatureUnit{.id = 9, .sourceId = 1, .controls = {controlBit(UAC_FU_MUTE) | controlBit(UAC_FU_VOLUME)}},
        FeatureUnit{.id = 10, .sourceId = 9, .controls = {controlBit(UAC_FU_VOLUME) | controlBit(UAC_FU_BASS)}},
        FeatureUnit{.id = 13, .sourceId = 10, .controls = {0, controlBit(UAC_FU_VOLUME), controlBit(UAC_FU_VOLUME)}},
        OutputTerminal{.id = 3, .terminalType = UAC_TERMINAL_HEADPHONES, .sourceId = 13},
    };
    VendorData v = headphoneJack();
    addMicrophoneCapture(d, v, 4, 5, 6, controlBit(UAC_FU_MUTE) | controlBit(UAC_FU_VOLUME));
    v.levels[{9, UAC_FU_VOLUME}] = {.min = -16 - 192 * 37, .max = -16, .res = 192, .initial = -16 - 192 * 10};
    for (uint8_t selector : {UAC_FU_VOLUME, UAC_FU_BASS}) {
        v.levels[{10, selector}] = {.min = 0, .max = 5760, .res = 384, .initial = 0};
    }
    v.levels[{13, UAC_FU_VOLUME}] = {.min = 0, .max = 5760, .res = 384, .initial = 3456};
    return {"chip-r3kd", AudioClass::Uac1,
            "chip R3KD: fixed unit IDs 9, 10 and 13 with the chip's level encodings and fixed ranges, microphone",
            std::move(d), std::move(v), {}};
}

// The codec-register chip R3KB (identified by code units 0x000B 0x0005 0x0050): an
// eight-channel output whose configuration (speakers,
// headphones, optical) the driver programs into the codec; microphone, line and S/PDIF
// inputs with paths into the mixer and the record selector; the codec's registers and
// status report behind HID reports on interface 3.
//
//   IT1 (USB) -- FU2 -- FU13 (mute LED) -- OT3 (speakers | headphones | optical)
//   IT4 mic  -- FU8 --+
//   IT5 line -- FU9 --+-- MU10 (analogue mixer, the stereo mix) --+
//   IT4 mic  -- FU15 ---------------------------------------------+
//   IT5 line -- FU11 ---------------------------------------------+-- SU12 -- OT7 (USB)
//   IT6 S/PDIF -- FU16 -------------------------------------------+
sim::DeviceDescription chipR3KBDescription()
{
    DeviceDescription d = headphoneAmpDescription();
    d.productId = 0x3E15;
    d.product = "TRV-3E Eight-Channel Amplifier (R3KB)";
    d.extraStrings[0x50] = std::string("\x0B\x05P", 3);
    d.highSpeed = false;
    const uint32_t muteVolume = controlBit(UAC_FU_MUTE) | controlBit(UAC_FU_VOLUME);
    const uint32_t volume = controlBit(UAC_FU_VOLUME);
    constexpr uint32_t kSevenOne = 0x63F;
    d.function.entities = {
        InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING, .channels = 8, .channelConfig = kSevenOne},
        InputTerminal{.id = 4, .terminalType = UAC_TERMINAL_MICROPHONE, .channels = 1, .channelConfig = 0},
        InputTerminal{.id = 5, .terminalType = 0x0603},  // line connector
        InputTerminal{.id = 6, .terminalType = 0x0605},  // S/PDIF
        FeatureUnit{.id = 8, .sourceId = 4, .controls = {muteVolume}},
        FeatureUnit{.id = 9, .sourceId = 5, .controls = {muteVolume}},
        MixerUnit{.id = 10, .sourceIds = {8, 9}, .mixerControls = {0x00}},
        FeatureUnit{.id = 2, .sourceId = 1,
                    .controls = {muteVolume | controlBit(UAC_FU_BASS) | controlBit(UAC_FU_TREBLE)}},
        FeatureUnit{.id = 13, .sourceId = 2, .controls = {controlBit(UAC_FU_MUTE), volume, volume}},
        OutputTerminal{.id = 3, .terminalType = UAC_TERMINAL_SPEAKER, .sourceId = 13},
        FeatureUnit{.id = 15, .sourceId = 4, .controls = {muteVolume}},
        FeatureUnit{.id = 11, .sourceId = 5, .controls = {muteVolume}},
        FeatureUnit{.id = 16, .sourceId = 6, .controls = {controlBit(UAC_FU_MUTE)}},
        SelectorUnit{.id = 12, .sourceIds = {15, 11, 16, 10}},
        OutputTerminal{.id = 7, .terminalType = UAC_TERMINAL_USB_STREAMING, .sourceId = 12},
    };
    auto pcm16 = [](uint8_t channels, std::vector<uint32_t> rates) {
        return PcmFormat{.channels = channels, .subslotBytes = 2, .bitResolution = 16, .sampleRates = std::move(rates)};
    };
    // Alternate settings 1 and 2 stereo (2 also carries the optical bitstream), 3 to 4
    // and 6 channels, 5 stereo at 96 kHz, 6 the eight channels.
    d.function.streams = {
        StreamingInterface{.terminalLink = 1,
                           .formats = {pcm16(2, {44100, 48000}), pcm16(2, {44100, 48000}), pcm16(4, {44100, 48000}),
                                       pcm16(6, {44100, 48000}), pcm16(2, {96000}), pcm16(8, {44100, 48000})},
                           .sync = SyncType::Adaptive},
        StreamingInterface{.terminalLink = 7, .formats = {pcm16(2, {48000})}, .sync = SyncType::Asynchronous},
    };
    d.function.hid = HidInterface{.reportDescriptorLength = 52};
    return d;
}

VendorData chipR3KBVendor()
{
    VendorData v;
    for (uint8_t input : {4, 5, 6}) {
        v.terminals[input].jacks = {{input == 4 ? 0x1u : kStereoChannels, jackConfig(input == 4 ? 9 : 4, 1, 1, 0)}};
        v.terminals[input].presenceMask = input == 4 ? 0x1u : kStereoChannels;
    }
    // Unit 13's volume in the 38-row table's device values: 0 to -37 x 256.
    v.levels[{13, UAC_FU_VOLUME}] = {.min = -37 * 256, .max = 0, .res = 256, .initial = 0};
    CodecChip codec;
    codec.idBytes = {{9, 0x9E}, {8, 0x02}};
    v.codec = codec;
    return v;
}

Profile chipR3KB()
{
    return {"chip-r3kb", AudioClass::Uac1,
            "codec-register chip R3KB: settings trim the function, output configurations and jack presets programmed "
            "into the codec over HID reports, mute LED, microphone switch, software mute and volume",
            chipR3KBDescription(), chipR3KBVendor(), {}};
}

// Our class 2.0 headphone amplifier, chip T1AA (string 0x32): playback to headphones
// and a line output, each with its jack, through one feature unit whose memory block adds
// our software volume and switch; asynchronous with a feedback endpoint; 16/24/32-bit PCM
// and DSD carried as raw data at the DSD64 and DSD128 word rates; a microphone with mute,
// volume and input gain pad. At full speed the rates stop at 96 kHz (a frame's packet
// cannot carry more) and the DSD settings go.
//
// The DAC variant is the same chip at high speed without the microphone interface. The
// low-latency path offers DSD only when every engine it serves carries a DSD format, and a
// microphone records PCM alone, so the full product never streams DSD through it; rather
// than bend that rule for one device, the product ships a playback-only variant, and that
// is the one DSD hosts use.
enum class Microphone { Present, Absent };

Profile t1aa(std::string name, bool highSpeed, Microphone microphone, std::string exercises)
{
    constexpr uint8_t kClock = 10;
    constexpr uint8_t kStreamingIn = 1, kPlaybackUnit = 2, kHeadphones = 3, kLineOut = 4;
    constexpr uint8_t kMicrophone = 5, kCaptureUnit = 6, kStreamingOut = 7;
    const std::vector<uint32_t> rates =
        highSpeed ? kDefaultClockRates : std::vector<uint32_t>{44100, 48000, 88200, 96000};

    DeviceDescription d;
    d.vendorId = 0x1D6B;
    d.productId = microphone == Microphone::Absent ? 0x3E22 : highSpeed ? 0x3E20 : 0x3E21;
    d.bcdDevice = 0x0200;
    d.manufacturer = "Norvex Audio";
    d.product = "TRV-3E Headphone Amplifier";
    d.extraStrings[0x32] = "T1AA";
    d.highSpeed = highSpeed;

    AudioFunction& f = d.function;
    f.audioClass = AudioClass::Uac2;
    f.entities = {
        ClockSource{.id = kClock},
        InputTerminal{.id = kStreamingIn, .terminalType = UAC_TERMINAL_USB_STREAMING, .clockSourceId = kClock},
        FeatureUnit{.id = kPlaybackUnit,
                    .sourceId = kStreamingIn,
                    .controls = {controlBit(UAC_FU_MUTE) | controlBit(UAC_FU_VOLUME), controlBit(UAC_FU_VOLUME),
                                 controlBit(UAC_FU_VOLUME)}},
        OutputTerminal{.id = kHeadphones, .terminalType = UAC_TERMINAL_HEADPHONES, .sourceId = kPlaybackUnit,
                       .clockSourceId = kClock, .connectorControl = true},
        OutputTerminal{.id = kLineOut, .terminalType = UAC_TERMINAL_LINE_CONNECTOR, .sourceId = kPlaybackUnit,
                       .clockSourceId = kClock, .connectorControl = true},
        InputTerminal{.id = kMicrophone, .terminalType = UAC_TERMINAL_MICROPHONE, .channels = 1, .channelConfig = 0,
                      .clockSourceId = kClock, .connectorControl = true},
        FeatureUnit{.id = kCaptureUnit,
                    .sourceId = kMicrophone,
                    .controls = {controlBit(UAC_FU_MUTE) | controlBit(UAC_FU_VOLUME) | controlBit(UAC2_FU_INPUT_GAIN_PAD)}},
        OutputTerminal{.id = kStreamingOut, .terminalType = UAC_TERMINAL_USB_STREAMING, .sourceId = kCaptureUnit,
                       .clockSourceId = kClock},
    };
    auto pcm = [&](uint8_t subslot, uint8_t bits, uint8_t channels) {
        return PcmFormat{.channels = channels, .subslotBytes = subslot, .bitResolution = bits, .sampleRates = rates};
    };
    StreamingInterface playback{.terminalLink = kStreamingIn,
                                .formats = {pcm(2, 16, 2), pcm(3, 24, 2), pcm(4, 32, 2)},
                                .sync = SyncType::Asynchronous,
                                .feedbackEndpoint = true};
    Uac2Data uac2;
    uac2.clockRates[kClock] = rates;
    if (highSpeed) {
        // Native DSD as raw 32-bit words: DSD64 at 88.2 kHz and DSD128 at 176.4 kHz.
        PcmFormat dsd = pcm(4, 32, 2);
        dsd.rawData = true;
        playback.formats.push_back(dsd);
        const uint8_t dsdSetting = static_cast<uint8_t>(playback.formats.size());
        uac2.validRates[{1, dsdSetting}] = {88200, 176400};
    }
    StreamingInterface capture{.terminalLink = kStreamingOut,
                               .formats = {pcm(2, 16, 1), pcm(3, 24, 1)},
                               .sync = SyncType::Asynchronous};
    f.streams = {playback, capture};
    if (microphone == Microphone::Absent) {
        std::erase_if(f.entities, [&](const AudioEntity& entity) {
            const uint8_t id = std::visit([](const auto& e) { return e.id; }, entity);
            return id == kMicrophone || id == kCaptureUnit || id == kStreamingOut;
        });
        f.streams.pop_back();
    }
    f.statusEndpoint = InterruptEndpoint{};
    // Master: our switch; each channel: our software volume.
    const uint32_t softwareVolume = memoryBlockControl(0x82);
    uac2.memoryBlocks[kPlaybackUnit] = {memoryBlockControl(0x90), softwareVolume, softwareVolume};

    VendorData v;
    v.terminals[kHeadphones].jacks = {{kStereoChannels, jackConfig(1, 1, 1, 0)}};
    v.terminals[kHeadphones].presenceMask = kStereoChannels;
    v.terminals[kLineOut].jacks = {{kStereoChannels, jackConfig(4, 1, 2, 0)}};
    v.terminals[kLineOut].presenceMask = kStereoChannels;
    if (microphone == Microphone::Present) {
        v.terminals[kMicrophone].jacks = {{0x1, jackConfig(9, 1, 1, 0)}};
        v.terminals[kMicrophone].presenceMask = 0x1;  // a microphone is plugged in
    }
    return {std::move(name), AudioClass::Uac2, std::move(exercises), std::move(d), std::move(v), std::move(uac2)};
}

std::vector<Profile> allProfiles()
{
    std::vector<Profile> profiles = {headphoneAmp(), knobAmp(), headset(), headphoneDac(), multichannel()};
    profiles.push_back(chipR3KA());
    profiles.push_back(chipR3KD());
    profiles.push_back(chipVariant("chip-r3kf", 0x3E12, 0x50, "R3KF", {{{2, 0x51}, 0x1F}},
                                   "class 1.0 chip R3KF answering 0x1F: ASIO-capable record"));
    profiles.push_back(chipVariant("chip-vql4x0", 0x3E13, 0x32, "VQL4X0", {{{0, 0x1A}, 0x0E}, {{0, 0x20}, 0x00}},
                                   "class 1.0 chip VQL4X0 (string 0x32): record from two chip bytes"));
    profiles.push_back(chipVariant("chip-vql4x2", 0x3E14, 0x50, "VQL4X2", {{{0, 0x1A}, 6}},
                                   "class 1.0 chip VQL4X2 of type 6: record from its chip type"));
    profiles.push_back(chipR3KB());
    profiles.push_back(t1aa("t1aa", true, Microphone::Present,
                            "class 2.0 chip T1AA at high speed: clock source, asynchronous playback with 4-byte "
                            "feedback, DSD settings, headphone and line jacks, microphone, our memory-block controls"));
    profiles.push_back(t1aa("t1aa-fs", false, Microphone::Present,
                            "class 2.0 chip T1AA at full speed: 3-byte feedback, rates up to 96 kHz"));
    profiles.push_back(t1aa("t1aa-dac", true, Microphone::Absent,
                            "class 2.0 chip T1AA at high speed without a microphone: DSD on every ASIO engine"));
    return profiles;
}

} // namespace

const std::vector<Profile>& builtInProfiles()
{
    static const std::vector<Profile> profiles = allProfiles();
    return profiles;
}

const Profile* findProfile(std::string_view name)
{
    for (const Profile& profile : builtInProfiles()) {
        if (profile.name == name) {
            return &profile;
        }
    }
    return nullptr;
}

const Profile& defaultProfile() { return *findProfile(kDefaultProfileName); }

UsbDevice makeDevice(const Profile& profile) { return UsbDevice(buildDescriptors(profile.description)); }

UsbDevice makeAudioDevice(const Profile& profile)
{
    UsbDevice device = makeDevice(profile);
    attachAudioDevice(device, {profile.vendor, profile.uac2});
    return device;
}

} // namespace sim
