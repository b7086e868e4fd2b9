// The panel picture's built-in 5 x 7 font.
#pragma once
#include <cstdint>

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;

// Seven rows of five bits (the leftmost pixel is bit 4); nullptr for a character the
// font lacks (a space draws nothing, anything else a box).
const uint8_t* glyphRows(char character);
