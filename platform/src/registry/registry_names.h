// Name rules shared by the registry store and the file services: Windows compares
// names without regard to case but keeps the spelling it was given.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Upper-cases the letters Windows' upcase table covers for the names we meet:
// ASCII, Latin-1 and Cyrillic. Other characters compare exactly.
char16_t upcaseChar(char16_t c);
bool equalsNoCase(std::u16string_view a, std::u16string_view b);
bool startsWithNoCase(std::u16string_view text, std::u16string_view prefix);

// Splits "a\b\c" at backslashes. An empty component (leading, trailing or doubled
// backslash) makes the whole path invalid: returns false.
bool splitComponents(std::u16string_view path, std::vector<std::u16string_view>& components);

} // namespace platform
