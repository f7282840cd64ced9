// Results handed to the host: one MessagePack document on the process heap in
// a 16-byte FfiResult, and the guard that turns every failure of an export
// into an error result so nothing unwinds across the C boundary.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "tarvelo_adapter.h"

namespace tarvelo::ffi {

inline constexpr std::string_view kUnknownError = "Unknown error from the Tarvelo adapter";

// The failure an export body raises with the text the host should read.
class ExportFailure : public std::exception {
public:
    explicit ExportFailure(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

[[noreturn]] inline void fail(std::string text) { throw ExportFailure(std::move(text)); }

FfiResult to_ffi_result_u64(std::uint64_t value);
FfiResult to_ffi_result_bool(bool value);
FfiResult to_ffi_result_str(std::string_view text);
FfiResult to_ffi_result_nil();
FfiResult to_ffi_result_json(const nlohmann::json& value);

// Logs the text at error level and returns it as an error result.
FfiResult error_to_ffi_result(std::string_view text);

// Runs an export body; a failure carrying a text becomes an error result with
// that text, any other failure the fixed unknown-error text.
template <class Body>
FfiResult panic_to_ffi_result(Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const ExportFailure& failure) {
        return error_to_ffi_result(failure.text());
    } catch (const std::exception& failure) {
        return error_to_ffi_result(failure.what());
    } catch (...) {
        return error_to_ffi_result(kUnknownError);
    }
}

void deallocate_buffer(std::uint8_t* pointer, std::uint32_t length) noexcept;

}  // namespace tarvelo::ffi
