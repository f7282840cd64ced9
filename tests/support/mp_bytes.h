// Hand-written MessagePack fixtures for the reader's tests: each helper gives
// the bytes of one value, and the containers take the encoded parts.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

namespace mpb {

using Bytes = std::vector<std::uint8_t>;

inline void append_be(Bytes& out, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void append_all(Bytes&) {}
template <class... Rest>
void append_all(Bytes& out, const Bytes& first, const Rest&... rest) {
    out.insert(out.end(), first.begin(), first.end());
    append_all(out, rest...);
}

template <class... Parts>
Bytes cat(const Parts&... parts) {
    Bytes out;
    append_all(out, parts...);
    return out;
}

inline Bytes raw(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}
inline Bytes repeat(const Bytes& part, std::size_t times) {
    Bytes out;
    for (std::size_t i = 0; i < times; ++i) append_all(out, part);
    return out;
}

inline Bytes nil() { return {0xc0}; }
inline Bytes t() { return {0xc3}; }
inline Bytes f() { return {0xc2}; }

// Unsigned integers: u() in the shortest form, or a chosen width.
inline Bytes u8(std::uint8_t v) { return {0xcc, v}; }
inline Bytes u16(std::uint16_t v) { Bytes o{0xcd}; append_be(o, v, 2); return o; }
inline Bytes u32(std::uint32_t v) { Bytes o{0xce}; append_be(o, v, 4); return o; }
inline Bytes u64(std::uint64_t v) { Bytes o{0xcf}; append_be(o, v, 8); return o; }
inline Bytes u(std::uint64_t v) {
    if (v < 0x80) return {static_cast<std::uint8_t>(v)};
    if (v <= 0xff) return u8(static_cast<std::uint8_t>(v));
    if (v <= 0xffff) return u16(static_cast<std::uint16_t>(v));
    if (v <= 0xffffffff) return u32(static_cast<std::uint32_t>(v));
    return u64(v);
}

// Signed integers in a chosen width (non-negative values included).
inline Bytes i8(std::int8_t v) { return {0xd0, static_cast<std::uint8_t>(v)}; }
inline Bytes i16(std::int16_t v) { Bytes o{0xd1}; append_be(o, static_cast<std::uint16_t>(v), 2); return o; }
inline Bytes i32(std::int32_t v) { Bytes o{0xd2}; append_be(o, static_cast<std::uint32_t>(v), 4); return o; }
inline Bytes i64(std::int64_t v) { Bytes o{0xd3}; append_be(o, static_cast<std::uint64_t>(v), 8); return o; }
inline Bytes negfix(int v) { return {static_cast<std::uint8_t>(static_cast<std::int8_t>(v))}; }  // -32..-1

inline Bytes f32(float v) { std::uint32_t b; std::memcpy(&b, &v, 4); Bytes o{0xca}; append_be(o, b, 4); return o; }
inline Bytes f64(double v) { std::uint64_t b; std::memcpy(&b, &v, 8); Bytes o{0xcb}; append_be(o, b, 8); return o; }

inline Bytes payload(Bytes head, std::string_view s) {
    head.insert(head.end(), s.begin(), s.end());
    return head;
}
// Strings: shortest form, or a chosen one. The bytes go in unchecked.
inline Bytes str8(std::string_view s) { Bytes o{0xd9}; append_be(o, s.size(), 1); return payload(o, s); }
inline Bytes str16(std::string_view s) { Bytes o{0xda}; append_be(o, s.size(), 2); return payload(o, s); }
inline Bytes str32(std::string_view s) { Bytes o{0xdb}; append_be(o, s.size(), 4); return payload(o, s); }
inline Bytes str(std::string_view s) {
    if (s.size() < 32) return payload({static_cast<std::uint8_t>(0xa0 | s.size())}, s);
    if (s.size() <= 0xff) return str8(s);
    if (s.size() <= 0xffff) return str16(s);
    return str32(s);
}
inline Bytes bin(std::string_view s) {
    Bytes o;
    if (s.size() <= 0xff) { o = {0xc4}; append_be(o, s.size(), 1); }
    else if (s.size() <= 0xffff) { o = {0xc5}; append_be(o, s.size(), 2); }
    else { o = {0xc6}; append_be(o, s.size(), 4); }
    return payload(o, s);
}
inline Bytes bin(std::initializer_list<int> bytes) {
    Bytes body = raw(bytes);
    return payload({0xc4, static_cast<std::uint8_t>(body.size())},
                   std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

inline Bytes array_header(std::uint32_t n) {
    if (n < 16) return {static_cast<std::uint8_t>(0x90 | n)};
    Bytes o;
    if (n <= 0xffff) { o = {0xdc}; append_be(o, n, 2); }
    else { o = {0xdd}; append_be(o, n, 4); }
    return o;
}
inline Bytes map_header(std::uint32_t n) {
    if (n < 16) return {static_cast<std::uint8_t>(0x80 | n)};
    Bytes o;
    if (n <= 0xffff) { o = {0xde}; append_be(o, n, 2); }
    else { o = {0xdf}; append_be(o, n, 4); }
    return o;
}

// arr(a, b, c): an array of the encoded elements.
template <class... Parts>
Bytes arr(const Parts&... parts) {
    return cat(array_header(sizeof...(Parts)), parts...);
}
// map(k1, v1, k2, v2): a map of the encoded keys and values.
template <class... Parts>
Bytes map(const Parts&... parts) {
    static_assert(sizeof...(Parts) % 2 == 0, "keys and values come in pairs");
    return cat(map_header(sizeof...(Parts) / 2), parts...);
}

// fixext 1/2/4/8/16 when the payload has one of those sizes, else ext 8.
inline Bytes ext(std::int8_t type, std::string_view data) {
    Bytes o;
    switch (data.size()) {
        case 1: o = {0xd4}; break;
        case 2: o = {0xd5}; break;
        case 4: o = {0xd6}; break;
        case 8: o = {0xd7}; break;
        case 16: o = {0xd8}; break;
        default: o = {0xc7}; append_be(o, data.size(), 1); break;
    }
    o.push_back(static_cast<std::uint8_t>(type));
    return payload(o, data);
}

// `depth` arrays of one element nested in each other around `inner`.
inline Bytes nested_arrays(std::size_t depth, const Bytes& inner = nil()) {
    Bytes out(depth, 0x91);
    append_all(out, inner);
    return out;
}

// A copy of `bytes` in a heap block of exactly their size, so that the
// address sanitizer catches any read past the end.
struct ExactBuffer {
    explicit ExactBuffer(const Bytes& bytes)
        : size(bytes.size()), data(bytes.empty() ? nullptr : new std::uint8_t[bytes.size()]) {
        if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
    }
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> data;
};

}  // namespace mpb
