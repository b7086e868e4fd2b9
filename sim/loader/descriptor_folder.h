// Loads the descriptors of a real device from a folder:
//   device.bin   the 18-byte device descriptor
//   config.bin   the whole configuration descriptor (wTotalLength bytes)
//   strings.txt  optional; one "index=text" per line, index decimal or 0x-hex,
//                text UTF-8; blank lines and lines starting with '#' are skipped
// A device whose bcdUSB is 2.00 or later is taken as high speed; callers may change
// DescriptorSet::highSpeed afterwards.
#pragma once
#include <filesystem>

#include "sim/usb/descriptor_set.h"
#include "sim/util/result.h"

namespace sim {

// Never throws for bad input: the error names the file, and the line or offset.
Result<DescriptorSet> loadDescriptorFolder(const std::filesystem::path& folder);

} // namespace sim
