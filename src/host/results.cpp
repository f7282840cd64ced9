/*
 * Each to_ffi_result_* function encodes one value as a single MessagePack document in a HeapBuffer
 * and hands that buffer to the foreign caller as an FfiResult with is_error 0. error_to_ffi_result
 * logs a string and hands it over the same way with is_error 1. The bytes stay allocated until the
 * caller passes the pointer back to deallocate_buffer, which frees them on the platform heap.
 */
#include "host/results.h"

#include <nlohmann/json.hpp>

#include "codec/heap_buffer.h"
#include "codec/msgpack_writer.h"
#include "log/logging.h"

namespace tarvelo::ffi {
namespace {

constexpr auto kTarget = "tarvelo_adapter_shared::ffi_utils";

// The length is stored as 32 bits. The pointer taken from release() is the one the foreign side
// must later pass to deallocate_buffer.
FfiResult hand_over(HeapBuffer&& buffer, bool is_error) {
    const auto size = buffer.size();
    TV_DEBUG(kTarget, "'Forgetting' {:x} bytes of memory before sending to foreign code", size);
    FfiResult result{};
    result.len = static_cast<std::uint32_t>(size);
    result.is_error = is_error ? 1 : 0;
    result.reserved = 0;
    result.data = buffer.release();
    return result;
}

// Every success result takes this path, so only the MessagePack writer differs between the
// to_ffi_result_* functions.
template <class Write>
FfiResult write_result(Write&& write) {
    HeapBuffer buffer;
    write(buffer);
    return hand_over(std::move(buffer), false);
}

}  // namespace

FfiResult to_ffi_result_u64(std::uint64_t value) {
    return write_result([&](HeapBuffer& b) { mp::write_uint(b, value); });
}

FfiResult to_ffi_result_bool(bool value) {
    return write_result([&](HeapBuffer& b) { mp::write_bool(b, value); });
}

FfiResult to_ffi_result_str(std::string_view text) {
    return write_result([&](HeapBuffer& b) { mp::write_str(b, text); });
}

FfiResult to_ffi_result_nil() {
    return write_result([](HeapBuffer& b) { mp::write_nil(b); });
}

FfiResult to_ffi_result_json(const nlohmann::json& value) {
    return write_result([&](HeapBuffer& b) { mp::write_json(b, value); });
}

FfiResult error_to_ffi_result(std::string_view text) {
    TV_ERROR(kTarget, "{}", text);
    HeapBuffer buffer;
    mp::write_str(buffer, text);
    return hand_over(std::move(buffer), true);
}

// Takes back the data pointer of an FfiResult. A length of zero frees nothing, because an empty
// result needs no free.
void deallocate_buffer(std::uint8_t* pointer, std::uint32_t length) noexcept {
    TV_DEBUG(kTarget, "De-allocating {} bytes of memory at: {:#x}", length, reinterpret_cast<std::uintptr_t>(pointer));
    // The pointer alone identifies the allocation, whatever its capacity.
    if (length != 0) platform::heap_free(pointer);
}

}  // namespace tarvelo::ffi
