// Replacing a file so that a crash at any moment leaves the old content or the new one:
// write a temporary file no other process or thread uses, flush it to disk, rename it
// over the target and flush the folder that holds the new name.
#pragma once
#include <filesystem>
#include <string>

namespace platform {

bool replaceFileAtomically(const std::filesystem::path& target, const std::string& content, std::string& error);

} // namespace platform
