// printf-style formatting with the Windows kernel's conventions for string arguments.
#pragma once
#include <km/ntdef.h>

#include <cstdarg>
#include <string>

namespace platform {

// wideContext: the format belongs to a wide routine, so %s and %c take wide arguments.
std::u16string formatWindows(const char16_t* format, va_list args, bool wideContext);
std::u16string formatWindows(const char* format, va_list args, bool wideContext);

} // namespace platform
