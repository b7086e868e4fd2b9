/*
 * Reads the simulated UAC1 device's codec registers and write log and turns them into report
 * lines, holding the port's device lock while it reads. Both public functions go through
 * codecModel, which yields null unless the device is an audio device whose UAC1 model keeps codec
 * registers. A count from codecWriteCount, taken before an action and passed to describeCodec as
 * writesFrom, limits the write listing to what that action caused.
 */
#include "codec_report.h"

#include <sim/audio/audio_device.h>

#include <cstdio>

namespace {

// Masking to 16 bits keeps the field at four digits, so "0x", four digits and the terminator fit
// the eight-byte buffer.
std::string hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04X", value & 0xFFFF);
    return text;
}

// Register 1 bits 4-5: 0x30 lights the mute LED (or, as the microphone switch, turns the
// microphone off); 0x10 the other way round.
std::string ledText(uint16_t switches)
{
    switch (switches & 0x30) {
    case 0x30: return "on";
    case 0x10: return "off";
    default: return "undriven";
    }
}

std::string outputText(uint16_t routing)
{
    switch (routing) {
    case 0xE000: return "speakers";
    case 0xFFE0: return "headphones";
    case 0xE7F8: return "optical S/PDIF";
    default: return "not programmed (" + hex4(routing) + ")";
    }
}

// Yields null in three cases, which callers all treat as "no codec": the device is not an audio
// device, it has no UAC1 model, or the model keeps no codec registers.
const sim::Uac1DeviceModel* codecModel(host::UsbPort& port)
{
    sim::AudioDevice* audio = sim::audioDeviceOf(port.device());
    const sim::Uac1DeviceModel* model = audio != nullptr ? audio->uac1() : nullptr;
    return model != nullptr && model->codecRegisters() != nullptr ? model : nullptr;
}

} // namespace

std::vector<std::string> describeCodec(host::UsbPort& port, std::size_t writesFrom)
{
    // The device lock is held through every read of the model below.
    auto lock = port.lockDevice();
    const sim::Uac1DeviceModel* model = codecModel(port);
    if (model == nullptr) {
        return {};
    }
    const std::vector<uint16_t>& registers = *model->codecRegisters();
    std::string line = "registers:";
    for (std::size_t r = 0; r < registers.size(); ++r) {
        line += " " + std::to_string(r) + "=" + hex4(registers[r]);
    }
    std::vector<std::string> lines = {line};
    // Register 2 is read as the output routing word and register 1 as the switch bits.
    lines.push_back("output: " + outputText(registers[2]) + ", mute LED/microphone bits (register 1, 4-5): " +
                    ledText(registers[1]));
    const auto& writes = model->codecWrites();
    std::string written;
    for (std::size_t i = writesFrom; i < writes.size(); ++i) {
        written += " " + std::to_string(writes[i].reg) + "=" + hex4(writes[i].value);
    }
    // writesFrom is clamped to the log's size, so a count larger than the log gives 0 instead of
    // wrapping. For example, 5 writes with writesFrom 3 give "written (2):".
    lines.push_back("written (" + std::to_string(writes.size() - std::min(writesFrom, writes.size())) + "):" +
                    (written.empty() ? " none" : written));
    return lines;
}

std::size_t codecWriteCount(host::UsbPort& port)
{
    auto lock = port.lockDevice();
    const sim::Uac1DeviceModel* model = codecModel(port);
    return model != nullptr ? model->codecWrites().size() : 0;
}
