/*
 * Converts between the registry tree and .reg text in both directions. Writing turns each
 * RegFileKey into a bracketed key line followed by one line per value, choosing a quoted string,
 * dword: or hex list form for each value and wrapping long hex lists. Reading splits the text into
 * lines, trims them and joins backslash-continued value lines. It then turns each key or value
 * line into a RegFileEdit in file order. Key names are mapped between NT paths and hive names
 * through the one table kHives, which both directions share.
 */
#include "registry/reg_file_format.h"

#include "registry/registry_names.h"

#include <km/zw.h>

#include <cstdio>

namespace platform {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kOldHeader = "REGEDIT4";
// A hex line is broken once it is longer than this after a comma, so written lines stay near this
// width plus the trailing backslash.
constexpr std::size_t kHexLineWidth = 76;  // regedit wraps hex lists near 80 columns

// Pairs an NT path prefix with a hive name as spelled in .reg files. regFileKeyName searches
// kHives from the top, so \Registry\Machine\SOFTWARE\Classes\X matches the HKEY_LOCAL_MACHINE
// entry first, and HKEY_CLASSES_ROOT is only ever read.
struct HiveName {
    std::u16string_view ntPrefix;
    std::u16string_view fileName;
};
// The first entry for a prefix is the one we write; the rest are accepted when reading.
constexpr HiveName kHives[] = {
    {u"\\Registry\\Machine", u"HKEY_LOCAL_MACHINE"},
    {u"\\Registry\\Machine", u"HKLM"},
    {u"\\Registry\\User", u"HKEY_USERS"},
    {u"\\Registry\\User", u"HKU"},
    {u"\\Registry\\Machine\\SOFTWARE\\Classes", u"HKEY_CLASSES_ROOT"},
};

// Converts to UTF-8 first, then puts a backslash before each backslash and double quote, the only
// two escapes parseQuoted undoes; a"b becomes a\"b.
std::string escapeQuoted(std::u16string_view text)
{
    std::string out;
    for (char c : toUtf8(text)) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// A REG_SZ reads back as "text" only when the text form gives the same bytes again:
// exactly one terminating NUL, no other NUL, no line breaks, well-formed UTF-16.
bool hasTextForm(const RegistryValue& value)
{
    // The data must hold at least the terminating NUL and whole UTF-16 units; an odd or shorter
    // length is written as hex(1) instead.
    if (value.type != REG_SZ || value.data.size() < 2 || value.data.size() % 2 != 0) {
        return false;
    }
    std::size_t count = value.data.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        // Units are little-endian, so bytes 41 00 give u'A'. The NUL test holds exactly when this
        // is the last unit: 41 00 00 00 passes, while 41 00 and 41 00 00 00 00 00 fail.
        char16_t c = static_cast<char16_t>(value.data[2 * i] | (value.data[2 * i + 1] << 8));
        bool last = i + 1 == count;
        if ((c == 0) != last || c == u'\r' || c == u'\n') {
            return false;
        }
        // A high surrogate needs a low one next, and that low one cannot be the last unit, because
        // the last must be the NUL; the extra ++i consumes the pair.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (last || i + 2 == count) {
                return false;
            }
            char16_t next = static_cast<char16_t>(value.data[2 * i + 2] | (value.data[2 * i + 3] << 8));
            if (next < 0xDC00 || next > 0xDFFF) {
                return false;
            }
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Reads little-endian UTF-16 units, ignoring an odd trailing byte, and drops one final NUL, so 41
// 00 00 00 yields "A".
std::u16string textOf(const std::vector<uint8_t>& data)
{
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    if (!text.empty() && text.back() == 0) {
        text.pop_back();
    }
    return text;
}

// Appends two-digit bytes separated by commas. After a comma, if line has grown past
// kHexLineWidth, it moves to out ending in a backslash and CR LF, and a new line starts with two
// spaces. The check follows only a comma, so the last byte never ends a line with a backslash, and
// the caller finishes the final line.
void appendHexList(std::string& line, std::string& out, const std::vector<uint8_t>& data)
{
    char byteText[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(byteText, sizeof byteText, "%02x", data[i]);
        line += byteText;
        if (i + 1 < data.size()) {
            line += ',';
            if (line.size() > kHexLineWidth) {
                out += line + "\\\r\n";
                line = "  ";
            }
        }
    }
}

// Picks the most readable form that reads back to the same type and bytes. A REG_SZ passing
// hasTextForm is written as quoted text, a REG_DWORD of exactly four bytes as dword:, REG_BINARY
// as hex: and anything else as hex(type):, so a three-byte REG_DWORD becomes hex(4):01,02,03.
// Completed wrapped lines collect in out and go before the last line.
std::string formatValue(std::u16string_view name, const RegistryValue& value)
{
    // Built by appending: GCC 12 at -O3 misreports "literal" + string as overlapping copies.
    std::string line;
    // An empty name is the key's default value, written as @ and read back the same way by
    // parseRegFile.
    if (name.empty()) {
        line = "@=";
    } else {
        line.append("\"").append(escapeQuoted(name)).append("\"=");
    }
    std::string out;
    char prefix[24];
    if (hasTextForm(value)) {
        line.append("\"").append(escapeQuoted(textOf(value.data))).append("\"");
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        // Little-endian. The top byte is widened to uint32_t before the 24-bit shift so that a
        // byte of 0x80 or more does not overflow int. Bytes 78 56 34 12 print as dword:12345678.
        uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) | (uint32_t(value.data[3]) << 24);
        std::snprintf(prefix, sizeof prefix, "dword:%08x", number);
        line += prefix;
    } else {
        if (value.type == REG_BINARY) {
            line += "hex:";
        } else {
            std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
            line += prefix;
        }
        appendHexList(line, out, value.data);
    }
    return out + line + "\r\n";
}

// ---- reading ----

std::string_view trim(std::string_view text)
{
    // Leading spaces and tabs are removed. At the end carriage returns go too, so CR LF lines
    // split at LF lose their CR. A line of only blanks or a CR becomes empty.
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return {};
    }
    std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts 1 to maxDigits hex digits of either case. Callers pass 8 or 2, so the result always fits
// a uint32_t: "ff" with maxDigits 2 gives 255, while "100" fails.
bool parseHexNumber(std::string_view text, std::size_t maxDigits, uint32_t& number)
{
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    number = 0;
    for (char c : text) {
        int digit = hexDigit(c);
        if (digit < 0) {
            return false;
        }
        number = number * 16 + static_cast<uint32_t>(digit);
    }
    return true;
}

// Reads a quoted string starting at text[0] == '"'; sets rest to what follows the closing quote.
bool parseQuoted(std::string_view text, std::u16string& result, std::string_view& rest)
{
    std::string bytes;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            bytes.push_back(text[++i]);
        } else if (c == '"') {
            result = toU16(bytes);
            rest = text.substr(i + 1);
            return true;
        } else {
            bytes.push_back(c);
        }
    }
    return false;
}

// Appends to value.data rather than replacing it; parseRegFile passes a fresh value. A lone "-"
// marks a deletion and leaves value untouched.
bool parseData(std::string_view text, RegistryValue& value, bool& remove, std::string& why)
{
    remove = false;
    if (text == "-") {
        remove = true;
        return true;
    }
    if (!text.empty() && text[0] == '"') {
        std::u16string content;
        std::string_view rest;
        // Nothing but blanks may follow the closing quote.
        if (!parseQuoted(text, content, rest) || !trim(rest).empty()) {
            why = "malformed string data";
            return false;
        }
        // Stored as UTF-16LE with a terminating NUL added, the form hasTextForm expects, so "A"
        // becomes 41 00 00 00.
        value.type = REG_SZ;
        for (char16_t c : content) {
            value.data.push_back(static_cast<uint8_t>(c & 0xFF));
            value.data.push_back(static_cast<uint8_t>(c >> 8));
        }
        value.data.push_back(0);
        value.data.push_back(0);
        return true;
    }
    if (text.starts_with("dword:")) {
        uint32_t number = 0;
        // dword:ff gives bytes ff 00 00 00; nine or more digits are rejected.
        if (!parseHexNumber(trim(text.substr(6)), 8, number)) {
            why = "dword needs 1 to 8 hexadecimal digits";
            return false;
        }
        value.type = REG_DWORD;
        for (int shift = 0; shift < 32; shift += 8) {
            value.data.push_back(static_cast<uint8_t>(number >> shift));
        }
        return true;
    }
    std::string_view list;
    if (text.starts_with("hex:")) {
        value.type = REG_BINARY;
        list = text.substr(4);
    } else if (text.starts_with("hex(")) {
        // hex(7):41,00 gives type 7; the type is 1 to 8 hex digits between the parentheses.
        std::size_t close = text.find("):");
        uint32_t type = 0;
        if (close == std::string_view::npos || !parseHexNumber(text.substr(4, close - 4), 8, type)) {
            why = "malformed hex(type)";
            return false;
        }
        value.type = type;
        list = text.substr(close + 2);
    } else {
        why = "unknown value data";
        return false;
    }
    // Each comma-separated token is one byte of one or two hex digits, with blanks allowed around
    // it; an empty list yields a value with no bytes.
    list = trim(list);
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view token = trim(list.substr(0, comma));
        uint32_t byte = 0;
        if (!parseHexNumber(token, 2, byte)) {
            why = "malformed byte in hex list";
            return false;
        }
        value.data.push_back(static_cast<uint8_t>(byte));
        if (comma == std::string_view::npos) {
            break;
        }
        list = trim(list.substr(comma + 1));
        if (list.empty()) {
            break;  // a trailing comma, as a hand edit may leave
        }
    }
    return true;
}

// Splits at LF only, leaving any CR for trim. A final LF does not add an empty line, and empty
// text gives no lines.
std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

// A hive prefix matches only at a component boundary, so \Registry\MachineX is left as it is, and
// a path under no hive is returned unchanged. \Registry\User\S-1 becomes HKEY_USERS\S-1.
std::u16string regFileKeyName(std::u16string_view ntPath)
{
    for (const HiveName& hive : kHives) {
        if (startsWithNoCase(ntPath, hive.ntPrefix) &&
            (ntPath.size() == hive.ntPrefix.size() || ntPath[hive.ntPrefix.size()] == u'\\')) {
            return std::u16string(hive.fileName) + std::u16string(ntPath.substr(hive.ntPrefix.size()));
        }
    }
    return std::u16string(ntPath);
}

// The root is the text before the first backslash, matched without regard to case against every
// name in kHives. HKCR\.txt gives \Registry\Machine\SOFTWARE\Classes\.txt, and a bare HKLM gives
// \Registry\Machine. On an unknown root, ntPath is left unchanged and the call fails.
bool ntPathFromRegFileKeyName(std::u16string_view name, std::u16string& ntPath)
{
    std::size_t slash = name.find(u'\\');
    std::u16string_view root = name.substr(0, slash);
    for (const HiveName& hive : kHives) {
        if (equalsNoCase(root, hive.fileName)) {
            ntPath = std::u16string(hive.ntPrefix);
            if (slash != std::u16string_view::npos) {
                ntPath += name.substr(slash);
            }
            return true;
        }
    }
    return false;
}

// Output starts with the header and a blank line. Each key is a bracketed line, then its values,
// then a blank line, all with CR LF ends and in the order given.
std::string formatRegFile(const std::vector<RegFileKey>& keys)
{
    std::string out = std::string(kHeader) + "\r\n\r\n";
    for (const RegFileKey& key : keys) {
        out.append("[").append(toUtf8(regFileKeyName(key.path))).append("]\r\n");
        for (const auto& [name, value] : key.values) {
            out += formatValue(name, value);
        }
        out += "\r\n";
    }
    return out;
}

// Edits are appended in file order. On failure, the edits from earlier lines stay in the vector
// and error names the bad line, counting from 1.
bool parseRegFile(const std::string& text, std::vector<RegFileEdit>& edits, std::string& error)
{
    std::string_view body = text;
    // A UTF-8 byte order mark is dropped so that it does not hide the header line.
    if (body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
    }
    std::vector<std::string_view> lines = splitLines(body);
    std::u16string currentKey;
    bool haveKey = false;
    auto fail = [&](std::size_t lineIndex, const std::string& why) {
        error = "line " + std::to_string(lineIndex + 1) + ": " + why;
        return false;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = trim(lines[i]);
        if (line.empty() || line[0] == ';' || line == kHeader || line == kOldHeader) {
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') {
                return fail(i, "key line without closing ']'");
            }
            // [-HKLM\Foo] asks for the whole tree to be deleted; the leading minus is removed
            // before the root is looked up.
            std::string_view name = line.substr(1, line.size() - 2);
            bool removal = !name.empty() && name[0] == '-';
            if (removal) {
                name.remove_prefix(1);
            }
            std::vector<std::u16string_view> parts;
            std::u16string wide = toU16(name);
            // splitComponents rejects empty components, so a doubled or trailing backslash in the
            // key name fails here.
            if (!ntPathFromRegFileKeyName(wide, currentKey) || !splitComponents(wide, parts)) {
                return fail(i, "unknown root or malformed key name '" + std::string(name) + "'");
            }
            edits.push_back({removal ? RegFileEdit::Kind::DeleteKeyTree : RegFileEdit::Kind::CreateKey, currentKey, {}, {}});
            // Values are accepted only after a key line that creates a key, so a value line
            // following a removal line fails as outside of a key.
            haveKey = !removal;
            continue;
        }
        // A value line; hex lists may continue over lines ending with a backslash (blank
        // lines between the pieces, as an edit may leave them, are passed over).
        std::string logical(line);
        std::size_t firstLine = i;
        // Pieces are joined after removing each trailing backslash. A blank line keeps the
        // backslash in place, so the loop goes on to the next line. Errors report the line where
        // the value began.
        while (!logical.empty() && logical.back() == '\\' && i + 1 < lines.size()) {
            std::string_view next = trim(lines[++i]);
            if (!next.empty()) {
                logical.pop_back();
                logical += next;
            }
        }
        if (!haveKey) {
            return fail(firstLine, "value outside of a key");
        }
        std::u16string name;
        std::string_view rest;
        // @ names the default value and leaves name empty; otherwise the name must be a quoted
        // string.
        if (logical[0] == '@') {
            rest = std::string_view(logical).substr(1);
        } else if (logical[0] != '"' || !parseQuoted(logical, name, rest)) {
            return fail(firstLine, "expected \"name\"= or @=");
        }
        rest = trim(rest);
        if (rest.empty() || rest[0] != '=') {
            return fail(firstLine, "expected '=' after the value name");
        }
        RegFileEdit edit{RegFileEdit::Kind::SetValue, currentKey, name, {}};
        bool remove = false;
        std::string why;
        // fail prefixes parseData's reason with the value's first line number.
        if (!parseData(trim(rest.substr(1)), edit.value, remove, why)) {
            return fail(firstLine, why);
        }
        if (remove) {
            edit.kind = RegFileEdit::Kind::DeleteValue;
        }
        edits.push_back(std::move(edit));
    }
    return true;
}

} // namespace platform
