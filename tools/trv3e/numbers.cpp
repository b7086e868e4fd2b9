/*
 * Parses typed numbers with std::from_chars and writes messages that say what is wrong and which
 * range is accepted. numberText and rangeText format the bounds for those messages. Both parsers
 * allow one leading '+' and reject trailing text. On failure each returns nullopt and fills
 * *error.
 */
#include "numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// A leading '+' is what people type for a gain; from_chars does not take it.
std::string_view withoutPlus(std::string_view text)
{
    // Drops one '+' only when something other than '-' follows, so "+-3" and a lone "+" stay as
    // typed and fail as not a number.
    return text.size() > 1 && text[0] == '+' && text[1] != '-' ? text.substr(1) : text;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

} // namespace

std::string numberText(double value)
{
    char buffer[40];
    // %.15g gives at most 15 significant digits and no trailing zeros: 48000 prints as 48000 and
    // 0.5 as 0.5.
    std::snprintf(buffer, sizeof(buffer), "%.15g", value);
    return buffer;
}

std::string rangeText(double min, double max) { return "from " + numberText(min) + " to " + numberText(max); }

std::optional<int64_t> parseWholeNumber(std::string_view text, int64_t min, int64_t max, std::string* error)
{
    const std::string_view digits = withoutPlus(text);
    const std::string accepted = "a whole number " + rangeText(static_cast<double>(min), static_cast<double>(max));
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Covers both overflow of int64 and a fully parsed value outside min..max, such as "70000"
    // with a maximum of 65535.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && end == digits.data() + digits.size() &&
                                                 (value < min || value > max))) {
        *error = quoted(text) + " is out of range: give " + accepted;
        return std::nullopt;
    }
    // A partial or failed integer parse is parsed again as a double only to pick the message:
    // "2.5" is not a whole number, "3.0" is not written as one, "1e300" is out of range, and "abc"
    // is not a number.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        double decimal = 0;
        const auto [decimalEnd, decimalEc] = std::from_chars(digits.data(), digits.data() + digits.size(), decimal);
        const bool fraction = decimalEc == std::errc() && decimalEnd == digits.data() + digits.size() &&
                              std::isfinite(decimal);
        // "1e300" is whole but written as a decimal: say whether its size is the problem.
        const bool whole = fraction && std::floor(decimal) == decimal;
        const bool outside = whole && (decimal < static_cast<double>(min) || decimal > static_cast<double>(max));
        *error = quoted(text) +
                 (outside ? " is out of range"
                  : whole ? " is not written as a whole number"
                  : fraction ? " is not a whole number"
                             : " is not a number") +
                 ": give " + accepted;
        return std::nullopt;
    }
    return value;
}

std::optional<double> parseDecimalNumber(std::string_view text, double min, double max, std::string* error)
{
    const std::string_view digits = withoutPlus(text);
    const std::string accepted = "a number " + rangeText(min, max);
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // No digits or trailing text fail here. from_chars also accepts "inf" and "nan", which the
    // next check rejects as not finite.
    if (ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
        *error = quoted(text) + " is not a number: give " + accepted;
        return std::nullopt;
    }
    if (ec == std::errc() && !std::isfinite(value)) {
        *error = quoted(text) + " is not a finite number: give " + accepted;
        return std::nullopt;
    }
    // A value too large for a double, such as "1e999", passes the first check because from_chars
    // consumes it whole, and ends here as out of range.
    if (ec == std::errc::result_out_of_range || value < min || value > max) {
        *error = quoted(text) + " is out of range: give " + accepted;
        return std::nullopt;
    }
    return value;
}
