/*
 * Pins AdapterError's two renderings. display() gives a readable message; debug() gives a
 * variant-style form such as Url { source: ... } or DispatchError("...") in which any carried text
 * is quoted and escaped. fmt_display and fmt_debug append the same texts to an existing string.
 * The tests also check that a port error from parse_ws_url becomes a Url error, and that errors
 * own their text and compare by both variant and value.
 */
#include <gtest/gtest.h>

#include <string>

#include "connection/errors.h"
#include "codec/ws_url.h"

namespace {

using tarvelo::AdapterError;
using tarvelo::UrlError;

// One error with its expected display and debug texts.
struct ErrorCase {
    AdapterError error;
    std::string display;
    std::string debug;  // raw strings: each backslash is one in the text
};

TEST(AdapterError, DisplayAndDebugTexts) {
    const ErrorCase cases[] = {
        {AdapterError::connection(), "Connection error", "Connection"},
        {AdapterError::authentication(), "External connection authentication", "Authentication"},
        {AdapterError::url(UrlError::InvalidPort), "Url parsing error - invalid port number",
         "Url { source: InvalidPort }"},
        {AdapterError::url(UrlError::EmptyHost), "Url parsing error - empty host", "Url { source: EmptyHost }"},
        {AdapterError::url(UrlError::SetHostOnCannotBeABaseUrl),
         "Url parsing error - a cannot-be-a-base URL doesn\xe2\x80\x99t have a host to set",
         "Url { source: SetHostOnCannotBeABaseUrl }"},
        {AdapterError::dispatch_result_type(), "Unexpected in dispatch result", "DispatchResultType"},
        {AdapterError::channel_not_found(), "Channel not found", "ChannelNotFound"},
        {AdapterError::result_parse_error(), "Result Parsing Error", "ResultParseError"},
        {AdapterError::deserialization_error(), "Deserialization Error", "DeserializationError"},
        {AdapterError::dispatch_error("channel closed"), "Dispatch error - channel closed",
         R"(DispatchError("channel closed"))"},
        // The carried text is shown as it is; an empty one leaves the blank.
        {AdapterError::dispatch_error(""), "Dispatch error - ", R"(DispatchError(""))"},
        {AdapterError::dispatch_error(R"("internal-nack")"), R"(Dispatch error - "internal-nack")",
         R"(DispatchError("\"internal-nack\""))"},
        {AdapterError::dispatch_error("line\nback\\slash\ttab"), "Dispatch error - line\nback\\slash\ttab",
         R"(DispatchError("line\nback\\slash\ttab"))"},
        {AdapterError::unknown("get_version error"), "Unknown adapter error - get_version error",
         R"(Unknown("get_version error"))"},
        // Letters stay, a combining mark and a control character are escaped.
        {AdapterError::unknown("Gr\xc3\xbc\xc3\x9f" "e\xcc\x81\x01"),
         "Unknown adapter error - Gr\xc3\xbc\xc3\x9f" "e\xcc\x81\x01",
         "Unknown(\"Gr\xc3\xbc\xc3\x9f" R"(e\u{301}\u{1}"))"},
        {AdapterError::unknown(std::string("nul\0end", 7)), std::string("Unknown adapter error - nul\0end", 31),
         R"(Unknown("nul\0end"))"},
    };
    // The debug text labels each row's trace, since several rows share a display prefix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        // The appending forms add to what is there.
        std::string out = "> ";
        // Appending to "> " shows the forms add text rather than replace the string.
        c.error.fmt_display(out);
        EXPECT_EQ(out, "> " + c.display);
        out = "> ";
        c.error.fmt_debug(out);
        EXPECT_EQ(out, "> " + c.debug);
    }
}

TEST(AdapterError, UrlErrorFromTheParser) {
    // Both a negative port and one above 65535 are rejected as InvalidPort, and the wrapped error
    // carries that kind.
    for (const int port : {-1, 70000}) {
        const auto parsed = tarvelo::parse_ws_url("localhost", port);
        ASSERT_FALSE(parsed.ok());
        const auto error = AdapterError::url(parsed.error());
        EXPECT_EQ(error.kind(), AdapterError::Kind::Url);
        EXPECT_EQ(error.display(), "Url parsing error - invalid port number");
        EXPECT_EQ(error.debug(), "Url { source: InvalidPort }");
    }
}

// The error copies its text when built, so changing the source string afterwards does not reach
// it.
TEST(AdapterError, CopiesOwnTheirTextAndCompareByValue) {
    std::string text = "reason";
    const auto original = AdapterError::dispatch_error(text);
    text.assign("changed");
    AdapterError copy = original;
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.text(), "reason");
    copy = AdapterError::unknown("reason");
    EXPECT_NE(copy, original);  // same text, another variant
    EXPECT_EQ(original.display(), "Dispatch error - reason");
    // Url errors compare by the UrlError they carry.
    EXPECT_NE(AdapterError::url(UrlError::EmptyHost), AdapterError::url(UrlError::InvalidPort));
}

}  // namespace
