/*
 * Tests parse_runtime_json, which reads one JSON value with surrounding white space and reports a
 * failure as a short reason with line and column. It also covers nesting up to kJsonDepthLimit and
 * refusal past it. compact_json writes sorted keys, keeps non-ASCII text raw and replaces invalid
 * UTF-8.
 */
#include "codec/json.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace tarvelo {
namespace {

using json = nlohmann::json;

TEST(RuntimeJson, ParsesOneValueWithSurroundingWhiteSpace) {
    auto parsed = parse_runtime_json(" \n{\"b\": [1, 2.5, true, null], \"a\": \"x\"}\t");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, json::parse(R"({"a":"x","b":[1,2.5,true,null]})"));
    // Integer and float stay distinct: 1 parses as an integer and 2.5 as a float.
    EXPECT_TRUE((*parsed)["b"][0].is_number_integer());
    EXPECT_TRUE((*parsed)["b"][1].is_number_float());
}

struct BadJson {
    std::string text;
    std::string debug;
};
// Keeps the test names that ctest lists short.
void PrintTo(const BadJson& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class RuntimeJsonErrors : public ::testing::TestWithParam<BadJson> {};

TEST_P(RuntimeJsonErrors, GivesShortReasonAndPosition) {
    const auto& c = GetParam();
    auto parsed = parse_runtime_json(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().debug(), c.debug) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeJsonErrors,
    ::testing::Values(BadJson{"", R"(Error("EOF while parsing a value", line: 1, column: 0))"},
                      BadJson{"x", R"(Error("expected value", line: 1, column: 1))"},
                      BadJson{"{\"a\":1", R"(Error("EOF while parsing an object", line: 1, column: 6))"},
                      BadJson{"[1,2", R"(Error("EOF while parsing a list", line: 1, column: 4))"},
                      BadJson{"{}\n x", R"(Error("trailing characters", line: 2, column: 2))"},
                      BadJson{"{\"a\" 1}", R"(Error("expected `:`", line: 1, column: 6))"},
                      BadJson{"{1:2}", R"(Error("key must be a string", line: 1, column: 2))"},
                      BadJson{"[1 2]", R"(Error("expected `,` or `]`", line: 1, column: 4))"},
                      BadJson{"{\"a\":1 2}", R"(Error("expected `,` or `}`", line: 1, column: 8))"},
                      BadJson{"\"abc", R"(Error("EOF while parsing a string", line: 1, column: 4))"},
                      BadJson{"\"a\\qb\"", R"(Error("invalid escape", line: 1, column: 4))"},
                      BadJson{"-", R"(Error("invalid number", line: 1, column: 1))"},
                      BadJson{"1e999", R"(Error("number out of range", line: 1, column: 5))"},
                      BadJson{std::string("\"a\x01\""),
                              R"(Error("control character (\\u0000-\\u001F) found while parsing a string", line: 1, column: 3))"},
                      BadJson{std::string(129, '[') + std::string(129, ']'),
                              R"(Error("recursion limit exceeded", line: 1, column: 129))"}));

TEST(RuntimeJson, AcceptsNestingUpToTheLimit) {
    const std::string text = std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']');
    EXPECT_TRUE(parse_runtime_json(text).ok());
}

// Brackets inside a string are text, not nesting.
TEST(RuntimeJson, DeepNestingInsideStringsDoesNotCount) {
    const std::string text = "[\"" + std::string(1000, '[') + "\"]";
    EXPECT_TRUE(parse_runtime_json(text).ok());
}

TEST(RuntimeJson, HostileDepthIsRefusedWithoutExhaustingTheStack) {
    const std::string text = std::string(1'000'000, '[');
    auto parsed = parse_runtime_json(text);
    ASSERT_FALSE(parsed.ok());
    // A million opens fail on depth rather than on end of input, so the limit stops parsing before
    // the text runs out.
    EXPECT_EQ(parsed.error().message, "recursion limit exceeded");
}

TEST(RuntimeJson, CompactTextSortsKeysAndKeepsNonAscii) {
    // Sorted order puts "alpha", then "messageId", then "zeta", and nested keys are sorted too.
    json value = {{"zeta", 1}, {"alpha", {{"y", "é→"}, {"b", nullptr}}}, {"messageId", -5}};
    EXPECT_EQ(compact_json(value), R"({"alpha":{"b":null,"y":"é→"},"messageId":-5,"zeta":1})");
}

TEST(RuntimeJson, CompactTextReplacesInvalidUtf8InsteadOfThrowing) {
    json value = std::string("a\xff" "b");
    // The lone 0xFF byte comes out as the UTF-8 bytes of U+FFFD between a and b.
    EXPECT_EQ(compact_json(value), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace tarvelo
