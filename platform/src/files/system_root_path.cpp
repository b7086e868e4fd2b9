#include "files/system_root_path.h"

#include <platform/registry_store.h>

#include "registry/registry_names.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace platform {
namespace {

constexpr std::u16string_view kPrefix = u"\\SystemRoot\\";

// "." and ".." would climb out of (or around in) the folder; "/" is a separator here but
// an ordinary character to the caller; NUL ends a name on Linux.
bool isPlainName(std::u16string_view component)
{
    if (component == u"." || component == u"..") {
        return false;
    }
    return component.find_first_of(std::u16string_view(u"/\0", 2)) == std::u16string_view::npos;
}

// Prefers the exact spelling, then any spelling that differs only in case.
bool findEntry(const std::filesystem::path& folder, std::u16string_view name, std::filesystem::path& found)
{
    std::error_code ec;
    std::filesystem::path exact = folder / toUtf8(name);
    if (std::filesystem::exists(std::filesystem::symlink_status(exact, ec))) {
        found = exact;
        return true;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (equalsNoCase(toU16(entry.path().filename().string()), name)) {
            found = entry.path();
            return true;
        }
    }
    return false;
}

bool isInside(const std::filesystem::path& root, const std::filesystem::path& candidate)
{
    std::error_code ec;
    std::filesystem::path base = std::filesystem::weakly_canonical(root, ec);
    std::filesystem::path target = std::filesystem::weakly_canonical(candidate, ec);
    if (ec) {
        return false;
    }
    auto mismatch = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    return mismatch.first == base.end();
}

} // namespace

PathLookup resolveSystemRootPath(const std::filesystem::path& systemRoot, std::u16string_view ntPath,
                                 std::filesystem::path& real)
{
    std::vector<std::u16string_view> parts;
    if (!startsWithNoCase(ntPath, kPrefix) || !splitComponents(ntPath.substr(kPrefix.size()), parts) || parts.empty()) {
        return PathLookup::Invalid;
    }
    for (std::u16string_view part : parts) {
        if (!isPlainName(part)) {
            return PathLookup::Invalid;
        }
    }
    std::filesystem::path folder = systemRoot;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        std::error_code ec;
        if (!findEntry(folder, parts[i], folder) || !std::filesystem::is_directory(folder, ec)) {
            return PathLookup::MissingPath;
        }
    }
    PathLookup result = PathLookup::Found;
    if (!findEntry(folder, parts.back(), real)) {
        real = folder / toUtf8(parts.back());
        result = PathLookup::MissingLeaf;
    }
    // A symbolic link inside the folder must not lead out of it either.
    if (!isInside(systemRoot, result == PathLookup::Found ? real : folder)) {
        return PathLookup::Invalid;
    }
    return result;
}

} // namespace platform
