/*
 * Tests for the MessagePack writer: the bytes written for scalars at each width boundary, for
 * strings and for container headers, and how nlohmann::json values are encoded, including key
 * order in objects, binary values and the nesting limit. Each case runs a write callback against a
 * fresh HeapBuffer and compares a copy of its bytes with an expected byte list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/msgpack_writer.h"

namespace {

namespace mp = tarvelo::mp;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Each call uses a new buffer, so cases never see each other's output.
Bytes written(const std::function<void(tarvelo::HeapBuffer&)>& write) {
    tarvelo::HeapBuffer buf;
    write(buf);
    return Bytes(buf.data(), buf.data() + buf.size());
}

// Puts a text's bytes after a header, to build the expected encoding of a string.
Bytes cat(Bytes head, const std::string& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Adds n copies of one byte after a header; {0x9f} plus fifteen 0x01 bytes is a fixarray of
// fifteen ones.
Bytes repeat(Bytes head, std::uint8_t element, std::size_t n) {
    head.insert(head.end(), n, element);
    return head;
}

struct Case {
    const char* name;
    std::function<void(tarvelo::HeapBuffer&)> write;
    Bytes expected;
};

// The shortest form that fits is chosen, and wider values are big-endian: 200 is above 127 so it
// becomes U8 0xcc 0xc8, and 256 is above 255 so it becomes U16 0xcd 0x01 0x00. Negatives use two's
// complement, so -33, just below the FixNeg range, becomes I8 0xd0 0xdf.
TEST(MsgpackWriter, EncodingTable) {
    // s38 is 38 bytes long, so it is written as a str8 with length 0x26.
    const std::string s31(31, 'x'), s32(32, 'x'), s38 = "Unknown error from the Tarvelo adapter";
    const std::string s255(255, 'y'), s256(256, 'y'), s65536(65536, 'z');
    const Case cases[] = {
        {"nil", [](auto& b) { mp::write_nil(b); }, {0xc0}},
        {"true", [](auto& b) { mp::write_bool(b, true); }, {0xc3}},
        {"false", [](auto& b) { mp::write_bool(b, false); }, {0xc2}},
        // Unsigned boundaries.
        {"u0", [](auto& b) { mp::write_uint(b, 0); }, {0x00}},
        {"u127", [](auto& b) { mp::write_uint(b, 127); }, {0x7f}},
        {"u128", [](auto& b) { mp::write_uint(b, 128); }, {0xcc, 0x80}},
        {"u200", [](auto& b) { mp::write_uint(b, 200); }, {0xcc, 0xc8}},
        {"u255", [](auto& b) { mp::write_uint(b, 255); }, {0xcc, 0xff}},
        {"u256", [](auto& b) { mp::write_uint(b, 256); }, {0xcd, 0x01, 0x00}},
        {"u65535", [](auto& b) { mp::write_uint(b, 65535); }, {0xcd, 0xff, 0xff}},
        {"u65536", [](auto& b) { mp::write_uint(b, 65536); }, {0xce, 0x00, 0x01, 0x00, 0x00}},
        {"u2^32-1", [](auto& b) { mp::write_uint(b, 0xffffffffu); }, {0xce, 0xff, 0xff, 0xff, 0xff}},
        {"u2^32", [](auto& b) { mp::write_uint(b, 0x100000000u); }, {0xcf, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"handle", [](auto& b) { mp::write_uint(b, 0x00007ffe12345678u); },
         {0xcf, 0x00, 0x00, 0x7f, 0xfe, 0x12, 0x34, 0x56, 0x78}},
        {"u64max", [](auto& b) { mp::write_uint(b, std::numeric_limits<std::uint64_t>::max()); },
         {0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        // Signed boundaries; non-negative values take the unsigned forms.
        {"i5", [](auto& b) { mp::write_int(b, 5); }, {0x05}},
        {"i200", [](auto& b) { mp::write_int(b, 200); }, {0xcc, 0xc8}},
        {"i-1", [](auto& b) { mp::write_int(b, -1); }, {0xff}},
        {"i-32", [](auto& b) { mp::write_int(b, -32); }, {0xe0}},
        {"i-33", [](auto& b) { mp::write_int(b, -33); }, {0xd0, 0xdf}},
        {"i-128", [](auto& b) { mp::write_int(b, -128); }, {0xd0, 0x80}},
        {"i-129", [](auto& b) { mp::write_int(b, -129); }, {0xd1, 0xff, 0x7f}},
        {"i-32768", [](auto& b) { mp::write_int(b, -32768); }, {0xd1, 0x80, 0x00}},
        {"i-32769", [](auto& b) { mp::write_int(b, -32769); }, {0xd2, 0xff, 0xff, 0x7f, 0xff}},
        {"i-2^31", [](auto& b) { mp::write_int(b, -2147483648LL); }, {0xd2, 0x80, 0x00, 0x00, 0x00}},
        {"i-2^31-1", [](auto& b) { mp::write_int(b, -2147483649LL); },
         {0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}},
        {"i64min", [](auto& b) { mp::write_int(b, std::numeric_limits<std::int64_t>::min()); },
         {0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        // Floats are always 64-bit.
        {"f1", [](auto& b) { mp::write_f64(b, 1.0); }, {0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
        {"f-0", [](auto& b) { mp::write_f64(b, -0.0); }, {0xcb, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"f0.1", [](auto& b) { mp::write_f64(b, 0.1); }, {0xcb, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a}},
        // Texts: fixstr up to 31 bytes, then str8 (from 32, not from 256), str16, str32.
        {"str empty", [](auto& b) { mp::write_str(b, ""); }, {0xa0}},
        {"str a", [](auto& b) { mp::write_str(b, "a"); }, {0xa1, 0x61}},
        {"str31", [&](auto& b) { mp::write_str(b, s31); }, cat({0xbf}, s31)},
        {"str32", [&](auto& b) { mp::write_str(b, s32); }, cat({0xd9, 0x20}, s32)},
        {"str38", [&](auto& b) { mp::write_str(b, s38); }, cat({0xd9, 0x26}, s38)},
        {"str255", [&](auto& b) { mp::write_str(b, s255); }, cat({0xd9, 0xff}, s255)},
        {"str256", [&](auto& b) { mp::write_str(b, s256); }, cat({0xda, 0x01, 0x00}, s256)},
        {"str65536", [&](auto& b) { mp::write_str(b, s65536); }, cat({0xdb, 0x00, 0x01, 0x00, 0x00}, s65536)},
        // Headers.
        {"array0", [](auto& b) { mp::write_array_header(b, 0); }, {0x90}},
        {"array15", [](auto& b) { mp::write_array_header(b, 15); }, {0x9f}},
        {"array16", [](auto& b) { mp::write_array_header(b, 16); }, {0xdc, 0x00, 0x10}},
        {"array65535", [](auto& b) { mp::write_array_header(b, 65535); }, {0xdc, 0xff, 0xff}},
        {"array65536", [](auto& b) { mp::write_array_header(b, 65536); }, {0xdd, 0x00, 0x01, 0x00, 0x00}},
        {"map15", [](auto& b) { mp::write_map_header(b, 15); }, {0x8f}},
        {"map16", [](auto& b) { mp::write_map_header(b, 16); }, {0xde, 0x00, 0x10}},
        {"map65536", [](auto& b) { mp::write_map_header(b, 65536); }, {0xdf, 0x00, 0x01, 0x00, 0x00}},
    };
    // Streaming the name makes each failure point to its row.
    for (const auto& c : cases) EXPECT_EQ(written(c.write), c.expected) << c.name;
}

struct JsonCase {
    const char* name;
    json value;
    Bytes expected;
};

// JSON integers get the same shortest forms as write_uint and write_int, floats stay F64 even when
// whole, strings and arrays map to str and array forms, and a binary value is written as bin.
TEST(MsgpackWriter, JsonTable) {
    json nested_binary = json::binary({0x01, 0x02}, 7);  // the subtype is not written
    const JsonCase cases[] = {
        {"null", json(nullptr), {0xc0}},
        {"true", json(true), {0xc3}},
        {"false", json(false), {0xc2}},
        {"unsigned", json(200u), {0xcc, 0xc8}},
        {"non-negative integer", json(std::int64_t{300}), {0xcd, 0x01, 0x2c}},
        {"negative fixint", json(-5), {0xfb}},
        {"negative int8", json(-100), {0xd0, 0x9c}},
        {"negative int16", json(-1000), {0xd1, 0xfc, 0x18}},
        {"parsed integer", json::parse("18446744073709551615"), {0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"float", json(1.5), {0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}},
        {"whole float stays float", json::parse("2.0"), {0xcb, 0x40, 0x00, 0, 0, 0, 0, 0, 0}},
        {"string", json("hi"), {0xa2, 'h', 'i'}},
        {"empty array", json::array(), {0x90}},
        {"empty object", json::object(), {0x80}},
        {"array", json::parse(R"([1, "a", null, [true]])"), {0x94, 0x01, 0xa1, 'a', 0xc0, 0x91, 0xc3}},
        // Members in ascending key order, whatever order they were given in.
        {"object order", json::parse(R"({"b":1,"a":true})"), {0x82, 0xa1, 0x61, 0xc3, 0xa1, 0x62, 0x01}},
        // Byte order of UTF-8 keys: "z" (0x7a) before "é" (0xc3 0xa9), and a
        // key before its own extensions.
        {"object byte order", json::parse("{\"\xc3\xa9\":0,\"z\":1,\"ab\":2,\"a\":3}"),
         {0x84, 0xa1, 'a', 0x03, 0xa2, 'a', 'b', 0x02, 0xa1, 'z', 0x01, 0xa2, 0xc3, 0xa9, 0x00}},
        {"binary", nested_binary, {0xc4, 0x02, 0x01, 0x02}},
        {"array16 of json", json(std::vector<int>(16, 1)), repeat({0xdc, 0x00, 0x10}, 0x01, 16)},
        {"array15 of json", json(std::vector<int>(15, 1)), repeat({0x9f}, 0x01, 15)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written([&](auto& b) { mp::write_json(b, c.value); }), c.expected) << c.name;
    }
}

// 256 bytes is past the Bin8 limit of 255, so the header is Bin16: 0xc5, then the length 0x01
// 0x00, then the payload.
TEST(MsgpackWriter, JsonBinarySizes) {
    const std::vector<std::uint8_t> b256(256, 0xab);
    Bytes expected{0xc5, 0x01, 0x00};
    // resize adds the 256 payload positions after the header, all filled with 0xab.
    expected.resize(3 + b256.size(), 0xab);
    EXPECT_EQ(written([&](auto& b) { mp::write_json(b, json::binary(b256)); }), expected);
}

// Sixteen members is one more than a fixmap can hold, so the header is Map16 0xde 0x00 0x10.
// Sorting puts "a" first, and each member takes 3 bytes (a two-byte fixstr key and a fixint
// value), for 3 + 48 = 51 bytes in all.
TEST(MsgpackWriter, ObjectWithSixteenMembersUsesMap16) {
    json obj = json::object();
    for (int i = 0; i < 16; ++i) obj[std::string(1, static_cast<char>('a' + i))] = i;
    const Bytes out = written([&](auto& b) { mp::write_json(b, obj); });
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out[0], 0xde);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0x10);
    EXPECT_EQ(out[3], 0xa1);
    EXPECT_EQ(out[4], 'a');
    EXPECT_EQ(out.size(), 3u + 16u * 3u);
}

// Wraps null in the given number of single-element arrays, so 2 gives [[null]]; moving each level
// avoids copying the growing tree.
json nested_arrays(int levels) {
    json value = nullptr;
    for (int i = 0; i < levels; ++i) {
        json outer = json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

// 1024 arrays are written as 1024 bytes of 0x91 plus the final nil, 1025 bytes in all, while 1025
// arrays throw std::length_error. An object also counts as a level, so an object holding 1024
// arrays throws too.
TEST(MsgpackWriter, JsonNestingLimit) {
    const Bytes ok = written([](auto& b) { mp::write_json(b, nested_arrays(1024)); });
    ASSERT_EQ(ok.size(), 1025u);
    EXPECT_EQ(ok.front(), 0x91);
    EXPECT_EQ(ok.back(), 0xc0);

    // A fresh buffer, so the throwing write shares nothing with the earlier output.
    tarvelo::HeapBuffer buf;
    EXPECT_THROW(mp::write_json(buf, nested_arrays(1025)), std::length_error);

    json deep_object = nested_arrays(1024);
    json wrapper = json::object();
    wrapper["k"] = std::move(deep_object);
    tarvelo::HeapBuffer buf2;
    EXPECT_THROW(mp::write_json(buf2, wrapper), std::length_error);
}

}  // namespace
