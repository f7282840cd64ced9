// JSON as the runtime's WebSocket carries it: reading a frame's text with a
// nesting limit and short error reasons, and writing compact text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tarvelo {

// Deeper values than this are refused, so that a hostile frame cannot
// exhaust the stack of the recursive walks over a value (copy, dump, debug
// forms).
inline constexpr std::size_t kJsonDepthLimit = 128;

// Why a text is not JSON: a short reason ("EOF while parsing an object",
// "expected value", "trailing characters", "recursion limit exceeded", ...)
// and where, counted in bytes: line from 1, column the number of bytes of
// that line up to and including the offending one (0 at an empty end).
struct JsonParseError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // Error("expected value", line: 1, column: 1)
    std::string debug() const;

    friend bool operator==(const JsonParseError&, const JsonParseError&) = default;
};

// `message` located at the byte that ends the first `consumed` bytes of `text`.
JsonParseError json_error_at(std::string message, std::string_view text, std::size_t consumed);

// One JSON value, white space allowed around it and nothing else after it.
// Never throws for any input (apart from running out of memory).
Result<nlohmann::json, JsonParseError> parse_runtime_json(std::string_view text);

// The member `key` of `value`, or nullptr when `value` is not an object or
// has no such member.
const nlohmann::json* json_member(const nlohmann::json& value, const char* key);
// A copy of the member, null when it is missing.
nlohmann::json json_member_or_null(const nlohmann::json& value, const char* key);

// Compact text (no blanks), keys in ascending byte order, non-ASCII written
// plainly; invalid UTF-8 inside strings becomes U+FFFD instead of throwing.
std::string compact_json(const nlohmann::json& value);

}  // namespace tarvelo
