/*
 * Answers a class 2.0 device's control requests from state parsed once from its configuration
 * descriptor and options. That state holds clock sources and their offered rates, feature units
 * with 2-bit control fields and optional memory blocks, selector units and terminals. It also
 * holds each AudioStreaming interface's linked terminal and highest alternate setting. handle
 * routes requests for the AudioControl interface by entity ID, and those for a streaming interface
 * to its valid-alternate-settings control. Device-side changes update state and queue six-byte
 * interrupt messages, oldest first; an accepted clock rate is passed to the one registered
 * listener.
 */
#include "sim/audio/uac2_device_model.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kAudioClass = 0x01, kControlSubclass = 0x01, kStreamingSubclass = 0x02;
constexpr uint8_t kProtocolClass2 = 0x20;
constexpr uint8_t kInputTerminal = 0x02, kOutputTerminal = 0x03, kSelectorUnit = 0x05, kFeatureUnit = 0x06,
                  kClockSource = 0x0A, kAsGeneral = 0x01;
// Audio class 2.0 request codes CUR, RANGE and MEM; the direction comes from bmRequestType.
constexpr uint8_t kCur = 0x01, kRange = 0x02, kMem = 0x03;

// Control selectors.
constexpr uint8_t kClockFrequency = 0x01, kClockValid = 0x02;
constexpr uint8_t kValidAlternateSettings = 0x02;
constexpr uint8_t kTerminalConnector = 0x02;
constexpr uint8_t kTerminalType = 0x08;
constexpr uint16_t kJackListValue = 0x02FF;
constexpr uint8_t kVolume = 2, kBass = 3, kMid = 4, kTreble = 5, kInputGain = 11, kInputGainPad = 12;
constexpr uint8_t kSoftwareVolume = 0x82;  // our own; 0x90, our switch, takes the defaults
// Selectors from here up are looked up in the feature unit's memory block, not in its bmaControls.
constexpr uint8_t kFirstOwnSelector = 0x80;

// The memory block: a 16-byte header, its own length at 16, entries from 18.
constexpr std::size_t kMemoryLengthOffset = 16;
constexpr std::size_t kMemoryEntriesOffset = 18;

// The 2-bit connector field at bits 2-3 of a terminal's bmControls; any nonzero value lets
// terminalRequest answer.
constexpr uint16_t kConnectorControl = 0x3 << 2;  // terminal bmControls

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

void putValue(std::vector<uint8_t>& out, int16_t v, std::size_t size)
{
    if (size == 2) {
        put16(out, static_cast<uint16_t>(v));
    } else {
        out.push_back(static_cast<uint8_t>(v));
    }
}

// A short host buffer gets a truncated answer, acked with the copied count.
ControlResult answer(const std::vector<uint8_t>& bytes, std::span<uint8_t> data)
{
    const std::size_t n = std::min(bytes.size(), data.size());
    std::copy_n(bytes.begin(), n, data.begin());
    return ControlResult::ack(n);
}

uint16_t word(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t dword(const uint8_t* at) { return static_cast<uint32_t>(at[0] | at[1] << 8 | at[2] << 16) | (uint32_t{at[3]} << 24); }

} // namespace

std::vector<uint8_t> InterruptMessage::bytes() const
{
    // Six bytes: bInfo, bAttribute, then wValue and wIndex little-endian.
    std::vector<uint8_t> out{info, attribute};
    put16(out, value);
    put16(out, index);
    return out;
}

Uac2DeviceModel::Uac2DeviceModel(const DescriptorSet& descriptors, AudioModelOptions options)
    : options_(std::move(options))
{
    parse(descriptors.configuration);
    if (options_.vendor) {
        for (const auto& [id, terminal] : options_.vendor->terminals) {
            if (!terminal.selectableTypes.empty()) {
                // Each vendor terminal with selectable types starts on its first type.
                activeType_[id] = terminal.selectableTypes.front();
            }
        }
    }
}

// Records the AudioControl entities and which terminal each AudioStreaming interface
// links. Malformed blocks end the walk.
void Uac2DeviceModel::parse(const std::vector<uint8_t>& c)
{
    enum class Inside { Other, Control, Streaming } inside = Inside::Other;
    uint8_t interfaceNumber = 0;
    // A length under 2, or a block that runs past the end, ends the walk.
    for (std::size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
        const uint8_t length = c[at];
        if (at + length > c.size()) {
            break;
        }
        const uint8_t* d = &c[at];
        if (d[1] == kInterfaceType && length >= 9) {
            interfaceNumber = d[2];
            inside = Inside::Other;
            // Only class audio with protocol 0x20 counts. Any other interface descriptor moves the
            // walk outside, so its class-specific blocks are skipped.
            if (d[5] == kAudioClass && d[7] == kProtocolClass2) {
                if (d[6] == kControlSubclass) {
                    inside = Inside::Control;
                    controlInterface_ = interfaceNumber;
                } else if (d[6] == kStreamingSubclass) {
                    inside = Inside::Streaming;
                    // Keeps the highest alternate setting number seen for the interface;
                    // operator[] starts the value at 0.
                    interfaceAlternates_[interfaceNumber] = std::max(interfaceAlternates_[interfaceNumber], d[3]);
                }
            }
            continue;
        }
        if (d[1] != kCsInterface || length < 4) {
            continue;
        }
        if (inside == Inside::Streaming) {
            if (d[2] == kAsGeneral) {
                // In an AS_GENERAL block, offset 3 is bTerminalLink, which ties the interface to a
                // terminal and through it to a clock.
                interfaceTerminal_[interfaceNumber] = d[3];
            }
            continue;
        }
        if (inside != Inside::Control) {
            continue;
        }
        const uint8_t id = d[3];
        switch (d[2]) {
        case kClockSource:
            if (length >= 8) {
                Clock clock;
                auto rates = options_.uac2.clockRates.find(id);
                clock.rates = rates != options_.uac2.clockRates.end() ? rates->second : kDefaultClockRates;
                // With the default list the clock starts at 44100; an empty list leaves it at 0,
                // which the validity control reports as invalid.
                clock.current = clock.rates.empty() ? 0 : clock.rates.front();
                // bmControls, whose low two bits decide whether the host may set the frequency.
                clock.controls = d[5];
                clocks_[id] = std::move(clock);
            }
            break;
        case kFeatureUnit:
            if (length >= 10) {
                FeatureUnit unit;
                // Four-byte bmaControls entries start at offset 5, with the trailing iFeature byte
                // excluded: an 18-byte block gives (18 - 6) / 4 = 3 entries, the master and two
                // channels.
                for (std::size_t e = 0; e < static_cast<std::size_t>((length - 6) / 4); ++e) {
                    unit.controls.push_back(dword(d + 5 + 4 * e));
                }
                if (auto memory = options_.uac2.memoryBlocks.find(id); memory != options_.uac2.memoryBlocks.end()) {
                    unit.memory = memory->second;
                }
                features_[id] = std::move(unit);
            }
            break;
        case kSelectorUnit:
            if (length >= 5) {
                selectorPins_[id] = d[4];
                selectorInput_[id] = 1;
            }
            break;
        case kInputTerminal:
            if (length >= 17) {
                // Type, clock source ID and bmControls sit at offsets 4, 7 and 14 of an input
                // terminal.
                terminals_[id] = {word(d + 4), d[7], word(d + 14), false};
            }
            break;
        case kOutputTerminal:
            if (length >= 12) {
                // For an output terminal the same fields sit at offsets 4, 8 and 9.
                terminals_[id] = {word(d + 4), d[8], word(d + 9), true};
            }
            break;
        default:
            break;
        }
    }
}

ControlResult Uac2DeviceModel::handle(const SetupPacket& setup, std::span<uint8_t> data)
{
    requests_.push_back(setup);
    if (setup.type() != RequestType::Class || setup.recipient() != RequestRecipient::Interface) {
        return ControlResult::stall();
    }
    // wIndex carries the interface number in its low byte and the entity ID in its high byte.
    const uint8_t interfaceNumber = static_cast<uint8_t>(setup.index);
    const uint8_t id = static_cast<uint8_t>(setup.index >> 8);
    if (interfaceNumber != controlInterface_) {
        // A request to any other interface is answered only when it addresses the interface itself
        // (entity 0).
        return id == 0 ? interfaceRequest(setup, data) : ControlResult::stall();
    }
    // The lookup order settles an ID that appears in two maps: clocks first, then feature units,
    // selectors and terminals.
    if (auto clock = clocks_.find(id); clock != clocks_.end()) {
        return clockRequest(clock->second, id, setup, data);
    }
    if (auto unit = features_.find(id); unit != features_.end()) {
        return featureRequest(unit->second, id, setup, data);
    }
    if (auto pins = selectorPins_.find(id); pins != selectorPins_.end()) {
        return selectorRequest(id, pins->second, setup, data);
    }
    if (auto terminal = terminals_.find(id); terminal != terminals_.end()) {
        return terminalRequest(terminal->second, id, setup, data);
    }
    return ControlResult::stall();
}

// The AudioStreaming interface's valid-alternate-settings control: bControlSize, then
// one bit per alternate setting; a setting is valid when its format runs at the rate of
// the interface's clock.
ControlResult Uac2DeviceModel::interfaceRequest(const SetupPacket& setup, std::span<uint8_t> data)
{
    const uint8_t interfaceNumber = static_cast<uint8_t>(setup.index);
    auto alternates = interfaceAlternates_.find(interfaceNumber);
    if (alternates == interfaceAlternates_.end() || setup.request != kCur || !setup.isIn() ||
        setup.value != kValidAlternateSettings << 8) {
        return ControlResult::stall();
    }
    const uint8_t highest = alternates->second;
    // One bitmap byte per eight settings: a highest setting of 3 gives size 1 and a 2-byte answer,
    // and a highest setting of 9 gives size 2 and 3 bytes.
    const uint8_t size = static_cast<uint8_t>(highest / 8 + 1);
    std::vector<uint8_t> out(1u + size, 0);
    out[0] = size;
    for (unsigned alternate = 0; alternate <= highest; ++alternate) {
        if (alternateValid(interfaceNumber, static_cast<uint8_t>(alternate))) {
            out[1 + alternate / 8] |= static_cast<uint8_t>(1u << (alternate % 8));
        }
    }
    return answer(out, data);
}

bool Uac2DeviceModel::alternateValid(uint8_t interfaceNumber, uint8_t alternate) const
{
    auto rates = options_.uac2.validRates.find({interfaceNumber, alternate});
    // Setting 0, and any setting without a rate list, is always valid.
    if (alternate == 0 || rates == options_.uac2.validRates.end()) {
        return true;
    }
    const uint8_t clockId = clockOfInterface(interfaceNumber);
    // An interface with no linked clock is compared against rate 0.
    return std::find(rates->second.begin(), rates->second.end(), clockRate(clockId)) != rates->second.end();
}

ControlResult Uac2DeviceModel::clockRequest(Clock& clock, uint8_t id, const SetupPacket& setup, std::span<uint8_t> data)
{
    const uint8_t selector = static_cast<uint8_t>(setup.value >> 8);
    // Clock controls have no channels, so the low byte of wValue must be 0.
    if ((setup.value & 0xFF) != 0) {
        return ControlResult::stall();
    }
    std::vector<uint8_t> out;
    if (selector == kClockFrequency && setup.request == kRange && setup.isIn()) {
        // Each rate is a subrange with MIN equal to MAX and RES 0, 12 bytes each after a 2-byte
        // count, so the six default rates give 74 bytes.
        put16(out, static_cast<uint16_t>(clock.rates.size()));
        for (uint32_t rate : clock.rates) {
            put32(out, rate);  // MIN
            put32(out, rate);  // MAX
            put32(out, 0);     // RES: a discrete rate
        }
        return answer(out, data);
    }
    if (selector == kClockFrequency && setup.request == kCur) {
        if (setup.isIn()) {
            put32(out, clock.current);
            return answer(out, data);
        }
        // The frequency field must read 0b11, host-programmable; on a read-only clock, writes
        // stall.
        const bool programmable = (clock.controls & 0x3) == 0x3;
        if (!programmable || data.size() < 4) {
            return ControlResult::stall();
        }
        const uint32_t rate = dword(data.data());
        if (std::find(clock.rates.begin(), clock.rates.end(), rate) == clock.rates.end()) {
            return ControlResult::stall();
        }
        clock.current = rate;
        // Fires after current is updated, so the listener's clockRate calls see the new rate; it
        // also fires when the rate was already set.
        if (clockListener_) {
            clockListener_(id, rate);
        }
        return ControlResult::ack(4);
    }
    if (selector == kClockValid && setup.request == kCur && setup.isIn()) {
        // Reads as valid whenever the clock has a nonzero rate.
        out.push_back(clock.current != 0 ? 1 : 0);
        return answer(out, data);
    }
    return ControlResult::stall();
}

// The 2-bit field of a control: 0b01 readable, 0b11 host-programmable, 0 absent.
uint8_t Uac2DeviceModel::fieldOf(const FeatureUnit& unit, uint8_t selector, uint8_t channel)
{
    if (selector >= kFirstOwnSelector) {
        if (channel >= unit.memory.size()) {
            return 0;
        }
        // Our own selectors use bits 2(selector - 1) mod 32 of the channel's memory entry, so 0x82
        // lands at bits 2-3 and 0x90 at bits 30-31.
        return static_cast<uint8_t>((unit.memory[channel] >> ((2u * (selector - 1u)) % 32u)) & 0x3);
    }
    // Standard selectors 1..16 read bmaControls directly; volume (2) uses bits 2-3.
    if (selector == 0 || selector > 16 || channel >= unit.controls.size()) {
        return 0;
    }
    return static_cast<uint8_t>((unit.controls[channel] >> (2u * (selector - 1u))) & 0x3);
}

// Levels in 1/256 dB (volume -60..0 dB from -20 dB, input gain and pad -20..+20 dB in
// half decibels, our own software volume like volume from 0 dB), tone in 1/4 dB
// (-12..+12 dB), switches 0 or 1 and without a range.
std::optional<Uac2DeviceModel::Range> Uac2DeviceModel::rangeOf(uint8_t selector)
{
    switch (selector) {
    case kVolume: return Range{-60 * 256, 0, 256, -20 * 256};
    case kSoftwareVolume: return Range{-60 * 256, 0, 256, 0};
    case kInputGain:
    // Half-decibel steps are 128 in 1/256 dB, over -5120..5120.
    case kInputGainPad: return Range{-20 * 256, 20 * 256, 128, 0};
    case kBass:
    case kMid:
    case kTreble: return Range{-48, 48, 4, 0};
    // Having no range makes the control a switch: RANGE stalls and CUR accepts only 0 or 1.
    default: return std::nullopt;
    }
}

std::size_t Uac2DeviceModel::sizeOf(uint8_t selector)
{
    switch (selector) {
    case kVolume:
    case kInputGain:
    case kInputGainPad:
    case kSoftwareVolume: return 2;
    default: return 1;
    }
}

std::vector<uint8_t> Uac2DeviceModel::memoryBlock(const FeatureUnit& unit) const
{
    std::vector<uint8_t> block(kMemoryEntriesOffset, 0);
    // 18 header bytes plus 4 per entry: three entries give 30, stored little-endian at offset 16.
    const uint16_t length = static_cast<uint16_t>(kMemoryEntriesOffset + 4 * unit.memory.size());
    block[kMemoryLengthOffset] = static_cast<uint8_t>(length);
    block[kMemoryLengthOffset + 1] = static_cast<uint8_t>(length >> 8);
    for (uint32_t entry : unit.memory) {
        put32(block, entry);
    }
    return block;
}

// MEM reads the block from the offset in wValue.
ControlResult Uac2DeviceModel::memoryRequest(const FeatureUnit& unit, const SetupPacket& setup,
                                             std::span<uint8_t> data) const
{
    if (unit.memory.empty() || !setup.isIn()) {
        return ControlResult::stall();
    }
    const std::vector<uint8_t> block = memoryBlock(unit);
    // wValue is a byte offset into the block; the answer is the rest of the block from there,
    // truncated to the host buffer.
    if (setup.value >= block.size()) {
        return ControlResult::stall();
    }
    return answer({block.begin() + setup.value, block.end()}, data);
}

ControlResult Uac2DeviceModel::featureRequest(const FeatureUnit& unit, uint8_t id, const SetupPacket& setup,
                                              std::span<uint8_t> data)
{
    // MEM is served before the control check and treats wValue as an offset rather than as a
    // selector and channel.
    if (setup.request == kMem) {
        return memoryRequest(unit, setup, data);
    }
    const uint8_t selector = static_cast<uint8_t>(setup.value >> 8);
    const uint8_t channel = static_cast<uint8_t>(setup.value);
    const uint8_t field = fieldOf(unit, selector, channel);
    if (field == 0) {
        return ControlResult::stall();
    }
    const std::size_t size = sizeOf(selector);
    const std::optional<Range> range = rangeOf(selector);
    std::vector<uint8_t> out;
    if (setup.request == kRange && setup.isIn()) {
        if (!range) {
            return ControlResult::stall();
        }
        // A single subrange: count 1, then MIN, MAX and RES in the control's size, so volume
        // answers 8 bytes.
        put16(out, 1);
        putValue(out, range->min, size);
        putValue(out, range->max, size);
        putValue(out, range->res, size);
        return answer(out, data);
    }
    if (setup.request != kCur) {
        return ControlResult::stall();
    }
    const auto key = std::make_tuple(id, selector, channel);
    if (setup.isIn()) {
        auto it = current_.find(key);
        // An unwritten control reads its initial level, or 0 for a switch.
        putValue(out, it != current_.end() ? it->second : (range ? range->initial : 0), size);
        return answer(out, data);
    }
    // Writes need the programmable field 0b11 and a full-size value, whereas reads above are
    // truncated instead.
    if (field != 0x3 || data.size() < size) {
        return ControlResult::stall();
    }
    const int16_t value = size == 2 ? static_cast<int16_t>(word(data.data())) : static_cast<int8_t>(data[0]);
    // 0x8000, minus infinity, is accepted for both volumes despite their ranges.
    const bool silence = (selector == kVolume || selector == kSoftwareVolume) && value == INT16_MIN;
    // There is no grid check here: any value within min..max is stored.
    const bool inRange = range ? value >= range->min && value <= range->max : value == 0 || value == 1;
    if (!silence && !inRange) {
        return ControlResult::stall();
    }
    current_[key] = value;
    return ControlResult::ack(size);
}

ControlResult Uac2DeviceModel::selectorRequest(uint8_t id, uint8_t pins, const SetupPacket& setup,
                                               std::span<uint8_t> data)
{
    // Only CUR of the selector control on channel 0 (wValue 0x0100), with at least one data byte.
    if (setup.request != kCur || setup.value != 0x0100 || data.empty()) {
        return ControlResult::stall();
    }
    if (setup.isIn()) {
        data[0] = selectorInput_[id];
        return ControlResult::ack(1);
    }
    if (data[0] < 1 || data[0] > pins) {
        return ControlResult::stall();
    }
    selectorInput_[id] = data[0];
    return ControlResult::ack(1);
}

// Jacks, presence and output types, in the layouts our class 1.0 chips use for their
// vendor requests: a terminal of our make with its connector control answers them.
ControlResult Uac2DeviceModel::terminalRequest(const Terminal& terminal, uint8_t id, const SetupPacket& setup,
                                               std::span<uint8_t> data)
{
    const TerminalVendorData* jacks = nullptr;
    if (options_.vendor) {
        if (auto it = options_.vendor->terminals.find(id); it != options_.vendor->terminals.end()) {
            jacks = &it->second;
        }
    }
    // A terminal answers only when the vendor data has an entry for its ID and its bmControls has
    // a nonzero connector field.
    if (jacks == nullptr || (terminal.controls & kConnectorControl) == 0) {
        return ControlResult::stall();
    }
    std::vector<uint8_t> out;
    if (setup.request == kCur && setup.isIn() && setup.value == kJackListValue) {
        const std::vector<Jack>* list = &jacks->jacks;
        // The jack list follows the active output type when that type has its own list: a count
        // byte, then mapping and configuration for each jack.
        if (auto active = activeType_.find(id); active != activeType_.end() && jacks->jacksByType.contains(active->second)) {
            list = &jacks->jacksByType.at(active->second);
        }
        out.push_back(static_cast<uint8_t>(list->size()));
        for (const Jack& jack : *list) {
            put32(out, jack.channelMapping);
            put32(out, jack.configuration);
        }
        return answer(out, data);
    }
    if (setup.request == kCur && setup.isIn() && setup.value == kTerminalConnector << 8) {
        // Six bytes: a zero, the presence mask little-endian, a zero, the same layout the class
        // 1.0 model uses.
        out.push_back(0);
        put32(out, jacks->presenceMask);
        out.push_back(0);
        return answer(out, data);
    }
    if (setup.value == kTerminalType << 8 && terminal.output) {
        // Each type is a subrange with MIN equal to MAX and RES 0, so two types give 2 + 12 = 14
        // bytes.
        if (setup.request == kRange && setup.isIn() && !jacks->selectableTypes.empty()) {
            put16(out, static_cast<uint16_t>(jacks->selectableTypes.size()));
            for (uint16_t type : jacks->selectableTypes) {
                put16(out, type);  // MIN: the type
                put16(out, type);  // MAX
                put16(out, 0);     // RES
            }
            return answer(out, data);
        }
        if (setup.request == kCur && setup.isIn()) {
            put16(out, activeType_.contains(id) ? activeType_[id] : terminal.type);
            return answer(out, data);
        }
        // Only the OUT case reaches this point, and it accepts only a selectable type.
        if (setup.request == kCur && data.size() >= 2) {
            const uint16_t type = word(data.data());
            const auto& types = jacks->selectableTypes;
            if (std::find(types.begin(), types.end(), type) == types.end()) {
                return ControlResult::stall();
            }
            activeType_[id] = type;
            return ControlResult::ack(2);
        }
    }
    return ControlResult::stall();
}

uint8_t Uac2DeviceModel::clockOfInterface(uint8_t interfaceNumber) const
{
    auto link = interfaceTerminal_.find(interfaceNumber);
    if (link == interfaceTerminal_.end()) {
        // 0 when the interface has no AS_GENERAL link or the linked terminal is unknown.
        return 0;
    }
    auto terminal = terminals_.find(link->second);
    return terminal == terminals_.end() ? 0 : terminal->second.clockId;
}

uint32_t Uac2DeviceModel::clockRate(uint8_t clockId) const
{
    auto clock = clocks_.find(clockId);
    return clock == clocks_.end() ? 0 : clock->second.current;
}

const std::vector<uint32_t>& Uac2DeviceModel::clockRates(uint8_t clockId) const
{
    // An unknown clock gets a reference to a static empty list, which stays valid after the call.
    static const std::vector<uint32_t> none;
    auto clock = clocks_.find(clockId);
    return clock == clocks_.end() ? none : clock->second.rates;
}

std::vector<uint8_t> Uac2DeviceModel::clockIds() const
{
    std::vector<uint8_t> ids;
    for (const auto& [id, clock] : clocks_) {
        ids.push_back(id);
    }
    return ids;
}

std::optional<int16_t> Uac2DeviceModel::current(uint8_t unitId, uint8_t selector, uint8_t channel) const
{
    auto it = current_.find({unitId, selector, channel});
    return it != current_.end() ? std::optional<int16_t>(it->second) : std::nullopt;
}

uint8_t Uac2DeviceModel::selectorInput(uint8_t unitId) const
{
    auto it = selectorInput_.find(unitId);
    return it != selectorInput_.end() ? it->second : 0;
}

uint16_t Uac2DeviceModel::activeType(uint8_t terminalId) const
{
    auto it = activeType_.find(terminalId);
    return it != activeType_.end() ? it->second : 0;
}

uint32_t Uac2DeviceModel::fullPresence(uint8_t terminalId) const
{
    if (!options_.vendor || !options_.vendor->terminals.contains(terminalId)) {
        return 0;
    }
    const TerminalVendorData& terminal = options_.vendor->terminals.at(terminalId);
    uint32_t mask = 0;
    // Unlike class 1.0, this also ORs in the per-type lists: masks 0x3 in the jacks and 0xC in one
    // type's list give 0xF.
    for (const Jack& jack : terminal.jacks) {
        mask |= jack.channelMapping;
    }
    for (const auto& [type, jacks] : terminal.jacksByType) {
        for (const Jack& jack : jacks) {
            mask |= jack.channelMapping;
        }
    }
    return mask;
}

void Uac2DeviceModel::setPresence(uint8_t terminalId, uint32_t mask)
{
    // Without vendor data the mask does not change and no message is queued.
    if (!options_.vendor) {
        return;
    }
    options_.vendor->terminals[terminalId].presenceMask = mask;
    // The message names the connector control (wValue 0x0200) of the terminal, with wIndex set to
    // the terminal ID << 8 | the AudioControl interface.
    interrupts_.push_back({0x00, kCur, static_cast<uint16_t>(kTerminalConnector << 8),
                           static_cast<uint16_t>(terminalId << 8 | controlInterface_)});
}

void Uac2DeviceModel::setControlFromDevice(uint8_t unitId, uint8_t selector, uint8_t channel, int16_t value)
{
    current_[{unitId, selector, channel}] = value;
    // The value is stored even outside the control's range. For unit 5, volume, channel 0 on
    // interface 0, the message carries wValue 0x0200 and wIndex 0x0500.
    interrupts_.push_back({0x00, kCur, static_cast<uint16_t>(selector << 8 | channel),
                           static_cast<uint16_t>(unitId << 8 | controlInterface_)});
}

std::optional<InterruptMessage> Uac2DeviceModel::nextInterrupt()
{
    if (interrupts_.empty()) {
        return std::nullopt;
    }
    InterruptMessage message = interrupts_.front();
    interrupts_.pop_front();
    return message;
}

} // namespace sim
