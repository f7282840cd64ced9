/*
 * Encodes values as MessagePack into a HeapBuffer, choosing the smallest form that holds each
 * value. Multi-byte integers, lengths and float bits are written most significant byte first
 * through put_be. write_json walks an nlohmann::json tree recursively: scalars go to the typed
 * writers, and arrays and objects get a header with their element count followed by their
 * elements. Lengths past 32 bits, and nesting past the depth limit, throw std::length_error and
 * leave whatever was already appended in the buffer.
 */
#include "codec/msgpack_writer.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tarvelo::mp {

namespace {

// Only containers are depth-checked. Containers at depths 0 through 1023 are accepted, so the
// 1025th nested array throws, and scalars never do.
constexpr unsigned kMaxDepth = 1024;

// Writes the low `bytes` bytes of v, most significant first; for example v = 0x1234 with bytes = 2
// gives 0x12 0x34. Higher bits are dropped, which write_int relies on. `bytes` must be 1 to 8 to
// fit the local array.
void put_be(HeapBuffer& out, std::uint64_t v, int bytes) {
    std::uint8_t b[8];
    for (int k = 0; k < bytes; ++k) b[k] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - k)));
    out.append(b, static_cast<std::size_t>(bytes));
}

void put_marker_be(HeapBuffer& out, std::uint8_t marker, std::uint64_t v, int bytes) {
    out.push(marker);
    put_be(out, v, bytes);
}

// Writes a 32-bit length or count with the marker of its size class; the fix
// form is handled by the caller.
void put_length(HeapBuffer& out, std::uint64_t n, std::uint8_t m8, std::uint8_t m16, std::uint8_t m32) {
    // An m8 of 0 means the type has no 8-bit length form, so counts up to 0xffff use m16. A string
    // of 200 bytes gives 0xd9 0xc8, while an array of 200 gives 0xdc 0x00 0xc8.
    if (n <= 0xff && m8 != 0) put_marker_be(out, m8, n, 1);
    else if (n <= 0xffff) put_marker_be(out, m16, n, 2);
    else if (n <= 0xffffffffu) put_marker_be(out, m32, n, 4);
    else throw std::length_error("MessagePack length above 32 bits");
}

// bin has no fix form, so even an empty payload takes two bytes, 0xc4 0x00.
void write_bin(HeapBuffer& out, const std::uint8_t* data, std::size_t size) {
    put_length(out, size, 0xc4, 0xc5, 0xc6);
    out.append(data, size);
}

void write_json_at(HeapBuffer& out, const nlohmann::json& value, unsigned depth) {
    using V = nlohmann::json::value_t;
    switch (value.type()) {
        case V::null:
        // A discarded value is written as nil, like null.
        case V::discarded:
            write_nil(out);
            return;
        case V::boolean:
            write_bool(out, value.get<bool>());
            return;
        case V::number_unsigned:
            write_uint(out, value.get<std::uint64_t>());
            return;
        case V::number_integer:
            write_int(out, value.get<std::int64_t>());
            return;
        // Floats are always written as 8-byte f64 and never shortened to f32.
        case V::number_float:
            write_f64(out, value.get<double>());
            return;
        case V::string:
            write_str(out, value.get_ref<const std::string&>());
            return;
        case V::binary: {
            const auto& bin = value.get_binary();
            write_bin(out, bin.data(), bin.size());
            return;
        }
        case V::array:
        case V::object:
            break;
    }

    // The check sits after the switch so that only arrays and objects count toward the limit.
    if (depth >= kMaxDepth) throw std::length_error("JSON value nested deeper than 1024 levels");
    // Guards the narrowing cast below, so a count never wraps.
    if (value.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("MessagePack length above 32 bits");
    const auto count = static_cast<std::uint32_t>(value.size());
    if (value.is_array()) {
        write_array_header(out, count);
        for (const auto& element : value) write_json_at(out, element, depth + 1);
    } else {
        // The object's std::map orders keys bytewise already.
        write_map_header(out, count);
        // Each key goes through write_str and each member recurses one level deeper.
        for (const auto& [key, member] : value.items()) {
            write_str(out, key);
            write_json_at(out, member, depth + 1);
        }
    }
}

}  // namespace

void write_nil(HeapBuffer& out) { out.push(0xc0); }

void write_bool(HeapBuffer& out, bool value) { out.push(value ? 0xc3 : 0xc2); }

void write_uint(HeapBuffer& out, std::uint64_t value) {
    // Values 0 to 0x7f are a single byte. 200 gives 0xcc 0xc8, and 300 gives 0xcd 0x01 0x2c.
    if (value <= 0x7f) out.push(static_cast<std::uint8_t>(value));
    else if (value <= 0xff) put_marker_be(out, 0xcc, value, 1);
    else if (value <= 0xffff) put_marker_be(out, 0xcd, value, 2);
    else if (value <= 0xffffffffu) put_marker_be(out, 0xce, value, 4);
    else put_marker_be(out, 0xcf, value, 8);
}

void write_int(HeapBuffer& out, std::int64_t value) {
    if (value >= 0) {
        write_uint(out, static_cast<std::uint64_t>(value));
        return;
    }
    // The cast keeps the two's complement bits, and put_be keeps only the low bytes. So -1 is the
    // single byte 0xff, and -200 gives 0xd1 0xff 0x38.
    const auto bits = static_cast<std::uint64_t>(value);  // two's complement
    if (value >= -32) out.push(static_cast<std::uint8_t>(bits));
    else if (value >= std::numeric_limits<std::int8_t>::min()) put_marker_be(out, 0xd0, bits, 1);
    else if (value >= std::numeric_limits<std::int16_t>::min()) put_marker_be(out, 0xd1, bits, 2);
    else if (value >= std::numeric_limits<std::int32_t>::min()) put_marker_be(out, 0xd2, bits, 4);
    else put_marker_be(out, 0xd3, bits, 8);
}

void write_f64(HeapBuffer& out, double value) {
    // The raw IEEE 754 bits go out unchanged, so NaN payloads and -0.0 are kept.
    put_marker_be(out, 0xcb, std::bit_cast<std::uint64_t>(value), 8);
}

void write_str(HeapBuffer& out, std::string_view text) {
    // The fixstr limit of 31 counts bytes, not characters.
    if (text.size() <= 31) out.push(static_cast<std::uint8_t>(0xa0 | text.size()));
    else put_length(out, text.size(), 0xd9, 0xda, 0xdb);
    out.append(text.data(), text.size());
}

void write_array_header(HeapBuffer& out, std::uint32_t count) {
    // Counts 0 to 15 fit in one byte; for example 3 gives 0x93.
    if (count <= 15) out.push(static_cast<std::uint8_t>(0x90 | count));
    else put_length(out, count, 0, 0xdc, 0xdd);
}

void write_map_header(HeapBuffer& out, std::uint32_t count) {
    if (count <= 15) out.push(static_cast<std::uint8_t>(0x80 | count));
    else put_length(out, count, 0, 0xde, 0xdf);
}

// Starts the recursion at depth 0.
void write_json(HeapBuffer& out, const nlohmann::json& value) { write_json_at(out, value, 0); }

}  // namespace tarvelo::mp
