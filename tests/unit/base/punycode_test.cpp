#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/punycode.h"

namespace {

namespace punycode = tarvelo::punycode;

struct Pair {
    std::u32string_view unicode;
    std::string_view encoded;
};

// Pairs checked against Node's punycode module; the last two are samples of
// RFC 3492.
const Pair kPairs[] = {
    {U"", ""},
    {U"abc", "abc-"},
    {U"b\u00fccher", "bcher-kva"},
    {U"\u00df", "zca"},
    {U"\u2603", "n3h"},
    {U"\U0001f4a9", "ls8h"},
    {U"a\u200db", "ab-m1t"},
    {U"\u00fc123456789012345678901234567890123456789012345678901234567890",
     "123456789012345678901234567890123456789012345678901234567890-egg"},
    {U"\u0644\u064a\u0647\u0645\u0627\u0628\u062a\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064a\u061f",
     "egbpdaj6bu4bxfgehfvwxn"},
    {U"3\u5e74B\u7d44\u91d1\u516b\u5148\u751f", "3B-ww4c5e180e575a65lsy2b"},
};

TEST(Punycode, EncodesAndDecodes) {
    for (const auto& p : kPairs) {
        SCOPED_TRACE(std::string(p.encoded));
        EXPECT_EQ(punycode::encode(p.unicode), std::string(p.encoded));
        EXPECT_EQ(punycode::decode(p.encoded), std::u32string(p.unicode));
    }
    // Digits in either case; basic code points are copied as they are.
    EXPECT_EQ(punycode::decode("BCHER-KVA"), std::u32string(U"B\u00fcCHER"));
    EXPECT_EQ(punycode::decode("a"), std::u32string(U"\u0080"));
}

TEST(Punycode, RefusesBadInput) {
    for (const std::string_view bad : {
             "_",             // no digit
             "-",             // a delimiter with nothing before it is read as a digit
             "bcher-kv_",     // no digit
             "zzzzzzzzzzzz",  // ends inside a number
             "99999999999",   // overflows
             "12560x",        // beyond U+10FFFF
             "\xc3\xa9-ab",   // a basic part that is not ASCII
         }) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_FALSE(punycode::decode(bad).has_value());
    }
}

}  // namespace
