// A class 1.0 device whose chip makes every stream engine one the low-latency path
// serves, built from a list of engines (direction, channels, widths, rates).
#pragma once
#include <sim/descriptors/audio_function.h>
#include <sim/audio/vendor_data.h>
#include <usb/usbaudio.h>

#include <string>
#include <vector>

namespace trvtest {

// One stream engine of the test device.
struct EngineSpec {
    // When true, the engine is a capture path from a microphone input terminal to a USB streaming
    // output terminal. When false, it is a playback path from a USB streaming input terminal to a
    // headphones output terminal.
    bool capture = false;
    uint8_t channels = 2;
    // Each entry becomes one PcmFormat on the engine's streaming interface, in list order, and all
    // of them share the same channel count and rates.
    std::vector<uint8_t> subslotBytes = {2};  // one format per width
    // A nonzero value becomes the bit resolution of every width in the list. At 0 each format
    // takes bytes * 8, for example 4 bytes gives 32.
    uint8_t validBits = 0;                    // 0: the whole container
    std::vector<uint32_t> rates = {44100, 48000, 96000};
};

// A class 1.0 device whose chip makes every engine ASIO-capable.
inline sim::DeviceDescription asioDeviceDescription(const std::vector<EngineSpec>& engines, std::string product)
{
    sim::DeviceDescription d;
    d.vendorId = 0x1D6B;
    d.productId = 0x3E13;
    d.product = std::move(product);
    d.extraStrings[0x32] = "VQL4X0";
    d.highSpeed = true;
    d.function.audioClass = sim::AudioClass::Uac1;
    // Ids are handed out two per engine in list order: the first engine's terminals are 1 and 2,
    // the second's 3 and 4.
    uint8_t id = 1;
    for (const EngineSpec& engine : engines) {
        uint8_t first = id++;
        uint8_t second = id++;
        // Stereo uses the library's stereo mask. Any other count sets its low `channels` bits, so
        // 8 channels gives 0xFF.
        uint32_t config = engine.channels == 2 ? sim::kStereoChannels : (1u << engine.channels) - 1;
        if (engine.capture) {
            d.function.entities.push_back(sim::InputTerminal{
                .id = first, .terminalType = UAC_TERMINAL_MICROPHONE, .channels = engine.channels, .channelConfig = config});
            d.function.entities.push_back(
                sim::OutputTerminal{.id = second, .terminalType = UAC_TERMINAL_USB_STREAMING, .sourceId = first});
        } else {
            d.function.entities.push_back(sim::InputTerminal{
                .id = first, .terminalType = UAC_TERMINAL_USB_STREAMING, .channels = engine.channels, .channelConfig = config});
            d.function.entities.push_back(
                sim::OutputTerminal{.id = second, .terminalType = UAC_TERMINAL_HEADPHONES, .sourceId = first});
        }
        // The link always names the USB streaming terminal: the output terminal for capture, the
        // input terminal for playback.
        sim::StreamingInterface stream{.terminalLink = engine.capture ? second : first, .formats = {}};
        for (uint8_t bytes : engine.subslotBytes) {
            stream.formats.push_back(sim::PcmFormat{.channels = engine.channels,
                                                    .subslotBytes = bytes,
                                                    .bitResolution = engine.validBits != 0 ? engine.validBits
                                                                                           : static_cast<uint8_t>(bytes * 8),
                                                    .sampleRates = engine.rates});
        }
        stream.sync = engine.capture ? sim::SyncType::Asynchronous : sim::SyncType::Adaptive;
        d.function.streams.push_back(stream);
    }
    return d;
}

// Vendor data to attach with the descriptors above; the tests pair it with asioDeviceDescription
// so every engine is ASIO-capable.
inline sim::VendorData asioChip()
{
    sim::VendorData v;
    v.chipBytes = {{{0, 0x1A}, 0x0E}, {{0, 0x20}, 0x00}};
    return v;
}

} // namespace trvtest
