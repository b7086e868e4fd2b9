// Writes an RGB image as a PNG file: the zlib stream in stored (uncompressed) blocks, so
// the encoder needs no library.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 3, rows top to bottom

    RgbImage(int w, int h, uint32_t fill);
    void set(int x, int y, uint32_t rgb);
    void fillRect(int x, int y, int w, int h, uint32_t rgb);
    void frameRect(int x, int y, int w, int h, uint32_t rgb);
};

// The PNG file's bytes.
std::vector<uint8_t> encodePng(const RgbImage& image);
// False when the file cannot be written.
bool writePng(const std::string& path, const RgbImage& image);
