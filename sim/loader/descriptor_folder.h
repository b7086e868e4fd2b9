// Loads the descriptors of a real device from a folder:
//   device.bin   the 18-byte device descriptor
//   config.bin   the whole configuration descriptor (wTotalLength bytes)
//   strings.txt  optional; one "index=text" per line, index decimal or 0x-hex,
//                text UTF-8; blank lines and lines starting with '#' are skipped
// A device whose bcdUSB is 2.00 or later is taken as high speed; callers may change
// DescriptorSet::highSpeed afterwards.
#pragma once
#include <filesystem>
#include <string>

#include "sim/usb/descriptor_set.h"
#include "sim/usb/usb_device.h"
#include "sim/util/result.h"

namespace sim {

// Never throws for bad input: the error names the file, and the line or offset.
Result<DescriptorSet> loadDescriptorFolder(const std::filesystem::path& folder);

// The same, but a config.bin that does not parse is kept as it is and its defect
// described, so a device can serve it to the driver as broken firmware would.
struct ServedDescriptors {
    DescriptorSet descriptors;
    std::string configurationDefect;  // empty when config.bin parses
};
Result<ServedDescriptors> loadDescriptorFolderAsServed(const std::filesystem::path& folder);

// A device for what was loaded: a well-formed one, or one serving the broken bytes.
UsbDevice makeServedDevice(ServedDescriptors served);

} // namespace sim
