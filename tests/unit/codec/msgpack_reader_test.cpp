/*
 * Tests for a MessagePack reader: the names it gives each marker byte, the display and debug texts
 * of its errors, typed field reads, skipping whole values, the nesting budget, and malformed or
 * truncated input. Each case builds its input with the byte builders, copies it into an exact-size
 * buffer and points a MessageReader at that copy. The result is rendered as text, either the value
 * or "error: " plus the display text, and compared with the expected string. Record-level cases go
 * through the decode and outcome helpers instead of a single field reader.
 */
#include "codec/msgpack_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/records.h"
#include "support/decode_util.h"
#include "support/mp_bytes.h"

namespace {

using namespace mpb;
using tarvelo::HandleMessage;
using tarvelo::mp::DecodeError;
using tarvelo::mp::IoFailure;
using tarvelo::mp::MessageReader;
using tarvelo::mp::Utf8Failure;

// Runs one field reader over an exact-size copy of `bytes` and renders the
// outcome: the value as text, or "error: " and the display text.
template <class Read>
std::string run(const Bytes& bytes, Read read) {
    // The copy is exactly as long as the input, so any read past its end leaves the allocation,
    // where a sanitizer can report it.
    ExactBuffer buf(bytes);
    MessageReader reader(buf.data.get(), buf.size);
    auto r = read(reader);
    if (!r) return "error: " + r.error().display();
    // The rendering is chosen at compile time from the value type: strings are returned unchanged,
    // bools become "true" or "false", and other numbers go through std::to_string (read_i32 of
    // INT32_MIN gives "-2147483648").
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>) {
        return *r;
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, bool>) {
        return *r ? "true" : "false";
    } else {
        return std::to_string(*r);
    }
}

// One table row: a name for the failure trace, the input bytes, and the rendered outcome expected
// from them.
struct ReadCase {
    const char* name;
    Bytes bytes;
    std::string expected;
};

// EXPECT_EQ rather than ASSERT lets every row run after a failure, and SCOPED_TRACE labels each
// failure with the row's name.
void run_table(const std::vector<ReadCase>& cases, const std::function<std::string(const Bytes&)>& read) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.bytes), c.expected);
    }
}

// One marker byte from each end of every range, plus each single-byte format; fixed forms carry
// the value or count held in the marker byte, so 0xe0 is FixNeg(-32) and 0xff is FixNeg(-1).
TEST(MsgpackReaderMarkerNames, NameEveryFormat) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0x00, "FixPos(0)"},   {0x7f, "FixPos(127)"},  {0x80, "FixMap(0)"},   {0x8f, "FixMap(15)"},
        {0x90, "FixArray(0)"}, {0x9f, "FixArray(15)"}, {0xa0, "FixStr(0)"},   {0xbf, "FixStr(31)"},
        {0xc0, "Null"},        {0xc1, "Reserved"},     {0xc2, "False"},       {0xc3, "True"},
        {0xc4, "Bin8"},        {0xc5, "Bin16"},        {0xc6, "Bin32"},       {0xc7, "Ext8"},
        {0xc8, "Ext16"},       {0xc9, "Ext32"},        {0xca, "F32"},         {0xcb, "F64"},
        {0xcc, "U8"},          {0xcd, "U16"},          {0xce, "U32"},         {0xcf, "U64"},
        {0xd0, "I8"},          {0xd1, "I16"},          {0xd2, "I32"},         {0xd3, "I64"},
        {0xd4, "FixExt1"},     {0xd5, "FixExt2"},      {0xd6, "FixExt4"},     {0xd7, "FixExt8"},
        {0xd8, "FixExt16"},    {0xd9, "Str8"},         {0xda, "Str16"},       {0xdb, "Str32"},
        {0xdc, "Array16"},     {0xdd, "Array32"},      {0xde, "Map16"},       {0xdf, "Map32"},
        {0xe0, "FixNeg(-32)"}, {0xff, "FixNeg(-1)"},
    };
    // The int is narrowed to the byte type marker_name takes, and a failure prints the marker in
    // hex.
    for (const auto& [marker, name] : cases) {
        EXPECT_EQ(tarvelo::mp::marker_name(static_cast<std::uint8_t>(marker)), name) << std::hex << marker;
    }
}

// Each error constructor is paired with both of its texts, so any change to either wording shows
// up here.
TEST(MsgpackReaderErrors, DisplayAndDebugOfEveryKind) {
    struct Case {
        DecodeError error;
        const char* display;
        const char* debug;
    };
    // The two IoFailure kinds give different texts: Fill says "failed to fill whole buffer" with a
    // structured debug form, while ShortPayload says "unexpected end of file" with a
    // Kind(UnexpectedEof) debug form.
    const Case cases[] = {
        {DecodeError::invalid_marker_read(IoFailure::Fill),
         "IO error while reading marker: failed to fill whole buffer",
         R"(InvalidMarkerRead(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))"},
        {DecodeError::invalid_data_read(IoFailure::Fill), "IO error while reading data: failed to fill whole buffer",
         R"(InvalidDataRead(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))"},
        {DecodeError::invalid_data_read(IoFailure::ShortPayload), "IO error while reading data: unexpected end of file",
         "InvalidDataRead(Kind(UnexpectedEof))"},
        {DecodeError::type_mismatch(0xa3), "wrong msgpack marker FixStr(3)", "TypeMismatch(FixStr(3))"},
        {DecodeError::type_mismatch(0xe0), "wrong msgpack marker FixNeg(-32)", "TypeMismatch(FixNeg(-32))"},
        {DecodeError::length_mismatch(5), "array had incorrect length, expected 5", "LengthMismatch(5)"},
        {DecodeError::missing_field("topic"), "missing field `topic`", "Syntax(\"missing field `topic`\")"},
        {DecodeError::utf8(Utf8Failure{0, 1}), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0",
         "Utf8Error(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
        {DecodeError::utf8(Utf8Failure{2, std::nullopt}),
         "string found to be invalid utf8: incomplete utf-8 byte sequence from index 2",
         "Utf8Error(Utf8Error { valid_up_to: 2, error_len: None })"},
        {DecodeError::depth_limit_exceeded(), "depth limit exceeded", "DepthLimitExceeded"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// Composed errors describe the unexpected value and what was expected. The display escapes quotes
// and newlines inside strings, prints floats in full decimal with a ".0" when they are whole
// (1e21), and joins the variant names with "or".
TEST(MsgpackReaderErrors, ComposedTexts) {
    using tarvelo::mp::Unexpected;
    // With two names, unknown_variant renders them as "`None` or `WindowClass`".
    const std::string_view variants[] = {"None", "WindowClass"};
    const std::vector<std::pair<DecodeError, std::string>> cases = {
        {DecodeError::invalid_type(Unexpected::of_str("a\"b\n"), "struct X"),
         "invalid type: string \"a\\\"b\\n\", expected struct X"},
        {DecodeError::invalid_type(Unexpected::of_bool(true), "u64"), "invalid type: boolean `true`, expected u64"},
        {DecodeError::invalid_type(Unexpected::of_float(1e21), "u64"),
         "invalid type: floating point `1000000000000000000000.0`, expected u64"},
        {DecodeError::invalid_type(Unexpected::of_float(-0.5), "u64"), "invalid type: floating point `-0.5`, expected u64"},
        {DecodeError::invalid_value(Unexpected::of_signed(-3), "u16"), "invalid value: integer `-3`, expected u16"},
        {DecodeError::invalid_value(Unexpected::of_kind(Unexpected::Kind::Bytes), "a string"),
         "invalid value: byte array, expected a string"},
        {DecodeError::invalid_length(1, "struct A with 2 elements"), "invalid length 1, expected struct A with 2 elements"},
        {DecodeError::duplicate_field("handle"), "duplicate field `handle`"},
        {DecodeError::unknown_variant("Window", variants), "unknown variant `Window`, expected `None` or `WindowClass`"},
    };
    for (const auto& [error, display] : cases) {
        // All of these share the Syntax kind; only the message separates them.
        EXPECT_EQ(error.kind(), DecodeError::Kind::Syntax);
        EXPECT_EQ(error.display(), display);
    }
    // The debug text quotes the message.
    EXPECT_EQ(cases[0].first.debug(), R"(Syntax("invalid type: string \"a\\\"b\\n\", expected struct X"))");
}

// read_u64 accepts any integer marker holding a non-negative value, signed forms included, and
// rejects negatives as invalid values. Nil, booleans and floats give invalid-type errors that
// describe the value, an f32 widened to double prints as 0.10000000149011612, and strings, bins,
// containers, exts and the reserved byte fail as a wrong marker. A cut-off U16 fails while reading
// data, and empty input fails while reading the marker.
TEST(MsgpackReaderFields, UnsignedSixtyFour) {
    run_table(
        {
            {"fixint", u(5), "5"},
            {"u8", u8(200), "200"},
            {"u64 max", u64(UINT64_MAX), "18446744073709551615"},
            {"int 8 non-negative", i8(5), "5"},
            {"int 64 non-negative", i64(5), "5"},
            {"negative fixint", negfix(-1), "error: invalid value: integer `-1`, expected u64"},
            {"int 64 min", i64(INT64_MIN), "error: invalid value: integer `-9223372036854775808`, expected u64"},
            {"nil", nil(), "error: invalid type: unit value, expected u64"},
            {"true", t(), "error: invalid type: boolean `true`, expected u64"},
            {"float 64", f64(1), "error: invalid type: floating point `1.0`, expected u64"},
            {"float 32 widened", f32(0.1f), "error: invalid type: floating point `0.10000000149011612`, expected u64"},
            {"fixstr", str("5"), "error: wrong msgpack marker FixStr(1)"},
            {"str 8", str8("5"), "error: wrong msgpack marker Str8"},
            {"bin", bin("5"), "error: wrong msgpack marker Bin8"},
            {"fixarray", arr(u(5)), "error: wrong msgpack marker FixArray(1)"},
            {"array 16", raw({0xdc, 0, 1, 5}), "error: wrong msgpack marker Array16"},
            {"fixmap", map(), "error: wrong msgpack marker FixMap(0)"},
            {"fixext", ext(1, "x"), "error: wrong msgpack marker FixExt1"},
            {"reserved", raw({0xc1}), "error: wrong msgpack marker Reserved"},
            {"u16 cut short", raw({0xcd, 0x01}), "error: IO error while reading data: failed to fill whole buffer"},
            {"empty", {}, "error: IO error while reading marker: failed to fill whole buffer"},
        },
        [](const Bytes& b) { return run(b, [](MessageReader& r) { return r.read_u64(); }); });
}

// Reading stops as soon as the marker is rejected, so the length bytes are never read, whatever
// size they declare.
TEST(MsgpackReaderFields, WrongMarkerReadsNothingAfterTheMarker) {
    // A str 32 claiming 4 GiB: only the marker is consumed.
    const Bytes bytes = raw({0xdb, 0xff, 0xff, 0xff, 0xff, 'a'});
    ExactBuffer buf(bytes);
    MessageReader reader(buf.data.get(), buf.size);
    auto r = reader.read_u64();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "wrong msgpack marker Str32");
    // Position 1 shows that the four length bytes and the trailing 'a' were left unread.
    EXPECT_EQ(reader.position(), 1u);
}

// The i32 range is checked against the value, not the marker width: 2147483647 in U32 form passes,
// 2147483648 fails, and -2147483649 in I64 form fails.
TEST(MsgpackReaderFields, SignedThirtyTwoAndUnsignedSixteen) {
    run_table(
        {
            {"max as u32", u32(2147483647), "2147483647"},
            {"max + 1 as u32", u32(2147483648u), "error: invalid value: integer `2147483648`, expected i32"},
            {"min as i32", i32(INT32_MIN), "-2147483648"},
            {"min - 1 as i64", i64(-2147483649LL), "error: invalid value: integer `-2147483649`, expected i32"},
            {"negative fixint", negfix(-1), "-1"},
            {"nil", nil(), "error: invalid type: unit value, expected i32"},
            {"text", str("1"), "error: wrong msgpack marker FixStr(1)"},
        },
        [](const Bytes& b) { return run(b, [](MessageReader& r) { return r.read_i32(); }); });
    // read_u16 gets the same range check: 65535 passes, 65536 in U32 form fails, and a negative or
    // a boolean is rejected.
    run_table(
        {
            {"max", u16(65535), "65535"},
            {"max + 1", u32(65536), "error: invalid value: integer `65536`, expected u16"},
            {"negative", negfix(-1), "error: invalid value: integer `-1`, expected u16"},
            {"false", f(), "error: invalid type: boolean `false`, expected u16"},
        },
        [](const Bytes& b) { return run(b, [](MessageReader& r) { return r.read_u16(); }); });
}

// Only the True and False markers are accepted; integers 0 and 1 are reported as an invalid type
// rather than converted.
TEST(MsgpackReaderFields, Bool) {
    run_table(
        {
            {"true", t(), "true"},
            {"false", f(), "false"},
            {"nil", nil(), "error: invalid type: unit value, expected a boolean"},
            {"zero", u(0), "error: invalid type: integer `0`, expected a boolean"},
            {"int 8 one", i8(1), "error: invalid type: integer `1`, expected a boolean"},
            {"float", f64(0.5), "error: invalid type: floating point `0.5`, expected a boolean"},
            {"text", str("true"), "error: wrong msgpack marker FixStr(4)"},
            {"bin", bin({1}), "error: wrong msgpack marker Bin8"},
            {"array", arr(t()), "error: wrong msgpack marker FixArray(1)"},
            {"map 16", raw({0xde, 0, 0}), "error: wrong msgpack marker Map16"},
            {"ext 8", raw({0xc7, 0, 1}), "error: wrong msgpack marker Ext8"},
            {"reserved", raw({0xc1}), "error: wrong msgpack marker Reserved"},
        },
        [](const Bytes& b) { return run(b, [](MessageReader& r) { return r.read_bool(); }); });
}

// read_text accepts every str width, and a bin whose bytes are valid UTF-8. A bin that is not
// valid UTF-8 fails as an invalid value (byte array), while a str with bad bytes gets a UTF-8
// error giving the index where the valid part ends and the length of the bad sequence. If input
// ends inside a sequence, no length is given and the text says "incomplete" instead: "ab\xc3"
// breaks at index 2. Unlike read_u64, arrays, maps and exts are reported as invalid types
// (sequence, map, newtype struct).
TEST(MsgpackReaderFields, Text) {
    // 300 bytes is more than the 255 a str8 can hold, so str16 is the first width that fits.
    const std::string long_text(300, 'x');
    // A declared length that is longer than the payload fails with "unexpected end of file", while
    // a length or count field that is itself cut short fails with "failed to fill whole buffer".
    run_table(
        {
            {"fixstr", str("h\xc3\xa9"), "h\xc3\xa9"},
            {"empty", str(""), ""},
            {"str 8", str8("abc"), "abc"},
            {"str 16", str16(long_text), long_text},
            {"str 32", str32("abc"), "abc"},
            {"bin holding UTF-8", bin("greet"), "greet"},
            {"bin not UTF-8", bin({0xff}), "error: invalid value: byte array, expected a string"},
            {"lone 0xff", str("\xff"),
             "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
            {"ends inside a 2-byte sequence", str("ab\xc3"),
             "error: string found to be invalid utf8: incomplete utf-8 byte sequence from index 2"},
            {"ends inside a 3-byte sequence", str("a\xe2\x82"),
             "error: string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
            {"bad second byte", str("\xe2\x28\xa1"),
             "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
            {"bad third byte", str("x\xe2\x82\x28"),
             "error: string found to be invalid utf8: invalid utf-8 sequence of 2 bytes from index 1"},
            {"bad fourth byte", str("\xf0\x90\x80\x28"),
             "error: string found to be invalid utf8: invalid utf-8 sequence of 3 bytes from index 0"},
            {"surrogate", str("\xed\xa0\x80"),
             "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
            {"overlong", str("\xc0\x80"),
             "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
            {"above U+10FFFF", str("\xf4\x90\x80\x80"),
             "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
            {"nil", nil(), "error: invalid type: unit value, expected a string"},
            {"integer", u(5), "error: invalid type: integer `5`, expected a string"},
            {"array", arr(str("a")), "error: invalid type: sequence, expected a string"},
            {"map", map(str("a"), nil()), "error: invalid type: map, expected a string"},
            {"ext", ext(1, "ab"), "error: invalid type: newtype struct, expected a string"},
            {"array 32 with its count cut", raw({0xdd, 0, 0}), "error: IO error while reading data: failed to fill whole buffer"},
            {"reserved", raw({0xc1}), "error: wrong msgpack marker Reserved"},
            {"str 8 shorter than declared", raw({0xd9, 5, 'a', 'b'}),
             "error: IO error while reading data: unexpected end of file"},
            {"str 16 count cut after one byte", raw({0xda, 0}),
             "error: IO error while reading data: failed to fill whole buffer"},
        },
        [](const Bytes& b) { return run(b, [](MessageReader& r) { return r.read_text(); }); });
}

// skip_value must consume one complete value of any kind, nested containers and exts included, and
// must not check that string bytes are UTF-8.
TEST(MsgpackReaderSkip, ConsumesExactlyOneValue) {
    const std::vector<std::pair<const char*, Bytes>> values = {
        {"nil", nil()},
        {"true", t()},
        {"fixint", u(7)},
        {"negative fixint", negfix(-5)},
        {"u64", u64(1)},
        {"i16", i16(-300)},
        {"f32", f32(1.5f)},
        {"f64", f64(2.5)},
        {"str with invalid UTF-8", str("\xff\xfe")},
        {"str 32", str32("abc")},
        {"bin 16", raw({0xc5, 0, 2, 1, 2})},
        {"fixext 1", ext(3, "a")},
        {"fixext 16", ext(3, std::string(16, 'z'))},
        {"ext 8", ext(-1, "abc")},
        {"ext 32 empty", raw({0xc9, 0, 0, 0, 0, 7})},
        {"array of maps and texts", arr(map(str("k"), arr(u(1), str("v"))), str("x"), nil())},
        {"map 16", raw({0xde, 0, 1, 0xa1, 'k', 0x90})},
        {"array 32", raw({0xdd, 0, 0, 0, 2, 1, 2})},
    };
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name);
        // The appended 0x2a is a positive fixint, so reading it as the next marker shows that
        // skipping stopped exactly where the value ends.
        const Bytes bytes = cat(value, raw({0x2a}));
        ExactBuffer buf(bytes);
        MessageReader reader(buf.data.get(), buf.size);
        ASSERT_TRUE(reader.skip_value());
        // Any nesting levels taken while skipping containers must be given back once the skip is
        // done.
        EXPECT_EQ(reader.budget(), MessageReader::kNestingBudget);
        auto next = reader.read_marker();
        ASSERT_TRUE(next);
        EXPECT_EQ(*next, 0x2a);
    }
}

// Skipping fails on a reserved byte even when it is nested in an array. A container that declares
// more items than the input holds fails at the next missing marker, a fixext without its type byte
// fails as a data read, and a cut payload fails with "unexpected end of file".
TEST(MsgpackReaderSkip, Failures) {
    run_table(
        {
            {"reserved", raw({0xc1}), "error: wrong msgpack marker Reserved"},
            {"reserved inside an array", arr(u(1), raw({0xc1})), "error: wrong msgpack marker Reserved"},
            {"array longer than the input", raw({0x92, 0x01}),
             "error: IO error while reading marker: failed to fill whole buffer"},
            {"map missing its last value", raw({0x81, 0xa1, 'k'}),
             "error: IO error while reading marker: failed to fill whole buffer"},
            {"fixext without its type byte", raw({0xd4}),
             "error: IO error while reading data: failed to fill whole buffer"},
            {"fixext payload cut", raw({0xd5, 1, 0}), "error: IO error while reading data: unexpected end of file"},
            {"u32 cut", raw({0xce, 0, 0}), "error: IO error while reading data: failed to fill whole buffer"},
            {"bin 8 payload cut", raw({0xc4, 3, 1}), "error: IO error while reading data: unexpected end of file"},
        },
        [](const Bytes& b) {
            // skip_value yields no value to render, so success is turned into true and a failure
            // passes its error through to run.
            return run(b, [](MessageReader& r) -> tarvelo::Result<bool, DecodeError> {
                auto s = r.skip_value();
                if (!s) return tarvelo::Err{s.error()};
                return true;
            });
        });
}

// The depth cases go through a record in map form whose unknown key holds
// the nested value: the record is the first level.
TEST(MsgpackReaderNesting, BudgetOf1024Levels) {
    // The record takes one level, so with a budget of 1024 it plus 1022 arrays passes and it plus
    // 1023 fails. A fixext costs a level just as a container does, so 1021 arrays around one is
    // the most that passes. Each 0x81 0xa0 pair is a one-entry map with an empty-string key, and
    // the maps hit the same 1022 limit.
    const auto with_unknown = [](const Bytes& value) { return map(str("x"), value, str("handle"), u(5)); };
    run_table(
        {
            {"1022 arrays", with_unknown(nested_arrays(1022)), "ok"},
            {"1023 arrays", with_unknown(nested_arrays(1023)), "depth limit exceeded"},
            {"1021 arrays around a fixext", with_unknown(nested_arrays(1021, ext(1, "a"))), "ok"},
            {"1022 arrays around a fixext", with_unknown(nested_arrays(1022, ext(1, "a"))), "depth limit exceeded"},
            {"1022 maps", with_unknown(cat(repeat(raw({0x81, 0xa0}), 1022), nil())), "ok"},
            {"1023 maps", with_unknown(cat(repeat(raw({0x81, 0xa0}), 1023), nil())), "depth limit exceeded"},
            // Levels are given back: siblings do not add up.
            {"two siblings of 1000", map(str("a"), nested_arrays(1000), str("b"), nested_arrays(1000), u(0), u(5)),
             "ok"},
        },
        [](const Bytes& b) { return outcome<HandleMessage>(b); });

    // Checking the debug text confirms the error is the DepthLimitExceeded kind and not a Syntax
    // error with the same message.
    const Bytes deep = with_unknown(nested_arrays(1023));
    auto r = decode<HandleMessage>(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), "DepthLimitExceeded");
}

// After a record that skips a nested unknown value, the budget is back at its full value and every
// byte has been consumed.
TEST(MsgpackReaderNesting, BudgetIsRestoredAfterARecord) {
    const Bytes bytes = map(str("x"), arr(arr(nil())), str("handle"), u(5));
    ExactBuffer buf(bytes);
    MessageReader reader(buf.data.get(), buf.size);
    ASSERT_TRUE(HandleMessage::deserialize(reader));
    EXPECT_EQ(reader.budget(), MessageReader::kNestingBudget);
    EXPECT_EQ(reader.position(), bytes.size());
}

// A null pointer with size zero must fail at the first marker read without being read through.
TEST(MsgpackReaderInput, EmptyInputIsNeverDereferenced) {
    auto r = tarvelo::mp::decode_message<HandleMessage>(nullptr, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "IO error while reading marker: failed to fill whole buffer");
}

// Only one message is decoded, so the reserved byte and whatever follows it are never looked at;
// the single-element array form gives handle 5.
TEST(MsgpackReaderInput, TrailingBytesAreIgnored) {
    auto r = decode<HandleMessage>(cat(arr(u(5)), raw({0xc1, 0xff, 0x00})));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->handle, 5u);
}

// Declared lengths far beyond the input fail at once, without reserving
// memory for what they claim.
TEST(MsgpackReaderInput, HugeDeclaredLengthsFailCheaply) {
    using tarvelo::ChannelDispatchMessage;
    // The ten payload bytes keep the input non-empty while leaving it far short of the declared
    // size.
    const Bytes ten = raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    run_table(
        {
            {"str 32 topic of 4 GiB",
             cat(array_header(5), u(1), str("c"), str("{}"), raw({0xdb, 0xff, 0xff, 0xff, 0xff}), ten),
             "IO error while reading data: unexpected end of file"},
            {"bin 32 record of 4 GiB", cat(raw({0xc6, 0xff, 0xff, 0xff, 0xff}), ten),
             "IO error while reading data: unexpected end of file"},
            {"array 32 record of 4 G elements", cat(raw({0xdd, 0xff, 0xff, 0xff, 0xff}), u(1)),
             "IO error while reading marker: failed to fill whole buffer"},
            {"map 32 of 4 G entries under an unknown key",
             cat(map_header(1), str("x"), raw({0xdf, 0xff, 0xff, 0xff, 0xff}), ten),
             "IO error while reading marker: failed to fill whole buffer"},
            {"ext 32 of 4 GiB under an unknown key", cat(map_header(1), str("x"), raw({0xc9, 0xff, 0xff, 0xff, 0xff, 1}), ten),
             "IO error while reading data: unexpected end of file"},
        },
        [](const Bytes& b) { return outcome<ChannelDispatchMessage>(b); });
}

// Every proper prefix of a valid message fails with an error, and the
// exact-size buffers let the sanitizer catch any read past the end.
TEST(MsgpackReaderInput, EveryPrefixOfAValidMessageFails) {
    using namespace tarvelo;
    // Map-form record with five string fields, nested inside the array-form fixture below.
    const Bytes endpoint = map(str("uuid"), str("u"), str("name"), str("n"), str("channel_name"), str("c"),
                               str("channel_id"), str("i"), str("endpoint_id"), str("e"));
    // Mixes booleans, a str8 and a str16 with a map whose keys are integers, so the prefixes cut
    // through several encodings.
    const Bytes kzl = arr(t(), f(), t(), str8("C:\\inst"), str16("wd"),
                          map(u(0), str("p"), u(1), str("1.0"), u(2), str("co"), u(3), str("rv")));
    const Bytes options = arr(str("uuid"), str(""), str("v"), str("localhost"), i32(-1), str("--a"),
                              map(str("WindowClass"), nil()), kzl, u16(3));
    // Entry k here decodes fixtures[k] below, so both lists must keep the same order.
    const std::vector<std::pair<const char*, std::function<std::string(const Bytes&)>>> messages = {
        {"dispatch", [](const Bytes& b) { return outcome<ChannelDispatchMessage>(b); }},
        {"to endpoint", [](const Bytes& b) { return outcome<ChannelDispatchToEndpointMessage>(b); }},
        {"connect", [](const Bytes& b) { return outcome<RuntimeConnectMessage>(b); }},
    };
    // The first fixture is in map form and includes an unknown "skipped" key holding an ext and a
    // float, so its prefixes also cut through skipped data; the others are in array form and nest
    // the records above.
    const std::vector<Bytes> fixtures = {
        map(str("handle"), u64(9), str("client_id"), bin("c"), str("payload_json"), str32("{}"), str("topic"),
            str("t"), str("is_null"), f(), str("skipped"), arr(ext(1, "abcd"), f64(1))),
        arr(i64(1), endpoint, str("s"), str("{}"), str("t"), t()),
        arr(options, str("1.2"), u64(UINT64_MAX)),
    };
    for (std::size_t k = 0; k < fixtures.size(); ++k) {
        SCOPED_TRACE(messages[k].first);
        const Bytes& whole = fixtures[k];
        // The whole message must decode first, so that each failing prefix below fails only
        // because it is cut short.
        ASSERT_EQ(messages[k].second(whole), "ok");
        // Every length from 0 up to one byte short of the whole message is tried, the empty prefix
        // included.
        for (std::size_t n = 0; n < whole.size(); ++n) {
            const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_NE(messages[k].second(prefix), "ok") << "prefix of " << n << " bytes";
        }
    }
}

}  // namespace
