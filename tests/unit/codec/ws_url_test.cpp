#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "codec/ws_url.h"

namespace {

using tarvelo::parse_ws_url;
using tarvelo::UrlError;
using tarvelo::url_error_name;
using tarvelo::url_error_text;

// One table row. A row with a non-empty error must fail with exactly that kind; otherwise the
// parse must succeed and href, conn_host, conn_port and resource must all match.
struct UrlCase {
    std::string_view host;
    // Signed, so rows can feed negative ports as well as values past 65535.
    std::int32_t port;
    // Node's result; href is empty when Node fails.
    std::string_view href;
    std::string_view conn_host;
    int conn_port;
    std::string_view resource;
    // The error kind we report, by name; empty when we succeed.
    std::string_view error;
    // The outcome depends on the IDNA rules that the platform follows.
    bool idna_varies;
};

// Expected values from Node's WHATWG URL class (tools/url_oracle.js).
const UrlCase kCases[] = {
#include "url_cases.inc"
};

#ifdef _WIN32
// IdnToAscii follows IDNA2003 or IDNA2008 depending on the Windows version
// (and Wine): for the rows that depend on it, Node's result or an IdnaError,
// never another host.
constexpr bool kExactIdna = false;
#else
// Off Windows, flagged rows must match the table exactly like any other row.
constexpr bool kExactIdna = true;
#endif

// Renders a host for trace output. Printable ASCII is kept and every other byte becomes a
// two-digit lowercase \x escape, so control and non-ASCII bytes stay visible: a tab (0x09) prints
// as \x09 and byte 0xff as \xff.
std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            // c is an unsigned char, so c >> 4 and c & 15 both lie in 0..15 and index within the
            // sixteen digits.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

TEST(WsUrl, MatchesTheWhatwgParser) {
    for (const auto& c : kCases) {
        SCOPED_TRACE("host \"" + printable(c.host) + "\", port " + std::to_string(c.port));
        const auto r = parse_ws_url(c.host, c.port);
        std::string_view error = c.error;
        // When IDNA is not exact, the expectation is rebuilt from the actual result. A success
        // falls through to the href checks, so it must still equal the table's host; a failure
        // must be IdnaError. Any other error kind, or a different host, still fails the row.
        if (c.idna_varies && !kExactIdna) error = r.ok() ? "" : "IdnaError";
        if (!error.empty()) {
            // The streamed href is evaluated only when the assertion fails, that is when r
            // unexpectedly holds a value.
            ASSERT_FALSE(r.ok()) << r->href;
            EXPECT_EQ(url_error_name(r.error()), error);
        } else {
            // Likewise, url_error_name(r.error()) runs only when r failed.
            ASSERT_TRUE(r.ok()) << url_error_name(r.error());
            // A row expecting success must carry an href; an empty href marks a row the table
            // expects to fail.
            ASSERT_FALSE(c.href.empty());
            EXPECT_EQ(r->href, c.href);
            EXPECT_EQ(r->host, c.conn_host);
            EXPECT_EQ(r->port, c.conn_port);
            EXPECT_EQ(r->resource, c.resource);
        }
    }
}

// Each UrlError has a fixed human text and a name spelled like its enumerator; the name is what
// the case table's error column is compared against.
TEST(WsUrl, ErrorTextsAndNames) {
    struct Row {
        UrlError error;
        std::string_view text;
        std::string_view name;
    };
    const Row rows[] = {
        {UrlError::EmptyHost, "empty host", "EmptyHost"},
        {UrlError::IdnaError, "invalid international domain name", "IdnaError"},
        {UrlError::InvalidPort, "invalid port number", "InvalidPort"},
        {UrlError::InvalidIpv4Address, "invalid IPv4 address", "InvalidIpv4Address"},
        {UrlError::InvalidIpv6Address, "invalid IPv6 address", "InvalidIpv6Address"},
        {UrlError::InvalidDomainCharacter, "invalid domain character", "InvalidDomainCharacter"},
        {UrlError::RelativeUrlWithoutBase, "relative URL without a base", "RelativeUrlWithoutBase"},
        {UrlError::RelativeUrlWithCannotBeABaseBase, "relative URL with a cannot-be-a-base base",
         "RelativeUrlWithCannotBeABaseBase"},
        // The apostrophe is U+2019.
        {UrlError::SetHostOnCannotBeABaseUrl, "a cannot-be-a-base URL doesn\xe2\x80\x99t have a host to set",
         "SetHostOnCannotBeABaseUrl"},
        {UrlError::Overflow, "URLs more than 4 GB are not supported", "Overflow"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(url_error_text(row.error), row.text);
        EXPECT_EQ(url_error_name(row.error), row.name);
    }
}

// hostname() drops the IPv6 brackets while host_header() keeps them and appends the port.
TEST(WsUrl, ConnectionHostAndHostHeader) {
    const auto v6 = parse_ws_url("[::1]", 9696);
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6->hostname(), "::1");
    EXPECT_EQ(v6->host_header(), "[::1]:9696");

    // The host is lowercased, and port 80, the ws default, is left out of the Host header.
    const auto dflt = parse_ws_url("LocalHost", 80);
    ASSERT_TRUE(dflt.ok());
    EXPECT_EQ(dflt->hostname(), "localhost");
    EXPECT_EQ(dflt->host_header(), "localhost");
}

// A 100000-character label plus the 8 characters of ".example" must come back at full length, so
// no length limit cuts the host.
TEST(WsUrl, LongHostsParse) {
    const std::string label(100000, 'a');
    const auto r = parse_ws_url(label + ".example", 9696);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->host.size(), label.size() + 8);

    // A host of 100000 nines looks numeric, so it is judged as an IPv4 address and fails as one
    // rather than being taken as a domain.
    const auto digits = parse_ws_url(std::string(100000, '9'), 1);
    ASSERT_FALSE(digits.ok());
    EXPECT_EQ(digits.error(), UrlError::InvalidIpv4Address);
}

// Random hosts built from the characters that steer the parser: every one
// parses or fails without harm, and a host that came out of a parse parses to
// itself again.
TEST(WsUrl, RandomHostsParseOrFailAndSerialisedHostsAreStable) {
    // The dot is listed twice to make it more likely. Percent escapes come both valid and invalid,
    // alongside whitespace, non-ASCII byte sequences, a lone 0xff byte, the punycode prefix and
    // numbers at and just past the IPv4 octet limit.
    static const std::string_view kPieces[] = {
        "a", "Z", "0", "1", "9", "x", "0x", ".", ".", ":", "::", "[", "]", "@", "/", "\\", "?", "#", "%",
        "%41", "%2e", "%zz", " ", "\t", "\n", "-", "_", "\xc3\xbc", "\xe2\x98\x83", "\xff", "xn--", "255", "256",
    };
    // A fixed seed keeps every run's hosts the same, so a failing host can be reproduced.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
    // Zero pieces is possible, so the empty host is among the inputs.
    std::uniform_int_distribution<int> length(0, 12);
    // Ports span negatives and values above 65535, so port rejection is exercised too.
    std::uniform_int_distribution<std::int32_t> port(-5, 70000);
    for (int round = 0; round < 3000; ++round) {
        std::string host;
        for (int k = length(rng); k > 0; --k) host += kPieces[piece(rng)];
        const std::int32_t p = port(rng);
        SCOPED_TRACE("host \"" + printable(host) + "\", port " + std::to_string(p));
        const auto r = parse_ws_url(host, p);
        if (!r.ok()) continue;
        EXPECT_EQ(r->href.rfind("ws://", 0), 0u);
        // The parsed host and port are parsed again and must give the same pair, making
        // serialisation a fixed point.
        const auto again = parse_ws_url(r->host, r->port);
        ASSERT_TRUE(again.ok()) << url_error_name(again.error());
        EXPECT_EQ(again->host, r->host);
        EXPECT_EQ(again->port, r->port);
    }
}

}  // namespace
