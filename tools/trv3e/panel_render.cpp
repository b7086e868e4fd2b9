/*
 * Draws a described dialog into an RGB image: a raised frame, a caption bar with the title, then
 * each control at its dialog-unit position scaled to pixels. Plain controls are drawn in a first
 * pass and combo boxes in a second, so that their open lists cover whatever lies below them. Text
 * uses the bitmap font's glyphs, set one pixel apart, and all drawing goes through RgbImage, which
 * drops pixels that fall outside the image.
 */
#include "panel_render.h"

#include "bitmap_font.h"

namespace {

constexpr uint32_t kFace = 0xD4D0C8;
constexpr uint32_t kShadow = 0x808080;
constexpr uint32_t kLight = 0xFFFFFF;
constexpr uint32_t kText = 0x000000;
constexpr uint32_t kCaption = 0x0A246A;
constexpr uint32_t kField = 0xFFFFFF;
constexpr int kCaptionHeight = 18;
constexpr int kBorder = 3;

// Integer scaling truncates: 100 units become 150 pixels across and 162 pixels down (1300 / 8 =
// 162.5).
int unitsX(int units) { return units * 3 / 2; }
int unitsY(int units) { return units * 13 / 8; }

void drawText(RgbImage& image, int x, int y, const std::string& text, uint32_t color)
{
    for (char c : text) {
        const uint8_t* rows = glyphRows(c);
        // A character with no glyph, other than a space, is drawn as an empty box of glyph size so
        // that it still shows.
        if (rows == nullptr && c != ' ') {
            image.frameRect(x, y, kGlyphWidth, kGlyphHeight, color);
        }
        for (int row = 0; rows != nullptr && row < kGlyphHeight; ++row) {
            for (int column = 0; column < kGlyphWidth; ++column) {
                // Each row byte holds the glyph's leftmost column in its highest used bit, bit
                // kGlyphWidth - 1.
                if (rows[row] & (1 << (kGlyphWidth - 1 - column))) {
                    image.set(x + column, y + row, color);
                }
            }
        }
        x += kGlyphWidth + 1;
    }
}

// The last glyph has no trailing gap, so three characters take 3 * (kGlyphWidth + 1) - 1 pixels;
// empty text gives -1.
int textWidth(const std::string& text) { return static_cast<int>(text.size()) * (kGlyphWidth + 1) - 1; }

// Light top and left edges with shadowed bottom and right edges make the box look raised; sunken
// swaps the two.
void raised(RgbImage& image, int x, int y, int w, int h)
{
    image.fillRect(x, y, w, h, kFace);
    image.fillRect(x, y, w, 1, kLight);
    image.fillRect(x, y, 1, h, kLight);
    image.fillRect(x, y + h - 1, w, 1, kShadow);
    image.fillRect(x + w - 1, y, 1, h, kShadow);
}

void sunken(RgbImage& image, int x, int y, int w, int h, uint32_t fill)
{
    image.fillRect(x, y, w, h, fill);
    image.fillRect(x, y, w, 1, kShadow);
    image.fillRect(x, y, 1, h, kShadow);
    image.fillRect(x, y + h - 1, w, 1, kLight);
    image.fillRect(x + w - 1, y, 1, h, kLight);
}

void drawControl(RgbImage& image, int originX, int originY, const platform::ui::ControlView& control)
{
    using platform::ui::ControlKind;
    const int x = originX + unitsX(control.x);
    const int y = originY + unitsY(control.y);
    const int w = unitsX(control.width);
    switch (control.kind) {
    case ControlKind::Button:
    case ControlKind::DefaultButton: {
        const int h = unitsY(control.height);
        raised(image, x, y, w, h);
        if (control.kind == ControlKind::DefaultButton) {
            // The default button gets an extra one-pixel frame just outside its bevel.
            image.frameRect(x - 1, y - 1, w + 2, h + 2, kText);
        }
        // Centres the text; text wider than the button gets a negative offset and starts to the
        // left of the button.
        drawText(image, x + (w - textWidth(control.text)) / 2, y + (h - kGlyphHeight) / 2, control.text, kText);
        break;
    }
    case ControlKind::Text:
        drawText(image, x, y + (unitsY(control.height) - kGlyphHeight) / 2, control.text, kText);
        break;
    case ControlKind::Picture: {
        const int h = unitsY(control.height);
        sunken(image, x, y, w, h, 0x20242C);
        // Draws four-pixel bars every eight pixels, kept six pixels from each side and eight
        // pixels high around the middle.
        for (int stripe = x + 6; stripe + 3 < x + w - 6; stripe += 8) {
            image.fillRect(stripe, y + h / 2 - 4, 4, 8, 0x6A9FD8);
        }
        break;
    }
    case ControlKind::ComboBox: {
        // The closed box is one line high; the list the template gives room for is shown
        // open below it, its selected entry highlighted.
        const int line = kGlyphHeight + 6;
        sunken(image, x, y, w, line + 2, kField);
        raised(image, x + w - line, y + 1, line - 1, line);
        drawText(image, x + w - line + (line - 5) / 2, y + 4, "v", kText);
        std::string shown = control.selection >= 0 ? control.items[static_cast<std::size_t>(control.selection)] : "";
        drawText(image, x + 3, y + 4, shown, kText);
        // At most the first three entries are listed, whatever the template height; a selection
        // past them shows in the closed box but highlights no row.
        const int listed = static_cast<int>(std::min<std::size_t>(control.items.size(), 3));
        if (listed > 0) {
            const int listY = y + line + 3;
            image.fillRect(x, listY, w, listed * line + 2, kField);
            image.frameRect(x, listY, w, listed * line + 2, kShadow);
            for (int i = 0; i < listed; ++i) {
                bool selected = i == control.selection;
                if (selected) {
                    image.fillRect(x + 1, listY + 1 + i * line, w - 2, line, kCaption);
                }
                drawText(image, x + 3, listY + 4 + i * line, control.items[static_cast<std::size_t>(i)],
                         selected ? kLight : kText);
            }
        }
        break;
    }
    }
}

} // namespace

RgbImage renderDialog(const platform::ui::DialogView& dialog)
{
    const int clientWidth = unitsX(dialog.width);
    const int clientHeight = unitsY(dialog.height);
    RgbImage image(clientWidth + 2 * kBorder, clientHeight + kCaptionHeight + 2 * kBorder, kFace);
    raised(image, 0, 0, image.width, image.height);
    image.fillRect(kBorder, kBorder, clientWidth, kCaptionHeight - 2, kCaption);
    drawText(image, kBorder + 4, kBorder + (kCaptionHeight - 2 - kGlyphHeight) / 2, dialog.title, kLight);
    const int originX = kBorder;
    const int originY = kBorder + kCaptionHeight;
    // Combo boxes last: their open lists lie over what is below them.
    for (int pass = 0; pass < 2; ++pass) {
        for (const platform::ui::ControlView& control : dialog.controls) {
            // Pass 0 draws every control except combo boxes, and pass 1 draws only combo boxes.
            if ((control.kind == platform::ui::ControlKind::ComboBox) == (pass == 1)) {
                drawControl(image, originX, originY, control);
            }
        }
    }
    return image;
}
