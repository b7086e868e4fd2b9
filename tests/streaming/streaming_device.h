// Small class 1.0 devices with one playback and one recording interface, for the
// streaming tests: interface 1 plays (OUT endpoint), interface 2 records (IN endpoint).
#pragma once
#include <usb/usbaudio.h>

#include "sim/descriptors/descriptor_builder.h"
#include "sim/usb/usb_device.h"

namespace streaming_test {

inline sim::DeviceDescription duplexDescription(bool highSpeed, uint8_t interval = 1)
{
    using namespace sim;
    DeviceDescription d;
    d.vendorId = 0x1D6B;
    d.productId = 0x3E7F;
    d.product = "Duplex test device";
    d.highSpeed = highSpeed;
    AudioFunction& f = d.function;
    f.audioClass = AudioClass::Uac1;
    f.entities = {
        InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING},
        OutputTerminal{.id = 2, .terminalType = UAC_TERMINAL_HEADPHONES, .sourceId = 1},
        InputTerminal{.id = 3, .terminalType = UAC_TERMINAL_MICROPHONE},
        OutputTerminal{.id = 4, .terminalType = UAC_TERMINAL_USB_STREAMING, .sourceId = 3},
    };
    const PcmFormat pcm16{.channels = 2, .subslotBytes = 2, .bitResolution = 16, .sampleRates = {44100, 48000, 96000}};
    const PcmFormat pcm24{.channels = 2, .subslotBytes = 3, .bitResolution = 24, .sampleRates = {44100, 48000, 96000}};
    f.streams = {
        StreamingInterface{.terminalLink = 1, .formats = {pcm16, pcm24}, .interval = interval},
        StreamingInterface{.terminalLink = 4, .formats = {pcm16}, .sync = SyncType::Asynchronous, .interval = interval},
    };
    return d;
}

inline sim::UsbDevice duplexDevice(bool highSpeed, uint8_t interval = 1)
{
    return sim::UsbDevice(sim::buildDescriptors(duplexDescription(highSpeed, interval)));
}

} // namespace streaming_test
