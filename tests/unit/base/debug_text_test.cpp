#include <gtest/gtest.h>

#include <iomanip>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "base/debug_text.h"

namespace {

using tarvelo::float_text;
using tarvelo::quoted;

struct QuoteCase {
    std::string_view input;
    std::string_view expected;  // without the surrounding double quotes
};

// The expected texts are written as raw strings so that each backslash is the
// one that appears in the output.
const QuoteCase kQuoteCases[] = {
    {"", R"()"},
    {"abc", R"(abc)"},
    {"a\"b\\c", R"(a\"b\\c)"},
    {"it's", R"(it's)"},
    {"\t\r\n", R"(\t\r\n)"},
    {std::string_view("a\0b", 3), R"(a\0b)"},
    // Other control characters, DEL and C1 controls.
    {"\x01\x1b\x1f", R"(\u{1}\u{1b}\u{1f})"},
    {"\x7f", R"(\u{7f})"},
    {"\xc2\x80\xc2\x9f", R"(\u{80}\u{9f})"},
    // Spaces other than U+0020, format characters, separators.
    {" ", R"( )"},
    {"\xc2\xa0", R"(\u{a0})"},              // NO-BREAK SPACE (Zs)
    {"\xe3\x80\x80", R"(\u{3000})"},        // IDEOGRAPHIC SPACE (Zs)
    {"\xc2\xad", R"(\u{ad})"},              // SOFT HYPHEN (Cf)
    {"\xe2\x80\x8d", R"(\u{200d})"},        // ZERO WIDTH JOINER (Cf)
    {"\xef\xbb\xbf", R"(\u{feff})"},        // BYTE ORDER MARK (Cf)
    {"\xe2\x80\xa8\xe2\x80\xa9", R"(\u{2028}\u{2029})"},  // Zl, Zp
    // Private use, unassigned, the last code point.
    {"\xee\x80\x80", R"(\u{e000})"},
    {"\xcd\xb8", R"(\u{378})"},
    {"\xf4\x8f\xbf\xbf", R"(\u{10ffff})"},
    // Characters that extend the one before: Mn, Me and Other_Grapheme_Extend.
    {"e\xcc\x81", R"(e\u{301})"},           // COMBINING ACUTE ACCENT after e
    {"\xcc\x81", R"(\u{301})"},             // ... and at the start
    {"\xd2\x88", R"(\u{488})"},             // COMBINING CYRILLIC HUNDRED THOUSANDS SIGN (Me)
    {"\xe0\xa6\xbe", R"(\u{9be})"},         // BENGALI VOWEL SIGN AA (Mc, but extending)
    {"\xe2\x80\x8c", R"(\u{200c})"},        // ZERO WIDTH NON-JOINER
    {"\xf3\xa0\x80\xa0", R"(\u{e0020})"},   // TAG SPACE
    // Printable non-ASCII stays as it is, a spacing mark that does not extend
    // included.
    {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
    {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"\xe0\xa4\x83", "\xe0\xa4\x83"},       // DEVANAGARI SIGN VISARGA (Mc)
    {"\xef\xbf\xbd", "\xef\xbf\xbd"},       // a real U+FFFD
    // Invalid UTF-8: one replacement per maximal invalid sequence.
    {"\xff", R"(\u{fffd})"},
    {"a\xc3", R"(a\u{fffd})"},
    {"\xe2\x82", R"(\u{fffd})"},
    {"\xe2\x82x", R"(\u{fffd}x)"},
    {"\xf0\x9f\x98", R"(\u{fffd})"},
    {"\xf0\x9f\x98" "a", R"(\u{fffd}a)"},
    {"\xc0\xaf", R"(\u{fffd}\u{fffd})"},                   // overlong
    {"\xed\xa0\x80", R"(\u{fffd}\u{fffd}\u{fffd})"},       // surrogate
    {"\xf4\x90\x80\x80", R"(\u{fffd}\u{fffd}\u{fffd}\u{fffd})"},  // above U+10FFFF
    {"\x80\xbf", R"(\u{fffd}\u{fffd})"},
};

TEST(DebugText, QuotedTable) {
    for (const auto& c : kQuoteCases) {
        const std::string expected = "\"" + std::string(c.expected) + "\"";
        EXPECT_EQ(quoted(c.input), expected) << "input bytes: " << c.input.size();
    }
}

// An unqualified call with a std::string must not pick std::quoted, which
// argument-dependent lookup also finds.
TEST(DebugText, QuotedOfStdStringIsOurs) {
    const std::string text = "a\"b";
    const std::string out = quoted(text);
    EXPECT_EQ(out, R"("a\"b")");
}

TEST(DebugText, AppendQuotedKeepsWhatIsThere) {
    std::string out = "string ";
    tarvelo::append_quoted(out, "abc");
    EXPECT_EQ(out, "string \"abc\"");
}

std::string digits_then_zeros(std::string_view digits, std::size_t zeros) {
    return std::string(digits) + std::string(zeros, '0') + ".0";
}

struct FloatCase {
    double value;
    std::string expected;
};

TEST(DebugText, FloatTextTable) {
    const FloatCase cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.5, "-1.5"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {1e-7, "0.0000001"},
        {1.25e-5, "0.0000125"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {123456789012345680.0, "123456789012345680.0"},
        // Shortest digits padded with zeros, not the exact binary value
        // (1e23 is 99999999999999991611392 exactly).
        {1e23, digits_then_zeros("1", 23)},
        {1e300, digits_then_zeros("1", 300)},
        {DBL_MAX, digits_then_zeros("17976931348623157", 292)},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.expected) << c.expected;
}

// Any finite double reads back from its text, which never has an exponent.
TEST(DebugText, FloatTextReadsBack) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        const double v = std::bit_cast<double>(rng());
        if (!std::isfinite(v)) continue;
        const std::string text = float_text(v);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        ASSERT_NE(text.find('.'), std::string::npos) << text;
        double back = 0;
        const auto res = std::from_chars(text.data(), text.data() + text.size(), back, std::chars_format::fixed);
        ASSERT_EQ(res.ec, std::errc()) << text;
        ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
    }
}

}  // namespace
