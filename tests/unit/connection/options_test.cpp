/*
 * Tests the MessagePack decoding of the connection options: RuntimeOptions (nine fields, one of
 * them unnamed), PortDiscoveryMode, the RuntimeConnectOptions bit set, and KzlOptions with its
 * nested KzlCacheKey, plus their debug texts and KzlOptions' JSON form. Inputs are built with the
 * mpb byte helpers and decoded through decode<T> or outcome<T>. A struct may arrive as an array by
 * position, a map keyed by field index, or a map keyed by field name, while binary data given
 * where a struct belongs is read as a sequence of byte integers. Error texts are compared word for
 * word.
 */
#include "connection/options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/decode_util.h"
#include "support/mp_bytes.h"

namespace {

using namespace mpb;
using namespace tarvelo;

// One input and the outcome it must decode to.
struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;  // "ok" or the error's display text
};

// Runs each case through outcome<T> and compares the result with "ok" or with the error's display
// text.
template <class T>
void expect_outcomes(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome<T>(c.bytes), c.expected);
    }
}

// ---------------------------------------------------------------------------
// RuntimeOptions

const Bytes kCacheKey = arr(str("prod"), str("1.0"), str("co"), str("21"));
// A six-element KzlOptions array: three flags, the install and working directories, then the
// four-string cache key.
const Bytes kKzl = arr(t(), f(), f(), str("C:\\inst"), str("C:\\work"), kCacheKey);

// The nine fields by index; `kzl` stands at index 7.
Bytes options_array(const Bytes& kzl = nil()) {
    // Port 9696, port discovery index 1 (WindowClass) and connect options 1, so a decode shows
    // each field landing in its place.
    return arr(str("uuid-1"), str("second"), str("21.0.0"), str("localhost"), u(9696), str("--x"), u(1), kzl,
               u(1));
}

// The positional array, the index-keyed map and the name-keyed map must all decode to the same
// value.
TEST(RuntimeOptionsDecode, ArrayMapAndIndexFormsAgree) {
    auto a = decode<RuntimeOptions>(options_array());
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->uuid, "uuid-1");
    EXPECT_EQ(a->unnamed_1, "second");
    EXPECT_EQ(a->version, "21.0.0");
    EXPECT_EQ(a->host, "localhost");
    EXPECT_EQ(a->port, 9696);
    EXPECT_EQ(a->arguments, "--x");
    EXPECT_EQ(a->port_discovery_mode, PortDiscoveryMode::WindowClass);
    EXPECT_FALSE(a->kzl_options.has_value());
    EXPECT_EQ(a->runtime_connect_options.bits(), 1);

    // Keys run from 8 down to 0, so map order does not matter, and nil at index 7 leaves
    // kzl_options empty.
    auto by_index = decode<RuntimeOptions>(map(u(8), u(1), u(7), nil(), u(6), u(1), u(5), str("--x"),
                                               u(4), u(9696), u(3), str("localhost"), u(2), str("21.0.0"),
                                               u(1), str("second"), u(0), str("uuid-1")));
    ASSERT_TRUE(by_index) << by_index.error().display();
    EXPECT_EQ(*by_index, *a);

    // By name, without kzl_options, with skipped keys; the unnamed second
    // element has no name and may be left out.
    auto by_name = decode<RuntimeOptions>(map(str("runtime_connect_options"), u(1), str("extra"), map(str("k"), arr()),
                                              str("uuid"), str("uuid-1"), u(12), raw({0xc7, 1, 0, 0}), str("version"),
                                              str("21.0.0"), str("host"), str("localhost"), str("port"), u(9696),
                                              str("arguments"), str("--x"), str("port_discovery_mode"), str("WindowClass")));
    // The name-keyed map skips unknown keys, even an integer key whose value uses an extension
    // marker, and it reads the mode by name.
    ASSERT_TRUE(by_name) << by_name.error().display();
    // No name maps to index 1, so that field stays empty; the expected value clears it to match.
    RuntimeOptions expected = *a;
    expected.unnamed_1.clear();
    EXPECT_EQ(*by_name, expected);

    // With the six-element kzl array at index 7, kzl_options holds a value.
    auto with_kzl = decode<RuntimeOptions>(options_array(kKzl));
    ASSERT_TRUE(with_kzl) << with_kzl.error().display();
    ASSERT_TRUE(with_kzl->kzl_options.has_value());
    EXPECT_EQ(with_kzl->kzl_options->working_directory, "C:\\work");
}

TEST(RuntimeOptionsDecode, Errors) {
    // The ten-element case reuses these bytes after their first byte, the one-byte array header,
    // behind a new header of ten.
    const Bytes nine = options_array();
    const Bytes eight = arr(str("u"), str(""), str("v"), str("h"), u(1), str(""), u(0), nil());
    // A name-keyed map with every required field, leaving out kzl_options and the unnamed element,
    // plus one extra key and value, used to check which keys are skipped, duplicated or rejected.
    const auto named = [](const Bytes& extra_key, const Bytes& extra_value) {
        return map(str("uuid"), str("u"), str("version"), str("v"), str("host"), str("h"), str("port"), u(1),
                   str("arguments"), str(""), str("port_discovery_mode"), u(0), str("runtime_connect_options"),
                   u(0), extra_key, extra_value);
    };
    // Too many elements and too few are reported differently. A missing field is reported by the
    // first absent name in declared order, so uuid comes before port. The unnamed element's
    // duplicate prints an empty name. An unknown positive key is skipped, but a negative key is
    // rejected. A port must fit i32: 2^31 fails, while -1 decodes.
    expect_outcomes<RuntimeOptions>({
        {"ten elements", cat(array_header(10), Bytes(nine.begin() + 1, nine.end()), nil()),
         "array had incorrect length, expected 9"},
        {"eight elements", eight, "invalid length 8, expected struct RuntimeOptions with 9 elements"},
        {"empty array", arr(), "invalid length 0, expected struct RuntimeOptions with 9 elements"},
        {"no port", map(str("uuid"), str("u"), str("version"), str("v"), str("host"), str("h"), str("arguments"), str(""),
                        str("port_discovery_mode"), u(0), str("runtime_connect_options"), u(0)),
         "missing field `port`"},
        {"no uuid and no port", map(str("version"), str("v"), str("host"), str("h")), "missing field `uuid`"},
        {"host twice", named(str("host"), str("h")), "duplicate field `host`"},
        {"kzl_options twice", map(str("kzl_options"), nil(), str("kzl_options"), nil()), "duplicate field `kzl_options`"},
        {"unnamed element twice", map(u(1), str("a"), u(1), str("a")), "duplicate field ``"},
        {"key 12 skipped", named(u(12), arr(u(0), map())), "ok"},
        {"key extra skipped", named(str("extra"), ext(5, "abcd")), "ok"},
        {"key -1", named(negfix(-1), nil()), "invalid type: integer `-1`, expected field identifier"},
        {"port 2^31 as u32",
         arr(str("u"), str(""), str("v"), str("h"), u32(2147483648u), str(""), u(0), nil(), u(0)),
         "invalid value: integer `2147483648`, expected i32"},
        {"port -1", arr(str("u"), str(""), str("v"), str("h"), negfix(-1), str(""), u(0), nil(), u(0)), "ok"},
        {"bin 7", bin({7}), "invalid type: integer `7`, expected a string"},
        {"empty bin", bin(std::string_view{}), "invalid length 0, expected struct RuntimeOptions with 9 elements"},
        {"integer 5", u(5), "invalid type: integer `5`, expected struct RuntimeOptions"},
        {"kzl_options malformed", options_array(arr(t())), "invalid length 1, expected struct KzlOptions with 6 elements"},
    });
}

// ---------------------------------------------------------------------------
// PortDiscoveryMode

std::string mode_outcome(const Bytes& bytes) {
    ExactBuffer buf(bytes);
    mp::MessageReader reader(buf.data.get(), buf.size);
    // Reads one PortDiscoveryMode directly; a success returns its variant name, so success with
    // bytes left over is caught separately.
    auto r = deserialize_port_discovery_mode(reader);
    if (!r) return r.error().display();
    // The whole value must have been consumed.
    if (reader.position() != bytes.size()) return "left " + std::to_string(bytes.size() - reader.position()) + " bytes";
    return std::string(variant_name(*r));
}

TEST(PortDiscoveryModeDecode, AllForms) {
    // A mode decodes from its name as text or binary, from index 0 or 1 in any unsigned width, or
    // from a one-entry map whose value is nil. Names are case-sensitive, index 2 is out of range,
    // and signed integers are not identifiers, even an i8 holding 1. A binary name that is not
    // UTF-8 still reaches the unknown-variant error, while a text name that is not UTF-8 fails
    // outright. A map must have exactly one entry, and a non-nil value fails at its marker.
    const std::vector<Case> cases = {
        {"name", str("WindowClass"), "WindowClass"},
        {"bin name", bin("WindowClass"), "WindowClass"},
        {"index 1", u(1), "WindowClass"},
        {"index 1 as u64", u64(1), "WindowClass"},
        {"one-entry map from name", map(str("WindowClass"), nil()), "WindowClass"},
        {"one-entry map from index", map(u(1), nil()), "WindowClass"},
        {"one-entry map 16", raw({0xde, 0, 1, 0x01, 0xc0}), "WindowClass"},
        {"None by name", str("None"), "None"},
        {"None by index", u(0), "None"},
        {"None as one-entry map", map(str("None"), nil()), "None"},
        {"unknown name", str("Window"), "unknown variant `Window`, expected `None` or `WindowClass`"},
        {"other case", str("none"), "unknown variant `none`, expected `None` or `WindowClass`"},
        {"bin not UTF-8", bin({'W', 0xff, 'x'}),
         "unknown variant `W\xef\xbf\xbdx`, expected `None` or `WindowClass`"},
        {"text not UTF-8", str("W\xff"), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"index 2", u(2), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"int 8 holding 1", i8(1), "invalid type: integer `1`, expected variant identifier"},
        {"negative", negfix(-1), "invalid type: integer `-1`, expected variant identifier"},
        {"nil", nil(), "invalid type: unit value, expected variant identifier"},
        {"true", t(), "invalid type: boolean `true`, expected variant identifier"},
        {"float", f64(1), "invalid type: floating point `1.0`, expected variant identifier"},
        {"array", arr(u(1)), "invalid type: sequence, expected variant identifier"},
        {"ext", ext(1, "a"), "invalid type: newtype struct, expected variant identifier"},
        {"map as the key", map(map(), nil()), "invalid type: map, expected variant identifier"},
        {"empty map", map(), "array had incorrect length, expected 0"},
        {"two entries", map(str("None"), nil(), str("None"), nil()), "array had incorrect length, expected 2"},
        {"value true", map(str("None"), t()), "wrong msgpack marker True"},
        {"value text", map(str("None"), str("x")), "wrong msgpack marker FixStr(1)"},
        {"value missing", map_header(1), "IO error while reading marker: failed to fill whole buffer"},
        {"reserved", raw({0xc1}), "wrong msgpack marker Reserved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mode_outcome(c.bytes), c.expected);
    }
}

TEST(PortDiscoveryModeDecode, InsideRuntimeOptions) {
    // The mode appears as a one-entry map inside the positional array.
    auto r = decode<RuntimeOptions>(arr(str("u"), str(""), str("v"), str("h"), u(1), str(""),
                                        map(str("WindowClass"), nil()), nil(), u(0)));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->port_discovery_mode, PortDiscoveryMode::WindowClass);
    EXPECT_EQ(debug(PortDiscoveryMode::None), "None");
    EXPECT_EQ(debug(PortDiscoveryMode::WindowClass), "WindowClass");
    // The enum value of WindowClass equals its variant index.
    EXPECT_EQ(static_cast<int>(PortDiscoveryMode::WindowClass), 1);
}

// ---------------------------------------------------------------------------
// RuntimeConnectOptions

TEST(RuntimeConnectOptionsDecode, BitsAndDebugText) {
    struct FlagCase {
        Bytes bytes;
        std::string expected;  // debug text, or the error's display text
        bool non_persistent = false;
    };
    // Bit 0 is NON_PERSISTENT. debug names that bit and prints any remaining bits in hex, so 7
    // gives NON_PERSISTENT | 0x6, and it prints 0x0 when nothing is set. Values must fit u16, so
    // 65536 and -1 fail, and a string is rejected at its marker.
    const FlagCase cases[] = {
        {u(0), "RuntimeConnectOptions(0x0)"},
        {u(1), "RuntimeConnectOptions(NON_PERSISTENT)", true},
        {u(7), "RuntimeConnectOptions(NON_PERSISTENT | 0x6)", true},
        {u(16), "RuntimeConnectOptions(0x10)"},
        {u16(65535), "RuntimeConnectOptions(NON_PERSISTENT | 0xfffe)", true},
        {u16(0xabc0), "RuntimeConnectOptions(0xabc0)"},
        {u32(65536), "invalid value: integer `65536`, expected u16"},
        {negfix(-1), "invalid value: integer `-1`, expected u16"},
        {str("NON_PERSISTENT"), "wrong msgpack marker FixStr(14)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto r = decode<RuntimeConnectOptions>(c.bytes);
        // A failing input is compared on its error display and skips the flag checks.
        if (!r) {
            EXPECT_EQ(r.error().display(), c.expected);
            continue;
        }
        EXPECT_EQ(r->debug(), c.expected);
        EXPECT_EQ(r->non_persistent(), c.non_persistent);
    }
    // The constructor keeps all 16 bits, the unnamed ones included.
    EXPECT_EQ(RuntimeConnectOptions(65535).bits(), 65535);
}

// ---------------------------------------------------------------------------
// KzlOptions and KzlCacheKey

TEST(KzlOptionsDecode, Forms) {
    auto a = decode<KzlOptions>(kKzl);
    ASSERT_TRUE(a) << a.error().display();
    // Field order is no_ui, disable_auto_updates, do_not_launch, install_directory,
    // working_directory, cache_key, matching the array positions.
    const KzlOptions expected{true, false, false, "C:\\inst", "C:\\work", KzlCacheKey{"prod", "1.0", "co", "21"}};
    EXPECT_EQ(*a, expected);

    // The cache key's camelCase keys, given out of declared order.
    const Bytes key_map = map(str("runtimeVersion"), str("21"), str("companyName"), str("co"), str("productVersion"),
                              str("1.0"), str("productName"), str("prod"));
    // Unknown keys are skipped even when their value is a nested map.
    auto m = decode<KzlOptions>(map(str("workingDirectory"), str("C:\\work"), str("cacheKey"), key_map,
                                    str("extra"), map(str("a"), map(u(1), arr())), str("doNotLaunch"), f(),
                                    str("noUi"), t(), str("installDirectory"), str("C:\\inst"),
                                    str("disableAutoUpdates"), f()));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(*m, expected);

    // Index 6 lies past the six fields and is skipped, and a directory given as binary is accepted
    // as a string.
    auto by_index = decode<KzlOptions>(map(u(5), key_map, u(6), arr(nil()), u(0), t(), u(1), f(), u(2), f(),
                                           u(3), bin("C:\\inst"), u(4), str("C:\\work")));
    ASSERT_TRUE(by_index) << by_index.error().display();
    EXPECT_EQ(*by_index, expected);
}

TEST(KzlOptionsDecode, Errors) {
    const Bytes k = kCacheKey;
    // Keys are camelCase and case-sensitive: NoUi and no_ui are skipped as unknown, which leaves
    // noUi missing. A missing field is reported by the first absent one in declared order, so
    // workingDirectory comes before cacheKey. A repeated key fails even when both values are
    // equal. An element's type is checked as it is read, so a one-element array holding 1 fails on
    // the type before any length check.
    expect_outcomes<KzlOptions>({
        {"noUi twice, equal", map(str("noUi"), t(), str("noUi"), t()), "duplicate field `noUi`"},
        {"no workingDirectory, no cacheKey",
         map(str("noUi"), t(), str("disableAutoUpdates"), f(), str("doNotLaunch"), f(), str("installDirectory"), str("")),
         "missing field `workingDirectory`"},
        {"NoUi names no field",
         map(str("NoUi"), t(), str("disableAutoUpdates"), f(), str("doNotLaunch"), f(), str("installDirectory"), str(""),
             str("workingDirectory"), str(""), str("cacheKey"), k),
         "missing field `noUi`"},
        {"no_ui names no field", map(str("no_ui"), t()), "missing field `noUi`"},
        {"array of 5", arr(t(), f(), f(), str(""), str("")), "invalid length 5, expected struct KzlOptions with 6 elements"},
        {"array of 7", arr(t(), f(), f(), str(""), str(""), k, nil()), "array had incorrect length, expected 6"},
        {"cache key nil", arr(t(), f(), f(), str(""), str(""), nil()), "invalid type: unit value, expected struct KzlCacheKey"},
        {"flag as 1", arr(u(1)), "invalid type: integer `1`, expected a boolean"},
        {"empty bin", bin(std::string_view{}), "invalid length 0, expected struct KzlOptions with 6 elements"},
        {"bin", bin({1, 0, 0}), "invalid type: integer `1`, expected a boolean"},
        {"text", str("{}"), "invalid type: string \"{}\", expected struct KzlOptions"},
    });
    // Index 4 lies past the four fields and is skipped, while index 0 and productName name the
    // same field, so giving both is a duplicate.
    expect_outcomes<KzlCacheKey>({
        {"array of 3", arr(str("a"), str("b"), str("c")), "invalid length 3, expected struct KzlCacheKey with 4 elements"},
        {"array of 5", arr(str("a"), str("b"), str("c"), str("d"), str("e")), "array had incorrect length, expected 4"},
        {"bin", bin({65}), "invalid type: integer `65`, expected a string"},
        {"index 4 skipped, then missing", map(u(4), str("x")), "missing field `productName`"},
        {"productName twice", map(str("productName"), str("a"), u(0), str("a")), "duplicate field `productName`"},
        {"missing runtimeVersion", map(str("productName"), str("a"), str("productVersion"), str("b"), str("companyName"),
                                       str("c")),
         "missing field `runtimeVersion`"},
    });
}

TEST(KzlOptionsDebug, NestedCacheKey) {
    KzlOptions o;
    o.no_ui = true;
    // debug uses snake_case field names where the MessagePack and JSON keys are camelCase, and it
    // nests the cache key's own debug.
    EXPECT_EQ(o.debug(),
              "KzlOptions { no_ui: true, disable_auto_updates: false, do_not_launch: false, install_directory: \"\", "
              "working_directory: \"\", cache_key: KzlCacheKey { product_name: \"\", product_version: \"\", "
              "company_name: \"\", runtime_version: \"\" } }");
    const KzlCacheKey key{"My \"App\"", "1.0", "Co\\Ltd", "21\n"};
    // Texts are quoted with quotes, backslashes and newlines escaped.
    EXPECT_EQ(key.debug(),
              R"(KzlCacheKey { product_name: "My \"App\"", product_version: "1.0", company_name: "Co\\Ltd", )"
              R"(runtime_version: "21\n" })");
}

TEST(KzlOptionsJson, FiveMembersInKeyOrder) {
    const KzlOptions o{true, false, true, "C:\\inst", "", KzlCacheKey{"prod", "1.0", "co", "21"}};
    // serialize() writes the five scalar members and leaves out the cache key.
    const nlohmann::json j = o.serialize();
    EXPECT_EQ(j.size(), 5u);
    EXPECT_FALSE(j.contains("cacheKey"));
    // Keys come out sorted, which is nlohmann::json's default object order.
    EXPECT_EQ(j.dump(),
              R"({"disableAutoUpdates":false,"doNotLaunch":true,"installDirectory":"C:\\inst","noUi":true,)"
              R"("workingDirectory":""})");
}

// ---------------------------------------------------------------------------
// RuntimeOptions debug text

TEST(RuntimeOptionsDebug, AllFieldsOnOneLine) {
    RuntimeOptions o;
    o.uuid = "u\"1";
    o.unnamed_1 = "never shown";
    o.version = "21.0";
    o.host = "localhost";
    o.port = -1;
    o.arguments = "a\\b";
    // debug leaves out unnamed_1, prints the port as a signed number and prints an empty
    // kzl_options as None.
    EXPECT_EQ(o.debug(),
              R"(RuntimeOptions { uuid: "u\"1", version: "21.0", host: "localhost", port: -1, arguments: "a\\b", )"
              "port_discovery_mode: None, kzl_options: None, runtime_connect_options: RuntimeConnectOptions(0x0) }");

    o.port_discovery_mode = PortDiscoveryMode::WindowClass;
    o.kzl_options = KzlOptions{};
    o.runtime_connect_options = RuntimeConnectOptions(1);
    std::string out;
    // fmt_debug appends to the given string; starting from an empty one yields the full text, with
    // a set kzl_options shown as Some of KzlOptions' own debug.
    o.fmt_debug(out);
    EXPECT_EQ(out,
              R"(RuntimeOptions { uuid: "u\"1", version: "21.0", host: "localhost", port: -1, arguments: "a\\b", )"
              "port_discovery_mode: WindowClass, kzl_options: Some(" +
                  KzlOptions{}.debug() + "), runtime_connect_options: RuntimeConnectOptions(NON_PERSISTENT) }");
}

}  // namespace
