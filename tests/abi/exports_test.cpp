// The exports as a host sees them: exact bytes in, the 16-byte result out.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "abi/library.h"

namespace {

using host::Bytes;

// One Library shared by every test in this file, built on first use; its constructor throws when
// the library cannot be loaded, so the failure shows up at the first test that calls it.
const host::Library& lib() {
    static host::Library library;
    return library;
}

// The ten names a host looks up; adding an export to the library means adding its name here for
// AllTenArePresent to check.
const char* const kExports[] = {
    "d_tarvelo_connect",
    "d_tarvelo_disconnect",
    "d_tarvelo_channels_create_provider",
    "d_tarvelo_channels_connect_to_provider",
    "d_tarvelo_channels_disconnect_from_provider",
    "d_tarvelo_channels_client_dispatch",
    "d_tarvelo_channels_client_dispatch_to_endpoint",
    "d_tarvelo_desktop_get_version",
    "d_tarvelo_desktop_launch_manifest",
    "deallocate_vorn_buffer",
};

TEST(Exports, AllTenArePresent) {
    // has_export turns a missing symbol into false, so each absent name is reported on its own and
    // the loop goes on.
    for (const char* name : kExports) EXPECT_TRUE(lib().has_export(name)) << name;
}

// One export, the exact MessagePack bytes passed as its argument, and the text its error document
// must hold.
struct DecodeCase {
    const char* export_name;
    Bytes message;
    std::string text;
};

const std::string kFill = "failed to fill whole buffer";
// The same end-of-input failure as kFill, wrapped in the error's debug form, which is how
// client_dispatch reports an empty argument.
const std::string kFillDebug = "InvalidMarkerRead(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })";

// The bytes are MessagePack markers: 0x90, 0x91 and 0x92 are arrays of zero, one and two items,
// 0xff the fixint -1, 0xc0 nil, 0xc1 the reserved marker, 0xa3 a three-byte string and 0xa0 an
// empty string. Disconnect and the two dispatch exports carry the decoder's detail; the other
// exports give only their fixed text.
std::vector<DecodeCase> decode_cases() {
    return {
        {"d_tarvelo_disconnect", {}, "Error deserialising runtime handle: IO error while reading marker: " + kFill},
        {"d_tarvelo_disconnect", {0x90},
         "Error deserialising runtime handle: invalid length 0, expected struct HandleMessage with 1 element"},
        {"d_tarvelo_disconnect", {0x92, 0x01, 0x02}, "Error deserialising runtime handle: array had incorrect length, expected 1"},
        {"d_tarvelo_disconnect", {0x91, 0xff},
         "Error deserialising runtime handle: invalid value: integer `-1`, expected u64"},
        {"d_tarvelo_channels_create_provider", {0xc0}, "channels_create_provider: Could not deserialise the handle"},
        {"d_tarvelo_channels_connect_to_provider", {}, "channels_connect_to_provider: Could not deserialise the handle"},
        {"d_tarvelo_channels_disconnect_from_provider", {0x91, 0x05},
         "disconnect_from_provider: Could not deserialise the handle"},
        {"d_tarvelo_channels_client_dispatch", {}, "channels_client_dispatch: Could not deserialise the handle: " + kFillDebug},
        {"d_tarvelo_channels_client_dispatch", {0xa3, 'a', 'b', 'c'},
         "channels_client_dispatch: Could not deserialise the handle: Syntax(\"invalid type: string \\\"abc\\\", expected "
         "struct ChannelDispatchMessage\")"},
        {"d_tarvelo_channels_client_dispatch_to_endpoint", {0xc1},
         "channels_client_dispatch_to_endpoint: Could not deserialise the handle: TypeMismatch(Reserved)"},
        {"d_tarvelo_desktop_get_version", {0x91}, "desktop_get_version: Could not deserialise the handle"},
        {"d_tarvelo_desktop_launch_manifest", {0x92, 0x01, 0xa0}, "desktop_launch_manifest: Could not deserialise the handle"},
    };
}

TEST(Exports, MalformedArgumentsGiveTheExportsTexts) {
    for (const auto& c : decode_cases()) {
        auto r = lib().call(c.export_name, c.message);
        // Every error result must set is_error to 1 and leave reserved at 0; the document is
        // allocated by the library, so each one goes back through deallocate.
        EXPECT_EQ(r.is_error, 1) << c.export_name;
        EXPECT_EQ(r.reserved, 0) << c.export_name;
        EXPECT_EQ(host::error_text(r), c.text) << c.export_name;
        lib().deallocate(r);
    }
}

TEST(Exports, ANullArgumentWithALengthIsADecodeErrorNotARead) {
    const std::string why = "the message pointer is null but its length is 16";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"d_tarvelo_disconnect", "Error deserialising runtime handle: " + why},
        {"d_tarvelo_channels_create_provider", "channels_create_provider: Could not deserialise the handle"},
        {"d_tarvelo_channels_connect_to_provider", "channels_connect_to_provider: Could not deserialise the handle"},
        {"d_tarvelo_channels_disconnect_from_provider", "disconnect_from_provider: Could not deserialise the handle"},
        {"d_tarvelo_channels_client_dispatch",
         "channels_client_dispatch: Could not deserialise the handle: Syntax(\"" + why + "\")"},
        {"d_tarvelo_channels_client_dispatch_to_endpoint",
         "channels_client_dispatch_to_endpoint: Could not deserialise the handle: Syntax(\"" + why + "\")"},
        {"d_tarvelo_desktop_get_version", "desktop_get_version: Could not deserialise the handle"},
        {"d_tarvelo_desktop_launch_manifest", "desktop_launch_manifest: Could not deserialise the handle"},
    };
    for (const auto& [name, text] : cases) {
        // call_raw hands the null pointer and length 16 straight to the export, as a careless host
        // would; the texts split the same way as decode_cases, with disconnect and the dispatch
        // pair naming the reason.
        auto r = lib().call_raw(name, nullptr, 16);
        EXPECT_EQ(r.is_error, 1) << name;
        EXPECT_EQ(host::error_text(r), text) << name;
        lib().deallocate(r);
    }
    // The same case for the connect export, whose text names the runtime options rather than the
    // handle.
    auto r = lib().connect_raw(nullptr, 16, nullptr, nullptr);
    EXPECT_EQ(r.is_error, 1);
    EXPECT_EQ(host::error_text(r), "Error deserialising runtime options: " + why);
    lib().deallocate(r);
}

TEST(Exports, ConnectReportsItsDecodeErrors) {
    // 0x90 is an empty array, while the connect message must be an array of three, so the text
    // reports length 0 against 3 elements.
    auto r = lib().connect({0x90}, nullptr, nullptr);
    EXPECT_EQ(r.is_error, 1);
    EXPECT_EQ(host::error_text(r),
              "Error deserialising runtime options: invalid length 0, expected struct RuntimeConnectMessage with 3 elements");
    lib().deallocate(r);
}

TEST(Exports, ErrorDocumentIsAShortestString) {
    // 57 bytes of text: str8 header, so len is the text plus two.
    auto r = lib().call("d_tarvelo_channels_create_provider", {});
    const std::string text = "channels_create_provider: Could not deserialise the handle";
    ASSERT_EQ(r.len, text.size() + 2);
    // The header must be the shortest that fits: a fixstr holds at most 31 bytes and str16 would
    // spend an extra length byte, so only 0xd9 followed by the length 57 passes.
    EXPECT_EQ(r.data[0], 0xd9);
    EXPECT_EQ(r.data[1], text.size());
    lib().deallocate(r);
}

TEST(Exports, DeallocateWithZeroLengthFreesNothing) {
    // An empty argument makes get_version fail with a 53-byte text, which also takes the str8
    // header 0xd9.
    auto r = lib().call("d_tarvelo_desktop_get_version", {});
    // The copy points at the same buffer; with its len set to zero, deallocate_vorn_buffer must
    // leave that buffer alone, which the read of its first byte then checks before the real free.
    host::RawResult zero = r;
    zero.len = 0;
    lib().deallocate(zero);   // must not free
    EXPECT_EQ(r.data[0], 0xd9);  // still readable
    lib().deallocate(r);
}

}  // namespace
