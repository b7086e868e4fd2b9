/*
 * Encodes an RgbImage as a PNG with three chunks: a header, one data chunk and the end marker.
 * Each row is prefixed with a zero filter byte, and the rows are wrapped in uncompressed deflate
 * blocks with an Adler-32 trailer. Each chunk carries a CRC-32 of its type and data. RgbImage
 * keeps three bytes per pixel and clips every write to its bounds.
 */
#include "png_writer.h"

#include <array>
#include <fstream>

namespace {

uint32_t crc32(const uint8_t* data, std::size_t length, uint32_t crc = 0)
{
    // The table is built once, on the first call; because the value passed in is continued, a CRC
    // can be run over several pieces in turn.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < length; ++i) {
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

void putBigEndian(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

void putChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data)
{
    putBigEndian(out, static_cast<uint32_t>(data.size()));
    // The CRC covers the type and the data, but not the length field written just before them.
    std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    putBigEndian(out, crc32(out.data() + start, out.size() - start));
}

// A zlib stream of stored blocks (at most 65535 bytes each) with its Adler-32.
std::vector<uint8_t> zlibStored(const std::vector<uint8_t>& raw)
{
    std::vector<uint8_t> out = {0x78, 0x01};
    std::size_t at = 0;
    do {
        std::size_t length = std::min<std::size_t>(raw.size() - at, 65535);
        // A do-while loop makes empty input still yield one final, empty block; 200000 bytes
        // become blocks of 65535, 65535, 65535 and 3395 bytes.
        bool last = at + length == raw.size();
        out.push_back(last ? 1 : 0);
        // The block length is written little-endian, followed by its ones' complement, as stored
        // blocks require.
        out.push_back(static_cast<uint8_t>(length));
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(~length));
        out.push_back(static_cast<uint8_t>(~length >> 8));
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                   raw.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    } while (at < raw.size());
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    // The checksum follows the blocks in big-endian order, with the second sum in the high half.
    putBigEndian(out, (b << 16) | a);
    return out;
}

} // namespace

RgbImage::RgbImage(int w, int h, uint32_t fill) : width(w), height(h), pixels(static_cast<std::size_t>(w * h * 3))
{
    fillRect(0, 0, w, h, fill);
}

void RgbImage::set(int x, int y, uint32_t rgb)
{
    // Writes outside the image are dropped, so shapes may run past its edges.
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    uint8_t* at = &pixels[static_cast<std::size_t>((y * width + x) * 3)];
    at[0] = static_cast<uint8_t>(rgb >> 16);
    at[1] = static_cast<uint8_t>(rgb >> 8);
    at[2] = static_cast<uint8_t>(rgb);
}

void RgbImage::fillRect(int x, int y, int w, int h, uint32_t rgb)
{
    // A width or height of zero or less draws nothing.
    for (int row = y; row < y + h; ++row) {
        for (int column = x; column < x + w; ++column) {
            set(column, row, rgb);
        }
    }
}

void RgbImage::frameRect(int x, int y, int w, int h, uint32_t rgb)
{
    fillRect(x, y, w, 1, rgb);
    fillRect(x, y + h - 1, w, 1, rgb);
    fillRect(x, y, 1, h, rgb);
    fillRect(x + w - 1, y, 1, h, rgb);
}

std::vector<uint8_t> encodePng(const RgbImage& image)
{
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    putBigEndian(header, static_cast<uint32_t>(image.width));
    putBigEndian(header, static_cast<uint32_t>(image.height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter method, no interlace
    putChunk(out, "IHDR", header);
    std::vector<uint8_t> raw;
    // Each row takes one filter byte plus three bytes per pixel.
    raw.reserve(static_cast<std::size_t>((image.width * 3 + 1) * image.height));
    for (int y = 0; y < image.height; ++y) {
        raw.push_back(0);  // no filter on this row
        auto row = image.pixels.begin() + static_cast<std::ptrdiff_t>(y * image.width * 3);
        raw.insert(raw.end(), row, row + image.width * 3);
    }
    putChunk(out, "IDAT", zlibStored(raw));
    putChunk(out, "IEND", {});
    return out;
}

bool writePng(const std::string& path, const RgbImage& image)
{
    std::vector<uint8_t> bytes = encodePng(image);
    // Opening without append truncates an existing file; the result is the stream's state after
    // the write.
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}
