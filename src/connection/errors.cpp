/*
 * Renders AdapterError in two text forms. The display text is for reports: Url appends the URL
 * parser's message, and DispatchError and Unknown append their carried text. The debug text starts
 * with the variant's name from variant_name.
 */
#include "connection/errors.h"

#include "base/debug_text.h"

namespace tarvelo {

std::string_view variant_name(AdapterError::Kind kind) noexcept {
    using K = AdapterError::Kind;
    switch (kind) {
        case K::Connection: return "Connection";
        case K::Authentication: return "Authentication";
        case K::Url: return "Url";
        case K::DispatchResultType: return "DispatchResultType";
        case K::ChannelNotFound: return "ChannelNotFound";
        case K::ResultParseError: return "ResultParseError";
        case K::DeserializationError: return "DeserializationError";
        case K::DispatchError: return "DispatchError";
        case K::Unknown: return "Unknown";
    }
    // Reached only for a value outside the enumerators, such as one cast from a raw integer; every
    // listed kind returns inside the switch.
    return "Unknown";
}

void AdapterError::fmt_display(std::string& out) const {
    switch (kind_) {
        case Kind::Connection: out += "Connection error"; return;
        case Kind::Authentication: out += "External connection authentication"; return;
        case Kind::Url:
            out += "Url parsing error - ";
            // source_ is set only by the url factory; e.g. Url with InvalidPort reads "Url parsing
            // error - invalid port number".
            out += url_error_text(source_);
            return;
        case Kind::DispatchResultType: out += "Unexpected in dispatch result"; return;
        case Kind::ChannelNotFound: out += "Channel not found"; return;
        case Kind::ResultParseError: out += "Result Parsing Error"; return;
        case Kind::DeserializationError: out += "Deserialization Error"; return;
        case Kind::DispatchError:
            out += "Dispatch error - ";
            out += text_;
            return;
        case Kind::Unknown:
            out += "Unknown adapter error - ";
            out += text_;
            return;
    }
}

std::string AdapterError::display() const {
    std::string out;
    fmt_display(out);
    return out;
}

void AdapterError::fmt_debug(std::string& out) const {
    out += variant_name(kind_);
    // Only Url, DispatchError and Unknown add anything after the name. E.g. DispatchError with
    // text abc becomes DispatchError("abc") through append_quoted, while Connection stays the bare
    // name.
    switch (kind_) {
        case Kind::Url:
            out += " { source: ";
            out += url_error_name(source_);
            out += " }";
            return;
        case Kind::DispatchError:
        case Kind::Unknown:
            out += '(';
            append_quoted(out, text_);
            out += ')';
            return;
        default:
            return;
    }
}

std::string AdapterError::debug() const {
    std::string out;
    fmt_debug(out);
    return out;
}

}  // namespace tarvelo
