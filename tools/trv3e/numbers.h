// Strict number parsing for command-line values: the whole text must be the number, in
// range, finite, and whole where a whole number is needed. The error says what was
// wrong and what is accepted.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

std::optional<int64_t> parseWholeNumber(std::string_view text, int64_t min, int64_t max, std::string* error);
std::optional<double> parseDecimalNumber(std::string_view text, double min, double max, std::string* error);

// "from 1 to 10" in the shortest form that reads back exactly.
std::string rangeText(double min, double max);
std::string numberText(double value);
