#include "sim/streaming/wav_file.h"

#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

void put16(std::ostream& out, uint16_t v)
{
    const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    out.write(b, 2);
}

void put32(std::ostream& out, uint32_t v)
{
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out.write(b, 4);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24); }

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

} // namespace

WavWriter::WavWriter(const std::filesystem::path& path, const WavInfo& info)
    : file_(path, std::ios::binary | std::ios::trunc), info_(info)
{
    if (!file_) {
        throw std::runtime_error("cannot write " + path.string());
    }
    writeHeader();
}

WavWriter::~WavWriter()
{
    file_.seekp(0);
    writeHeader();
}

void WavWriter::writeHeader()
{
    const uint32_t blockAlign = info_.channels * info_.containerBytes;
    const uint32_t data = static_cast<uint32_t>(std::min<uint64_t>(dataBytes_, 0xFFFFFFFFu - 36));
    file_.write("RIFF", 4);
    put32(file_, 36 + data);
    file_.write("WAVEfmt ", 8);
    put32(file_, 16);
    put16(file_, kFormatPcm);
    put16(file_, static_cast<uint16_t>(info_.channels));
    put32(file_, info_.rate);
    put32(file_, info_.rate * blockAlign);
    put16(file_, static_cast<uint16_t>(blockAlign));
    put16(file_, static_cast<uint16_t>(8 * info_.containerBytes));
    file_.write("data", 4);
    put32(file_, data);
}

void WavWriter::write(std::span<const uint8_t> pcm)
{
    file_.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
    dataBytes_ += pcm.size();
}

Result<WavData> readWav(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return Result<WavData>::failure("cannot read " + path.string());
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(&bytes[8], "WAVE", 4) != 0) {
        return Result<WavData>::failure(path.string() + ": not a RIFF WAVE file");
    }
    WavData wav;
    bool haveFormat = false;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = get32(&bytes[at + 4]);
        const std::size_t body = at + 8;
        if (body + size > bytes.size()) {
            return Result<WavData>::failure(path.string() + ": chunk at " + std::to_string(at) + " runs past the end");
        }
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 16) {
            const uint16_t tag = get16(&bytes[body]);
            const uint16_t subTag = size >= 26 ? get16(&bytes[body + 24]) : 0;
            if (tag != kFormatPcm && !(tag == kFormatExtensible && subTag == kFormatPcm)) {
                return Result<WavData>::failure(path.string() + ": only PCM is supported");
            }
            wav.info.channels = get16(&bytes[body + 2]);
            wav.info.rate = get32(&bytes[body + 4]);
            const uint16_t blockAlign = get16(&bytes[body + 12]);
            wav.info.bits = get16(&bytes[body + 14]);
            wav.info.containerBytes = wav.info.channels == 0 ? 0 : blockAlign / wav.info.channels;
            if (tag == kFormatExtensible && size >= 20 && get16(&bytes[body + 18]) != 0) {
                wav.info.bits = get16(&bytes[body + 18]);
            }
            haveFormat = wav.info.channels != 0 && wav.info.containerBytes != 0;
        } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
            wav.pcm.assign(bytes.begin() + static_cast<std::ptrdiff_t>(body),
                           bytes.begin() + static_cast<std::ptrdiff_t>(body + size));
        }
        at = body + size + (size & 1);
    }
    if (!haveFormat) {
        return Result<WavData>::failure(path.string() + ": no usable fmt chunk");
    }
    return wav;
}

} // namespace sim
