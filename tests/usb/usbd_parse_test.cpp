// The USBD walkers on good, truncated and malformed configuration descriptors. Every
// case runs on a heap block exactly as long as the bytes it holds, so a read past the
// end is caught by the sanitizer build.
#include <gtest/gtest.h>
#include <usb/usbdlib.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "support/machine_fixture.h"

namespace {

// The subclass byte written into both of interface 1's descriptors below.
constexpr uint8_t kAs = 0x02;

// config | AC if 0 | class-specific header | AS if 1 alt 0 | AS if 1 alt 1 + endpoint | HID if 2
std::vector<uint8_t> sampleConfiguration()
{
    // Offsets follow from the lengths: 9-byte descriptors, apart from the 7-byte endpoint, give 9,
    // 18, 27, 36, 45 and 52, for 61 bytes in all.
    std::vector<uint8_t> bytes = {
        9, 2, 0, 0, 3, 1, 0, 0x80, 50,         // configuration (wTotalLength patched)
        9, 4, 0, 0, 0, 1, 1, 0, 0,             // offset 9: AudioControl
        9, 0x24, 1, 0x00, 0x01, 9, 0, 1, 1,    // offset 18: class-specific header
        9, 4, 1, 0, 0, 1, kAs, 0, 0,           // offset 27: AudioStreaming alt 0
        9, 4, 1, 1, 1, 1, kAs, 0, 0,           // offset 36: AudioStreaming alt 1
        7, 5, 0x01, 0x09, 0xC8, 0x00, 1,       // offset 45: isochronous OUT endpoint
        9, 4, 2, 0, 0, 3, 0, 0, 0,             // offset 52: HID
    };
    // 61 fits in the low byte of wTotalLength, so the high byte stays 0.
    bytes[2] = static_cast<uint8_t>(bytes.size());
    return bytes;
}
constexpr std::ptrdiff_t kControl = 9, kHeader = 18, kStreamAlt0 = 27, kStreamAlt1 = 36, kEndpoint = 45, kHid = 52;

// Copies into a block of exactly the size wTotalLength claims (or the bytes, if fewer).
std::vector<uint8_t> exactBlock(const std::vector<uint8_t>& bytes)
{
    // wTotalLength is little-endian in bytes 2 and 3. Setting b[2] to 52 gives a 52-byte block
    // that ends just before the HID interface.
    const std::size_t total = std::min<std::size_t>(bytes[2] | (bytes[3] << 8), bytes.size());
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(total)};
}

// Searches from offset from with -1 as a wildcard (protocol is always -1), and returns the match's
// offset in the block or std::nullopt.
std::optional<std::ptrdiff_t> findInterface(std::vector<uint8_t>& block, LONG number, LONG alternate, LONG cls,
                                            LONG subClass = -1, std::ptrdiff_t from = 0)
{
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block.data());
    auto* found = USBD_ParseConfigurationDescriptorEx(config, block.data() + from, number, alternate, cls, subClass, -1);
    if (found == nullptr) {
        return std::nullopt;
    }
    return reinterpret_cast<uint8_t*>(found) - block.data();
}

TEST(UsbdParse, FindsTheFirstInterfaceMatchingEveryGivenCriterion)
{
    struct Case {
        LONG number, alternate, cls, subClass;
        std::ptrdiff_t from;
        std::optional<std::ptrdiff_t> expected;
    };
    const Case cases[] = {
        {-1, -1, -1, -1, 0, kControl},             // anything: the first interface
        {1, 0, -1, -1, 0, kStreamAlt0},
        {1, 1, -1, -1, 0, kStreamAlt1},
        {-1, -1, 1, kAs, kStreamAlt1, kStreamAlt1},  // the start position itself counts
        {1, 0, -1, -1, kStreamAlt1, std::nullopt},   // alternate 0 lies before the start
        {-1, -1, 3, -1, 0, kHid},
        {1, 2, -1, -1, 0, std::nullopt},           // no such alternate setting
        {3, 0, -1, -1, 0, std::nullopt},
        {0, 0, 1, kAs, 0, std::nullopt},           // number matches, subclass does not
    };
    for (const Case& c : cases) {
        // Every case gets a fresh block, so no case can affect another.
        auto block = exactBlock(sampleConfiguration());
        EXPECT_EQ(findInterface(block, c.number, c.alternate, c.cls, c.subClass, c.from), c.expected)
            << "interface " << c.number << " alt " << c.alternate << " class " << c.cls << " from " << c.from;
    }
}

TEST(UsbdParse, StopsSafelyAtTruncatedOrMalformedDescriptors)
{
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
        std::optional<std::ptrdiff_t> hid;          // where interface 2 is found, if at all
        std::optional<std::ptrdiff_t> streamAlt1;   // where interface 1 alt 1 is found
    };
    const Case cases[] = {
        {"intact", [](std::vector<uint8_t>&) {}, kHid, kStreamAlt1},
        {"wTotalLength ends before the HID interface", [](std::vector<uint8_t>& b) { b[2] = kHid; }, std::nullopt,
         kStreamAlt1},
        {"wTotalLength ends inside an interface descriptor",
         [](std::vector<uint8_t>& b) { b[2] = kStreamAlt1 + 4; }, std::nullopt, std::nullopt},
        {"wTotalLength ends inside a descriptor header", [](std::vector<uint8_t>& b) { b[2] = kStreamAlt1 + 1; },
         std::nullopt, std::nullopt},
        {"zero bLength would never advance", [](std::vector<uint8_t>& b) { b[kHeader] = 0; }, std::nullopt,
         std::nullopt},
        {"bLength of one", [](std::vector<uint8_t>& b) { b[kHeader] = 1; }, std::nullopt, std::nullopt},
        {"bLength reaching past the end", [](std::vector<uint8_t>& b) { b[kEndpoint] = 200; }, std::nullopt,
         kStreamAlt1},
        {"interface descriptor too short to hold its fields",
         [](std::vector<uint8_t>& b) {
             b[kStreamAlt1] = 5;  // the remaining four bytes become one bogus descriptor
             // Bytes 41 to 44 then read as one class-specific descriptor of length 4, so the walk
             // lands on the endpoint at 45 again and still reaches HID.
             b[kStreamAlt1 + 5] = 4;
             b[kStreamAlt1 + 6] = 0x24;
         },
         kHid, std::nullopt},
        {"wTotalLength smaller than the configuration header", [](std::vector<uint8_t>& b) { b[2] = 4; },
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto bytes = sampleConfiguration();
        c.damage(bytes);
        auto block = exactBlock(bytes);
        // Interface 2 at any alternate setting and any class, and interface 1 at alternate 1.
        EXPECT_EQ(findInterface(block, 2, -1, -1), c.hid) << c.what;
        EXPECT_EQ(findInterface(block, 1, 1, -1), c.streamAlt1) << c.what;
    }
}

TEST(UsbdParse, ParseDescriptorsStaysInsideTheGivenRange)
{
    auto block = exactBlock(sampleConfiguration());
    const auto length = static_cast<ULONG>(block.size());
    // Returns -1 for no match, so results compare directly against the offset constants.
    auto offsetOf = [&](PUSB_COMMON_DESCRIPTOR d) { return d ? reinterpret_cast<uint8_t*>(d) - block.data() : -1; };

    EXPECT_EQ(offsetOf(USBD_ParseDescriptors(block.data(), length, block.data(), USB_ENDPOINT_DESCRIPTOR_TYPE)),
              kEndpoint);
    // Starting one byte into the endpoint, no endpoint descriptor lies ahead.
    EXPECT_EQ(offsetOf(USBD_ParseDescriptors(block.data(), length, block.data() + kEndpoint + 1,
                                             USB_ENDPOINT_DESCRIPTOR_TYPE)),
              -1);
    // A length of 45 ends exactly where the endpoint begins.
    EXPECT_EQ(offsetOf(USBD_ParseDescriptors(block.data(), kEndpoint, block.data(), USB_ENDPOINT_DESCRIPTOR_TYPE)),
              -1) << "a range that ends before the endpoint";
    // A start equal to the end of the range finds nothing.
    EXPECT_EQ(offsetOf(USBD_ParseDescriptors(block.data(), length, block.data() + length, 0x24)), -1)
        << "a start position at the end";
}

// The URBs these tests build are pool blocks released with ExFreePool, and the tests run inside
// the machine fixture.
class UsbdConfigurationRequest : public MachineTest {};

TEST_F(UsbdConfigurationRequest, LaysOutOneInterfaceEntryPerListedInterface)
{
    auto block = exactBlock(sampleConfiguration());
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block.data());
    // The zeroed entry ends the list. The control interface has no endpoints and the streaming
    // alternate 1 has one.
    USBD_INTERFACE_LIST_ENTRY list[3] = {
        {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(block.data() + kControl), nullptr},
        {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(block.data() + kStreamAlt1), nullptr},
        {nullptr, nullptr},
    };
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(urb, nullptr);

    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // Two interfaces with one pipe between them: 88 + 48 - 24 = 112, which is 40 bytes of header,
    // 24 for the pipeless interface and 48 for the one with a pipe.
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 1));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
    // Each list entry points into the URB it was laid out in, the first at the request's own
    // Interface field.
    ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(list[0].Interface->Length, GET_USBD_INTERFACE_SIZE(0));
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 0u);
    // Entries are packed back to back, each directly after the previous entry's Length bytes (24
    // here).
    ASSERT_EQ(reinterpret_cast<uint8_t*>(list[1].Interface),
              reinterpret_cast<uint8_t*>(list[0].Interface) + list[0].Interface->Length);
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 1u);
    // Each pipe starts with the default maximum transfer size and no handle; handles are filled in
    // only when the bus selects the configuration.
    EXPECT_EQ(list[1].Interface->Pipes[0].MaximumTransferSize, ULONG{USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE});
    EXPECT_EQ(list[1].Interface->Pipes[0].PipeHandle, nullptr);
    ExFreePool(urb);
}

TEST_F(UsbdConfigurationRequest, RefusesAnEmptyInterfaceList)
{
    auto block = exactBlock(sampleConfiguration());
    // The first entry is already the terminator, so there is no interface to lay out and the
    // request is refused with nullptr.
    USBD_INTERFACE_LIST_ENTRY list[1] = {{nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(block.data()), list),
              nullptr);
}

} // namespace
