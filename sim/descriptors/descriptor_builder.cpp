/*
 * Turns a DeviceDescription into a DescriptorSet holding the device descriptor, one configuration
 * descriptor and the string descriptors, and throws std::invalid_argument for any description it
 * cannot encode. ConfigurationWriter checks the entity graph and numbers the endpoints when it is
 * constructed. Its write() then emits the configuration header, an interface association in class
 * 2.0, and the AudioControl interface with every entity in list order. After those come one
 * AudioStreaming interface per stream and an optional HID interface, and each length field is
 * patched once the bytes behind it are known. Interface 0 is AudioControl, streams take 1..n and
 * HID takes n+1, and the audio class in the description picks every class 1.0 or 2.0 layout.
 */
#include "sim/descriptors/descriptor_builder.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include <usb/usbaudio.h>
#include <usb/usbdescriptors.h>

#include "sim/util/byte_writer.h"
#include "sim/util/utf16.h"

namespace sim {
namespace {

// IDs print as decimal text in messages, so ID 5 reads "5" and never a raw character.
std::string idText(uint8_t id) { return std::to_string(id); }

// Every validation failure ends here with a prefixed message; [[noreturn]] lets callers such as
// streamIsInput end on a call to it without a return statement.
[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("audio function: " + what); }

uint8_t entityId(const AudioEntity& entity)
{
    // Every alternative of AudioEntity has an id member, so one generic lambda reads it whatever
    // the variant holds.
    return std::visit([](const auto& e) { return e.id; }, entity);
}

bool isClock(const AudioEntity& entity)
{
    return std::holds_alternative<ClockSource>(entity) || std::holds_alternative<ClockSelector>(entity);
}

// Endpoint addresses fixed once per stream by assignEndpoints and read back by
// writeStreamingInterface, in the same order as function_.streams.
struct StreamEndpoints {
    uint8_t data = 0;      // full address, direction bit included
    uint8_t feedback = 0;  // 0 when the stream has none
    // True when the stream sends to the host (an IN endpoint), as decided by the linked terminal.
    bool in = false;
};

// Writes the configuration descriptor. One instance per build.
class ConfigurationWriter {
public:
    // Validation and endpoint numbering run before any byte is written, so write() can index
    // endpoints_ by stream position. The writer holds references into description and must not
    // outlive it; buildDescriptors uses it as a temporary.
    explicit ConfigurationWriter(const DeviceDescription& description)
        : description_(description), function_(description.function), uac2_(function_.audioClass == AudioClass::Uac2)
    {
        validateEntities();
        assignEndpoints();
    }

    std::vector<uint8_t> write()
    {
        ByteWriter out;
        // One AudioControl interface, one per stream, plus one for HID when present; two streams
        // with HID give 4.
        const auto interfaceCount = static_cast<uint8_t>(1 + function_.streams.size() + (function_.hid ? 1 : 0));
        out.u8(9);
        out.u8(USB_CONFIGURATION_DESCRIPTOR_TYPE);
        out.u16(0);  // wTotalLength, patched below
        out.u8(interfaceCount);
        out.u8(1);  // bConfigurationValue
        out.u8(0);
        out.u8(USB_CONFIG_BUS_POWERED);
        // bMaxPower counts units of 2 mA, so 100 mA is written as 50.
        out.u8(static_cast<uint8_t>(std::min(description_.maxPowerMilliamps / 2, 250)));
        // Only class 2.0 adds the interface association, matching the miscellaneous device class
        // that deviceDescriptor declares for it.
        if (uac2_) {
            writeInterfaceAssociation(out, interfaceCount);
        }
        writeControlInterface(out);
        // endpoints_[i] belongs to streams[i] because assignEndpoints pushed exactly one entry per
        // stream, in order.
        for (std::size_t i = 0; i < function_.streams.size(); ++i) {
            writeStreamingInterface(out, function_.streams[i], static_cast<uint8_t>(i + 1), endpoints_[i]);
        }
        if (function_.hid) {
            writeHidInterface(out, static_cast<uint8_t>(1 + function_.streams.size()));
        }
        // Checked only at the end, since every part's length depends on the entities, formats and
        // endpoints.
        if (out.size() > 0xFFFF) {
            fail("configuration descriptor exceeds 65535 bytes");
        }
        // wTotalLength sits at offset 2, right after bLength and bDescriptorType, and covers
        // everything written.
        out.patchU16(2, static_cast<uint16_t>(out.size()));
        return out.take();
    }

private:
    // Linear search in list order. After validateEntities the IDs are unique and non-zero, so a
    // lookup of 0 always returns nullptr.
    const AudioEntity* findEntity(uint8_t id) const
    {
        for (const AudioEntity& entity : function_.entities) {
            if (entityId(entity) == id) {
                return &entity;
            }
        }
        return nullptr;
    }

    // A data source must be a terminal or unit; an unknown ID or a clock entity ends the build.
    void requireSource(const std::string& who, uint8_t sourceId) const
    {
        const AudioEntity* source = findEntity(sourceId);
        if (source == nullptr || isClock(*source)) {
            fail(who + " names source " + idText(sourceId) + ", which is not a terminal or unit");
        }
    }

    // Class 1.0 has no clocks, so terminal clock IDs go unchecked there. In class 2.0 an ID of 0
    // always fails, because no entity may use 0.
    void requireClock(const std::string& who, uint8_t clockId) const
    {
        if (!uac2_) {
            return;
        }
        const AudioEntity* clock = findEntity(clockId);
        if (clock == nullptr || !isClock(*clock)) {
            fail(who + " names clock " + idText(clockId) + ", which is not a clock source or selector");
        }
    }

    void validateEntities() const
    {
        // First pass: IDs must be unique and non-zero before the per-entity checks, because those
        // resolve references through findEntity, which returns the first match.
        std::set<uint8_t> ids;
        for (const AudioEntity& entity : function_.entities) {
            const uint8_t id = entityId(entity);
            if (id == 0 || !ids.insert(id).second) {
                fail("entity ID " + idText(id) + " is zero or used twice");
            }
            if (isClock(entity) && !uac2_) {
                fail("clock entity " + idText(id) + " in a class 1.0 function");
            }
        }
        for (const AudioEntity& entity : function_.entities) {
            std::visit([this](const auto& e) { validate(e); }, entity);
        }
        // Each stream takes its own interface number after interface 0, so the count is capped at
        // 254.
        if (function_.streams.size() > 254) {
            fail("too many streaming interfaces");
        }
    }

    void validate(const InputTerminal& t) const { requireClock("input terminal " + idText(t.id), t.clockSourceId); }
    void validate(const OutputTerminal& t) const
    {
        requireSource("output terminal " + idText(t.id), t.sourceId);
        requireClock("output terminal " + idText(t.id), t.clockSourceId);
    }
    // The master entry controls[0] must exist, because the class 2.0 length and the per-channel
    // bmaControls layout both start from it.
    void validate(const FeatureUnit& u) const
    {
        requireSource("feature unit " + idText(u.id), u.sourceId);
        if (u.controls.empty()) {
            fail("feature unit " + idText(u.id) + " lists no master control entry");
        }
    }
    // An empty source list passes; each listed source must be a terminal or unit.
    void validate(const SelectorUnit& u) const
    {
        for (uint8_t source : u.sourceIds) {
            requireSource("selector unit " + idText(u.id), source);
        }
    }
    void validate(const MixerUnit& u) const
    {
        for (uint8_t source : u.sourceIds) {
            requireSource("mixer unit " + idText(u.id), source);
        }
    }
    void validate(const ClockSource&) const {}
    // A clock selector's inputs must themselves be clock sources or clock selectors.
    void validate(const ClockSelector& c) const
    {
        for (uint8_t source : c.sourceIds) {
            requireClock("clock selector " + idText(c.id), source);
        }
    }

    // A USB-streaming input terminal is fed by the host, so its stream is OUT (false); a
    // USB-streaming output terminal feeds the host, so its stream is IN (true). Any other link, or
    // an unknown ID, fails.
    bool streamIsInput(const StreamingInterface& stream, std::size_t index) const
    {
        const AudioEntity* terminal = findEntity(stream.terminalLink);
        if (terminal != nullptr) {
            if (const auto* input = std::get_if<InputTerminal>(terminal);
                input != nullptr && input->terminalType == UAC_TERMINAL_USB_STREAMING) {
                return false;
            }
            if (const auto* output = std::get_if<OutputTerminal>(terminal);
                output != nullptr && output->terminalType == UAC_TERMINAL_USB_STREAMING) {
                return true;
            }
        }
        fail("stream " + std::to_string(index) + " links terminal " + idText(stream.terminalLink) +
             ", which is not a USB-streaming terminal");
    }

    void assignEndpoints()
    {
        // Explicit endpoint numbers are reserved first so automatic ones never collide with them.
        // Automatic numbers then go lowest free first, in the order stream data, stream feedback,
        // HID, status.
        std::set<uint8_t> used;
        for (const StreamingInterface& stream : function_.streams) {
            if (stream.endpointNumber != 0) {
                used.insert(stream.endpointNumber);
            }
        }
        if (function_.statusEndpoint && function_.statusEndpoint->endpointNumber != 0) {
            used.insert(function_.statusEndpoint->endpointNumber);
        }
        uint8_t next = 1;
        // Example: stream 0 asks for endpoint 1 and stream 1 is automatic with feedback. next
        // skips 1, gives 2 to stream 1's data endpoint and 3 to its feedback endpoint.
        auto nextFree = [&]() {
            while (used.count(next) != 0) {
                ++next;
            }
            used.insert(next);
            return next;
        };
        for (std::size_t i = 0; i < function_.streams.size(); ++i) {
            const StreamingInterface& stream = function_.streams[i];
            StreamEndpoints endpoints;
            endpoints.in = streamIsInput(stream, i);
            const uint8_t number = stream.endpointNumber != 0 ? stream.endpointNumber : nextFree();
            // Bit 7 marks an IN address, so number 2 on an IN stream becomes 0x82 and stays 0x02
            // on an OUT stream.
            endpoints.data = static_cast<uint8_t>(number | (endpoints.in ? USB_ENDPOINT_DIRECTION_MASK : 0));
            if (stream.feedbackEndpoint) {
                // A feedback endpoint is allowed only on an asynchronous OUT stream, and it is
                // always an IN endpoint.
                if (endpoints.in || stream.sync != SyncType::Asynchronous) {
                    fail("stream " + std::to_string(i) + ": only an asynchronous OUT stream has a feedback endpoint");
                }
                endpoints.feedback = static_cast<uint8_t>(nextFree() | USB_ENDPOINT_DIRECTION_MASK);
            }
            // Each stream needs at least one operational format, because alternate 0 alone carries
            // no audio.
            if (stream.formats.empty()) {
                fail("stream " + std::to_string(i) + " has no format");
            }
            endpoints_.push_back(endpoints);
        }
        // The HID endpoint is always numbered automatically and always IN.
        if (function_.hid) {
            hidEndpointAddress_ = static_cast<uint8_t>(nextFree() | USB_ENDPOINT_DIRECTION_MASK);
        }
        if (function_.statusEndpoint) {
            const uint8_t number =
                function_.statusEndpoint->endpointNumber != 0 ? function_.statusEndpoint->endpointNumber : nextFree();
            statusEndpointAddress_ = static_cast<uint8_t>(number | USB_ENDPOINT_DIRECTION_MASK);
        }
        // Every number, explicit or automatic, ends up in used, so this catches both a requested
        // 16 and automatic numbering that ran past 15.
        for (uint8_t number : used) {
            if (number == 0 || number > 15) {
                fail("endpoint number " + idText(number) + " is outside 1..15");
            }
        }
    }

    // Starts at interface 0 and spans the same count as the configuration's bNumInterfaces, with
    // the audio class and class 2.0 protocol, so the host binds these interfaces as one function.
    void writeInterfaceAssociation(ByteWriter& out, uint8_t interfaceCount) const
    {
        out.u8(8);
        out.u8(USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE);
        out.u8(0);
        out.u8(interfaceCount);
        out.u8(USB_DEVICE_CLASS_AUDIO);
        out.u8(USB_AUDIO_FUNCTION_SUBCLASS_UNDEFINED);
        out.u8(USB_AUDIO_PROTOCOL_UAC2);
        out.u8(0);
    }

    // Interface (class 3), HID descriptor (one report descriptor), interrupt IN endpoint.
    void writeHidInterface(ByteWriter& out, uint8_t number) const
    {
        // The interface has one endpoint and no subclass or protocol. It is followed by a HID 1.11
        // descriptor naming one report descriptor, of which only the length is written here.
        constexpr uint8_t kHidClass = 0x03, kHidDescriptor = 0x21, kReportDescriptor = 0x22;
        out.u8(9);
        out.u8(USB_INTERFACE_DESCRIPTOR_TYPE);
        out.u8(number);
        out.u8(0);
        out.u8(1);
        out.u8(kHidClass);
        out.u8(0);
        out.u8(0);
        out.u8(0);
        out.u8(9);
        out.u8(kHidDescriptor);
        out.u16(0x0111);
        out.u8(0);
        out.u8(1);
        out.u8(kReportDescriptor);
        out.u16(function_.hid->reportDescriptorLength);
        out.u8(7);
        out.u8(USB_ENDPOINT_DESCRIPTOR_TYPE);
        out.u8(hidEndpointAddress_);
        out.u8(USB_ENDPOINT_TYPE_INTERRUPT);
        out.u16(function_.hid->maxPacketSize);
        out.u8(function_.hid->interval);
    }

    // Every audio interface descriptor shares this layout; the protocol byte follows the audio
    // class of the whole function.
    void writeInterface(ByteWriter& out, uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t subClass,
                        uint8_t name) const
    {
        out.u8(9);
        out.u8(USB_INTERFACE_DESCRIPTOR_TYPE);
        out.u8(number);
        out.u8(alternate);
        out.u8(endpoints);
        out.u8(USB_DEVICE_CLASS_AUDIO);
        out.u8(subClass);
        out.u8(uac2_ ? USB_AUDIO_PROTOCOL_UAC2 : USB_AUDIO_PROTOCOL_UAC1);
        out.u8(name);
    }

    // Class 1.0 endpoints carry bRefresh and bSynchAddress; class 2.0 ones are standard.
    void writeEndpoint(ByteWriter& out, uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval,
                       uint8_t refresh = 0, uint8_t synchAddress = 0) const
    {
        // Class 1.0 audio endpoints are 9 bytes with bRefresh and bSynchAddress. Class 2.0 ones
        // are the standard 7 bytes, and refresh and synchAddress are dropped.
        out.u8(uac2_ ? 7 : 9);
        out.u8(USB_ENDPOINT_DESCRIPTOR_TYPE);
        out.u8(address);
        out.u8(attributes);
        out.u16(maxPacket);
        out.u8(interval);
        if (!uac2_) {
            out.u8(refresh);
            out.u8(synchAddress);
        }
    }

    void writeControlInterface(ByteWriter& out) const
    {
        // Interface 0 declares an endpoint only when a status endpoint is configured.
        writeInterface(out, 0, 0, function_.statusEndpoint ? 1 : 0, USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0);
        // The class-specific wTotalLength counts from this offset: the header plus every entity
        // descriptor, but not the interface descriptor before it or the status endpoint after it.
        const std::size_t headerAt = out.size();
        if (uac2_) {
            out.u8(9);
            out.u8(CS_INTERFACE);
            out.u8(UAC_AC_HEADER);
            out.u16(0x0200);
            out.u8(function_.category);
            out.u16(0);  // wTotalLength, patched below
            out.u8(0);   // bmControls
        } else {
            // The class 1.0 header lists the streaming interfaces: 8 fixed bytes plus one
            // baInterfaceNr per stream, numbered 1..n to match writeStreamingInterface. Two
            // streams give bLength 10.
            out.u8(static_cast<uint8_t>(8 + function_.streams.size()));
            out.u8(CS_INTERFACE);
            out.u8(UAC_AC_HEADER);
            out.u16(0x0100);
            out.u16(0);  // wTotalLength, patched below
            out.u8(static_cast<uint8_t>(function_.streams.size()));
            for (std::size_t i = 0; i < function_.streams.size(); ++i) {
                out.u8(static_cast<uint8_t>(i + 1));
            }
        }
        for (const AudioEntity& entity : function_.entities) {
            std::visit([&](const auto& e) { write(out, e); }, entity);
        }
        const std::size_t classSpecificLength = out.size() - headerAt;
        if (classSpecificLength > 0xFFFF) {
            fail("AudioControl descriptors exceed 65535 bytes");
        }
        // wTotalLength is at offset 6 in the class 2.0 header, after bCategory, and at offset 5 in
        // class 1.0.
        out.patchU16(headerAt + (uac2_ ? 6 : 5), static_cast<uint16_t>(classSpecificLength));
        if (function_.statusEndpoint) {
            writeEndpoint(out, statusEndpointAddress_, USB_ENDPOINT_TYPE_INTERRUPT,
                          function_.statusEndpoint->maxPacketSize, function_.statusEndpoint->interval);
        }
    }

    // bLength is one byte, so any variable-length descriptor above 255 bytes ends the build.
    static uint8_t checkedLength(std::size_t length, const std::string& who)
    {
        if (length > 0xFF) {
            fail(who + " needs a descriptor of " + std::to_string(length) + " bytes, more than bLength can say");
        }
        return static_cast<uint8_t>(length);
    }

    // Class 2.0 terminal bmControls: the connector control (bits 2-3) read-only.
    static uint16_t terminalControls(bool connector) { return connector ? UAC2_CONTROL_READ_ONLY << 2 : 0; }

    void write(ByteWriter& out, const InputTerminal& t) const
    {
        // 17 bytes in class 2.0, adding a clock ID, a 32-bit channel config and bmControls, versus
        // 12 bytes in class 1.0.
        out.u8(uac2_ ? 17 : 12);
        out.u8(CS_INTERFACE);
        out.u8(UAC_INPUT_TERMINAL);
        out.u8(t.id);
        out.u16(t.terminalType);
        out.u8(t.associatedTerminal);
        if (uac2_) {
            out.u8(t.clockSourceId);
            out.u8(t.channels);
            out.u32(t.channelConfig);
            out.u8(0);  // iChannelNames
            out.u16(terminalControls(t.connectorControl));
        } else {
            out.u8(t.channels);
            // Class 1.0 wChannelConfig is 16 bits, so channel bits above 15 are dropped.
            out.u16(static_cast<uint16_t>(t.channelConfig));
            out.u8(0);  // iChannelNames
        }
        out.u8(t.nameString);
    }

    void write(ByteWriter& out, const OutputTerminal& t) const
    {
        out.u8(uac2_ ? 12 : 9);
        out.u8(CS_INTERFACE);
        out.u8(UAC_OUTPUT_TERMINAL);
        out.u8(t.id);
        out.u16(t.terminalType);
        out.u8(t.associatedTerminal);
        out.u8(t.sourceId);
        if (uac2_) {
            out.u8(t.clockSourceId);
            out.u16(terminalControls(t.connectorControl));
        }
        out.u8(t.nameString);
    }

    void write(ByteWriter& out, const FeatureUnit& u) const
    {
        const std::string who = "feature unit " + idText(u.id);
        // Class 2.0 gives each control a 2-bit pair in a 32-bit bmaControls per channel, so
        // control bit b becomes pair b and only the low 16 bits fit. Mute plus volume (bits 0 and
        // 1) marks pairs 0 and 1 read-write. The length is 6 fixed bytes plus 4 per channel entry.
        if (uac2_) {
            out.u8(checkedLength(6 + 4 * u.controls.size(), who));
            out.u8(CS_INTERFACE);
            out.u8(UAC_FEATURE_UNIT);
            out.u8(u.id);
            out.u8(u.sourceId);
            for (uint32_t controls : u.controls) {
                uint32_t pairs = 0;
                for (unsigned bit = 0; bit < 16; ++bit) {
                    if (controls & (1u << bit)) {
                        pairs |= UAC2_CONTROL_READ_WRITE << (2 * bit);
                    }
                }
                out.u32(pairs);
            }
        } else {
            // Class 1.0 uses one bControlSize for every channel: the fewest bytes that hold the
            // highest bit of any entry. Entries 0x3 and 0x200 give size 2, so two entries make
            // bLength 7 + 2 * 2 = 11.
            uint32_t all = 0;
            for (uint32_t controls : u.controls) {
                all |= controls;
            }
            uint8_t controlSize = 1;
            while (controlSize < 4 && (all >> (8 * controlSize)) != 0) {
                ++controlSize;
            }
            out.u8(checkedLength(7 + controlSize * u.controls.size(), who));
            out.u8(CS_INTERFACE);
            out.u8(UAC_FEATURE_UNIT);
            out.u8(u.id);
            out.u8(u.sourceId);
            out.u8(controlSize);
            for (uint32_t controls : u.controls) {
                for (uint8_t byte = 0; byte < controlSize; ++byte) {
                    out.u8(static_cast<uint8_t>(controls >> (8 * byte)));
                }
            }
        }
        out.u8(u.nameString);
    }

    void write(ByteWriter& out, const SelectorUnit& u) const
    {
        // Class 2.0 adds a bmControls byte declaring the selector control read-write, hence 7
        // fixed bytes instead of 6.
        out.u8(checkedLength((uac2_ ? 7 : 6) + u.sourceIds.size(), "selector unit " + idText(u.id)));
        out.u8(CS_INTERFACE);
        out.u8(UAC_SELECTOR_UNIT);
        out.u8(u.id);
        out.u8(static_cast<uint8_t>(u.sourceIds.size()));
        for (uint8_t source : u.sourceIds) {
            out.u8(source);
        }
        if (uac2_) {
            out.u8(UAC2_CONTROL_READ_WRITE);  // selector control
        }
        out.u8(u.nameString);
    }

    void write(ByteWriter& out, const MixerUnit& u) const
    {
        // Class 2.0 widens wChannelConfig to 32 bits and adds bmControls, giving 13 fixed bytes
        // versus 10. The mixerControls bytes are copied as given.
        const std::size_t fixed = uac2_ ? 13 : 10;
        out.u8(checkedLength(fixed + u.sourceIds.size() + u.mixerControls.size(), "mixer unit " + idText(u.id)));
        out.u8(CS_INTERFACE);
        out.u8(UAC_MIXER_UNIT);
        out.u8(u.id);
        out.u8(static_cast<uint8_t>(u.sourceIds.size()));
        for (uint8_t source : u.sourceIds) {
            out.u8(source);
        }
        out.u8(u.channels);
        if (uac2_) {
            out.u32(u.channelConfig);
        } else {
            out.u16(static_cast<uint16_t>(u.channelConfig));
        }
        out.u8(0);  // iChannelNames
        out.bytes(u.mixerControls);
        if (uac2_) {
            out.u8(0);  // bmControls
        }
        out.u8(u.nameString);
    }

    void write(ByteWriter& out, const ClockSource& c) const
    {
        // Fixed 8 bytes; attributes and controls are copied from the description unchanged.
        out.u8(8);
        out.u8(CS_INTERFACE);
        out.u8(UAC2_CLOCK_SOURCE);
        out.u8(c.id);
        out.u8(c.attributes);
        out.u8(c.controls);
        out.u8(c.associatedTerminal);
        out.u8(c.nameString);
    }

    void write(ByteWriter& out, const ClockSelector& c) const
    {
        // 7 fixed bytes plus one per input clock.
        out.u8(checkedLength(7 + c.sourceIds.size(), "clock selector " + idText(c.id)));
        out.u8(CS_INTERFACE);
        out.u8(UAC2_CLOCK_SELECTOR);
        out.u8(c.id);
        out.u8(static_cast<uint8_t>(c.sourceIds.size()));
        for (uint8_t source : c.sourceIds) {
            out.u8(source);
        }
        out.u8(c.controls);
        out.u8(c.nameString);
    }

    // Largest packet one service interval can need at the highest rate, with room for
    // one extra frame so a device running slightly fast still fits.
    uint16_t maxPacketSize(const StreamingInterface& stream, const PcmFormat& format, std::size_t index) const
    {
        // bInterval is an exponent: the service period is 2^(interval-1) frames of 125 µs at high
        // speed or 1 ms at full speed.
        if (stream.interval < 1 || stream.interval > 16) {
            fail("stream " + std::to_string(index) + " has bInterval " + idText(stream.interval) + ", outside 1..16");
        }
        if (format.sampleRates.empty()) {
            fail("stream " + std::to_string(index) + " has a format without sample rates");
        }
        const uint64_t maxRate = *std::max_element(format.sampleRates.begin(), format.sampleRates.end());
        const uint64_t periodMicroseconds = (uint64_t{1} << (stream.interval - 1)) * (description_.highSpeed ? 125 : 1000);
        // Frames per period are rounded up, then one is added. At 48000 Hz, high speed and
        // bInterval 1, 48000 * 125 µs rounds up to 6, plus 1 makes 7 frames, and stereo 2-byte
        // subslots give 28 bytes. At full speed the same format needs 49 frames, or 196 bytes.
        const uint64_t frames = (maxRate * periodMicroseconds + 999999) / 1000000 + 1;
        const uint64_t bytes = frames * format.channels * format.subslotBytes;
        // One isochronous transaction carries at most 1024 bytes at high speed and 1023 at full
        // speed.
        const uint64_t limit = description_.highSpeed ? 1024 : 1023;
        if (bytes > limit) {
            fail("stream " + std::to_string(index) + " needs " + std::to_string(bytes) +
                 "-byte packets, more than one isochronous transaction carries (" + std::to_string(limit) + ")");
        }
        return static_cast<uint16_t>(bytes);
    }

    // Uses the linked input terminal's channel config when its channel count matches the format.
    // Otherwise it writes stereo for 2 channels and 0 for any other count, which always happens
    // for streams linked to an output terminal.
    uint32_t streamChannelConfig(const StreamingInterface& stream, const PcmFormat& format) const
    {
        if (const AudioEntity* terminal = findEntity(stream.terminalLink)) {
            if (const auto* input = std::get_if<InputTerminal>(terminal); input != nullptr && input->channels == format.channels) {
                return input->channelConfig;
            }
        }
        return format.channels == 2 ? kStereoChannels : 0;
    }

    void writeStreamingInterface(ByteWriter& out, const StreamingInterface& stream, uint8_t number,
                                 const StreamEndpoints& endpoints) const
    {
        const std::size_t index = number - 1u;
        // Alternate 0 has no endpoints, so the host can stop the stream; format f becomes
        // alternate f + 1 with the same endpoint addresses.
        writeInterface(out, number, 0, 0, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, stream.nameString);
        for (std::size_t f = 0; f < stream.formats.size(); ++f) {
            const PcmFormat& format = stream.formats[f];
            const uint8_t endpointCount = endpoints.feedback != 0 ? 2 : 1;
            writeInterface(out, number, static_cast<uint8_t>(f + 1), endpointCount, USB_AUDIO_SUBCLASS_AUDIOSTREAMING,
                           stream.nameString);
            if (uac2_) {
                writeFormatUac2(out, stream, format);
            } else {
                writeFormatUac1(out, stream, format, index);
            }
            // Isochronous transfer type, with the sync type in bits 2-3.
            const uint8_t attributes =
                static_cast<uint8_t>(USB_ENDPOINT_TYPE_ISOCHRONOUS | (static_cast<uint8_t>(stream.sync) << 2));
            // The data endpoint names the feedback endpoint as its bSynchAddress, a field that
            // only the class 1.0 layout writes.
            writeEndpoint(out, endpoints.data, attributes, maxPacketSize(stream, format, index), stream.interval, 0,
                          endpoints.feedback);
            writeClassEndpoint(out, format);
            if (endpoints.feedback != 0) {
                // Feedback packets are 4 bytes with bInterval 4 at high speed and 3 bytes with
                // bInterval 1 at full speed. bRefresh 5 is written only in the class 1.0 layout.
                writeEndpoint(out, endpoints.feedback, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_USAGE_FEEDBACK,
                              description_.highSpeed ? 4 : 3, description_.highSpeed ? 4 : 1,
                              description_.highSpeed ? 0 : 5);
            }
        }
    }

    void writeFormatUac1(ByteWriter& out, const StreamingInterface& stream, const PcmFormat& format,
                         std::size_t index) const
    {
        // AS_GENERAL holds the linked terminal, one frame of delay and the PCM format tag.
        out.u8(7);
        out.u8(CS_INTERFACE);
        out.u8(UAC_AS_GENERAL);
        out.u8(stream.terminalLink);
        out.u8(1);  // bDelay, in frames
        out.u16(UAC1_FORMAT_PCM);

        out.u8(checkedLength(8 + 3 * format.sampleRates.size(), "stream " + std::to_string(index) + " format"));
        out.u8(CS_INTERFACE);
        out.u8(UAC_FORMAT_TYPE);
        out.u8(UAC_FORMAT_TYPE_I);
        out.u8(format.channels);
        out.u8(format.subslotBytes);
        out.u8(format.bitResolution);
        out.u8(static_cast<uint8_t>(format.sampleRates.size()));
        for (uint32_t rate : format.sampleRates) {
            out.u24(rate);
        }
    }

    // No rates are written in class 2.0; for these streams sampleRates serves only maxPacketSize.
    void writeFormatUac2(ByteWriter& out, const StreamingInterface& stream, const PcmFormat& format) const
    {
        out.u8(16);
        out.u8(CS_INTERFACE);
        out.u8(UAC_AS_GENERAL);
        out.u8(stream.terminalLink);
        out.u8(UAC2_CONTROL_READ_ONLY << 2);  // bmControls: the valid alternate settings can be read
        out.u8(UAC_FORMAT_TYPE_I);
        out.u32(format.rawData ? UAC2_FORMAT_RAW_DATA : UAC2_FORMAT_PCM);
        out.u8(format.channels);
        out.u32(streamChannelConfig(stream, format));
        out.u8(0);  // iChannelNames

        out.u8(6);
        out.u8(CS_INTERFACE);
        out.u8(UAC_FORMAT_TYPE);
        out.u8(UAC_FORMAT_TYPE_I);
        out.u8(format.subslotBytes);
        out.u8(format.bitResolution);
    }

    // Class 1.0 sets the sampling-frequency control bit only when the format offers more than one
    // rate.
    void writeClassEndpoint(ByteWriter& out, const PcmFormat& format) const
    {
        if (uac2_) {
            out.u8(8);
            out.u8(CS_ENDPOINT);
            out.u8(UAC_EP_GENERAL);
            out.u8(0);  // bmAttributes
            out.u8(0);  // bmControls
            out.u8(0);  // bLockDelayUnits
            out.u16(0);
        } else {
            out.u8(7);
            out.u8(CS_ENDPOINT);
            out.u8(UAC_EP_GENERAL);
            out.u8(format.sampleRates.size() > 1 ? UAC1_EP_ATTR_SAMPLING_FREQ : 0);
            out.u8(0);  // bLockDelayUnits
            out.u16(0);
        }
    }

    const DeviceDescription& description_;
    const AudioFunction& function_;
    const bool uac2_;
    // Filled in the constructor, one entry per stream in order.
    std::vector<StreamEndpoints> endpoints_;
    uint8_t hidEndpointAddress_ = 0;
    uint8_t statusEndpointAddress_ = 0;
};

std::vector<uint8_t> deviceDescriptor(const DeviceDescription& d)
{
    // Class 2.0 devices declare the miscellaneous class with the interface-association subclass
    // and protocol; class 1.0 leaves the class to the interfaces.
    const bool uac2 = d.function.audioClass == AudioClass::Uac2;
    ByteWriter out;
    out.u8(18);
    out.u8(USB_DEVICE_DESCRIPTOR_TYPE);
    out.u16(0x0200);
    // A class 2.0 function is grouped by an interface association descriptor.
    out.u8(uac2 ? USB_DEVICE_CLASS_MISCELLANEOUS : 0);
    out.u8(uac2 ? 0x02 : 0);
    out.u8(uac2 ? 0x01 : 0);
    out.u8(64);
    out.u16(d.vendorId);
    out.u16(d.productId);
    out.u16(d.bcdDevice);
    // String indices 1-3 are set only for non-empty text, matching the strings buildDescriptors
    // adds.
    out.u8(d.manufacturer.empty() ? 0 : 1);
    out.u8(d.product.empty() ? 0 : 2);
    out.u8(d.serialNumber.empty() ? 0 : 3);
    out.u8(1);
    return out.take();
}

// Index 0 is reserved for the language table. Text must be valid UTF-8 and at most 126 UTF-16
// units, since bLength 2 + 2 * 126 = 254 must fit one byte; a surrogate pair counts as two units.
void addString(std::map<uint8_t, std::u16string>& strings, uint8_t index, const std::string& text)
{
    if (index == 0) {
        fail("string index 0 is the language table");
    }
    auto utf16 = utf8ToUtf16(text);
    if (!utf16) {
        fail("string " + idText(index) + " is not valid UTF-8");
    }
    if (utf16->size() > 126) {
        fail("string " + idText(index) + " has more than 126 UTF-16 units");
    }
    // Reusing an index fails, including an extraStrings entry at 1, 2 or 3 while that standard
    // string is set.
    if (!strings.emplace(index, std::move(*utf16)).second) {
        fail("string index " + idText(index) + " is used twice");
    }
}

} // namespace

// Device and configuration descriptors are built first, so structural errors surface before string
// errors. extraStrings are added in ascending index order, as the map iterates.
DescriptorSet buildDescriptors(const DeviceDescription& description)
{
    DescriptorSet set;
    set.device = deviceDescriptor(description);
    set.configuration = ConfigurationWriter(description).write();
    set.highSpeed = description.highSpeed;
    if (!description.manufacturer.empty()) {
        addString(set.strings, 1, description.manufacturer);
    }
    if (!description.product.empty()) {
        addString(set.strings, 2, description.product);
    }
    if (!description.serialNumber.empty()) {
        addString(set.strings, 3, description.serialNumber);
    }
    for (const auto& [index, text] : description.extraStrings) {
        addString(set.strings, index, text);
    }
    return set;
}

} // namespace sim
