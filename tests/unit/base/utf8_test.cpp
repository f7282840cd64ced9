#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace {

namespace utf8 = tarvelo::utf8;

constexpr char32_t kBad = utf8::kReplacement;

// The character at the start of `bytes` as decode() and decode_lax() read it;
// U+FFFD stands for ill-formed (no case holds a real U+FFFD).
struct DecodeCase {
    std::string_view bytes;
    char32_t strict;
    std::size_t strict_length;
    char32_t lax;
    std::size_t lax_length;
};

const DecodeCase kDecodeCases[] = {
    // The first and last code point of each length, and around the surrogates.
    {"\x7f", 0x7f, 1, 0x7f, 1},
    {"\xc2\x80", 0x80, 2, 0x80, 2},
    {"\xdf\xbf", 0x7ff, 2, 0x7ff, 2},
    {"\xe0\xa0\x80", 0x800, 3, 0x800, 3},
    {"\xed\x9f\xbf", 0xd7ff, 3, 0xd7ff, 3},
    {"\xee\x80\x80", 0xe000, 3, 0xe000, 3},
    {"\xef\xbf\xbf", 0xffff, 3, 0xffff, 3},
    {"\xf0\x90\x80\x80", 0x10000, 4, 0x10000, 4},
    {"\xf4\x8f\xbf\xbf", 0x10ffff, 4, 0x10ffff, 4},
    // Overlong forms, surrogates and values above U+10FFFF: only the lax
    // reading takes them.
    {"\xc0\xa0", kBad, 1, 0x20, 2},
    {"\xc1\xbf", kBad, 1, 0x7f, 2},
    {"\xe0\x80\xa0", kBad, 1, 0x20, 3},
    {"\xe0\x9f\xbf", kBad, 1, 0x7ff, 3},
    {"\xf0\x8f\xbf\xbf", kBad, 1, 0xffff, 4},
    {"\xed\xa0\x80", kBad, 1, 0xd800, 3},
    {"\xed\xbf\xbf", kBad, 1, 0xdfff, 3},
    {"\xf4\x90\x80\x80", kBad, 1, 0x110000, 4},
    {"\xf7\xbf\xbf\xbf", kBad, 1, 0x1fffff, 4},
    // No character at all.
    {"\x80", kBad, 1, kBad, 1},
    {"\xf8\x88\x80\x80\x80", kBad, 1, kBad, 1},
    {"\xff", kBad, 1, kBad, 1},
    // A sequence cut short by another byte or by the end: strictly as long as
    // its valid prefix.
    {"\xe2(", kBad, 1, kBad, 1},
    {"\xe2\x82x", kBad, 2, kBad, 1},
    {"\xf0\x9f\x98x", kBad, 3, kBad, 1},
    {"\xc3", kBad, 1, kBad, 1},
    {"\xe2\x82", kBad, 2, kBad, 1},
    {"\xf0\x9f\x98", kBad, 3, kBad, 1},
};

TEST(Utf8, DecodesAndEncodes) {
    for (const auto& c : kDecodeCases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        const std::string text = "a" + std::string(c.bytes);  // read at index 1
        const auto strict = utf8::decode(text, 1);
        EXPECT_EQ(strict.code_point, c.strict);
        EXPECT_EQ(strict.length, c.strict_length);
        EXPECT_EQ(strict.valid, c.strict != kBad);
        const auto lax = utf8::decode_lax(text, 1);
        EXPECT_EQ(lax.code_point, c.lax);
        EXPECT_EQ(lax.length, c.lax_length);
        EXPECT_EQ(lax.valid, c.lax != kBad);
        if (strict.valid) {
            std::string encoded;
            utf8::append(encoded, c.strict);
            EXPECT_EQ(encoded, c.bytes);
        }
    }
}

TEST(Utf8, ValidatesLikeRustsUtf8Error) {
    using F = utf8::Failure;
    const struct {
        std::string_view text;
        std::optional<F> expected;
    } cases[] = {
        {"", std::nullopt},
        {"a\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf", std::nullopt},
        {"\xc3\xa9\xe2\x82\xac\x80", F{5, 1}},
        {"\xe0\x9f\xbf", F{0, 1}},
        {"\xf0\x8f\xbf\xbf", F{0, 1}},
        {"\xf5\x80\x80\x80", F{0, 1}},
        {"\xf4\x90", F{0, 1}},  // a wrong second byte counts before the end
        {"ab\xf0\x9f\x98", F{2, std::nullopt}},
        {"\xf4", F{0, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(utf8::validate(c.text), c.expected);
    }
}

TEST(Utf8, FromUtf16le) {
    const struct {
        std::u16string units;
        std::optional<std::string> expected;
    } cases[] = {
        {u"", ""},
        {u"\u00e9\uffff", "\xc3\xa9\xef\xbf\xbf"},
        {{0xd800, 0xdc00}, "\xf0\x90\x80\x80"},
        {{0xdbff, 0xdfff}, "\xf4\x8f\xbf\xbf"},
        {{'a', 0xd800}, std::nullopt},          // a high surrogate at the end
        {{0xd800, 0xd800, 0xdc00}, std::nullopt},  // ... before another
        {{0xdc00, 0xd800}, std::nullopt},       // a low one first
    };
    for (const auto& c : cases) {
        std::string bytes;
        for (char16_t u : c.units) {
            bytes += static_cast<char>(u & 0xff);
            bytes += static_cast<char>(u >> 8);
        }
        EXPECT_EQ(utf8::from_utf16le(reinterpret_cast<const unsigned char*>(bytes.data()), c.units.size()),
                  c.expected);
    }
}

TEST(Utf8, WhiteSpace) {
    for (const char32_t c : {0x09, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f,
                             0x3000}) {
        EXPECT_TRUE(utf8::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
    for (const char32_t c : {0x08, 0x0e, 0x1f, 0x21, 0x84, 0x86, 0x9f, 0x180e, 0x1fff, 0x200b, 0x2027, 0x202a, 0x202e,
                             0x2030, 0x205e, 0x2060, 0x2fff, 0x3001, 0xfeff}) {
        EXPECT_FALSE(utf8::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
}

}  // namespace
