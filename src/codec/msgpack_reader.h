// MessagePack reader for the records the host hands us. Its acceptance rules
// and error texts reach the host byte for byte, so they are fixed here rather
// than left to a general-purpose library.
//
// The input is read in place, strictly front to back and never past its
// length; memory grows only with the bytes actually present. Nesting is bounded
// by a budget of 1024 levels, so no input can exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.h"
#include "base/utf8.h"

namespace tarvelo::mp {

// ---------------------------------------------------------------------------
// Formats

// The families of formats that the rules tell apart.
enum class Family : std::uint8_t {
    Nil,
    Reserved,  // 0xc1
    Bool,
    Unsigned,  // positive fixint, uint 8..64
    Signed,    // negative fixint, int 8..64
    Float,     // float 32/64
    Str,
    Bin,
    Array,
    Map,
    Ext,
};

Family family_of(std::uint8_t marker) noexcept;

// The format's name as error texts show it: "FixPos(5)", "Str8", "Reserved"...
std::string marker_name(std::uint8_t marker);

// ---------------------------------------------------------------------------
// UTF-8

// Where a str stops being UTF-8: utf8::validate()'s result.
using Utf8Failure = utf8::Failure;

// `bytes` as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------
// Errors

// What a value turned out to be, for the texts of the composed errors.
struct Unexpected {
    enum class Kind : std::uint8_t { Bool, Unsigned, Signed, Float, Str, Bytes, Unit, Seq, Map, NewtypeStruct };
    Kind kind = Kind::Unit;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;
    std::string_view text;  // Str only; must outlive the description

    static Unexpected of_bool(bool v) { Unexpected u; u.kind = Kind::Bool; u.boolean = v; return u; }
    static Unexpected of_unsigned(std::uint64_t v) { Unexpected u; u.kind = Kind::Unsigned; u.unsigned_value = v; return u; }
    static Unexpected of_signed(std::int64_t v) { Unexpected u; u.kind = Kind::Signed; u.signed_value = v; return u; }
    static Unexpected of_float(double v) { Unexpected u; u.kind = Kind::Float; u.float_value = v; return u; }
    static Unexpected of_str(std::string_view v) { Unexpected u; u.kind = Kind::Str; u.text = v; return u; }
    static Unexpected of_kind(Kind k) { Unexpected u; u.kind = k; return u; }

    // "integer `5`", "string \"abc\"", "unit value", ...
    std::string describe() const;
};

// Why the input ran out: a fixed-size read came up short, or a payload was
// shorter than its declared length.
enum class IoFailure : std::uint8_t { Fill, ShortPayload };

class DecodeError {
public:
    enum class Kind : std::uint8_t {
        InvalidMarkerRead,
        InvalidDataRead,
        TypeMismatch,
        LengthMismatch,
        Syntax,
        Utf8Error,
        DepthLimitExceeded,
    };

    static DecodeError invalid_marker_read(IoFailure failure);
    static DecodeError invalid_data_read(IoFailure failure);
    static DecodeError type_mismatch(std::uint8_t marker);
    static DecodeError length_mismatch(std::uint32_t expected);
    static DecodeError syntax(std::string message);
    static DecodeError utf8(Utf8Failure failure);
    static DecodeError depth_limit_exceeded();

    // The composed errors, all of kind Syntax.
    static DecodeError invalid_type(const Unexpected& value, std::string_view expected);
    static DecodeError invalid_value(const Unexpected& value, std::string_view expected);
    static DecodeError invalid_length(std::uint64_t count, std::string_view expected);
    static DecodeError missing_field(std::string_view field);
    static DecodeError duplicate_field(std::string_view field);
    static DecodeError unknown_variant(std::string_view given, std::span<const std::string_view> expected);

    Kind kind() const noexcept { return kind_; }
    IoFailure io_failure() const noexcept { return io_; }        // the two read kinds
    std::uint8_t marker() const noexcept { return marker_; }     // TypeMismatch
    std::uint32_t expected_length() const noexcept { return length_; }  // LengthMismatch
    const std::string& message() const noexcept { return message_; }    // Syntax
    const Utf8Failure& utf8_failure() const noexcept { return utf8_; }  // Utf8Error

    std::string display() const;
    std::string debug() const;

    friend bool operator==(const DecodeError&, const DecodeError&) = default;

private:
    explicit DecodeError(Kind kind) : kind_(kind) {}

    Kind kind_;
    IoFailure io_ = IoFailure::Fill;
    std::uint8_t marker_ = 0;
    std::uint32_t length_ = 0;
    Utf8Failure utf8_;
    std::string message_;
};

using Status = Result<std::monostate, DecodeError>;
inline Status ok() { return std::monostate{}; }

// ---------------------------------------------------------------------------
// Record descriptions for the record rule

class MessageReader;

struct FieldDesc {
    std::string_view name;  // key of the map form; empty for a field without a name
    bool optional;          // may be left out of the map form
    Status (*read)(MessageReader&, void* record);
};

struct RecordDesc {
    std::string_view name;  // "HandleMessage"
    std::span<const FieldDesc> fields;
};

// "struct HandleMessage" and "struct HandleMessage with 1 element".
std::string plain_description(const RecordDesc& record);
std::string length_description(const RecordDesc& record);

// read_field_identifier's answer for a key that names no field.
inline constexpr std::uint32_t kNoField = UINT32_MAX;

// ---------------------------------------------------------------------------
// The reader

class MessageReader {
public:
    static constexpr std::uint16_t kNestingBudget = 1024;

    // `data` is not read when `len` is 0.
    MessageReader(const std::uint8_t* data, std::uint64_t len) noexcept : data_(data), len_(len) {}

    std::uint64_t position() const noexcept { return pos_; }
    std::uint16_t budget() const noexcept { return budget_; }

    // Building blocks for readers with rules of their own.

    // Takes the lookahead if there is one, else reads one byte.
    Result<std::uint8_t, DecodeError> read_marker();
    // Reads the next marker into the lookahead without consuming it.
    Result<std::uint8_t, DecodeError> peek_marker();
    // The count of a str, bin, array, map or ext value: from the marker for
    // the fix formats, else from the bytes that follow it.
    Result<std::uint32_t, DecodeError> read_count(std::uint8_t marker);
    // `len` bytes in place; fails when fewer are left.
    Result<std::span<const std::uint8_t>, DecodeError> read_payload(std::uint32_t len);
    // The value of a nil, bool, integer or float marker (reads its number).
    Result<Unexpected, DecodeError> read_scalar(std::uint8_t marker);
    // The error for a value of a kind the reader does not take, expected
    // `expected`: a nil, bool, integer or float is read and given the
    // invalid-type error; so is an array, map or ext value when `containers`
    // (its count is read and a level taken); any other marker is the
    // wrong-marker error.
    DecodeError unexpected_value(std::uint8_t marker, std::string_view expected, bool containers);
    // An integer of either signedness, read whole; the error of
    // unexpected_value for anything else.
    Result<Unexpected, DecodeError> read_integer(std::string_view type_name);
    // Nesting levels: enter fails once the budget runs out.
    Status enter();
    void leave() noexcept { ++budget_; }

    // Field readers.

    Result<std::uint64_t, DecodeError> read_unsigned(std::uint64_t max, std::string_view type_name);
    Result<std::int64_t, DecodeError> read_signed(std::int64_t min, std::int64_t max, std::string_view type_name);
    Result<std::uint64_t, DecodeError> read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
    Result<std::uint16_t, DecodeError> read_u16();
    Result<std::int32_t, DecodeError> read_i32();
    Result<bool, DecodeError> read_bool();
    // A str or bin value holding UTF-8.
    Result<std::string, DecodeError> read_text();
    // A key of the map form of `record`: the field's index, or kNoField.
    Result<std::uint32_t, DecodeError> read_field_identifier(const RecordDesc& record);
    // Consumes one whole value of any format.
    Status skip_value();
    // One record in any of its forms: array, map, or bin read as bytes.
    // `out` is the record object that the fields' readers fill in.
    Status read_record(const RecordDesc& record, void* out);

private:
    Result<std::span<const std::uint8_t>, DecodeError> read_fixed(std::size_t n);
    std::uint64_t remaining() const noexcept { return len_ - pos_; }

    const std::uint8_t* data_;
    std::uint64_t len_;
    std::uint64_t pos_ = 0;
    std::optional<std::uint8_t> lookahead_;
    std::uint16_t budget_ = kNestingBudget;
};

// ---------------------------------------------------------------------------
// Typed field tables

inline Status read_value(MessageReader& r, std::uint64_t& out) {
    auto v = r.read_u64();
    if (!v) return Err{std::move(v).error()};
    out = *v;
    return ok();
}
inline Status read_value(MessageReader& r, std::int32_t& out) {
    auto v = r.read_i32();
    if (!v) return Err{std::move(v).error()};
    out = *v;
    return ok();
}
inline Status read_value(MessageReader& r, std::uint16_t& out) {
    auto v = r.read_u16();
    if (!v) return Err{std::move(v).error()};
    out = *v;
    return ok();
}
inline Status read_value(MessageReader& r, bool& out) {
    auto v = r.read_bool();
    if (!v) return Err{std::move(v).error()};
    out = *v;
    return ok();
}
inline Status read_value(MessageReader& r, std::string& out) {
    auto v = r.read_text();
    if (!v) return Err{std::move(v).error()};
    out = std::move(v).value();
    return ok();
}

// A record-typed field: read by the record's own reader.
template <class F>
    requires requires(MessageReader& r) { F::deserialize(r); }
Status read_value(MessageReader& r, F& out) {
    auto v = F::deserialize(r);
    if (!v) return Err{std::move(v).error()};
    out = std::move(v).value();
    return ok();
}

// An optional field: nil means none, anything else is read as the value.
template <class F>
Status read_value(MessageReader& r, std::optional<F>& out) {
    auto m = r.peek_marker();
    if (!m) return Err{std::move(m).error()};
    if (*m == 0xc0) {
        (void)r.read_marker();
        out.reset();
        return ok();
    }
    F value{};
    auto st = read_value(r, value);
    if (!st) return st;
    out = std::move(value);
    return ok();
}

namespace detail {
template <class M>
struct member_traits;
template <class C, class F>
struct member_traits<F C::*> {
    using owner = C;
};

template <auto Member>
Status read_member(MessageReader& r, void* record) {
    using Owner = typename member_traits<decltype(Member)>::owner;
    return read_value(r, static_cast<Owner*>(record)->*Member);
}
}  // namespace detail

// One entry of a record's field table: `field<&Rec::handle>("handle")`.
template <auto Member>
constexpr FieldDesc field(std::string_view name) {
    return FieldDesc{name, false, &detail::read_member<Member>};
}
// A field that the map form may leave out (its default stays).
template <auto Member>
constexpr FieldDesc optional_field(std::string_view name) {
    return FieldDesc{name, true, &detail::read_member<Member>};
}

// Reads one T by the record rule; T is default-constructible.
template <class T>
Result<T, DecodeError> read_record(MessageReader& r, const RecordDesc& record) {
    T out{};
    auto st = r.read_record(record, &out);
    if (!st) return Err{std::move(st).error()};
    return out;
}

// Decodes one T from the start of the input; trailing bytes are ignored.
// What a null pointer with a length other than 0 reads as: a host's fault,
// reported instead of read through.
DecodeError null_input_error(std::uint64_t len);

template <class T>
Result<T, DecodeError> decode_message(const std::uint8_t* data, std::uint64_t len) {
    if (data == nullptr && len != 0) return Err(null_input_error(len));
    MessageReader reader(data, len);
    return T::deserialize(reader);
}

}  // namespace tarvelo::mp
