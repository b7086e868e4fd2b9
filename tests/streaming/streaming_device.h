// Small devices with one playback and one recording interface, for the streaming tests:
// interface 1 plays (OUT endpoint), interface 2 records (IN endpoint). The class 2.0 one
// runs both on clock source 5 and can give its playback an explicit feedback endpoint.
#pragma once
#include <usb/usbaudio.h>

#include "sim/descriptors/descriptor_builder.h"
#include "sim/usb/usb_device.h"

namespace streaming_test {

// A class 1 function with two terminal chains. USB streaming terminal 1 feeds headphones 2, and
// microphone 3 feeds USB streaming terminal 4. Streams[0] links terminal 1 and plays 16- or 24-bit
// audio. Streams[1] links terminal 4 and records 16-bit audio asynchronously. Both use the given
// interval.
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
    // 3-byte subslots for 24 bits. In format order, these become alternates 1 and 2 of interface
    // 1, and alternate 0 has no format.
    const PcmFormat pcm16{.channels = 2, .subslotBytes = 2, .bitResolution = 16, .sampleRates = {44100, 48000, 96000}};
    const PcmFormat pcm24{.channels = 2, .subslotBytes = 3, .bitResolution = 24, .sampleRates = {44100, 48000, 96000}};
    f.streams = {
        StreamingInterface{.terminalLink = 1, .formats = {pcm16, pcm24}, .interval = interval},
        StreamingInterface{.terminalLink = 4, .formats = {pcm16}, .sync = SyncType::Asynchronous, .interval = interval},
    };
    return d;
}

// Builds the descriptors from the description and wraps them in a device model.
inline sim::UsbDevice duplexDevice(bool highSpeed, uint8_t interval = 1)
{
    return sim::UsbDevice(sim::buildDescriptors(duplexDescription(highSpeed, interval)));
}

inline constexpr uint8_t kUac2ClockId = 5;

// Starts from the class 1 description and swaps in entities that all name clock 5. Only the
// playback stream changes: it becomes asynchronous, with an explicit feedback endpoint unless
// feedback is false.
inline sim::DeviceDescription uac2DuplexDescription(bool highSpeed, bool feedback = true)
{
    using namespace sim;
    DeviceDescription d = duplexDescription(highSpeed);
    d.product = "Class 2.0 duplex test device";
    AudioFunction& f = d.function;
    f.audioClass = AudioClass::Uac2;
    f.entities = {
        ClockSource{.id = kUac2ClockId},
        InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING, .clockSourceId = kUac2ClockId},
        OutputTerminal{.id = 2, .terminalType = UAC_TERMINAL_HEADPHONES, .sourceId = 1, .clockSourceId = kUac2ClockId},
        InputTerminal{.id = 3, .terminalType = UAC_TERMINAL_MICROPHONE, .clockSourceId = kUac2ClockId},
        OutputTerminal{.id = 4, .terminalType = UAC_TERMINAL_USB_STREAMING, .sourceId = 3, .clockSourceId = kUac2ClockId},
    };
    // streams[0] is the playback stream, linked to terminal 1. This relies on the order set in
    // duplexDescription.
    f.streams[0].sync = SyncType::Asynchronous;
    f.streams[0].feedbackEndpoint = feedback;
    return d;
}

inline sim::UsbDevice uac2DuplexDevice(bool highSpeed, bool feedback = true)
{
    return sim::UsbDevice(sim::buildDescriptors(uac2DuplexDescription(highSpeed, feedback)));
}

} // namespace streaming_test
