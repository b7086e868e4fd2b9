// UTF-8 text to the UTF-16 that string descriptors carry.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// Empty optional when text is not valid UTF-8.
std::optional<std::u16string> utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

} // namespace sim
