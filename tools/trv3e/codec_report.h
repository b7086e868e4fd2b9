// What the codec-register chip's codec holds, as its simulated device saw it: the six
// registers, the writes in order, and the states the registers stand for (mute LED,
// microphone switch, output routing). Empty for a device without a codec.
#pragma once
#include <host/usb/usb_port.h>

#include <cstddef>
#include <string>
#include <vector>

// Lines for a report; writesFrom skips the writes made before (e.g. at start).
std::vector<std::string> describeCodec(host::UsbPort& port, std::size_t writesFrom = 0);
// How many register writes the device has seen so far.
std::size_t codecWriteCount(host::UsbPort& port);
