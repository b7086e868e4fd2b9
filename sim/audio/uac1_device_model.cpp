/*
 * Answers a class 1.0 device's control requests from state built once from its configuration
 * descriptor: feature-unit control bitmaps, selector-unit pin counts and output-terminal types,
 * plus optional vendor data. handle records every request, then dispatches it by type and
 * recipient to the HID codec, audio class or vendor handlers, and each handler stalls anything it
 * does not recognise. Values the host writes are kept in current_, keyed by unit, selector and
 * channel. Until a control is written, reads fall back to a per-selector initial value.
 */
#include "sim/audio/uac1_device_model.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint8_t kCsInterface = 0x24;
// Audio class 1.0 request codes; the GET requests carry bit 7.
constexpr uint8_t kGetCur = 0x81, kSetCur = 0x01, kGetMin = 0x82, kGetMax = 0x83, kGetRes = 0x84;
constexpr uint8_t kVendorTerminal = 0x81, kVendorTypes = 0x86;

void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

ControlResult answer(const std::vector<uint8_t>& bytes, std::span<uint8_t> data)
{
    // A host buffer shorter than the answer gets the leading bytes and an ack of that count, not a
    // stall.
    std::size_t n = std::min(bytes.size(), data.size());
    std::copy_n(bytes.begin(), n, data.begin());
    return ControlResult::ack(n);
}

} // namespace

Uac1DeviceModel::Uac1DeviceModel(const DescriptorSet& descriptors, std::optional<VendorData> vendor)
    : vendor_(std::move(vendor))
{
    parse(descriptors.configuration);
    if (vendor_) {
        for (const auto& [id, terminal] : vendor_->terminals) {
            if (!terminal.selectableTypes.empty()) {
                // Each vendor terminal with selectable types starts on its first type, which
                // vendorInterface and activeType then report.
                activeType_[id] = terminal.selectableTypes.front();
            }
        }
    }
}

// Finds the AudioControl interface and records its units. Malformed blocks end the walk.
void Uac1DeviceModel::parse(const std::vector<uint8_t>& c)
{
    bool inControl = false;
    // Each block starts with its length. A length under 2 would not advance, so it ends the walk,
    // as does a block that runs past the end.
    for (std::size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
        const uint8_t length = c[at];
        if (at + length > c.size()) {
            break;
        }
        if (c[at + 1] == 0x04 && length >= 9) {  // interface
            // Class audio, subclass AudioControl, any protocol; each later interface descriptor
            // sets this again.
            inControl = c[at + 5] == 1 && c[at + 6] == 1;
            continue;
        }
        if (!inControl || c[at + 1] != kCsInterface || length < 4) {
            continue;
        }
        const uint8_t subtype = c[at + 2];
        const uint8_t id = c[at + 3];
        if (subtype == 0x06 && length >= 7 && c[at + 5] != 0) {
            FeatureUnit unit;
            const uint8_t size = c[at + 5];
            // bControlSize sits at offset 5 and entries start at 6, with the trailing iFeature
            // byte excluded: a 13-byte block with size 2 holds (13 - 7) / 2 = 3 entries, the
            // master and two channels.
            for (std::size_t e = 0; e < static_cast<std::size_t>((length - 7) / size); ++e) {
                const uint8_t* entry = &c[at + 6 + e * size];
                // Entries longer than two bytes contribute only their first two.
                unit.controls.push_back(size == 1 ? entry[0] : static_cast<uint16_t>(entry[0] | (entry[1] << 8)));
            }
            features_[id] = unit;
        } else if (subtype == 0x05 && length >= 5) {
            selectorPins_[id] = c[at + 4];
            selectorInput_[id] = 1;
        } else if (subtype == 0x03 && length >= 9) {
            outputTypes_[id] = static_cast<uint16_t>(c[at + 4] | (c[at + 5] << 8));
        }
    }
}

// Plausible ranges: volume -60..0 dB in 1 dB steps starting at -20 dB, tone controls
// -12..+12 dB in 1 dB steps (1/4 dB units) starting flat, switches off.
Uac1DeviceModel::Range Uac1DeviceModel::rangeOf(uint8_t selector)
{
    switch (selector) {
    // Fields are min, max, res, initial: volume in 1/256 dB gives -15360..0 in steps of 256,
    // starting at -5120.
    case 2: return {-60 * 256, 0, 256, -20 * 256};
    case 3: case 4: case 5: return {-48, 48, 4, 0};
    // Every other selector is a 0..1 switch; featureRequest answers no MIN, MAX or RES for those.
    default: return {0, 1, 1, 0};
    }
}

std::size_t Uac1DeviceModel::sizeOf(uint8_t selector) { return selector == 2 ? 2 : 1; }

ControlResult Uac1DeviceModel::handle(const SetupPacket& setup, std::span<uint8_t> data)
{
    requests_.push_back(setup);
    // HID requests on the codec's interface are checked first, so audio class requests to that
    // wIndex never reach classRequest; the comparison uses all 16 bits of wIndex.
    if (setup.type() == RequestType::Class && setup.recipient() == RequestRecipient::Interface && vendor_ &&
        vendor_->codec && setup.index == vendor_->codec->hidInterface) {
        return hidRequest(setup, data);
    }
    if (setup.type() == RequestType::Class && setup.recipient() == RequestRecipient::Interface) {
        return classRequest(setup, data);
    }
    if (setup.type() == RequestType::Vendor && vendor_) {
        if (setup.recipient() == RequestRecipient::Interface) {
            return vendorInterface(setup, data);
        }
        if (setup.recipient() == RequestRecipient::Other) {
            return vendorOther(setup, data);
        }
    }
    return ControlResult::stall();
}

ControlResult Uac1DeviceModel::classRequest(const SetupPacket& setup, std::span<uint8_t> data)
{
    // The entity ID is wIndex's high byte; the interface number in the low byte is not checked.
    const uint8_t id = static_cast<uint8_t>(setup.index >> 8);
    if (auto unit = features_.find(id); unit != features_.end()) {
        return featureRequest(unit->second, id, setup, data);
    }
    // Selector requests need wValue 0 and at least one data byte; SET_CUR accepts only pins 1 to
    // bNrInPins.
    if (auto pins = selectorPins_.find(id); pins != selectorPins_.end() && setup.value == 0 && !data.empty()) {
        if (setup.request == kGetCur && setup.isIn()) {
            data[0] = selectorInput_[id];
            return ControlResult::ack(1);
        }
        if (setup.request == kSetCur && !setup.isIn() && data[0] >= 1 && data[0] <= pins->second) {
            selectorInput_[id] = data[0];
            return ControlResult::ack(1);
        }
    }
    return ControlResult::stall();
}

ControlResult Uac1DeviceModel::featureRequest(const FeatureUnit& unit, uint8_t id, const SetupPacket& setup,
                                              std::span<uint8_t> data)
{
    const uint8_t selector = static_cast<uint8_t>(setup.value >> 8);
    const uint8_t channel = static_cast<uint8_t>(setup.value);
    // The control must exist: a selector of 1..16 whose bit (selector - 1) is set in the channel's
    // bitmap, so volume (2) needs bit 1.
    if (selector == 0 || selector > 16 || channel >= unit.controls.size() ||
        !(unit.controls[channel] & (1u << (selector - 1)))) {
        return ControlResult::stall();
    }
    std::size_t size = sizeOf(selector);
    Range range = rangeOf(selector);
    bool onGrid = false;
    // A vendor level encoding replaces the plain range and size for this unit and selector, and
    // turns on the grid check below.
    if (vendor_) {
        if (auto encoding = vendor_->levels.find({id, selector}); encoding != vendor_->levels.end()) {
            const LevelEncoding& e = encoding->second;
            range = {e.min, e.max, e.res, e.initial};
            size = e.size;
            onGrid = true;
        }
    }
    // This check covers reads too, so a short host buffer stalls here instead of being truncated
    // by answer.
    if (data.size() < size) {
        return ControlResult::stall();
    }
    const auto key = std::make_tuple(id, selector, channel);
    auto encode = [&](int16_t v) {
        std::vector<uint8_t> out;
        if (size == 2) {
            put16(out, static_cast<uint16_t>(v));
        } else {
            out.push_back(static_cast<uint8_t>(v));
        }
        return answer(out, data);
    };
    if (setup.isIn()) {
        switch (setup.request) {
        // A never-written control reads its initial value; the contains() test keeps operator[]
        // from inserting.
        case kGetCur: return encode(current_.contains(key) ? current_[key] : range.initial);
        // Only volume and the three tone controls have a range.
        case kGetMin: return selector <= 5 && selector >= 2 ? encode(range.min) : ControlResult::stall();
        case kGetMax: return selector <= 5 && selector >= 2 ? encode(range.max) : ControlResult::stall();
        case kGetRes: return selector <= 5 && selector >= 2 ? encode(range.res) : ControlResult::stall();
        default: return ControlResult::stall();
        }
    }
    if (setup.request != kSetCur) {
        return ControlResult::stall();
    }
    // One-byte values are sign-extended, so 0xF4 reads as -12.
    int16_t value = size == 2 ? static_cast<int16_t>(data[0] | (data[1] << 8)) : static_cast<int8_t>(data[0]);
    // Minus infinity (0x8000) is accepted for volume; everything else must be in range.
    if (!(selector == 2 && value == INT16_MIN) && (value < range.min || value > range.max)) {
        return ControlResult::stall();
    }
    // Values must lie on the grid counted from min. With min -15360 and res 256, -5120 passes
    // ((-5120 + 15360) % 256 == 0), but -5000 leaves 120 and stalls.
    if (onGrid && value != INT16_MIN && range.res > 0 && (value - range.min) % range.res != 0) {
        return ControlResult::stall();
    }
    current_[key] = value;
    return ControlResult::ack(size);
}

ControlResult Uac1DeviceModel::vendorInterface(const SetupPacket& setup, std::span<uint8_t> data)
{
    // Vendor interface requests name a terminal of the vendor data in wIndex's high byte.
    const uint8_t id = static_cast<uint8_t>(setup.index >> 8);
    auto terminal = vendor_->terminals.find(id);
    if (terminal == vendor_->terminals.end()) {
        return ControlResult::stall();
    }
    const TerminalVendorData& t = terminal->second;
    std::vector<uint8_t> out;
    if (setup.request == kVendorTerminal && setup.value == 0x02FF && setup.isIn()) {
        // The jack list follows the active output type when that type has its own list. The answer
        // is a count byte and then 8 bytes per jack, so two jacks give 17 bytes.
        const std::vector<Jack>* jacks = &t.jacks;
        if (auto active = activeType_.find(id); active != activeType_.end() && t.jacksByType.contains(active->second)) {
            jacks = &t.jacksByType.at(active->second);
        }
        out.push_back(static_cast<uint8_t>(jacks->size()));
        for (const Jack& jack : *jacks) {
            put32(out, jack.channelMapping);
            put32(out, jack.configuration);
        }
        return answer(out, data);
    }
    if (setup.request == kVendorTerminal && setup.value == 0x0200 && setup.isIn()) {
        // Six bytes: a zero, the presence mask little-endian, a zero.
        out.push_back(0);
        put32(out, t.presenceMask);
        out.push_back(0);
        return answer(out, data);
    }
    // Only output terminals found in the descriptors. A read gives the active type, or else the
    // descriptor's wTerminalType, and a write accepts only a selectable type.
    if (setup.request == kVendorTerminal && setup.value == 0x0800 && outputTypes_.contains(id)) {
        if (setup.isIn()) {
            put16(out, activeType_.contains(id) ? activeType_[id] : outputTypes_[id]);
            return answer(out, data);
        }
        if (data.size() < 2) {
            return ControlResult::stall();
        }
        const uint16_t type = static_cast<uint16_t>(data[0] | (data[1] << 8));
        if (std::find(t.selectableTypes.begin(), t.selectableTypes.end(), type) == t.selectableTypes.end()) {
            return ControlResult::stall();
        }
        activeType_[id] = type;
        return ControlResult::ack(2);
    }
    // A 2-byte count, then per type 2 bytes of type and 4 zero bytes, so three types give 20
    // bytes.
    if (setup.request == kVendorTypes && setup.value == 0x0800 && setup.isIn() && !t.selectableTypes.empty()) {
        put16(out, static_cast<uint16_t>(t.selectableTypes.size()));
        for (uint16_t type : t.selectableTypes) {
            put16(out, type);
            put32(out, 0);
        }
        return answer(out, data);
    }
    return ControlResult::stall();
}

ControlResult Uac1DeviceModel::vendorOther(const SetupPacket& setup, std::span<uint8_t> data)
{
    // Codec ID bytes are keyed by wIndex; once these conditions match, a missing key stalls rather
    // than falling through to the chip bytes.
    if (vendor_->codec && setup.request == 0 && setup.value == 0 && setup.isIn() && !data.empty()) {
        auto id = vendor_->codec->idBytes.find(setup.index);
        if (id == vendor_->codec->idBytes.end()) {
            return ControlResult::stall();
        }
        data[0] = id->second;
        return ControlResult::ack(1);
    }
    // Every other vendor request reads one byte keyed by (bRequest, wValue); writes always stall.
    auto byte = vendor_->chipBytes.find({setup.request, setup.value});
    if (!setup.isIn() || byte == vendor_->chipBytes.end() || data.empty()) {
        return ControlResult::stall();
    }
    data[0] = byte->second;
    return ControlResult::ack(1);
}

// HID class requests on the codec's interface: SET_REPORT of output report 0 carries
// (0x20, value low, value high, register); GET_REPORT of input report 0 answers three
// bytes, the status bits first.
ControlResult Uac1DeviceModel::hidRequest(const SetupPacket& setup, std::span<uint8_t> data)
{
    constexpr uint8_t kGetReport = 0x01, kSetReport = 0x09;
    CodecChip& codec = *vendor_->codec;
    // wValue 0x0200 is output report ID 0; the payload must be exactly four bytes and must name an
    // existing register.
    if (setup.request == kSetReport && !setup.isIn() && setup.value == 0x0200) {
        if (data.size() != 4 || data[0] != 0x20 || data[3] >= codec.registers.size()) {
            return ControlResult::stall();
        }
        const auto value = static_cast<uint16_t>(data[1] | (data[2] << 8));
        codec.registers[data[3]] = value;
        codecWrites_.push_back({data[3], value});
        return ControlResult::ack(4);
    }
    if (setup.request == kGetReport && setup.isIn() && setup.value == 0x0100) {
        ++statusReportsRead_;
        std::vector<uint8_t> report = {codec.status, 0, 0};
        // The report is cut to reportLength, at most three bytes; a length of 0 acks an empty
        // answer, and the read is counted either way.
        report.resize(std::min<std::size_t>(codec.reportLength, report.size()));
        return answer(report, data);
    }
    return ControlResult::stall();
}

void Uac1DeviceModel::setCodecStatus(uint8_t status, uint8_t reportLength)
{
    if (vendor_ && vendor_->codec) {
        vendor_->codec->status = status;
        vendor_->codec->reportLength = reportLength;
    }
}

std::optional<int16_t> Uac1DeviceModel::current(uint8_t unitId, uint8_t selector, uint8_t channel) const
{
    // nullopt until the control is written by the host or the device, rather than its initial
    // value.
    auto it = current_.find({unitId, selector, channel});
    return it != current_.end() ? std::optional<int16_t>(it->second) : std::nullopt;
}

uint8_t Uac1DeviceModel::selectorInput(uint8_t unitId) const
{
    auto it = selectorInput_.find(unitId);
    // 0 for an unknown unit, since real inputs start at 1.
    return it != selectorInput_.end() ? it->second : 0;
}

uint16_t Uac1DeviceModel::activeType(uint8_t terminalId) const
{
    auto it = activeType_.find(terminalId);
    return it != activeType_.end() ? it->second : 0;
}

uint32_t Uac1DeviceModel::fullPresence(uint8_t terminalId) const
{
    if (!vendor_ || !vendor_->terminals.contains(terminalId)) {
        return 0;
    }
    // Only the default jack list counts here, not the per-type lists.
    uint32_t mask = 0;
    for (const Jack& jack : vendor_->terminals.at(terminalId).jacks) {
        mask |= jack.channelMapping;
    }
    return mask;
}

void Uac1DeviceModel::setPresence(uint8_t terminalId, uint32_t mask)
{
    if (vendor_) {
        // operator[] adds a default terminal entry for an unknown ID; without vendor data nothing
        // is stored.
        vendor_->terminals[terminalId].presenceMask = mask;
    }
}

} // namespace sim
