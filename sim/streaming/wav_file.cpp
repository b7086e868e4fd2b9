/*
 * Writes and reads little-endian PCM WAV files. WavWriter writes a provisional header when it
 * opens the file, appends raw sample bytes on each write, and its destructor seeks back to rewrite
 * the header with the byte count it kept. readWav walks the RIFF chunks, takes the format from a
 * fmt chunk and the position of a data chunk, and hands the whole-frame part of the data to
 * PcmData::fileSlice so the samples are read from disk later.
 */
#include "sim/streaming/wav_file.h"

#include <algorithm>
#include <cstring>
#include <optional>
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

// This runs after every write call, so the rewritten header carries the final data size; the
// stream closes afterwards when file_ is destroyed.
WavWriter::~WavWriter()
{
    file_.seekp(0);
    writeHeader();
}

void WavWriter::writeHeader()
{
    // The header always describes plain 16-byte PCM, with bits per sample set to the full
    // container width; info_.bits is not written.
    const uint32_t blockAlign = info_.channels * info_.containerBytes;
    // The RIFF size field is 36 + data, so data is capped at 0xFFFFFFFF - 36 to keep that sum
    // within 32 bits.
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
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return Result<WavData>::failure(path.string() + " is a folder, not a WAV file");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return Result<WavData>::failure("cannot read " + path.string() + (std::filesystem::exists(path, ec) ? "" : ": no such file"));
    }
    const uint64_t fileSize = std::filesystem::file_size(path, ec);
    if (ec) {
        return Result<WavData>::failure("cannot read " + path.string() + ": " + ec.message());
    }
    uint8_t header[12] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof(header)) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0) {
        return Result<WavData>::failure(path.string() + ": not a RIFF WAVE file");
    }
    WavData wav;
    bool haveFormat = false;
    std::optional<std::pair<uint64_t, uint64_t>> data;  // offset, size
    // Each chunk is an 8-byte header (4-byte id, 32-bit size) followed by its body; the walk ends
    // when fewer than 8 bytes remain. A later fmt or data chunk replaces what an earlier one set.
    for (uint64_t at = 12; at + 8 <= fileSize;) {
        uint8_t chunk[8];
        file.seekg(static_cast<std::streamoff>(at));
        if (!file.read(reinterpret_cast<char*>(chunk), sizeof(chunk))) {
            return Result<WavData>::failure(path.string() + ": cannot read the chunk at " + std::to_string(at));
        }
        const uint32_t size = get32(chunk + 4);
        const uint64_t body = at + 8;
        if (body + size > fileSize) {
            return Result<WavData>::failure(path.string() + ": chunk at " + std::to_string(at) + " runs past the end");
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            uint8_t format[40] = {};
            // At most 40 bytes are read, which covers every extensible field used below; a shorter
            // chunk leaves the rest of format zero.
            file.read(reinterpret_cast<char*>(format), std::min<uint32_t>(size, sizeof(format)));
            const uint16_t tag = get16(format);
            // In the extensible layout the sub-format starts at offset 24 and its first two bytes
            // hold the format code, so extensible PCM is accepted as PCM.
            const uint16_t subTag = size >= 26 ? get16(format + 24) : 0;
            if (tag != kFormatPcm && !(tag == kFormatExtensible && subTag == kFormatPcm)) {
                return Result<WavData>::failure(path.string() + ": only PCM is supported");
            }
            wav.info.channels = get16(format + 2);
            wav.info.rate = get32(format + 4);
            const uint16_t blockAlign = get16(format + 12);
            wav.info.bits = get16(format + 14);
            // The sample width in bytes comes from the block alignment: blockAlign 6 with 2
            // channels gives 3-byte samples.
            wav.info.containerBytes = wav.info.channels == 0 ? 0 : blockAlign / wav.info.channels;
            // The extensible valid-bits field at offset 18 overrides bits per sample when nonzero,
            // e.g. 24 valid bits in a 4-byte container.
            if (tag == kFormatExtensible && size >= 20 && get16(format + 18) != 0) {
                wav.info.bits = get16(format + 18);
            }
            // Any zero field, or more valid bits than the container holds, marks the format
            // unusable instead of failing at once.
            haveFormat = wav.info.channels != 0 && wav.info.containerBytes != 0 && wav.info.rate != 0 &&
                         wav.info.bits != 0 && wav.info.bits <= 8 * wav.info.containerBytes;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = {body, size};
        }
        // Chunk bodies are padded to an even length, so an odd size skips one pad byte.
        at = body + size + (size & 1);
    }
    if (!haveFormat) {
        return Result<WavData>::failure(path.string() + ": no usable fmt chunk");
    }
    if (data) {
        const uint64_t frameBytes = static_cast<uint64_t>(wav.info.channels) * wav.info.containerBytes;
        // A trailing partial frame is counted and left out: 1003 data bytes of 2-channel 16-bit
        // audio (4-byte frames) give 3 partial bytes and a 1000-byte slice.
        wav.partialFrameBytes = data->second % frameBytes;
        wav.pcm = PcmData::fileSlice(path, data->first, data->second - wav.partialFrameBytes);
    }
    return wav;
}

} // namespace sim
