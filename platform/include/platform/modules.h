// User-mode libraries loaded into the emulated machine's processes: a shared object found
// by its path (letters compared without regard to case, as Windows file names are), entered
// at DllMain, looked up by file name, and the resource script it carries.
#pragma once
#include <um/windows.h>

#include <string>

namespace platform {

// The resource script a module embeds (its .rc text with the identifiers it includes);
// empty when the module has none.
std::string moduleResourceScript(HMODULE module);

// A path with every component matched without regard to case; the path itself when
// nothing matches.
std::string resolvePathIgnoringCase(const std::string& path);

} // namespace platform
