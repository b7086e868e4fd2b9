/*
 * Reads the clock wiring of a class 2.0 configuration, then reports each clock source with its
 * kind, its start-of-frame sync flag and its frequency control. Each report also lists the
 * AudioStreaming interfaces that reach the clock through their linked terminal, and the distinct
 * rates the engines admit on those interfaces. readWiring gathers the clocks, the
 * terminal-to-clock map and the interface-to-terminal map in one pass; describeClocks then joins
 * the three maps with the engine formats.
 */
#include "host/report/clock_report.h"

#include "host/report/audio_descriptors.h"

#include <usb/usbaudio.h>
#include <usb/usbdescriptors.h>

#include <algorithm>
#include <map>

namespace host {

namespace {

struct ClockDescriptor {
    uint8_t id = 0;
    uint8_t attributes = 0;
    uint8_t controls = 0;
};

// What the configuration says about clocks: the clock sources, each terminal's clock,
// and the terminal each AudioStreaming interface links to.
struct ClockWiring {
    std::vector<ClockDescriptor> clocks;
    std::map<uint8_t, uint8_t> terminalClock;    // terminal ID -> clock ID
    std::map<unsigned, uint8_t> interfaceLink;   // AudioStreaming interface -> terminal ID
};

ClockWiring readWiring(std::span<const uint8_t> configuration)
{
    ClockWiring wiring;
    forEachAudioClassDescriptor(configuration, [&](const AudioInterfaceContext& context, std::span<const uint8_t> d) {
        // Only class-specific interface descriptors of at least 4 bytes under a UAC2 interface
        // count. d[2] is the subtype and d[3] the clock or terminal ID, or for AS_GENERAL the
        // linked terminal.
        if (context.protocol != USB_AUDIO_PROTOCOL_UAC2 || d[1] != CS_INTERFACE || d.size() < 4) {
            return;
        }
        if (context.subclass == USB_AUDIO_SUBCLASS_AUDIOCONTROL) {
            // Each minimum size keeps the byte read below it inside the descriptor: bytes 3 to 5
            // for a clock, byte 7 or 8 for a terminal.
            if (d[2] == UAC2_CLOCK_SOURCE && d.size() >= 8) {
                wiring.clocks.push_back({d[3], d[4], d[5]});
            } else if (d[2] == UAC_INPUT_TERMINAL && d.size() >= 17) {
                wiring.terminalClock[d[3]] = d[7];
            } else if (d[2] == UAC_OUTPUT_TERMINAL && d.size() >= 12) {
                wiring.terminalClock[d[3]] = d[8];
            }
        } else if (context.subclass == USB_AUDIO_SUBCLASS_AUDIOSTREAMING && d[2] == UAC_AS_GENERAL) {
            // Another AS_GENERAL on the same interface number overwrites the link taken earlier.
            wiring.interfaceLink[context.number] = d[3];
        }
    });
    return wiring;
}

std::string kindText(uint8_t attributes)
{
    static const char* const kKinds[] = {"external", "internal fixed", "internal variable", "internal programmable"};
    // Only the low two bits choose the kind, so the index stays within the four names; attributes
    // 0x05 gives "internal fixed".
    return kKinds[attributes & 0x3];
}

// bmControls bits 0-1: the frequency control; 01 readable, 11 also writable.
std::string frequencyControlText(uint8_t controls)
{
    switch (controls & 0x3) {
    case 0x1:
        return "read-only";
    case 0x3:
        return "read/write";
    default:
        return "none";
    }
}

} // namespace

std::vector<ClockReport> describeClocks(std::span<const uint8_t> configuration, const std::vector<EngineReport>& engines)
{
    const ClockWiring wiring = readWiring(configuration);
    std::vector<ClockReport> clocks;
    for (const ClockDescriptor& clock : wiring.clocks) {
        ClockReport report;
        report.id = clock.id;
        report.kind = kindText(clock.attributes);
        // Bit 2 of the same attributes byte; 0x05 sets it.
        report.syncedToStartOfFrame = (clock.attributes & 0x4) != 0;
        report.frequencyControl = frequencyControlText(clock.controls);
        // A link to a terminal with no recorded clock is skipped. Interfaces come out ascending
        // because the map is ordered.
        for (const auto& [interfaceNumber, terminal] : wiring.interfaceLink) {
            const auto terminalClock = wiring.terminalClock.find(terminal);
            if (terminalClock != wiring.terminalClock.end() && terminalClock->second == clock.id) {
                report.interfaces.push_back(interfaceNumber);
            }
        }
        // Formats of every engine in both directions count, as long as their interface runs on
        // this clock.
        for (const EngineReport& engine : engines) {
            for (const EngineFormatReport& format : engine.formats) {
                if (std::find(report.interfaces.begin(), report.interfaces.end(), format.interfaceNumber) !=
                    report.interfaces.end()) {
                    report.rates.push_back(format.wave.Format.nSamplesPerSec);
                }
            }
        }
        // Duplicates from several alternate settings or engines collapse, so {48000, 44100, 48000}
        // becomes {44100, 48000}.
        std::sort(report.rates.begin(), report.rates.end());
        report.rates.erase(std::unique(report.rates.begin(), report.rates.end()), report.rates.end());
        clocks.push_back(std::move(report));
    }
    return clocks;
}

} // namespace host
