/*
 * Checks that json_debug renders nlohmann values in a tagged debug form: a table of JSON texts is
 * parsed and each rendering compared. Further tests cover append_json_debug adding to an existing
 * string, values with no JSON text rendering as Null, and 100000 levels of nesting.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codec/json_debug.h"

namespace {

using nlohmann::json;
using tarvelo::json_debug;

struct JsonCase {
    std::string_view text;   // parsed as JSON
    std::string_view debug;  // raw strings: each backslash is one in the text
};

const JsonCase kCases[] = {
    {"null", "Null"},
    {"true", "Bool(true)"},
    {"false", "Bool(false)"},
    {"0", "Number(0)"},
    {"-17", "Number(-17)"},
    {"18446744073709551615", "Number(18446744073709551615)"},
    {"-9223372036854775808", "Number(-9223372036854775808)"},
    {"1.5", "Number(1.5)"},
    {"1.0", "Number(1.0)"},
    {"0.1", "Number(0.1)"},
    {"-0.0", "Number(-0.0)"},
    {"1e2", "Number(100.0)"},
    {"1e100", "Number(1e+100)"},
    {"5e-324", "Number(5e-324)"},
    {R"("")", R"(String(""))"},
    {R"("a\"b\\c\n\t\u0000")", R"(String("a\"b\\c\n\t\0"))"},
    {R"("caf\u00e9 \u0301 \u007f")", "String(\"caf\xc3\xa9 \\u{301} \\u{7f}\")"},
    {"[]", "Array []"},
    {"{}", "Object {}"},
    {"[1, true]", "Array [Number(1), Bool(true)]"},
    {R"([[], {}, [null]])", "Array [Array [], Object {}, Array [Null]]"},
    // Members in ascending key order, whatever order the text has.
    {R"({"b": 1, "a": [null, "x"], "B": false})",
     R"(Object {"B": Bool(false), "a": Array [Null, String("x")], "b": Number(1)})"},
    {R"({"k\"ey": {"z": 2.5, "y": {}}})", R"(Object {"k\"ey": Object {"y": Object {}, "z": Number(2.5)}})"},
};

TEST(JsonDebug, Forms) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_debug(json::parse(c.text)), c.debug);
    }
}

TEST(JsonDebug, AppendsAndHandlesValuesThatHaveNoJsonText) {
    std::string out = "payload: ";
    tarvelo::append_json_debug(out, json::array({1, "two"}));
    EXPECT_EQ(out, R"(payload: Array [Number(1), String("two")])");

    // No JSON text exists for these; the writer puts null.
    EXPECT_EQ(json_debug(json(std::numeric_limits<double>::quiet_NaN())), "Null");
    EXPECT_EQ(json_debug(json(std::numeric_limits<double>::infinity())), "Null");
    EXPECT_EQ(json_debug(json(json::value_t::discarded)), "Null");
}

// Each of the kDepth wrappers plus the innermost empty array adds "Array [" and "]", 8 characters,
// so the text is 100001 × 8 = 800008 long.
TEST(JsonDebug, DeepNestingDoesNotExhaustTheStack) {
    constexpr int kDepth = 100000;
    json value = json::array();
    for (int k = 0; k < kDepth; ++k) value = json::array({std::move(value)});
    const std::string debug = json_debug(value);
    EXPECT_EQ(debug.size(), (kDepth + 1) * std::string_view("Array []").size());
    EXPECT_EQ(debug.substr(0, 16), "Array [Array [Ar");
    EXPECT_EQ(debug.substr(debug.size() - 3), "]]]");
}

}  // namespace
