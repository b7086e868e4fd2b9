// What a device does beyond the standard requests of its control endpoint: its class and
// vendor requests and the data of its other endpoints. The bus carries transfers to it
// and knows nothing of the device's class; an audio function, for one, answers its
// entities' requests, runs its clock and plays or records on its streaming endpoints.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sim/usb/control_request.h"

namespace sim {

class DeviceFunction {
public:
    virtual ~DeviceFunction() = default;

    // A class or vendor request (any recipient); same contract as RequestHandler.
    virtual ControlResult control(const SetupPacket& setup, std::span<uint8_t> data) = 0;

    // SET_INTERFACE took effect.
    virtual void alternateSettingSelected(uint8_t /*interfaceNumber*/, uint8_t /*alternateSetting*/) {}

    // One isochronous packet of a (micro)frame lasting `duration` (100 ns units). OUT:
    // the device takes the packet (empty when the host sent none in time). IN: the device
    // fills at most `room` and says how many bytes it sent.
    virtual void isochronousOut(uint8_t /*endpointAddress*/, std::span<const uint8_t> /*packet*/, int64_t /*duration*/) {}
    virtual std::size_t isochronousIn(uint8_t /*endpointAddress*/, std::span<uint8_t> /*room*/, int64_t /*duration*/)
    {
        return 0;
    }

    // The next message of an interrupt IN endpoint, when the device has one to send.
    virtual std::optional<std::vector<uint8_t>> interruptIn(uint8_t /*endpointAddress*/) { return std::nullopt; }

    // The bus listens here to learn that an interrupt endpoint has a message: it then
    // serves its pending transfers on the next frame instead of polling every frame.
    void onInterruptData(std::function<void()> listener) { interruptListener_ = std::move(listener); }

protected:
    void interruptDataQueued()
    {
        if (interruptListener_) {
            interruptListener_();
        }
    }

private:
    std::function<void()> interruptListener_;
};

} // namespace sim
