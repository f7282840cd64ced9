// Debug texts written on one line: the quoted form of texts and the display
// form of floating-point numbers that decoding errors and log lines use.
#pragma once

#include <string>
#include <string_view>

namespace tarvelo {

// Appends `text` between double quotes with backslash escapes. Invalid UTF-8
// bytes are shown as \u{fffd}.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);
// Exact match for std::string, so that an unqualified quoted(str) does not
// pick std::quoted from <iomanip> through argument-dependent lookup.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }

// Shortest decimal text that reads back as the same double, never with an
// exponent; ".0" is appended to finite values without a decimal point;
// "inf", "-inf" and "NaN" for the others.
std::string float_text(double value);

}  // namespace tarvelo
