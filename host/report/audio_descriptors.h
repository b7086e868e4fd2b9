// Walking the descriptors of a configuration's audio interfaces, each with the interface
// it belongs to, and what of the AudioControl interface a person can act on at the
// device.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <span>

namespace host {

struct AudioInterfaceContext {
    unsigned number = 0;
    unsigned subclass = 0;  // USB_AUDIO_SUBCLASS_*; 0 for an interface of another class
    unsigned protocol = 0;  // USB_AUDIO_PROTOCOL_UAC1 or _UAC2
};

// Calls visit for each descriptor (at least 3 bytes) that follows an audio interface's
// descriptor, up to the next interface, in order; stops at one that runs past the end.
void forEachAudioClassDescriptor(std::span<const uint8_t> configuration,
                                 const std::function<void(const AudioInterfaceContext&, std::span<const uint8_t>)>& visit);

struct AudioControlEntities {
    std::set<uint8_t> terminals;  // input and output terminals
    std::set<uint8_t> featureUnits;
    bool statusEndpoint = false;  // an interrupt IN endpoint the device reports changes on
};

AudioControlEntities audioControlEntities(std::span<const uint8_t> configuration);

} // namespace host
