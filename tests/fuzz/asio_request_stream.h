// Turns arbitrary bytes into a run of private requests from one user process, for the
// coverage-guided fuzzer and for its seeded twin in the test suite. Byte 0 chooses the
// caller's width; then each request is {code selector, input length, output length,
// flags, input bytes}. Flag bit 0 replaces a 4- or 8-byte input with a real event handle
// of the process, so that the event paths (notify, start) are reached as well as refused.
// The process exits at the end, closing its handle in whatever state the run left.
#pragma once
#include <platform/io_manager.h>
#include <platform/interface_path.h>
#include <platform/machine.h>
#include <platform/user_process.h>
#include <um/setupapi.h>

#include <public/AsioProtocol.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace trvfuzz {

inline const ULONG kFuzzCodes[] = {
    IOCTL_ASIO_GET_DEVICE_NAME, IOCTL_ASIO_GET_CHANNEL_COUNTS, IOCTL_ASIO_GET_CHANNEL_INFO,
    IOCTL_ASIO_GET_SAMPLE_TYPES, IOCTL_ASIO_GET_LATENCY_LIST, IOCTL_ASIO_SET_NOTIFY_EVENT,
    IOCTL_ASIO_IS_IN_USE, IOCTL_ASIO_SET_SAMPLE_TYPE, IOCTL_ASIO_SET_LATENCY,
    IOCTL_ASIO_GET_LATENCIES, IOCTL_ASIO_GET_SAMPLE_RATE, IOCTL_ASIO_CAN_SAMPLE_RATE,
    IOCTL_ASIO_SET_SAMPLE_RATE, IOCTL_ASIO_GET_BUFFER_SIZE, IOCTL_ASIO_CREATE_BUFFERS,
    IOCTL_ASIO_DISPOSE_BUFFERS, IOCTL_ASIO_START, IOCTL_ASIO_STOP,
    IOCTL_ASIO_CLEAR_NOTIFY_EVENT, IOCTL_ASIO_CAN_DO_IO_FORMAT, IOCTL_ASIO_SET_IO_FORMAT,
    IOCTL_ASIO_GET_IO_FORMAT, 0x1DA048 /* undefined function */, 0x1D6FFC /* unknown */,
};


// Runs the requests the bytes describe; false when the interface could not be opened.
inline bool runAsioRequests(std::span<const uint8_t> bytes)
{
    if (bytes.empty()) {
        return true;
    }
    platform::UserProcess process((bytes[0] & 1) != 0);
    platform::ProcessScope scope(process);
    std::string path = platform::firstPresentInterfacePath(GUID_NXASIOPrivateInterface);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::size_t at = 1;
    for (int count = 0; count < 64 && at + 4 <= bytes.size(); ++count) {
        ULONG code = kFuzzCodes[bytes[at] % std::size(kFuzzCodes)];
        ULONG inputLength = bytes[at + 1];
        ULONG outputLength = bytes[at + 2];
        uint8_t flags = bytes[at + 3];
        at += 4;
        std::vector<uint8_t> input(inputLength, 0);
        std::size_t available = bytes.size() - at < inputLength ? bytes.size() - at : inputLength;
        if (available != 0) {
            std::memcpy(input.data(), bytes.data() + at, available);
        }
        at += available;
        if ((flags & 1) != 0 && (inputLength == 4 || inputLength == 8)) {
            uint64_t value = reinterpret_cast<uintptr_t>(event);
            std::memcpy(input.data(), &value, inputLength);
        }
        std::vector<uint8_t> output(outputLength);
        DWORD returned = 0;
        DeviceIoControl(file, code, inputLength ? input.data() : nullptr, inputLength,
                        outputLength ? output.data() : nullptr, outputLength, &returned, nullptr);
    }
    return true;  // the process ends here: its handles close, the driver's close runs
}

} // namespace trvfuzz
