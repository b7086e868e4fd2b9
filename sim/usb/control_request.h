// A control transfer as the device sees it: the setup packet, and the answer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace sim {

enum class RequestDirection : uint8_t { HostToDevice = 0, DeviceToHost = 1 };
enum class RequestType : uint8_t { Standard = 0, Class = 1, Vendor = 2, Reserved = 3 };
enum class RequestRecipient : uint8_t { Device = 0, Interface = 1, Endpoint = 2, Other = 3 };

struct SetupPacket {
    uint8_t requestType = 0;  // bmRequestType
    uint8_t request = 0;      // bRequest
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    RequestDirection direction() const { return static_cast<RequestDirection>(requestType >> 7); }
    RequestType type() const { return static_cast<RequestType>((requestType >> 5) & 0x3); }
    RequestRecipient recipient() const { return static_cast<RequestRecipient>(requestType & 0x1F); }
    bool isIn() const { return direction() == RequestDirection::DeviceToHost; }

    static constexpr uint8_t makeRequestType(RequestDirection direction, RequestType type,
                                             RequestRecipient recipient)
    {
        return static_cast<uint8_t>((static_cast<uint8_t>(direction) << 7) | (static_cast<uint8_t>(type) << 5) |
                                    static_cast<uint8_t>(recipient));
    }
};

// Either the device acknowledged the request, moving `length` bytes in its data stage,
// or it answered with a STALL handshake.
struct ControlResult {
    bool stalled = false;
    std::size_t length = 0;

    static ControlResult ack(std::size_t length = 0) { return {false, length}; }
    static ControlResult stall() { return {true, 0}; }
};

// Answers class and vendor requests. For an IN request `data` is the host's buffer
// (at most wLength bytes) to fill; for an OUT request it holds what the host sent.
using RequestHandler = std::function<ControlResult(const SetupPacket& setup, std::span<uint8_t> data)>;

} // namespace sim
