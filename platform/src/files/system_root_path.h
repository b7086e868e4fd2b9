// Maps NT file names under \SystemRoot\ onto the machine's system-root folder, matching
// each component case-insensitively against what is really there, as NTFS would.
#pragma once
#include <filesystem>
#include <string_view>

namespace platform {

enum class PathLookup {
    Found,        // real names the existing file or folder
    MissingLeaf,  // the folder exists, the last component does not; real is where it would go
    MissingPath,  // a folder on the way is missing
    Invalid,      // not under \SystemRoot\, or malformed, or it would leave the folder
};

PathLookup resolveSystemRootPath(const std::filesystem::path& systemRoot, std::u16string_view ntPath,
                                 std::filesystem::path& real);

} // namespace platform
