/*
 * Formats printf-style text into UTF-16 following the Windows kernel's rules for string arguments.
 * One template serves narrow and wide format strings. It copies literal units, parses flags,
 * width, precision and length modifiers, hands numbers to snprintf, and builds characters and
 * strings itself. Unless an h, l or w modifier says otherwise, wideContext makes %s and %c take
 * wide arguments and %S and %C narrow ones, or the reverse.
 */
#include "format.h"

#include <platform/registry_store.h>

#include <cstdio>
#include <cstring>

namespace platform {

namespace {

template <typename Char>
std::u16string formatImpl(const Char* format, va_list args, bool wideContext)
{
    std::u16string out;
    auto appendNarrow = [&](const char* text, std::size_t length) {
        out += toU16(std::string_view(text, length));
    };
    for (const Char* p = format; *p != 0; ++p) {
        if (*p != '%') {
            out += static_cast<char16_t>(*p);
            continue;
        }
        ++p;
        // A trailing lone % leaves *p at 0, and the conversion check below then stops output
        // without emitting it.
        if (*p == '%') {
            out += u'%';
            continue;
        }
        std::string spec = "%";
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') {
            spec += static_cast<char>(*p++);
        }
        int width = -1;
        // A '*' width or precision is read from the arguments and written into spec as digits, so
        // snprintf sees a fixed spec. Example: "%*d" with 5 becomes "%5".
        if (*p == '*') {
            width = va_arg(args, int);
            spec += std::to_string(width);
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                spec += static_cast<char>(*p++);
            }
        }
        int precision = -1;
        if (*p == '.') {
            spec += '.';
            ++p;
            if (*p == '*') {
                precision = va_arg(args, int);
                spec += std::to_string(precision);
                ++p;
            } else {
                // Precision is also kept as a number because strings are truncated to it by hand.
                precision = 0;
                while (*p >= '0' && *p <= '9') {
                    precision = precision * 10 + (*p - '0');
                    spec += static_cast<char>(*p++);
                }
            }
        }
        // Length modifiers.
        enum { kInt, kLong, kLongLong, kShort, kChar, kSize } length = kInt;
        int stringWidth = 0;  // 0: context default, 1: narrow, 2: wide
        for (;;) {
            if (*p == 'l') {
                length = length == kLong ? kLongLong : kLong;
                stringWidth = 2;
                ++p;
            } else if (*p == 'h') {
                length = length == kShort ? kChar : kShort;
                stringWidth = 1;
                ++p;
            } else if (*p == 'w') {
                stringWidth = 2;
                ++p;
            } else if (*p == 'z') {
                length = kSize;
                ++p;
            } else if (*p == 'I' && p[1] == '6' && p[2] == '4') {
                length = kLongLong;
                p += 3;
            } else if (*p == 'I' && p[1] == '3' && p[2] == '2') {
                length = kInt;
                p += 3;
            } else if (*p == 'I') {
                length = kSize;
                ++p;
            } else {
                break;
            }
        }
        char conversion = static_cast<char>(*p);
        if (conversion == 0) {
            break;
        }
        char buffer[128];
        switch (conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            bool isSigned = conversion == 'd' || conversion == 'i';
            // Every integer is widened to long long and printed through an "ll" conversion, so one
            // snprintf call covers all lengths. Example: %hd of 70000 narrows to short 4464; %hu
            // of -1 prints 65535.
            std::string full = spec + "ll" + conversion;
            long long value;
            if (length == kLongLong || length == kSize) {
                value = va_arg(args, long long);
            } else {
                int raw = va_arg(args, int);
                if (isSigned) {
                    value = length == kShort ? static_cast<short>(raw) : length == kChar ? static_cast<signed char>(raw) : raw;
                } else {
                    value = length == kShort ? static_cast<unsigned short>(raw)
                            : length == kChar ? static_cast<unsigned char>(raw)
                                              : static_cast<unsigned int>(raw);
                }
            }
            int n = std::snprintf(buffer, sizeof(buffer), full.c_str(), value);
            appendNarrow(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
            break;
        }
        case 'p': {
            // Windows prints pointers as 16 upper-case hexadecimal digits.
            auto value = reinterpret_cast<unsigned long long>(va_arg(args, void*));
            int n = std::snprintf(buffer, sizeof(buffer), "%016llX", value);
            appendNarrow(buffer, static_cast<std::size_t>(n));
            break;
        }
        case 'c':
        case 'C': {
            // Example: in a narrow routine %c is narrow and %C wide; hc or lc override either.
            bool wide = stringWidth == 2 || (stringWidth == 0 && ((conversion == 'c') == wideContext));
            int value = va_arg(args, int);
            out += wide ? static_cast<char16_t>(value) : static_cast<char16_t>(static_cast<unsigned char>(value));
            break;
        }
        case 's':
        case 'S':
        case 'Z': {
            std::u16string text;
            bool wide = stringWidth == 2 || (stringWidth == 0 && ((conversion == 's') == wideContext));
            // Counted strings carry their length in bytes, hence the division by sizeof(WCHAR). A
            // null pointer or null Buffer gives empty text, not "(null)".
            if (conversion == 'Z') {
                if (wide) {
                    auto* string = va_arg(args, const UNICODE_STRING*);
                    if (string != nullptr && string->Buffer != nullptr) {
                        text.assign(string->Buffer, string->Length / sizeof(WCHAR));
                    }
                } else {
                    auto* string = va_arg(args, const ANSI_STRING*);
                    if (string != nullptr && string->Buffer != nullptr) {
                        text = toU16(std::string_view(string->Buffer, string->Length));
                    }
                }
            } else if (wide) {
                const char16_t* value = va_arg(args, const char16_t*);
                text = value != nullptr ? std::u16string(value) : u"(null)";
            } else {
                const char* value = va_arg(args, const char*);
                text = value != nullptr ? toU16(value) : u"(null)";
            }
            if (precision >= 0 && text.size() > static_cast<std::size_t>(precision)) {
                text.resize(static_cast<std::size_t>(precision));
            }
            // Padding is applied by hand because the text is UTF-16. The number starting at the
            // first digit 1–9 in spec is read as the width, and a '-' anywhere means left
            // alignment. Example: "%-6s" with "ab" gives "ab" followed by four spaces.
            int fieldWidth = 0;
            bool leftAlign = spec.find('-') != std::string::npos;
            for (char c : spec) {
                if (c >= '1' && c <= '9') {
                    fieldWidth = std::atoi(spec.c_str() + spec.find(c));
                    break;
                }
            }
            if (!leftAlign && static_cast<int>(text.size()) < fieldWidth) {
                out.append(static_cast<std::size_t>(fieldWidth) - text.size(), u' ');
            }
            out += text;
            if (leftAlign && static_cast<int>(text.size()) < fieldWidth) {
                out.append(static_cast<std::size_t>(fieldWidth) - text.size(), u' ');
            }
            break;
        }
        case 'f':
        case 'e':
        case 'g':
        case 'E':
        case 'G': {
            std::string full = spec + conversion;
            double value = va_arg(args, double);
            int n = std::snprintf(buffer, sizeof(buffer), full.c_str(), value);
            appendNarrow(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
            break;
        }
        // An unknown conversion is copied out with its % and consumes no argument.
        default:
            out += u'%';
            out += static_cast<char16_t>(conversion);
            break;
        }
    }
    return out;
}

} // namespace

std::u16string formatWindows(const char16_t* format, va_list args, bool wideContext)
{
    return formatImpl(format, args, wideContext);
}

std::u16string formatWindows(const char* format, va_list args, bool wideContext)
{
    return formatImpl(format, args, wideContext);
}

} // namespace platform
