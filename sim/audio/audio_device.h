// A simulated USB device whose audio function answers its class (and, with vendor data,
// vendor) requests. Devices loaded from a descriptor folder get no vendor data.
#pragma once
#include <memory>
#include <optional>

#include "sim/audio/uac1_device_model.h"
#include "sim/usb/usb_device.h"

namespace sim {

// Installs the model as the device's request handler and returns it (shared with the
// handler, so tests can look at the device's state).
std::shared_ptr<Uac1DeviceModel> attachAudioModel(UsbDevice& device, std::optional<VendorData> vendor = std::nullopt);

} // namespace sim
