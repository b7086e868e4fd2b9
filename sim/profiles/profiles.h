// The built-in simulated devices, by name. The CLI lists them; tests and the host
// plug them in.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/audio/audio_model_options.h"
#include "sim/audio/vendor_data.h"
#include "sim/descriptors/audio_function.h"
#include "sim/usb/usb_device.h"

namespace sim {

struct Profile {
    std::string name;
    AudioClass audioClass = AudioClass::Uac1;
    std::string exercises;  // one line: what the profile exercises in the driver
    DeviceDescription description;
    std::optional<VendorData> vendor;  // requests only our make answers; none: they stall
    Uac2Data uac2;                     // class 2.0: clock rates, valid settings, memory blocks
};

// The product: the class 2.0 high-speed amplifier with chip T1AA.
inline constexpr std::string_view kDefaultProfileName = "t1aa";

const std::vector<Profile>& builtInProfiles();
const Profile* findProfile(std::string_view name);  // nullptr when unknown
const Profile& defaultProfile();

// A fresh device in its power-on state, built from the profile's description; it
// answers standard requests only (class and vendor requests stall).
UsbDevice makeDevice(const Profile& profile);

// The same device with its audio function answering class requests, and vendor
// requests where the profile has vendor data.
UsbDevice makeAudioDevice(const Profile& profile);

} // namespace sim
