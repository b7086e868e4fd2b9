// A simulated USB device's audio function, whole: the class model that answers its
// entities' requests (class 1.0 or 2.0, read from the AudioControl interface), the
// streaming endpoints on the device's own clock, and its interrupt endpoint. The bus
// carries transfers to it; the function decides what they mean. Class 1.0 endpoints take
// their rate from the endpoint's sampling-frequency request, class 2.0 endpoints from the
// clock source that clocks their interface.
#pragma once
#include <deque>
#include <memory>
#include <optional>

#include "sim/audio/audio_model_options.h"
#include "sim/audio/uac1_device_model.h"
#include "sim/audio/uac2_device_model.h"
#include "sim/streaming/streaming_endpoints.h"
#include "sim/usb/device_function.h"
#include "sim/usb/usb_device.h"

namespace sim {

class AudioDevice final : public DeviceFunction {
public:
    AudioDevice(const DescriptorSet& descriptors, const ConfigurationLayout& layout, AudioModelOptions options);

    ControlResult control(const SetupPacket& setup, std::span<uint8_t> data) override;
    void alternateSettingSelected(uint8_t interfaceNumber, uint8_t alternateSetting) override;
    void isochronousOut(uint8_t endpointAddress, std::span<const uint8_t> packet, int64_t duration) override;
    std::size_t isochronousIn(uint8_t endpointAddress, std::span<uint8_t> room, int64_t duration) override;
    std::optional<std::vector<uint8_t>> interruptIn(uint8_t endpointAddress) override;

    // What happens at the device by itself. Each queues the status report of the device's
    // class on its interrupt endpoint (class 1.0: a status word naming the entity; class
    // 2.0: an interrupt data message) and tells the bus. Call with the device locked.
    void plugJack(uint8_t terminalId);  // every jack of the terminal
    void pullJack(uint8_t terminalId);
    void turnKnob(uint8_t featureUnitId, int16_t volume);  // master volume, 1/256 dB
    void changeControl(uint8_t unitId, uint8_t selector, uint8_t channel, int16_t value);
    // Any bytes as the next report, as a device of another make or broken firmware would
    // send them.
    void sendStatusReport(std::vector<uint8_t> bytes);

    // One of the two is set, by the AudioControl interface's protocol.
    Uac1DeviceModel* uac1() { return uac1_ ? &*uac1_ : nullptr; }
    Uac2DeviceModel* uac2() { return uac2_ ? &*uac2_ : nullptr; }
    StreamingEndpoints& streaming() { return streaming_; }
    DeviceClock& clock() { return streaming_.clock(); }

private:
    void followClock(uint8_t clockId, uint32_t rate);
    void setPresence(uint8_t terminalId, uint32_t mask);
    void takeModelMessages();

    std::optional<Uac1DeviceModel> uac1_;
    std::optional<Uac2DeviceModel> uac2_;
    StreamingEndpoints streaming_;
    uint8_t statusEndpoint_ = 0;       // the AudioControl interface's interrupt IN endpoint
    std::vector<uint8_t> interfaces_;  // every interface of the configuration
    std::deque<std::vector<uint8_t>> reports_;  // class 1.0 status words and raw reports, in order
};

// Installs an audio function built from the device's descriptors and returns it (shared
// with the device, so tests and tools can look at and steer its state).
std::shared_ptr<AudioDevice> attachAudioDevice(UsbDevice& device, AudioModelOptions options = {});

// The same, for class 1.0 callers that look at the class model: nullptr for class 2.0.
std::shared_ptr<Uac1DeviceModel> attachAudioModel(UsbDevice& device, std::optional<VendorData> vendor = std::nullopt);

// The audio function of a device, when it has one.
AudioDevice* audioDeviceOf(UsbDevice& device);

} // namespace sim
