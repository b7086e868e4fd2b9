// Test seam: a client registered directly on one of the driver's USB streams, as the
// transport's own clients are: it bypasses the wave filter and sees every notification
// the stream sends.
// Render: asked to fill each URB's bytes; capture: handed each chunk of recorded bytes.
#pragma once
#include <km/wdm.h>
#include <ks/mmreg.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

struct IUSBStream;

namespace trvtest {

class UsbStreamClient {
public:
    struct Callbacks {
        std::function<void(std::span<uint8_t>)> fill;           // render, DISPATCH_LEVEL
        std::function<void(std::span<const uint8_t>)> deliver;  // capture, DISPATCH_LEVEL
    };

    // The formats of the first render (or capture) engine of the started device behind `fdo`.
    static std::vector<WAVEFORMATEXTENSIBLE> formats(PDEVICE_OBJECT fdo, bool capture);

    // A client of the first render (or capture) engine of the started device behind `fdo`.
    static std::unique_ptr<UsbStreamClient> open(PDEVICE_OBJECT fdo, bool capture, const WAVEFORMATEXTENSIBLE& format,
                                                 Callbacks callbacks, NTSTATUS* status);
    ~UsbStreamClient();
    UsbStreamClient(const UsbStreamClient&) = delete;
    UsbStreamClient& operator=(const UsbStreamClient&) = delete;

    NTSTATUS start();  // acquire, then start two frames ahead
    void stop();

    uint64_t bytesMoved() const { return bytesMoved_; }
    ULONG framesPerUrb() const { return framesPerUrb_; }

private:
    UsbStreamClient() = default;
    static void notify(PVOID context, PVOID argument1, PVOID argument2);

    IUSBStream* stream_ = nullptr;
    void* client_ = nullptr;  // PStreamClient
    Callbacks callbacks_;
    bool running_ = false;
    ULONG framesPerUrb_ = 0;
    std::atomic<uint64_t> bytesMoved_{0};
};

} // namespace trvtest
