// The device model's answers to standard requests, and where class and vendor
// requests go.
#include <gtest/gtest.h>
#include <usb/usbdescriptors.h>

#include <vector>

#include "sim/profiles/profiles.h"

namespace {

using namespace sim;

// Bits of bmRequestType that the tests OR together. kIn sets bit 7 for device-to-host.
// kToInterface and kToEndpoint pick the recipient, and 0 means the device. kClass and kVendor set
// the request type. For example, kIn | kToInterface gives 0x81.
constexpr uint8_t kIn = 0x80;
constexpr uint8_t kToInterface = 0x01;
constexpr uint8_t kToEndpoint = 0x02;
constexpr uint8_t kClass = 0x20;
constexpr uint8_t kVendor = 0x40;

// The device's ControlResult, plus the bytes it wrote, trimmed to result.length.
struct Exchange {
    ControlResult result;
    std::vector<uint8_t> data;
};

// Builds a setup packet and hands UsbDevice::control a buffer of `buffer` bytes. It keeps only the
// first result.length bytes. The 256-byte default is enough for every case except the full
// configuration read, which passes 4096.
Exchange send(UsbDevice& device, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
              uint16_t length, std::size_t buffer = 256)
{
    // A byte the device counted in result.length but never wrote shows up as 0xEE, not as a
    // plausible zero.
    std::vector<uint8_t> data(buffer, 0xEE);
    ControlResult result = device.control({requestType, request, value, index, length}, data);
    data.resize(result.length);
    return {result, data};
}

// GET_DESCRIPTOR wValue puts the type in the high byte and the index in the low byte. For example,
// descriptorValue(3, 2) = 0x0302 is string descriptor 2.
uint16_t descriptorValue(uint8_t type, uint8_t index) { return static_cast<uint16_t>(type << 8 | index); }

TEST(UsbDevice, AnswersDescriptorRequestsCutToTheRequestedLength)
{
    // For descriptors, firstByte is bLength. It reports the descriptor's full size even when
    // wLength cuts the reply short.
    struct Case {
        const char* what;
        uint16_t value, index, length;
        bool stalls;
        std::size_t bytes;
        uint8_t firstByte;
    };
    // In "product string, header only", wLength 2 returns 2 bytes, yet byte 0 still says 2 + 2 *
    // 26 = 54. Index 1 of the configuration and string 9 do not exist, so they stall.
    const Case cases[] = {
        {"device, first 8 bytes", descriptorValue(1, 0), 0, 8, false, 8, 18},
        {"device", descriptorValue(1, 0), 0, 64, false, 18, 18},
        {"configuration header", descriptorValue(2, 0), 0, 9, false, 9, 9},
        {"second configuration", descriptorValue(2, 1), 0, 9, true, 0, 0},
        {"language table", descriptorValue(3, 0), 0, 255, false, 4, 4},
        {"product string", descriptorValue(3, 2), 0x0409, 255, false, 2 + 2 * 26, 2 + 2 * 26},
        {"product string, header only", descriptorValue(3, 2), 0x0409, 2, false, 2, 2 + 2 * 26},
        {"missing string", descriptorValue(3, 9), 0x0409, 255, true, 0, 0},
        {"device qualifier", descriptorValue(6, 0), 0, 10, true, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh device per case, so no case sees state left by another.
        UsbDevice device = makeDevice(*findProfile("headphone-amp"));
        Exchange e = send(device, kIn, USB_REQUEST_GET_DESCRIPTOR, c.value, c.index, c.length);
        EXPECT_EQ(e.result.stalled, c.stalls) << c.what;
        ASSERT_EQ(e.data.size(), c.bytes) << c.what;
        if (!e.data.empty()) {
            EXPECT_EQ(e.data[0], c.firstByte) << c.what;
        }
    }

    UsbDevice device = makeDevice(*findProfile("headphone-amp"));
    // With wLength 0xFFFF and room for 4096 bytes, the reply is the whole configuration
    // descriptor, not just its 9-byte header.
    Exchange full = send(device, kIn, USB_REQUEST_GET_DESCRIPTOR, descriptorValue(2, 0), 0, 0xFFFF, 4096);
    EXPECT_EQ(full.data, device.descriptors().configuration);
    Exchange languages = send(device, kIn, USB_REQUEST_GET_DESCRIPTOR, descriptorValue(3, 0), 0, 255);
    // bLength 4, type 3 (string), then language ID 0x0409 in little-endian order.
    EXPECT_EQ(languages.data, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
}

TEST(UsbDevice, TracksConfigurationAndAlternateSettings)
{
    UsbDevice device = makeDevice(*findProfile("headphone-amp"));
    // Order matters: SET_INTERFACE is refused until a SET_CONFIGURATION has succeeded.
    EXPECT_TRUE(send(device, kToInterface, USB_REQUEST_SET_INTERFACE, 1, 1, 0).result.stalled)
        << "no SET_INTERFACE before the device is configured";
    EXPECT_TRUE(send(device, 0, USB_REQUEST_SET_CONFIGURATION, 2, 0, 0).result.stalled) << "no configuration 2";
    EXPECT_FALSE(send(device, 0, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0).result.stalled);
    EXPECT_EQ(device.configurationValue(), 1);
    EXPECT_EQ(send(device, kIn, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1).data, std::vector<uint8_t>{1});

    // wValue is the alternate setting and wIndex is the interface: alternate 2 on interface 1.
    EXPECT_FALSE(send(device, kToInterface, USB_REQUEST_SET_INTERFACE, 2, 1, 0).result.stalled);
    EXPECT_EQ(device.alternateSetting(1), 2);
    EXPECT_EQ(send(device, kIn | kToInterface, USB_REQUEST_GET_INTERFACE, 0, 1, 1).data, std::vector<uint8_t>{2});
    EXPECT_TRUE(send(device, kToInterface, USB_REQUEST_SET_INTERFACE, 3, 1, 0).result.stalled) << "no alternate 3";
    EXPECT_EQ(device.alternateSetting(1), 2) << "a refused SET_INTERFACE changes nothing";

    // A SET_CONFIGURATION with the value already set still resets the alternates.
    EXPECT_FALSE(send(device, 0, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0).result.stalled);
    EXPECT_EQ(device.alternateSetting(1), 0) << "SET_CONFIGURATION returns every interface to alternate 0";
}

TEST(UsbDevice, AnswersGetStatusForKnownRecipientsOnly)
{
    UsbDevice device = makeDevice(*findProfile("headphone-amp"));
    EXPECT_EQ(send(device, kIn, USB_REQUEST_GET_STATUS, 0, 0, 2).data, (std::vector<uint8_t>{0, 0}))
        << "bus powered, no remote wake-up";
    // Interface 1 and endpoint 0x01 exist, so they answer. Interface 7 and endpoint 0x85 do not,
    // so they stall.
    EXPECT_FALSE(send(device, kIn | kToInterface, USB_REQUEST_GET_STATUS, 0, 1, 2).result.stalled);
    EXPECT_TRUE(send(device, kIn | kToInterface, USB_REQUEST_GET_STATUS, 0, 7, 2).result.stalled);
    EXPECT_FALSE(send(device, kIn | kToEndpoint, USB_REQUEST_GET_STATUS, 0, 0x01, 2).result.stalled);
    EXPECT_TRUE(send(device, kIn | kToEndpoint, USB_REQUEST_GET_STATUS, 0, 0x85, 2).result.stalled);
}

TEST(UsbDevice, HandsClassAndVendorRequestsToTheHandlerAndStallsWithoutOne)
{
    UsbDevice device = makeDevice(*findProfile("headphone-amp"));
    // Before a handler is set, class and vendor requests stall, whatever their direction or
    // recipient.
    EXPECT_TRUE(send(device, kIn | kClass | kToInterface, 0x81, 0x0201, 0x0200, 2).result.stalled);
    EXPECT_TRUE(send(device, kIn | kVendor, 0x01, 0, 0, 4).result.stalled);

    std::vector<SetupPacket> seen;
    // The handler records each setup packet. For OUT requests it acks all data. For IN requests it
    // writes 0x1234 little-endian and acks 2 bytes.
    device.setRequestHandler([&](const SetupPacket& setup, std::span<uint8_t> data) {
        seen.push_back(setup);
        if (!setup.isIn()) {
            return ControlResult::ack(data.size());
        }
        data[0] = 0x34;
        data[1] = 0x12;
        return ControlResult::ack(2);
    });
    Exchange get = send(device, kIn | kClass | kToInterface, 0x81, 0x0201, 0x0200, 2);
    EXPECT_EQ(get.data, (std::vector<uint8_t>{0x34, 0x12}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type(), RequestType::Class);
    EXPECT_EQ(seen[0].recipient(), RequestRecipient::Interface);
    EXPECT_EQ(seen[0].value, 0x0201);
    EXPECT_EQ(seen[0].index, 0x0200);
    // A vendor OUT request with no data stage still reaches the handler, so seen grows to 2.
    EXPECT_FALSE(send(device, kVendor, 0x01, 0, 0, 0).result.stalled);
    EXPECT_EQ(seen.size(), 2u);
}

} // namespace
