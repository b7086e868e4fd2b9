/*
 * Reads device.bin, config.bin and an optional strings.txt from a folder into a DescriptorSet, and
 * turns every problem into a Result error that names the file. loadFolder runs the loaders in a
 * fixed order (device, configuration, strings) and stops at the first failure. It then derives
 * highSpeed from bcdUSB. The defect pointer picks the mode: when it is null, an unparsable
 * config.bin fails the load; otherwise the bytes are kept and the parse error is recorded, so
 * makeServedDevice can build a device that serves the malformed configuration.
 */
#include "sim/loader/descriptor_folder.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "sim/usb/configuration_layout.h"
#include "sim/util/byte_writer.h"
#include "sim/util/utf16.h"

namespace sim {
namespace {

// Size cap for device.bin and config.bin; 0xFFFF is the largest value the 16-bit wTotalLength can
// hold.
constexpr std::uintmax_t kMaxConfigurationBytes = 0xFFFF;
// Size cap of 1 MiB for strings.txt.
constexpr std::uintmax_t kMaxStringsFileBytes = 1 << 20;

// Reads a whole file of at most maxBytes; an error text otherwise.
Result<std::string> readFile(const std::filesystem::path& path, std::uintmax_t maxBytes)
{
    std::error_code error;
    // The size is checked before opening, so an oversized file is refused without being read; a
    // missing file fails here too.
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        return Result<std::string>::failure(path.filename().string() + ": cannot read (" + error.message() + ")");
    }
    if (size > maxBytes) {
        return Result<std::string>::failure(path.filename().string() + ": " + std::to_string(size) +
                                            " bytes, more than the " + std::to_string(maxBytes) + " allowed");
    }
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A stream that stopped for a reason other than end of file counts as a failed read.
    if (!file.good() && !file.eof()) {
        return Result<std::string>::failure(path.filename().string() + ": read failed");
    }
    return bytes;
}

std::vector<uint8_t> toBytes(const std::string& text) { return {text.begin(), text.end()}; }

Result<std::vector<uint8_t>> loadDevice(const std::filesystem::path& folder)
{
    using R = Result<std::vector<uint8_t>>;
    auto file = readFile(folder / "device.bin", kMaxConfigurationBytes);
    if (!file) {
        return R::failure(file.error());
    }
    std::vector<uint8_t> bytes = toBytes(*file);
    // The exact length is checked first, so the reads of bytes[0], bytes[1] and bytes[17] below
    // stay in range.
    if (bytes.size() != 18) {
        return R::failure("device.bin: " + std::to_string(bytes.size()) + " bytes, a device descriptor has 18");
    }
    // Byte 0 is bLength and byte 1 is bDescriptorType, where 1 means a device descriptor.
    if (bytes[0] != 18 || bytes[1] != 1) {
        return R::failure("device.bin: bLength " + std::to_string(bytes[0]) + " and type " + std::to_string(bytes[1]) +
                          ", expected 18 and 1");
    }
    if (bytes[17] == 0) {
        return R::failure("device.bin: bNumConfigurations is 0");
    }
    return bytes;
}

// The bytes of config.bin; its defect is described in defect (or, when defect is null,
// a defect fails the load).
Result<std::vector<uint8_t>> loadConfiguration(const std::filesystem::path& folder, std::string* defect)
{
    using R = Result<std::vector<uint8_t>>;
    auto file = readFile(folder / "config.bin", kMaxConfigurationBytes);
    if (!file) {
        return R::failure(file.error());
    }
    std::vector<uint8_t> bytes = toBytes(*file);
    // Parsing only validates; the same bytes are returned in both modes.
    if (auto layout = ConfigurationLayout::parse(bytes); !layout) {
        if (defect == nullptr) {
            return R::failure("config.bin: " + layout.error());
        }
        *defect = "config.bin: " + layout.error();
    }
    return bytes;
}

std::optional<unsigned> parseIndex(std::string_view text)
{
    int base = 10;
    // A bare "0x" (size 2) keeps base 10 and then fails at the 'x'. "0x1F" switches to base 16 and
    // parses "1F" as 31.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Rejects an empty index and trailing characters, such as "12a" or "1 ", because from_chars
    // must consume the whole text.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

Result<std::map<uint8_t, std::u16string>> loadStrings(const std::filesystem::path& folder)
{
    using R = Result<std::map<uint8_t, std::u16string>>;
    std::map<uint8_t, std::u16string> strings;
    const auto path = folder / "strings.txt";
    // Without strings.txt the device simply has no strings; this is not an error.
    if (!std::filesystem::exists(path)) {
        return strings;
    }
    auto file = readFile(path, kMaxStringsFileBytes);
    if (!file) {
        return R::failure(file.error());
    }
    std::istringstream lines(*file);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // Drops the CR of CRLF line endings, so Windows-edited files parse the same way.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::string where = "strings.txt line " + std::to_string(number) + ": ";
        // Only the first '=' splits the line, so "3=a=b" gives index 3 and the text "a=b".
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            return R::failure(where + "expected index=text");
        }
        const auto index = parseIndex(std::string_view(line).substr(0, equals));
        // Index 0 is reserved for the language ID list. The 255 bound also makes the uint8_t cast
        // below lossless.
        if (!index || *index == 0 || *index > 255) {
            return R::failure(where + "index \"" + line.substr(0, equals) + "\" is not a number in 1..255");
        }
        auto text = utf8ToUtf16(std::string_view(line).substr(equals + 1));
        if (!text) {
            return R::failure(where + "text is not valid UTF-8");
        }
        // A string descriptor's bLength is at most 255, and 2 bytes of it are header, so (255 - 2)
        // / 2 = 126 UTF-16 units fit.
        if (text->size() > 126) {
            return R::failure(where + "text has " + std::to_string(text->size()) +
                              " UTF-16 units, a string descriptor holds 126");
        }
        // emplace leaves the first entry in place and reports false for a repeated index.
        if (!strings.emplace(static_cast<uint8_t>(*index), std::move(*text)).second) {
            return R::failure(where + "index " + std::to_string(*index) + " appears twice");
        }
    }
    return strings;
}

} // namespace

namespace {

Result<DescriptorSet> loadFolder(const std::filesystem::path& folder, std::string* defect)
{
    using R = Result<DescriptorSet>;
    std::error_code error;
    // The error_code overload turns a filesystem error into this failure instead of an exception.
    if (!std::filesystem::is_directory(folder, error)) {
        return R::failure(folder.string() + ": not a folder");
    }
    auto device = loadDevice(folder);
    if (!device) {
        return R::failure(folder.string() + "/" + device.error());
    }
    auto configuration = loadConfiguration(folder, defect);
    if (!configuration) {
        return R::failure(folder.string() + "/" + configuration.error());
    }
    auto strings = loadStrings(folder);
    if (!strings) {
        return R::failure(folder.string() + "/" + strings.error());
    }
    DescriptorSet set;
    set.device = std::move(device).value();
    set.configuration = std::move(configuration).value();
    set.strings = std::move(strings).value();
    // Offset 2 holds bcdUSB. For example, 0x0200 (2.00) gives high speed and 0x0110 (1.10) does
    // not.
    set.highSpeed = readU16(set.device, 2) >= 0x0200;
    return set;
}

} // namespace

// A null defect pointer makes a malformed config.bin fatal.
Result<DescriptorSet> loadDescriptorFolder(const std::filesystem::path& folder) { return loadFolder(folder, nullptr); }

Result<ServedDescriptors> loadDescriptorFolderAsServed(const std::filesystem::path& folder)
{
    using R = Result<ServedDescriptors>;
    std::string defect;
    // defect stays empty unless config.bin fails to parse.
    auto set = loadFolder(folder, &defect);
    if (!set) {
        return R::failure(set.error());
    }
    return ServedDescriptors{std::move(set).value(), defect};
}

UsbDevice makeServedDevice(ServedDescriptors served)
{
    // An empty defect means config.bin parsed, so the normal device constructor applies.
    if (served.configurationDefect.empty()) {
        return UsbDevice(std::move(served.descriptors));
    }
    return UsbDevice::withMalformedConfiguration(std::move(served.descriptors));
}

} // namespace sim
