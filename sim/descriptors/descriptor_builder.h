// Writes the device, configuration and string descriptors of a DeviceDescription.
#pragma once
#include "sim/descriptors/audio_function.h"
#include "sim/usb/descriptor_set.h"

namespace sim {

// Throws std::invalid_argument naming the offending entity or stream when the
// description is inconsistent (duplicate or dangling IDs, a stream without a
// USB-streaming terminal, a class 2.0 entity in a class 1.0 function, a packet too
// large for one transaction, ...).
DescriptorSet buildDescriptors(const DeviceDescription& description);

} // namespace sim
