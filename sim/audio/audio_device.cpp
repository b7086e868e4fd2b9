#include "sim/audio/audio_device.h"

namespace sim {

std::shared_ptr<Uac1DeviceModel> attachAudioModel(UsbDevice& device, std::optional<VendorData> vendor)
{
    auto model = std::make_shared<Uac1DeviceModel>(device.descriptors(), std::move(vendor));
    device.setRequestHandler([model](const SetupPacket& setup, std::span<uint8_t> data) { return model->handle(setup, data); });
    return model;
}

} // namespace sim
