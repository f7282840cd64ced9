/*
 * Checks the bytes that the FFI result helpers build for the host, and how panic_to_ffi_result
 * turns thrown failures into error results. Every result goes through take, which copies the bytes
 * out and then frees the buffer with deallocate_buffer, so each buffer a test makes is freed once.
 * A success result has is_error 0. An error result has is_error 1 and carries its text as a string
 * document.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/results.h"

namespace {

using tarvelo::ffi::panic_to_ffi_result;
using Bytes = std::vector<std::uint8_t>;

// Takes the document out of a result and frees it the way a host does.
Bytes take(FfiResult r) {
    // A result must carry a buffer and have reserved set to 0. The bytes are copied before
    // deallocate_buffer is called, so the returned vector outlives the freed memory.
    EXPECT_NE(r.data, nullptr);
    EXPECT_EQ(r.reserved, 0);
    Bytes out(r.data, r.data + r.len);
    tarvelo::ffi::deallocate_buffer(r.data, r.len);
    return out;
}

TEST(FfiResult, ValuesUseTheirShortestForms) {
    EXPECT_EQ(take(tarvelo::ffi::to_ffi_result_bool(true)), (Bytes{0xc3}));
    EXPECT_EQ(take(tarvelo::ffi::to_ffi_result_u64(200)), (Bytes{0xcc, 0xc8}));
    // 2^32 needs the widest form: one marker byte, then the value in eight big-endian bytes.
    EXPECT_EQ(take(tarvelo::ffi::to_ffi_result_u64(0x1'0000'0000ull)),
              (Bytes{0xcf, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(take(tarvelo::ffi::to_ffi_result_nil()), (Bytes{0xc0}));
    EXPECT_EQ(take(tarvelo::ffi::to_ffi_result_str("v1")), (Bytes{0xa2, 'v', '1'}));
    auto obj = nlohmann::json::object();
    obj["b"] = 1;
    obj["a"] = true;
    // Keys come out sorted, "a" before "b", even though "b" was inserted first.
    EXPECT_EQ(take(tarvelo::ffi::to_ffi_result_json(obj)), (Bytes{0x82, 0xa1, 0x61, 0xc3, 0xa1, 0x62, 0x01}));
}

TEST(FfiResult, SuccessIsNotAnError) {
    auto r = tarvelo::ffi::to_ffi_result_bool(true);
    EXPECT_EQ(r.is_error, 0);
    EXPECT_EQ(r.len, 1u);
    take(r);
}

TEST(FfiResult, ErrorTextIsAString) {
    const std::string text = "Unknown error from the Tarvelo adapter";
    auto r = tarvelo::ffi::error_to_ffi_result(text);
    EXPECT_EQ(r.is_error, 1);
    // The text is 38 bytes long, so the header is the 0xd9 marker followed by the length byte 0x26
    // (38), giving 2 + 38 = 40 bytes.
    EXPECT_EQ(r.len, 40u);
    auto bytes = take(r);
    EXPECT_EQ(bytes[0], 0xd9);
    EXPECT_EQ(bytes[1], 0x26);
    EXPECT_EQ(std::string(bytes.begin() + 2, bytes.end()), text);
}

std::string error_of(FfiResult r) {
    EXPECT_EQ(r.is_error, 1);
    auto bytes = take(r);
    // If the top three bits of the first byte are 101, that byte holds the length itself, as 0xa2
    // does for "v1", and the text starts at offset 1. Otherwise a two-byte header like 0xd9 0x26
    // is assumed.
    std::size_t off = (bytes[0] & 0xe0) == 0xa0 ? 1 : 2;
    return std::string(bytes.begin() + static_cast<long>(off), bytes.end());
}

TEST(PanicGuard, FailuresBecomeErrorResults) {
    EXPECT_EQ(error_of(panic_to_ffi_result([]() -> FfiResult { tarvelo::ffi::fail("op: it broke"); })), "op: it broke");
    EXPECT_EQ(error_of(panic_to_ffi_result([]() -> FfiResult { throw std::runtime_error("runtime text"); })),
              "runtime text");
    // A thrown value that is not an exception gets the fixed fallback text.
    EXPECT_EQ(error_of(panic_to_ffi_result([]() -> FfiResult { throw 42; })),
              "Unknown error from the Tarvelo adapter");
}

TEST(PanicGuard, BodyResultPassesUnchanged) {
    auto r = panic_to_ffi_result([] { return tarvelo::ffi::to_ffi_result_u64(7); });
    EXPECT_EQ(r.is_error, 0);
    EXPECT_EQ(take(r), (Bytes{0x07}));
}

}  // namespace
