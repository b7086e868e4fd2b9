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

// Our class 2.0 headphone amplifier, chip T1AA (string 0x32): playback to headphones
// and a line output, each with its jack, through one feature unit whose memory block adds
// our software volume and switch; asynchronous with a feedback endpoint; 16/24/32-bit PCM
// and DSD carried as raw data at the DSD64 and DSD128 word rates; a microphone with mute,
// volume and input gain pad. At full speed the rates stop at 96 kHz (a frame's packet
// cannot carry more) and the DSD settings go.
Profile t1aa(std::string name, bool highSpeed, std::string exercises)
{
    constexpr uint8_t kClock = 10;
    constexpr uint8_t kStreamingIn = 1, kPlaybackUnit = 2, kHeadphones = 3, kLineOut = 4;
    constexpr uint8_t kMicrophone = 5, kCaptureUnit = 6, kStreamingOut = 7;
    const std::vector<uint32_t> rates =
        highSpeed ? kDefaultClockRates : std::vector<uint32_t>{44100, 48000, 88200, 96000};

    DeviceDescription d;
    d.vendorId = 0x1D6B;
    d.productId = highSpeed ? 0x3E20 : 0x3E21;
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
    f.statusEndpoint = InterruptEndpoint{};
    // Master: our switch; each channel: our software volume.
    const uint32_t softwareVolume = memoryBlockControl(0x82);
    uac2.memoryBlocks[kPlaybackUnit] = {memoryBlockControl(0x90), softwareVolume, softwareVolume};

    VendorData v;
    v.terminals[kHeadphones].jacks = {{kStereoChannels, jackConfig(1, 1, 1, 0)}};
    v.terminals[kHeadphones].presenceMask = kStereoChannels;
    v.terminals[kLineOut].jacks = {{kStereoChannels, jackConfig(4, 1, 2, 0)}};
    v.terminals[kLineOut].presenceMask = kStereoChannels;
    v.terminals[kMicrophone].jacks = {{0x1, jackConfig(9, 1, 1, 0)}};
    v.terminals[kMicrophone].presenceMask = 0x1;  // a microphone is plugged in
    return {std::move(name), AudioClass::Uac2, std::move(exercises), std::move(d), std::move(v), std::move(uac2)};
}

std::vector<Profile> allProfiles()
{
    std::vector<Profile> profiles = {headphoneAmp(), headset(), headphoneDac(), multichannel()};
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
    profiles.push_back(t1aa("t1aa", true,
                            "class 2.0 chip T1AA at high speed: clock source, asynchronous playback with 4-byte "
                            "feedback, DSD settings, headphone and line jacks, microphone, our memory-block controls"));
    profiles.push_back(t1aa("t1aa-fs", false,
                            "class 2.0 chip T1AA at full speed: 3-byte feedback, rates up to 96 kHz"));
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
