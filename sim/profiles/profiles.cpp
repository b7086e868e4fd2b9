#include "sim/profiles/profiles.h"

#include <usb/usbaudio.h>

#include "sim/descriptors/descriptor_builder.h"

namespace sim {
namespace {

constexpr std::initializer_list<uint32_t> kRates = {44100, 48000, 96000};

// Class 1.0 headphone amplifier: USB streaming -> feature unit -> headphones.
Profile headphoneAmp()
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
    f.streams = {StreamingInterface{
        .terminalLink = 1,
        .formats = {PcmFormat{.channels = 2, .subslotBytes = 2, .bitResolution = 16, .sampleRates = kRates},
                    PcmFormat{.channels = 2, .subslotBytes = 3, .bitResolution = 24, .sampleRates = kRates}},
        .sync = SyncType::Adaptive,
    }};
    return {std::string(kDefaultProfileName), AudioClass::Uac1,
            "class 1.0 start-up: one playback stream, master mute and volume, per-channel volume", std::move(d)};
}

} // namespace

const std::vector<Profile>& builtInProfiles()
{
    static const std::vector<Profile> profiles = {headphoneAmp()};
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

} // namespace sim
