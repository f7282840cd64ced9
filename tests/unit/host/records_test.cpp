/*
 * Checks that the host record decoders accept every supported MessagePack encoding of each record
 * and reject malformed input with exact error text. Inputs are built with the mpb helpers (arr,
 * map, str, bin, u and others) and passed to decode<T>. Each result is compared either with an
 * expected record or with the error's display text, and with its debug text when one is given. Two
 * table helpers, expect_all_decode_to and expect_errors, run each named case under SCOPED_TRACE so
 * that a failure reports which form broke. The reply-block tests also build a length-prefixed
 * buffer and read it through read_reply_block at a chosen offset.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/records.h"
#include "support/decode_util.h"
#include "support/mp_bytes.h"

namespace {

using namespace mpb;
using namespace tarvelo;

// One negative case: a trace name, the input bytes and the display text the decoder must produce.
struct ErrorCase {
    const char* name;
    Bytes bytes;
    std::string display;
    std::string debug = {};  // checked when given
};

// Requires every case to fail decoding as T. ASSERT_FALSE returns from the whole helper, so the
// first case that unexpectedly decodes also skips every case after it, and r.error() is never
// reached on a success.
template <class T>
void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode<T>(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.display);
        // An empty debug string means the debug text is not compared, so a case cannot demand an
        // empty debug text.
        if (!c.debug.empty()) EXPECT_EQ(r.error().debug(), c.debug);
    }
}

// Decodes each named byte form as T and compares it with the same expected value, so one record
// can be pinned against many encodings. On a decode failure the display text is streamed into the
// assertion message, and ASSERT_TRUE ends the loop at that form.
template <class T>
void expect_all_decode_to(const T& expected, const std::vector<std::pair<const char*, Bytes>>& forms) {
    for (const auto& [name, bytes] : forms) {
        SCOPED_TRACE(name);
        auto r = decode<T>(bytes);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, expected);
    }
}

// ---------------------------------------------------------------------------
// ChannelDispatchMessage: the record rule in all its forms

const ChannelDispatchMessage kDispatch{5, "client-1", "{\"a\":1}", "greet", true};

// Accepted forms: a positional array, a map keyed by field name in any order, a map keyed by field
// index, bin-typed keys, and maps whose unknown keys hold values of any type. A signed 64-bit
// handle, a bin topic and a 16-bit array header are also accepted. Trailing bytes after the record
// are ignored, even ones that would be invalid on their own, so decoding stops after one value.
TEST(ChannelDispatchMessageDecode, EveryFormGivesTheSameRecord) {
    // Each part is built once and reused so that every form carries byte-identical field
    // encodings. n is true to match kDispatch.is_null.
    const Bytes h = u(5), c = str("client-1"), p = str("{\"a\":1}"), tp = str("greet"), n = t();
    // The index form shows the key order: 0 handle, 1 client_id, 2 payload_json, 3 topic, 4
    // is_null. In the unknown-keys form, the integer keys 5 and 99 fall outside that range and are
    // skipped together with their values, just like unknown names.
    expect_all_decode_to(
        kDispatch,
        {
            {"array", arr(h, c, p, tp, n)},
            {"map by name, shuffled", map(str("topic"), tp, str("is_null"), n, str("client_id"), c, str("handle"), h,
                                          str("payload_json"), p)},
            {"map by index", map(u(4), n, u(0), h, u(2), p, u(1), c, u(3), tp)},
            {"map with bin keys", map(bin("handle"), h, bin("client_id"), c, bin("payload_json"), p, bin("topic"), tp,
                                      bin("is_null"), n)},
            {"unknown keys skipped", map(str("extra"), arr(map(str("k"), arr(u(1))), str("x")), str("handle"), h,
                                         u(5), raw({0xc0}), str("client_id"), c, u(99), f64(1.5), str("payload_json"),
                                         p, str("topic"), tp, str("is_null"), n)},
            {"unknown keys holding ext, invalid UTF-8 and bin",
             map(str("e"), ext(1, "x"), str("s"), str("\xff"), str("b"), bin({1, 2}), str("handle"), h, str("client_id"),
                 c, str("payload_json"), p, str("topic"), tp, str("is_null"), n)},
            {"handle as int 64, topic as bin", arr(i64(5), c, p, bin("greet"), n)},
            {"map 16 and array 16 headers", cat(raw({0xdc, 0, 5}), h, c, p, tp, n)},
            {"trailing bytes, even 0xc1", cat(arr(h, c, p, tp, n), raw({0xc1, 0xc1}))},
        });
}

// Fixes the exact failure text for each way a ChannelDispatchMessage can be malformed. An array
// with too few elements reports "invalid length", while one with too many reports "array had
// incorrect length". The six-element case carries a malformed sixth element and still gets the
// length error, so the extra element is never parsed.
TEST(ChannelDispatchMessageDecode, Errors) {
    // Minimal valid values for each field, so that each case fails only on the part it changes.
    const Bytes h = u(5), c = str("c"), p = str("{}"), tp = str("t"), n = f();
    // Shared tail of the short-length messages; 5 is the number of elements the array form needs.
    const std::string len5 = "struct ChannelDispatchMessage with 5 elements";
    // Elements are read in order and the first bad one ends decoding: "first failing element wins"
    // is a two-element array, yet it reports the text handle rather than the short length. A
    // repeated key is reported as a duplicate before its second value is read, whether it repeats
    // by name or by index. Key names are case-sensitive, so Topic is skipped as unknown. A bare
    // bin is read as a sequence of byte integers: byte 7 becomes the handle and byte 65 then fails
    // as client_id.
    expect_errors<ChannelDispatchMessage>({
        {"empty input", {}, "IO error while reading marker: failed to fill whole buffer",
         R"(InvalidMarkerRead(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))"},
        {"array of 4", arr(h, c, p, tp), "invalid length 4, expected " + len5,
         "Syntax(\"invalid length 4, expected " + len5 + "\")"},
        {"empty array", arr(), "invalid length 0, expected " + len5},
        {"array of 6, sixth malformed", cat(array_header(6), h, c, p, tp, n, raw({0xc1})),
         "array had incorrect length, expected 5", "LengthMismatch(5)"},
        {"first failing element wins", arr(str("x"), u(1)), "wrong msgpack marker FixStr(1)"},
        {"key int 8 holding 1", map(i8(1), c), "invalid type: integer `1`, expected field identifier"},
        {"key -1", map(negfix(-1), c), "invalid type: integer `-1`, expected field identifier"},
        {"key nil", map(nil(), c), "invalid type: unit value, expected field identifier"},
        {"key true", map(t(), c), "invalid type: boolean `true`, expected field identifier"},
        {"key float", map(f32(2.0f), c), "invalid type: floating point `2.0`, expected field identifier"},
        {"key array", map(arr(), c), "invalid type: sequence, expected field identifier"},
        {"key map", map(map(), c), "invalid type: map, expected field identifier"},
        {"key ext", map(ext(1, "ab"), c), "invalid type: newtype struct, expected field identifier"},
        {"key reserved", map(raw({0xc1}), c), "wrong msgpack marker Reserved"},
        {"key Topic names no field", map(str("handle"), h, str("client_id"), c, str("payload_json"), p, str("Topic"), tp,
                                         str("is_null"), n),
         "missing field `topic`", "Syntax(\"missing field `topic`\")"},
        {"handle twice, second malformed", map(str("handle"), h, str("handle"), raw({0xc1})), "duplicate field `handle`"},
        {"handle twice by name and index", map(str("handle"), h, u(0), h), "duplicate field `handle`"},
        {"no topic and no is_null", map(str("handle"), h, str("client_id"), c, str("payload_json"), p),
         "missing field `topic`"},
        {"handle -1", arr(negfix(-1), c, p, tp, n), "invalid value: integer `-1`, expected u64"},
        {"handle nil", arr(nil(), c, p, tp, n), "invalid type: unit value, expected u64"},
        {"handle float 1", arr(f64(1), c, p, tp, n), "invalid type: floating point `1.0`, expected u64"},
        {"handle text of 1", arr(str("5"), c, p, tp, n), "wrong msgpack marker FixStr(1)"},
        {"handle text of 3", arr(str("abc"), c, p, tp, n), "wrong msgpack marker FixStr(3)", "TypeMismatch(FixStr(3))"},
        {"topic bin not UTF-8", arr(h, c, p, bin({0xff}), n), "invalid value: byte array, expected a string"},
        {"topic fixstr 0xff", arr(h, c, p, str("\xff"), n),
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0",
         "Utf8Error(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
        {"topic ends inside a sequence", arr(h, c, p, str("ab\xc3"), n),
         "string found to be invalid utf8: incomplete utf-8 byte sequence from index 2",
         "Utf8Error(Utf8Error { valid_up_to: 2, error_len: None })"},
        {"is_null 0", arr(h, c, p, tp, u(0)), "invalid type: integer `0`, expected a boolean"},
        {"is_null text", arr(h, c, p, tp, str("true")), "wrong msgpack marker FixStr(4)"},
        {"empty bin", bin(std::string_view{}), "invalid length 0, expected " + len5},
        {"bin 7, 65", bin({7, 65}), "invalid type: integer `65`, expected a string"},
        {"bin 7 alone", bin({7}), "invalid length 1, expected " + len5},
        {"text abc", str("abc"), "invalid type: string \"abc\", expected struct ChannelDispatchMessage",
         R"(Syntax("invalid type: string \"abc\", expected struct ChannelDispatchMessage"))"},
        {"text not UTF-8", str("a\xff"), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"nil", nil(), "invalid type: unit value, expected struct ChannelDispatchMessage"},
        {"false", f(), "invalid type: boolean `false`, expected struct ChannelDispatchMessage"},
        {"integer -5", negfix(-5), "invalid type: integer `-5`, expected struct ChannelDispatchMessage"},
        {"float 32", f32(2.5f), "invalid type: floating point `2.5`, expected struct ChannelDispatchMessage"},
        {"float 64 cut", raw({0xcb, 0, 0}), "IO error while reading data: failed to fill whole buffer"},
        {"ext 8", raw({0xc7, 200}), "invalid type: newtype struct, expected struct ChannelDispatchMessage"},
        {"ext 16 count cut", raw({0xc8, 0}), "IO error while reading data: failed to fill whole buffer"},
        {"reserved", raw({0xc1}), "wrong msgpack marker Reserved", "TypeMismatch(Reserved)"},
        {"str 8 longer than the input", arr(h, raw({0xd9, 20, 'a'})), "IO error while reading data: unexpected end of file"},
        {"key str 16 count cut", raw({0x81, 0xda, 0x00}), "IO error while reading data: failed to fill whole buffer"},
        {"map with fewer entries than declared", raw({0x82, 0x00, 0x05}),
         "IO error while reading marker: failed to fill whole buffer"},
    });
}

// ---------------------------------------------------------------------------
// The other channel records

const EndpointId kEndpoint{"u-1", "app", "chan", "chan-id", "ep-1"};

// Encodes an EndpointId positionally in the order uuid, name, channel_name, channel_id,
// endpoint_id, which the array form of EndpointId requires.
Bytes endpoint_array(const EndpointId& e) {
    return arr(str(e.uuid), str(e.name), str(e.channel_name), str(e.channel_id), str(e.endpoint_id));
}

// The nested destination decodes from either an array or a map, whatever the form of the outer
// record. Each nested record therefore picks its own form independently.
TEST(ChannelDispatchToEndpointMessageDecode, DestinationInEitherForm) {
    const ChannelDispatchToEndpointMessage expected{7, kEndpoint, "src", "null", "act", false};
    // A single map mixes name keys with index key 0 for uuid, so both key kinds are allowed within
    // one record.
    const Bytes dest_map = map(str("endpoint_id"), str("ep-1"), str("channel_id"), str("chan-id"), u(0), str("u-1"),
                               str("name"), str("app"), str("channel_name"), str("chan"));
    expect_all_decode_to(
        expected,
        {
            {"array, destination array", arr(u(7), endpoint_array(kEndpoint), str("src"), str("null"), str("act"), f())},
            {"map, destination map", map(str("is_null"), f(), str("destination"), dest_map, str("handle"), u(7),
                                         str("source"), str("src"), str("payload_json"), str("null"), str("topic"),
                                         str("act"))},
            {"array, destination map", arr(u(7), dest_map, str("src"), str("null"), str("act"), f())},
        });
}

// In "bin 7, 65" the byte 65 lands on destination, and an integer is not an EndpointId. A
// six-element destination fails on its own length before the outer array's shortness is reached.
// Because keys match exactly, channelName is skipped and channel_name is reported missing.
TEST(ChannelDispatchToEndpointMessageDecode, Errors) {
    const Bytes five = endpoint_array(kEndpoint);
    expect_errors<ChannelDispatchToEndpointMessage>({
        {"bin 7, 65", bin({7, 65}), "invalid type: integer `65`, expected struct EndpointId"},
        {"array of 5", arr(u(1), five, str("s"), str("p"), str("t")),
         "invalid length 5, expected struct ChannelDispatchToEndpointMessage with 6 elements"},
        {"destination of six texts", arr(u(1), arr(str("a"), str("b"), str("c"), str("d"), str("e"), str("f"))),
         "array had incorrect length, expected 5"},
        {"destination keyed channelName",
         arr(u(1), map(str("uuid"), str("u"), str("name"), str("n"), str("channelName"), str("c"), str("channel_id"),
                          str("i"), str("endpoint_id"), str("e"))),
         "missing field `channel_name`"},
        {"destination nil", arr(u(1), nil()), "invalid type: unit value, expected struct EndpointId"},
        {"destination bin", arr(u(1), bin({65})), "invalid type: integer `65`, expected a string"},
    });
}

// Covers three smaller records: a map with shuffled name keys; a bin client id, which is accepted
// where a string is expected; and an index-keyed map listing index 1 before index 0, with a u8
// handle of 255 and an empty provider name.
TEST(ChannelRecordsDecode, ConnectDisconnectCreate) {
    auto connect = decode<ConnectToProviderMessage>(map(str("wait"), t(), str("provider_name"), str("p"), str("handle"), u(3)));
    ASSERT_TRUE(connect);
    EXPECT_EQ(*connect, (ConnectToProviderMessage{3, "p", true}));
    auto disconnect = decode<DisconnectFromProviderMessage>(arr(u(3), bin("cid")));
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(*disconnect, (DisconnectFromProviderMessage{3, "cid"}));
    auto create = decode<CreateChannelProviderMessage>(map(u(1), str(""), u(0), u8(255)));
    ASSERT_TRUE(create);
    EXPECT_EQ(*create, (CreateChannelProviderMessage{255, ""}));

    EXPECT_EQ(outcome<ConnectToProviderMessage>(arr()),
              "invalid length 0, expected struct ConnectToProviderMessage with 3 elements");
    EXPECT_EQ(outcome<DisconnectFromProviderMessage>(arr(u(1))),
              "invalid length 1, expected struct DisconnectFromProviderMessage with 2 elements");
    // Three elements against two fields gives the too-long error, even though the extra element is
    // only nil.
    EXPECT_EQ(outcome<CreateChannelProviderMessage>(arr(u(1), str("a"), nil())), "array had incorrect length, expected 2");
    EXPECT_EQ(outcome<ConnectToProviderMessage>(nil()), "invalid type: unit value, expected struct ConnectToProviderMessage");
    EXPECT_EQ(outcome<DisconnectFromProviderMessage>(nil()),
              "invalid type: unit value, expected struct DisconnectFromProviderMessage");
    EXPECT_EQ(outcome<CreateChannelProviderMessage>(ext(1, "a")),
              "invalid type: newtype struct, expected struct CreateChannelProviderMessage");
    // wait has no default, so leaving it out of the map form fails.
    EXPECT_EQ(outcome<ConnectToProviderMessage>(map(str("handle"), u(1), str("provider_name"), str("p"))),
              "missing field `wait`");

    // The payload of provider_name cut short in the map form.
    auto cut = decode<CreateChannelProviderMessage>(cat(map_header(2), str("handle"), u(1), str("provider_name"),
                                                        raw({0xa5, 'a', 'b'})));
    // The provider_name value claims more bytes than the input holds. The read fails partway
    // through the data, so the debug kind is InvalidDataRead with UnexpectedEof rather than a
    // marker error.
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().display(), "IO error while reading data: unexpected end of file");
    EXPECT_EQ(cut.error().debug(), "InvalidDataRead(Kind(UnexpectedEof))");
}

// ---------------------------------------------------------------------------
// HandleMessage

TEST(HandleMessageDecode, Forms) {
    // A single-field record still follows the array and map rules, and a signed int 8 holding 5 is
    // accepted as the unsigned handle.
    const HandleMessage five{5};
    expect_all_decode_to(five, {
                                   {"array", arr(u(5))},
                                   {"map by name", map(str("handle"), u(5))},
                                   {"map by index", map(u(0), u(5))},
                                   {"int 8 holding 5", arr(i8(5))},
                               });
    // Unlike an array with extra elements, a bin with extra bytes decodes: the first byte becomes
    // the handle, and bytes 8 and 9 raise no length error.
    expect_all_decode_to(HandleMessage{7}, {{"bin 7, 8, 9", bin({7, 8, 9})}});
    // Bin bytes are read as unsigned, so byte 200 gives handle 200.
    expect_all_decode_to(HandleMessage{200}, {{"bin byte above 127", bin({200})}});
}

// Index key 1 is outside the single field's range and is skipped, which leaves handle missing. An
// int 8 of -1 fails on its value rather than its type, so signed markers are accepted only for
// non-negative values.
TEST(HandleMessageDecode, Errors) {
    expect_errors<HandleMessage>({
        {"handle twice", map(str("handle"), u(5), str("handle"), u(5)), "duplicate field `handle`"},
        {"only key 1", map(u(1), u(5)), "missing field `handle`"},
        {"array of two", arr(u(5), u(6)), "array had incorrect length, expected 1"},
        {"empty array", arr(), "invalid length 0, expected struct HandleMessage with 1 element"},
        {"empty bin", bin(std::string_view{}), "invalid length 0, expected struct HandleMessage with 1 element"},
        {"text", str("x"), "invalid type: string \"x\", expected struct HandleMessage"},
        {"handle -1", arr(i8(-1)), "invalid value: integer `-1`, expected u64"},
    });
}

// ---------------------------------------------------------------------------
// RuntimeConnectMessage

Bytes options_array() {
    // Nine positional RuntimeOptions fields. The Forms test reads uuid from the first element and
    // port 9696 from the fifth.
    return arr(str("uuid-1"), str("x"), str("21.0"), str("localhost"), u(9696), str(""), u(0), nil(), u(1));
}

TEST(RuntimeConnectMessageDecode, Forms) {
    // A runtime_ptr of UINT64_MAX checks that the full unsigned 64-bit range reaches the field
    // unchanged.
    auto r = decode<RuntimeConnectMessage>(arr(options_array(), str("1.0.0"), u64(UINT64_MAX)));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->version, "1.0.0");
    EXPECT_EQ(r->runtime_ptr, UINT64_MAX);
    EXPECT_EQ(r->runtime_options.uuid, "uuid-1");
    EXPECT_EQ(r->runtime_options.port, 9696);
    EXPECT_TRUE(r->runtime_options.runtime_connect_options.non_persistent());

    // The map form with a bin version must produce nested options equal to those from the array
    // form, compared as whole RuntimeOptions values.
    auto m = decode<RuntimeConnectMessage>(
        map(str("runtime_ptr"), u(0), str("version"), bin("v"), str("runtime_options"), options_array()));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->runtime_options, r->runtime_options);
    EXPECT_EQ(m->version, "v");
    EXPECT_EQ(m->runtime_ptr, 0u);
}

// "runtime_ptr twice" reaches the duplicate through index key 2 after the name key. In "bin 7" the
// first byte is checked against RuntimeOptions and fails as an integer.
TEST(RuntimeConnectMessageDecode, Errors) {
    expect_errors<RuntimeConnectMessage>({
        {"no version, no runtime_ptr", map(str("runtime_options"), options_array()), "missing field `version`"},
        {"empty array", arr(), "invalid length 0, expected struct RuntimeConnectMessage with 3 elements"},
        {"array of 2", arr(options_array(), str("v")), "invalid length 2, expected struct RuntimeConnectMessage with 3 elements"},
        {"array of 4", arr(options_array(), str("v"), u(1), u(2)), "array had incorrect length, expected 3"},
        {"runtime_ptr twice", map(str("runtime_ptr"), u(1), u(2), u(1)), "duplicate field `runtime_ptr`"},
        {"runtime_ptr -1", arr(options_array(), str("v"), negfix(-1)), "invalid value: integer `-1`, expected u64"},
        {"empty bin", bin(std::string_view{}), "invalid length 0, expected struct RuntimeConnectMessage with 3 elements"},
        {"bin 7", bin({7}), "invalid type: integer `7`, expected struct RuntimeOptions"},
        {"true", t(), "invalid type: boolean `true`, expected struct RuntimeConnectMessage"},
    });
}

// ---------------------------------------------------------------------------
// DesktopLaunchManifestMessage

Bytes kzl_array() {
    // Six positional launcher options: no_ui is the first, install_directory the fourth, and the
    // nested four-element array is the cache key, whose last text is runtime_version.
    return arr(t(), f(), f(), str("C:\\kzl"), str(""), arr(str("prod"), str("1.0"), str("co"), str("21")));
}

// kzl_options may be left out of a map or given as nil in an array, and both give std::nullopt.
// The array form still needs all three elements, as the "invalid length 2" case in the errors test
// below shows.
TEST(DesktopLaunchManifestMessageDecode, LauncherOptionsAreOptional) {
    auto no_kzl = decode<DesktopLaunchManifestMessage>(map(str("handle"), u(1), str("manifest_url"), str("https://m")));
    ASSERT_TRUE(no_kzl) << no_kzl.error().display();
    EXPECT_EQ(*no_kzl, (DesktopLaunchManifestMessage{1, "https://m", std::nullopt}));

    auto nil_kzl = decode<DesktopLaunchManifestMessage>(arr(u(1), str("https://m"), nil()));
    ASSERT_TRUE(nil_kzl) << nil_kzl.error().display();
    EXPECT_FALSE(nil_kzl->kzl_options.has_value());

    auto with_kzl = decode<DesktopLaunchManifestMessage>(
        map(str("kzl_options"), kzl_array(), str("manifest_url"), str(""), str("handle"), u(0)));
    ASSERT_TRUE(with_kzl) << with_kzl.error().display();
    ASSERT_TRUE(with_kzl->kzl_options.has_value());
    EXPECT_TRUE(with_kzl->kzl_options->no_ui);
    EXPECT_EQ(with_kzl->kzl_options->install_directory, "C:\\kzl");
    EXPECT_EQ(with_kzl->kzl_options->cache_key.runtime_version, "21");
}

// The optional field is still checked for duplicates when both values are nil. In the bin case
// with bytes 1, 2, 3, byte 2 is read as manifest_url and fails as a non-string before the length
// matters.
TEST(DesktopLaunchManifestMessageDecode, Errors) {
    const std::string len3 = "struct DesktopLaunchManifestMessage with 3 elements";
    expect_errors<DesktopLaunchManifestMessage>({
        {"array of integer and text", arr(u(1), str("u")), "invalid length 2, expected " + len3},
        {"kzl_options twice as nil", map(str("kzl_options"), nil(), str("kzl_options"), nil()),
         "duplicate field `kzl_options`"},
        {"no manifest_url", map(str("handle"), u(1), str("kzl_options"), nil()), "missing field `manifest_url`"},
        {"kzl_options of the wrong kind", arr(u(1), str("u"), u(3)), "invalid type: integer `3`, expected struct KzlOptions"},
        {"empty bin", bin(std::string_view{}), "invalid length 0, expected " + len3},
        {"bin of one byte", bin({1}), "invalid length 1, expected " + len3},
        {"bin of two bytes", bin({1, 2, 3}), "invalid type: integer `2`, expected a string"},
        {"float", f64(0.25), "invalid type: floating point `0.25`, expected struct DesktopLaunchManifestMessage"},
    });
}

// ---------------------------------------------------------------------------
// EndpointId

TEST(EndpointIdDecode, FormsAndErrors) {
    // The index form lists keys from 4 down to 0, so the order of index keys is irrelevant.
    expect_all_decode_to(kEndpoint, {
                                        {"array", endpoint_array(kEndpoint)},
                                        {"map by index", map(u(4), str("ep-1"), u(3), str("chan-id"), u(2),
                                                             str("chan"), u(1), str("app"), u(0), str("u-1"))},
                                    });
    // A bare bin fails on its first byte because uuid expects a string. An empty bin fails on
    // length, just as an empty array does.
    expect_errors<EndpointId>({
        {"array of 4", arr(str("a"), str("b"), str("c"), str("d")), "invalid length 4, expected struct EndpointId with 5 elements"},
        {"empty bin", bin(std::string_view{}), "invalid length 0, expected struct EndpointId with 5 elements"},
        {"bin", bin({65}), "invalid type: integer `65`, expected a string"},
        {"uuid twice", map(str("uuid"), str("a"), str("uuid"), str("a")), "duplicate field `uuid`"},
        {"map without endpoint_id",
         map(str("uuid"), str("u"), str("name"), str("n"), str("channel_name"), str("c"), str("channel_id"), str("i")),
         "missing field `endpoint_id`"},
        {"integer", u(9), "invalid type: integer `9`, expected struct EndpointId"},
    });
}

// debug() wraps each field in quotes and escapes the quote, backslash, newline and tab characters,
// while the UTF-8 bytes of a non-ASCII character pass through unchanged.
TEST(EndpointIdDebug, QuotesEachText) {
    EXPECT_EQ(EndpointId{}.debug(),
              R"(EndpointId { uuid: "", name: "", channel_name: "", channel_id: "", endpoint_id: "" })");
    const EndpointId id{"u", "say \"hi\"\nbye", "c\\d", "tab\there", "\xc3\xa9"};
    EXPECT_EQ(id.debug(),
              R"(EndpointId { uuid: "u", name: "say \"hi\"\nbye", channel_name: "c\\d", channel_id: "tab\there", )"
              "endpoint_id: \"\xc3\xa9\" }");
    // The string is prefilled so the check shows that fmt_debug appends after existing content
    // rather than replacing it.
    std::string out = "x=";
    id.fmt_debug(out);
    EXPECT_EQ(out, "x=" + id.debug());
    // clone() must produce a value equal to the original.
    EXPECT_EQ(id.clone(), id);
}

// ---------------------------------------------------------------------------
// ChannelMessageResponse and the reply block

// A reply block of `reply` whose length field says `declared`, placed
// `offset` bytes into the buffer.
Bytes block_of(const Bytes& reply, std::size_t declared, std::size_t offset = 0) {
    // Padding before the block. The reader is handed a pointer past it, so these bytes are never
    // read.
    Bytes out(offset, 0xee);
    // The 8-byte length field is written least significant byte first; for example, declared 14
    // gives 0e 00 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
    append_all(out, reply);
    return out;
}

// Places the block in an ExactBuffer and reads the reply starting offset bytes in. It returns "ok"
// on success and the display text on failure, so each case compares one string.
std::string reply_outcome(const Bytes& block, std::size_t offset = 0) {
    ExactBuffer buf(block);
    auto r = read_reply_block(buf.data.get() + offset);
    return r ? "ok" : r.error().display();
}

// The declared length covers the reply plus two extra bytes, yet the read succeeds. Bytes after
// the first value that still lie inside the declared length are therefore ignored, and the block
// may start at an unaligned address.
TEST(ReplyBlock, ReadsOneResponse) {
    const Bytes reply = arr(str("{\"x\":1}"), f(), t());
    // Unaligned on purpose: the block starts one byte into the buffer.
    const Bytes block = block_of(cat(reply, raw({0xc1, 0x00})), reply.size() + 2, 1);
    ExactBuffer buf(block);
    auto r = read_reply_block(buf.data.get() + 1);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, (ChannelMessageResponse{"{\"x\":1}", false, true}));

    // Compared with the array case above, this map shows that the field order is payload_json,
    // is_null, is_error.
    auto m = decode<ChannelMessageResponse>(map(str("is_error"), f(), str("is_null"), t(), str("payload_json"), str("")));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (ChannelMessageResponse{"", true, false}));
}

TEST(ReplyBlock, Errors) {
    const Bytes reply = arr(str("p"), f(), f());
    // A declared length of zero leaves nothing to read, so the first marker read fails.
    EXPECT_EQ(reply_outcome(block_of({}, 0)), "IO error while reading marker: failed to fill whole buffer");
    // The declared length ends the value early even when more bytes follow.
    EXPECT_EQ(reply_outcome(block_of(reply, 3)), "IO error while reading marker: failed to fill whole buffer");
    // Declared 3 is shorter than the encoded array, so the string's data runs past the declared
    // end and the failure is an end-of-file during the data read.
    EXPECT_EQ(reply_outcome(block_of(arr(str("abc")), 3)), "IO error while reading data: unexpected end of file");
    // Declares exactly the reply's size, so each case that uses it fails on content rather than on
    // the block length.
    const auto whole = [](const Bytes& r) { return block_of(r, r.size()); };
    // The is_null value is cut short within the reply itself, so the fault lies in the encoding,
    // not in the declared length.
    EXPECT_EQ(reply_outcome(whole(map(str("is_null"), raw({0xcd, 1})))),
              "IO error while reading data: failed to fill whole buffer");
    EXPECT_EQ(reply_outcome(whole(arr(str("p"), u(1), f()))), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(reply_outcome(whole(map(str("payload_json"), str("p"), str("is_null"), f()))), "missing field `is_error`");
    EXPECT_EQ(reply_outcome(whole(bin({65}))), "invalid type: integer `65`, expected a string");
    EXPECT_EQ(outcome<ChannelMessageResponse>(arr()), "invalid length 0, expected struct ChannelMessageResponse with 3 elements");
    EXPECT_EQ(outcome<ChannelMessageResponse>(str("")), "invalid type: string \"\", expected struct ChannelMessageResponse");

    // A null pointer gives an error rather than a result, and only its kind, InvalidMarkerRead, is
    // compared.
    auto null_block = read_reply_block(nullptr);
    ASSERT_FALSE(null_block);
    EXPECT_EQ(null_block.error().kind(), mp::DecodeError::Kind::InvalidMarkerRead);
}

}  // namespace
