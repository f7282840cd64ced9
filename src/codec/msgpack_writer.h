// MessagePack writer for everything the library hands to the host: shortest
// encodings, multi-byte numbers big-endian.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "codec/heap_buffer.h"

namespace tarvelo::mp {

void write_nil(HeapBuffer& out);
void write_bool(HeapBuffer& out, bool value);
void write_uint(HeapBuffer& out, std::uint64_t value);
void write_int(HeapBuffer& out, std::int64_t value);  // non-negative values use the unsigned forms
void write_f64(HeapBuffer& out, double value);
void write_str(HeapBuffer& out, std::string_view text);
void write_array_header(HeapBuffer& out, std::uint32_t count);
void write_map_header(HeapBuffer& out, std::uint32_t count);

// JSON as MessagePack; object members in ascending byte order of their keys.
// Throws std::length_error past 1024 levels of nesting.
void write_json(HeapBuffer& out, const nlohmann::json& value);

}  // namespace tarvelo::mp
