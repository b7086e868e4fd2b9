/*
 * Provides the name rules that the registry store and the .reg format share. A case fold covering
 * only ASCII, Latin-1 and Cyrillic letters drives every case-insensitive comparison. Backslash
 * paths are split into components, and text is converted between UTF-8 and UTF-16. Both
 * conversions replace malformed input with U+FFFD instead of failing.
 */
#include "registry/registry_names.h"

#include <platform/registry_store.h>

namespace platform {

// Lower-case letters sit a fixed distance above their capitals. ASCII and Latin-1 letters are 0x20
// above, so 0xE9 maps to 0xC9, with 0xF7, the division sign, left alone. Cyrillic 0x0430 to 0x044F
// are 0x20 above, and 0x0450 to 0x045F are 0x50 above. 0xFF stays as it is.
char16_t upcaseChar(char16_t c)
{
    if (c >= u'a' && c <= u'z') {
        return static_cast<char16_t>(c - 0x20);
    }
    if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) {
        return static_cast<char16_t>(c - 0x20);
    }
    if (c >= 0x0430 && c <= 0x044F) {
        return static_cast<char16_t>(c - 0x20);
    }
    if (c >= 0x0450 && c <= 0x045F) {
        return static_cast<char16_t>(c - 0x50);
    }
    return c;
}

bool equalsNoCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upcaseChar(a[i]) != upcaseChar(b[i])) {
            return false;
        }
    }
    return true;
}

bool startsWithNoCase(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

bool splitComponents(std::u16string_view path, std::vector<std::u16string_view>& components)
{
    // An empty path succeeds with zero components; callers decide whether that is allowed.
    components.clear();
    if (path.empty()) {
        return true;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(u'\\', start);
        std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? path.npos : end - start);
        if (part.empty()) {
            return false;
        }
        components.push_back(part);
        if (end == std::u16string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

std::u16string toU16(std::string_view utf8)
{
    // The smallest code point that needs each sequence length, indexed by trailing-byte count; a
    // smaller decoded value is an overlong form and is rejected.
    static constexpr char32_t kSmallestOfLength[] = {0, 0x80, 0x800, 0x10000};
    std::u16string out;
    out.reserve(utf8.size());
    auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
    std::size_t i = 0;
    while (i < utf8.size()) {
        unsigned char lead = byteAt(i);
        // The lead byte sets the trailing-byte count: 0xxxxxxx gives 0, 110xxxxx gives 1, 1110xxxx
        // gives 2 and 11110xxx gives 3. A continuation byte, or 0xF8 and above, gives 4, which is
        // always malformed.
        std::size_t trail = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 4;
        char32_t code = 0xFFFD;  // anything malformed becomes one replacement character per byte
        std::size_t length = 1;
        if (trail == 0) {
            code = lead;
        } else if (trail < 4 && i + trail < utf8.size()) {
            char32_t value = lead & (0x3F >> trail);
            bool valid = true;
            for (std::size_t k = 1; k <= trail && valid; ++k) {
                valid = (byteAt(i + k) & 0xC0) == 0x80;
                value = (value << 6) | (byteAt(i + k) & 0x3F);
            }
            if (valid && value >= kSmallestOfLength[trail] && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
                code = value;
                length = trail + 1;
            }
        }
        i += length;
        // Code points above 0xFFFF become a surrogate pair: U+1F600 gives 0xD83D 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::string toUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        // A lone surrogate of either kind is written as U+FFFD (EF BF BD) instead of as an encoded
        // surrogate.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

} // namespace platform
