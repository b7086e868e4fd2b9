// A simulated USB device's audio function, whole: the class model that answers its
// entities' requests (class 1.0 or 2.0, read from the AudioControl interface), the
// streaming endpoints on the device's own clock, and its interrupt endpoint. The bus
// carries transfers to it; the function decides what they mean. Class 1.0 endpoints take
// their rate from the endpoint's sampling-frequency request, class 2.0 endpoints from the
// clock source that clocks their interface.
#pragma once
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

    // One of the two is set, by the AudioControl interface's protocol.
    Uac1DeviceModel* uac1() { return uac1_ ? &*uac1_ : nullptr; }
    Uac2DeviceModel* uac2() { return uac2_ ? &*uac2_ : nullptr; }
    StreamingEndpoints& streaming() { return streaming_; }
    DeviceClock& clock() { return streaming_.clock(); }

private:
    void followClock(uint8_t clockId, uint32_t rate);

    std::optional<Uac1DeviceModel> uac1_;
    std::optional<Uac2DeviceModel> uac2_;
    StreamingEndpoints streaming_;
    uint8_t statusEndpoint_ = 0;       // the AudioControl interface's interrupt IN endpoint
    std::vector<uint8_t> interfaces_;  // every interface of the configuration
};

// Installs an audio function built from the device's descriptors and returns it (shared
// with the device, so tests and tools can look at and steer its state).
std::shared_ptr<AudioDevice> attachAudioDevice(UsbDevice& device, AudioModelOptions options = {});

// The same, for class 1.0 callers that look at the class model: nullptr for class 2.0.
std::shared_ptr<Uac1DeviceModel> attachAudioModel(UsbDevice& device, std::optional<VendorData> vendor = std::nullopt);

// The audio function of a device, when it has one.
AudioDevice* audioDeviceOf(UsbDevice& device);

} // namespace sim
