// The error of every operation on the connection side: what the runtime
// connection, the channels and the desktop operations report to the exports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "codec/ws_url.h"

namespace tarvelo {

class AdapterError {
public:
    enum class Kind : std::uint8_t {
        Connection,
        Authentication,
        Url,
        DispatchResultType,
        ChannelNotFound,
        ResultParseError,
        DeserializationError,
        DispatchError,
        Unknown,
    };

    static AdapterError connection() { return AdapterError(Kind::Connection); }
    static AdapterError authentication() { return AdapterError(Kind::Authentication); }
    static AdapterError url(UrlError source) {
        AdapterError e(Kind::Url);
        e.source_ = source;
        return e;
    }
    static AdapterError dispatch_result_type() { return AdapterError(Kind::DispatchResultType); }
    static AdapterError channel_not_found() { return AdapterError(Kind::ChannelNotFound); }
    static AdapterError result_parse_error() { return AdapterError(Kind::ResultParseError); }
    static AdapterError deserialization_error() { return AdapterError(Kind::DeserializationError); }
    static AdapterError dispatch_error(std::string text) { return AdapterError(Kind::DispatchError, std::move(text)); }
    static AdapterError unknown(std::string text) { return AdapterError(Kind::Unknown, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    // The URL parser's error; meaningful for Url only.
    UrlError url_source() const noexcept { return source_; }
    // The carried text of DispatchError and Unknown; empty for the others.
    const std::string& text() const noexcept { return text_; }

    // "Connection error", "Url parsing error - invalid port number",
    // "Dispatch error - <text>", ...
    void fmt_display(std::string& out) const;
    std::string display() const;

    // Connection, Url { source: InvalidPort }, DispatchError("<text>"), ...
    void fmt_debug(std::string& out) const;
    std::string debug() const;

    friend bool operator==(const AdapterError&, const AdapterError&) = default;

private:
    explicit AdapterError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    UrlError source_ = UrlError::EmptyHost;
    std::string text_;
};

// The variant's name: Connection, Url, DispatchError, ...
std::string_view variant_name(AdapterError::Kind kind) noexcept;

}  // namespace tarvelo
