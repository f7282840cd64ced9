/*
 * Parses the runtime's JSON text through nlohmann's SAX interface into a DOM value, applying a
 * nesting limit and recording the first error. parse_runtime_json drives LimitedDomBuilder and
 * turns a failure into a JsonParseError. A nesting failure is located by rescanning the text with
 * too_deep_offset, and any other failure gets its reason rewritten by short_reason. Both kinds are
 * then positioned by json_error_at as a byte line and column. The remaining helpers read object
 * members and write compact text.
 */
#include "codec/json.h"

#include <algorithm>
#include <utility>

#include "base/debug_text.h"

namespace tarvelo {

namespace {

using json = nlohmann::json;

// Builds the value through nlohmann's own DOM builder, refuses nesting beyond
// the limit and keeps what the parser said about the first error.
class LimitedDomBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // The false argument turns off exceptions in the DOM builder, so errors are reported through
    // return values and parse_error.
    explicit LimitedDomBuilder(json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    // enter() runs before the DOM opens the container. Its false return makes the parser stop at
    // once.
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(string_t& v) { return dom_.key(v); }
    bool end_object() {
        // Pairs with the increment in enter(), so depth_ counts the containers that are open right
        // now.
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    // Returning false stops the parse, so only the first error's position, id and message are
    // stored.
    bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
        failed_ = true;
        position_ = position;
        id_ = ex.id;
        what_ = ex.what();
        return false;
    }

    bool too_deep() const noexcept { return too_deep_; }
    bool failed() const noexcept { return failed_; }
    std::size_t position() const noexcept { return position_; }
    int id() const noexcept { return id_; }
    const std::string& what() const noexcept { return what_; }

private:
    bool enter() {
        // With a limit of 128, 128 nested levels are accepted and the 129th opening bracket is
        // refused.
        if (++depth_ > kJsonDepthLimit) {
            too_deep_ = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
    bool failed_ = false;
    std::size_t position_ = 0;
    int id_ = 0;
    std::string what_;
};

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// nlohmann's messages read "... syntax error while parsing <context> - <detail>";
// they become the short reasons that common JSON readers give.
std::string short_reason(int id, std::string_view what) {
    if (id == 406) return "number out of range";  // out_of_range: number overflow

    std::string_view context;
    std::string_view detail = what;
    // Example: "...syntax error while parsing object key - unexpected '}'; expected string
    // literal" gives context "object key" and a detail starting "unexpected '}'", which maps to
    // "trailing comma". The 14 and 3 are the lengths of "while parsing " and " - ". When there is
    // no " - ", the whole rest becomes the context and the detail stays the full message.
    if (const auto at = what.find("while parsing "); at != std::string_view::npos) {
        const auto rest = what.substr(at + 14);
        const auto dash = rest.find(" - ");
        context = rest.substr(0, dash);
        if (dash != std::string_view::npos) detail = rest.substr(dash + 3);
    }

    // The specific string and number errors are tested first because their details can also
    // contain the generic phrases below.
    if (contains(detail, "missing closing quote")) return "EOF while parsing a string";
    if (contains(detail, "control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (contains(detail, "surrogate U+D800..U+DBFF")) return "lone leading surrogate in hex escape";
    if (contains(detail, "surrogate U+DC00..U+DFFF")) return "invalid unicode code point";
    if (contains(detail, "ill-formed UTF-8")) return "invalid unicode code point";
    if (contains(detail, "invalid string")) return "invalid escape";
    if (contains(detail, "invalid number")) return "invalid number";

    // This test must come before the "expected end of input" test, because "unexpected end of
    // input" contains that phrase too.
    if (contains(detail, "unexpected end of input")) {
        if (context == "array") return "EOF while parsing a list";
        // starts_with also covers the "object key" and "object separator" contexts.
        if (context.starts_with("object")) return "EOF while parsing an object";
        return "EOF while parsing a value";
    }
    if (contains(detail, "expected end of input")) return "trailing characters";
    if (context == "object key") {
        if (contains(detail, "unexpected '}'")) return "trailing comma";
        return "key must be a string";
    }
    if (context == "object separator") return "expected `:`";
    if (context == "object") return "expected `,` or `}`";
    if (context == "array") return "expected `,` or `]`";
    return "expected value";
}

// Offset of the bracket that opens level kJsonDepthLimit + 1. Only asked
// after the parser accepted everything before it, so strings are well formed.
std::size_t too_deep_offset(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kJsonDepthLimit) return i;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    // No bracket went past the limit.
    return text.size();
}

}  // namespace

JsonParseError json_error_at(std::string message, std::string_view text, std::size_t consumed) {
    // Clamping keeps substr and the arithmetic below inside the text.
    consumed = std::min(consumed, text.size());
    const auto head = text.substr(0, consumed);
    const auto line = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')) + 1;
    const auto last_nl = head.rfind('\n');
    const auto column = last_nl == std::string_view::npos ? consumed : consumed - last_nl - 1;
    return JsonParseError{std::move(message), line, column};
}

std::string JsonParseError::debug() const {
    std::string out = "Error(";
    append_quoted(out, message);
    out += ", line: " + std::to_string(line) + ", column: " + std::to_string(column) + ")";
    return out;
}

Result<json, JsonParseError> parse_runtime_json(std::string_view text) {
    json value;
    LimitedDomBuilder builder(value);
    // The strict flag (true) rejects anything other than white space after the value, and comments
    // are not allowed (false).
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    if (ok && !builder.failed() && !builder.too_deep()) return value;
    // The +1 makes consumed include the bracket itself. For 129 opening brackets on one line the
    // offset is 128 and the column is 129.
    if (builder.too_deep()) return Err(json_error_at("recursion limit exceeded", text, too_deep_offset(text) + 1));
    return Err(json_error_at(short_reason(builder.id(), builder.what()), text, builder.position()));
}

std::string compact_json(const json& value) {
    // The indent of -1 writes compact text, ensure_ascii is false, and the replace handler writes
    // invalid UTF-8 as U+FFFD.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

const nlohmann::json* json_member(const nlohmann::json& value, const char* key) {
    // Arrays, strings, numbers and null all give nullptr here.
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

nlohmann::json json_member_or_null(const nlohmann::json& value, const char* key) {
    const nlohmann::json* m = json_member(value, key);
    // Returns a copy, so later changes to `value` do not affect the result.
    return m != nullptr ? *m : nlohmann::json();
}

}  // namespace tarvelo
