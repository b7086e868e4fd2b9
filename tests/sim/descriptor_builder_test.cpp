// The builder's output read back the way a driver reads it: through the USBD walkers
// and by descriptor meaning, for a class 1.0 and a class 2.0 function.
#include <gtest/gtest.h>
#include <usb/usbaudio.h>
#include <usb/usbdlib.h>

#include <stdexcept>

#include "sim/descriptors/descriptor_builder.h"
#include "sim/profiles/profiles.h"
#include "sim/usb/configuration_layout.h"
#include "sim/descriptor_walk.h"

namespace {

using namespace sim;
using simtest::select;

// Interface 0 is AudioControl, so the header's single baInterfaceNr entry must name this
// interface.
constexpr uint8_t kStreamingInterface = 1;

TEST(DescriptorBuilder, WritesTheClass1HeadphoneAmplifier)
{
    // findProfile returns null for an unknown name, as the last test shows, so this dereference
    // relies on the profile existing.
    DescriptorSet set = buildDescriptors(findProfile("headphone-amp")->description);
    // walk tags each descriptor with the interface and alternate setting of the last interface
    // descriptor before it, which is what lets select pick by meaning below.
    auto all = simtest::walk(set.configuration);

    // parse returns a result that converts to false and carries error() on failure, so the
    // assertion prints the parser's reason.
    auto layout = ConfigurationLayout::parse(set.configuration);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->declaredInterfaceCount(), 2);

    auto header = select(all, 0, 0, CS_INTERFACE, UAC_AC_HEADER);
    ASSERT_EQ(header.size(), 1u);
    // u16 reads two little-endian bytes; 0x0100 at bytes 3-4 is a class 1.0 header.
    EXPECT_EQ(header[0].u16(3), 0x0100) << "bcdADC";
    // Class 1.0 sizes: header 8 + 1 per streaming interface = 9, input terminal 12, feature unit 7
    // + (2 channels + master) × 1-byte controls = 10, output terminal 9, giving 40.
    EXPECT_EQ(header[0].u16(5), 9 + 12 + 10 + 9) << "wTotalLength covers header, terminals and unit";
    EXPECT_EQ(header[0].at(7), 1) << "bInCollection";
    EXPECT_EQ(header[0].at(8), kStreamingInterface);

    auto feature = select(all, 0, 0, CS_INTERFACE, UAC_FEATURE_UNIT);
    ASSERT_EQ(feature.size(), 1u);
    // bmaControls follow bControlSize, one entry per channel starting with master; in class 1.0
    // bit 0 is mute and bit 1 volume, so 0x03 is both and 0x02 volume alone.
    EXPECT_EQ(feature[0].at(5), 1) << "bControlSize";
    EXPECT_EQ(feature[0].at(6), 0x03) << "master: mute and volume";
    EXPECT_EQ(feature[0].at(7), 0x02) << "left: volume";
    EXPECT_EQ(feature[0].at(8), 0x02) << "right: volume";

    auto output = select(all, 0, 0, CS_INTERFACE, UAC_OUTPUT_TERMINAL);
    ASSERT_EQ(output.size(), 1u);
    // wTerminalType sits at bytes 4-5 of an output terminal.
    EXPECT_EQ(output[0].u16(4), UAC_TERMINAL_HEADPHONES);
    // The output terminal's bSourceID at byte 7 must equal the feature unit's bUnitID at byte 3,
    // proving the chain is wired and not just present.
    EXPECT_EQ(output[0].at(7), feature[0].at(3)) << "fed by the feature unit";

    // Alternate 0 is the zero-bandwidth setting the host selects while idle, so it may carry no
    // endpoint.
    EXPECT_TRUE(select(all, kStreamingInterface, 0, USB_ENDPOINT_DESCRIPTOR_TYPE).empty()) << "alt 0 carries nothing";
    struct Alternate { uint8_t alt, subslot, bits; uint16_t maxPacket; };
    // 96 kHz over 8000 microframes is 12 samples, plus one for rate drift, times channels ×
    // subslot bytes: 13 × 2 × 2 = 52 for 16-bit and 13 × 2 × 3 = 78 for 24-bit.
    const Alternate alternates[] = {{1, 2, 16, (12 + 1) * 4}, {2, 3, 24, (12 + 1) * 6}};  // 96 kHz per microframe
    for (const Alternate& a : alternates) {
        auto format = select(all, kStreamingInterface, a.alt, CS_INTERFACE, UAC_FORMAT_TYPE);
        ASSERT_EQ(format.size(), 1u) << "alt " << int(a.alt);
        EXPECT_EQ(format[0].at(4), 2) << "channels";
        EXPECT_EQ(format[0].at(5), a.subslot);
        EXPECT_EQ(format[0].at(6), a.bits);
        ASSERT_EQ(format[0].at(7), 3) << "discrete rates";
        EXPECT_EQ(format[0].u24(8), 44100u);
        EXPECT_EQ(format[0].u24(11), 48000u);
        EXPECT_EQ(format[0].u24(14), 96000u);

        // find returns null when the interface and alternate pair is absent, hence the assertion
        // before any dereference.
        const AlternateSettingInfo* info = layout->find(kStreamingInterface, a.alt);
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(info->endpoints.size(), 1u);
        // Address 0x01 has bit 7 clear, an OUT endpoint number 1.
        EXPECT_EQ(info->endpoints[0].address, 0x01) << "OUT: the host plays";
        EXPECT_EQ(info->endpoints[0].attributes, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ADAPTIVE);
        EXPECT_EQ(info->endpoints[0].maxPacketSize, a.maxPacket);
        // A standard endpoint descriptor is 7 bytes; the class 1.0 form adds two bytes, so 9 is
        // expected here.
        EXPECT_EQ(select(all, kStreamingInterface, a.alt, USB_ENDPOINT_DESCRIPTOR_TYPE)[0].bytes.size(), 9u)
            << "class 1.0 endpoints carry bRefresh and bSynchAddress";
    }

    // The way the driver selects the configuration: alternate 0 of each interface, any class.
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set.configuration.data());
    // Passing -1 for class, subclass and protocol matches any, so only the interface number and
    // alternate 0 select the descriptor, as the driver does.
    for (LONG number = 0; number < 2; ++number) {
        auto* found = USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
        ASSERT_NE(found, nullptr) << "interface " << number;
        EXPECT_EQ(found->bInterfaceSubClass,
                  number == 0 ? USB_AUDIO_SUBCLASS_AUDIOCONTROL : USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    }
}

// Entity and stream order matters: the rejection table below changes entities[1], [2], [3] and
// streams[0], [1] by index. Clock 9 feeds both paths: 1 → 2 → 3 for playback and 4 → 5 for
// capture.
DeviceDescription class2Description()
{
    DeviceDescription d;
    d.vendorId = 0x1D6B;
    d.productId = 0x3E02;
    d.function.audioClass = AudioClass::Uac2;
    d.function.entities = {
        ClockSource{.id = 9},
        InputTerminal{.id = 1, .terminalType = UAC_TERMINAL_USB_STREAMING, .clockSourceId = 9},
        FeatureUnit{.id = 2, .sourceId = 1, .controls = {controlBit(UAC_FU_MUTE) | controlBit(UAC_FU_VOLUME), 0, 0}},
        OutputTerminal{.id = 3, .terminalType = UAC_TERMINAL_HEADPHONES, .sourceId = 2, .clockSourceId = 9},
        InputTerminal{.id = 4, .terminalType = UAC_TERMINAL_MICROPHONE, .channels = 1, .channelConfig = 0,
                      .clockSourceId = 9},
        OutputTerminal{.id = 5, .terminalType = UAC_TERMINAL_USB_STREAMING, .sourceId = 4, .clockSourceId = 9},
    };
    d.function.streams = {
        StreamingInterface{.terminalLink = 1,
                           .formats = {PcmFormat{.subslotBytes = 4, .bitResolution = 24, .sampleRates = {48000, 192000}}},
                           .sync = SyncType::Asynchronous,
                           .feedbackEndpoint = true},
        StreamingInterface{.terminalLink = 5,
                           .formats = {PcmFormat{.channels = 1, .sampleRates = {48000}}},
                           .sync = SyncType::Asynchronous},
    };
    // A status endpoint makes the builder add the interrupt endpoint checked on interface 0.
    d.function.statusEndpoint = InterruptEndpoint{};
    return d;
}

TEST(DescriptorBuilder, WritesClass2ClocksFeedbackAndTwoBitControls)
{
    DescriptorSet set = buildDescriptors(class2Description());
    // Byte 4 of the device descriptor is bDeviceClass.
    EXPECT_EQ(set.device[4], USB_DEVICE_CLASS_MISCELLANEOUS) << "a class 2.0 function is grouped by an IAD";
    auto all = simtest::walk(set.configuration);

    // all[0] is the configuration descriptor, so the association descriptor must come directly
    // after it, before any interface.
    ASSERT_EQ(all[1].type, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE);
    // bInterfaceCount at byte 3: one control and two streaming interfaces.
    EXPECT_EQ(all[1].at(3), 3) << "covers control and both streaming interfaces";
    EXPECT_EQ(all[1].at(6), USB_AUDIO_PROTOCOL_UAC2);

    auto header = select(all, 0, 0, CS_INTERFACE, UAC_AC_HEADER);
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(header[0].u16(3), 0x0200);
    // In class 2.0 wTotalLength moves to bytes 6-7. Sum: header 9, clock 8, input terminal 17,
    // feature unit 6 + (2 channels + master) × 4 = 18, headphone terminal 12, microphone terminal
    // 17, streaming output terminal 12, giving 93.
    EXPECT_EQ(header[0].u16(6), 9 + 8 + 17 + (6 + 3 * 4) + 12 + 17 + 12);

    auto clock = select(all, 0, 0, CS_INTERFACE, UAC2_CLOCK_SOURCE);
    ASSERT_EQ(clock.size(), 1u);
    EXPECT_EQ(clock[0].at(3), 9);
    auto inputs = select(all, 0, 0, CS_INTERFACE, UAC_INPUT_TERMINAL);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].bytes.size(), 17u);
    // The class 2.0 input terminal carries its clock ID at byte 7, which is why it grows to 17
    // bytes.
    EXPECT_EQ(inputs[0].at(7), 9) << "bCSourceID";
    auto feature = select(all, 0, 0, CS_INTERFACE, UAC_FEATURE_UNIT);
    ASSERT_EQ(feature.size(), 1u);
    // Class 2.0 uses four bytes per channel with two bits per control; mute occupies bits 0-1 and
    // volume bits 2-3, both set to 0b11, giving 0xF for master and 0 for channel 1.
    EXPECT_EQ(feature[0].u32(5), 0x0000000Fu) << "mute and volume host-programmable";
    EXPECT_EQ(feature[0].u32(9), 0u);

    auto status = select(all, 0, 0, USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].at(3), USB_ENDPOINT_TYPE_INTERRUPT);
    // Bit 7 of bEndpointAddress set means IN, the only direction an interrupt status endpoint can
    // report on.
    EXPECT_TRUE(status[0].at(2) & USB_ENDPOINT_DIRECTION_MASK);

    auto general = select(all, 1, 1, CS_INTERFACE, UAC_AS_GENERAL);
    ASSERT_EQ(general.size(), 1u);
    // The class 2.0 general descriptor is 16 bytes and carries bmFormats as a 32-bit mask at bytes
    // 6-9.
    EXPECT_EQ(general[0].bytes.size(), 16u);
    EXPECT_EQ(general[0].u32(6), UAC2_FORMAT_PCM);
    auto format = select(all, 1, 1, CS_INTERFACE, UAC_FORMAT_TYPE);
    ASSERT_EQ(format.size(), 1u);
    EXPECT_EQ(format[0].bytes.size(), 6u);
    EXPECT_EQ(format[0].at(4), 4) << "bSubslotSize";

    auto endpoints = select(all, 1, 1, USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0].at(2), 0x01);
    EXPECT_EQ(endpoints[0].at(3), USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS);
    // 192 kHz gives 24 samples per microframe plus one, times 2 channels × 4-byte subslots: 25 × 8
    // = 200.
    EXPECT_EQ(endpoints[0].u16(4), (24 + 1) * 2 * 4) << "192 kHz per microframe";
    // The feedback endpoint takes the next number, 2, with the direction bit set.
    EXPECT_EQ(endpoints[1].at(2), 0x82) << "feedback comes back IN";
    EXPECT_EQ(endpoints[1].at(3), USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_USAGE_FEEDBACK);
    EXPECT_EQ(endpoints[1].u16(4), 4);

    auto capture = select(all, 2, 1, USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_EQ(capture.size(), 1u);
    // Capture takes endpoint number 3, after playback data 1 and feedback 2, as an IN endpoint.
    EXPECT_EQ(capture[0].at(2), 0x83) << "a USB-streaming output terminal is recorded from";
}

TEST(DescriptorBuilder, RejectsInconsistentDescriptionsNamingTheCulprit)
{
    struct Case {
        const char* what;
        void (*change)(DeviceDescription&);
        const char* message;
    };
    // Each change breaks one rule: the feature unit points at a missing source, output terminal 3
    // reuses the feature unit's ID 2, a class 1.0 function keeps clock 9, input terminal 1 points
    // its clock at output terminal 3, playback links the headphone terminal, capture asks for
    // feedback, 16 channels need 25 × 16 × 4 = 1600 bytes per microframe, and 127 characters
    // exceed the 126 UTF-16 units a 255-byte string descriptor holds.
    const Case cases[] = {
        {"dangling source", [](DeviceDescription& d) { std::get<FeatureUnit>(d.function.entities[2]).sourceId = 42; },
         "feature unit 2 names source 42"},
        {"duplicate ID", [](DeviceDescription& d) { std::get<OutputTerminal>(d.function.entities[3]).id = 2; },
         "entity ID 2"},
        {"clock in class 1.0", [](DeviceDescription& d) { d.function.audioClass = AudioClass::Uac1; },
         "clock entity 9 in a class 1.0 function"},
        {"terminal without clock", [](DeviceDescription& d) { std::get<InputTerminal>(d.function.entities[1]).clockSourceId = 3; },
         "input terminal 1 names clock 3"},
        {"stream on a non-streaming terminal", [](DeviceDescription& d) { d.function.streams[0].terminalLink = 3; },
         "links terminal 3"},
        {"feedback on a capture stream", [](DeviceDescription& d) { d.function.streams[1].feedbackEndpoint = true; },
         "only an asynchronous OUT stream"},
        {"packet too large", [](DeviceDescription& d) { d.function.streams[0].formats[0].channels = 16; },
         "more than one isochronous transaction carries"},
        {"string too long", [](DeviceDescription& d) { d.product = std::string(127, 'x'); }, "more than 126"},
    };
    // Each case starts from a fresh description, so changes never accumulate; an exception of
    // another type escapes the catch and fails the test.
    for (const Case& c : cases) {
        DeviceDescription d = class2Description();
        c.change(d);
        try {
            buildDescriptors(d);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(Profiles, TheDefaultIsTheProductTheClass2HighSpeedAmplifier)
{
    const Profile& profile = defaultProfile();
    EXPECT_EQ(profile.name, "t1aa");
    EXPECT_EQ(profile.audioClass, AudioClass::Uac2);

    DescriptorSet set = buildDescriptors(profile.description);
    EXPECT_EQ(set.vendorId(), 0x1D6B);
    EXPECT_EQ(set.productId(), 0x3E20);
    EXPECT_EQ(set.bcdDevice(), 0x0200);
    EXPECT_TRUE(set.highSpeed);
    // device[14] and device[15] are iManufacturer and iProduct; at() throws if the builder wrote
    // an index with no string.
    EXPECT_EQ(set.strings.at(set.device[14]), u"Norvex Audio");
    EXPECT_EQ(set.strings.at(set.device[15]), u"TRV-3E Headphone Amplifier");
    // Index 0x32 is not referenced by the device descriptor, so it is looked up directly.
    EXPECT_EQ(set.strings.at(0x32), u"T1AA");

    // Every built-in profile must list exercises and produce a device without throwing.
    for (const Profile& p : builtInProfiles()) {
        EXPECT_FALSE(p.exercises.empty()) << p.name;
        EXPECT_NO_THROW(makeDevice(p)) << p.name;
    }
    EXPECT_EQ(findProfile("no-such-device"), nullptr);
}

} // namespace
