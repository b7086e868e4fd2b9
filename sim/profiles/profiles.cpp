#include "sim/profiles/profiles.h"

#include <usb/usbaudio.h>

#include "sim/audio/audio_device.h"
#include "sim/descriptors/descriptor_builder.h"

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
    return {std::string(kDefaultProfileName), AudioClass::Uac1,
            "class 1.0 start-up: one playback stream, master mute and volume, per-channel volume",
            headphoneAmpDescription(), headphoneJack()};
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
            std::move(d), std::move(v)};
}

// Class 1.0 high-speed eight-channel output, 32-bit up to 192 kHz: the widest stream a
// class 1.0 endpoint carries (800 bytes per microframe), for measuring the audio path.
Profile multichannel()
{
    DeviceDescription d;
    d.vendorId = 0x1D6B;
    d.productId = 0x3E03;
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
            std::move(d), VendorData{}};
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
    return {std::move(name), AudioClass::Uac1, std::move(exercises), std::move(d), std::move(v)};
}

std::vector<Profile> allProfiles()
{
    std::vector<Profile> profiles = {headphoneAmp(), headset(), multichannel()};
    profiles.push_back(chipVariant("chip-r3ka", 0x3E10, 0x50, "R3KA-0201", {}, "chip family R3KA: its capability record"));
    profiles.push_back(chipVariant("chip-r3kd", 0x3E11, 0x50, "R3KD", {}, "chip family R3KD: its capability record"));
    profiles.push_back(chipVariant("chip-r3kf", 0x3E12, 0x50, "R3KF", {{{2, 0x51}, 0x1F}},
                                   "class 1.0 chip R3KF answering 0x1F: ASIO-capable record"));
    profiles.push_back(chipVariant("chip-vql4x0", 0x3E13, 0x32, "VQL4X0", {{{0, 0x1A}, 0x0E}, {{0, 0x20}, 0x00}},
                                   "class 1.0 chip VQL4X0 (string 0x32): record from two chip bytes"));
    profiles.push_back(chipVariant("chip-vql4x2", 0x3E14, 0x50, "VQL4X2", {{{0, 0x1A}, 6}},
                                   "class 1.0 chip VQL4X2 of type 6: record from its chip type"));
    profiles.push_back(chipVariant("chip-r3kb", 0x3E15, 0x50, std::string("\x0B\x05P", 3), {},
                                   "codec-register chip R3KB, identified by its code units"));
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
    attachAudioModel(device, profile.vendor);
    return device;
}

} // namespace sim
