/*
 * Decodes MessagePack input held in one caller-owned buffer, using a MessageReader that advances a
 * position from front to back, keeps at most one peeked marker, and spends a nesting budget on
 * each container level. The low-level reads (read_marker, read_count, read_payload, read_scalar)
 * feed typed field readers and read_record, which picks the record's form from the marker family
 * and calls each FieldDesc's read function on the caller's record object. Every failure is a
 * DecodeError returned by value and passed up through MP_TRY and MP_CHECK. display and debug turn
 * these errors into fixed texts, built here from marker names, Unexpected descriptions and UTF-8
 * fault positions.
 */
#include "codec/msgpack_reader.h"

#include <bit>

#include "base/debug_text.h"

// Early return of a failed read's error.
#define MP_TRY(var, expr)                                      \
    auto var##_result = (expr);                                \
    if (!var##_result) return Err{std::move(var##_result).error()}; \
    auto var = std::move(var##_result).value()

// The do/while(0) wrapper makes the macro a single statement, so it works after a case label and
// as the body of a for loop without braces. MP_TRY, in contrast, declares `var` and `var_result`
// in the enclosing scope, which is why the switch cases that use it carry their own braces.
#define MP_CHECK(expr)                                   \
    do {                                                 \
        auto check_result_ = (expr);                     \
        if (!check_result_) return Err{std::move(check_result_).error()}; \
    } while (0)

namespace tarvelo::mp {

namespace {

// Folds the bytes most significant first; {0x01, 0x02} gives 0x0102 = 258. Callers pass at most 8
// bytes, so nothing is shifted out.
std::uint64_t big_endian(std::span<const std::uint8_t> bytes) noexcept {
    std::uint64_t v = 0;
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
}

// Both DecodeError::display and append_io_debug take their wording from here, so the two output
// forms agree for a Fill failure.
std::string_view io_text(IoFailure failure) {
    return failure == IoFailure::Fill ? "failed to fill whole buffer" : "unexpected end of file";
}

// The two IoFailure values print differently: Fill prints the full error with its quoted message,
// and ShortPayload prints only the kind.
void append_io_debug(std::string& out, IoFailure failure) {
    if (failure == IoFailure::Fill) {
        out += "Error { kind: UnexpectedEof, message: ";
        append_quoted(out, io_text(failure));
        out += " }";
    } else {
        out += "Kind(UnexpectedEof)";
    }
}

// Expected-text strings used by the composed errors, as in "invalid type: integer `5`, expected a
// boolean".
constexpr std::string_view kFieldIdentifier = "field identifier";
constexpr std::string_view kAString = "a string";
constexpr std::string_view kABoolean = "a boolean";

}  // namespace

// ---------------------------------------------------------------------------
// Formats

Family family_of(std::uint8_t m) noexcept {
    // Each branch tests only an upper bound, so the order matters: 0x85 fails the first test and
    // returns Map at the second. Everything from 0xc0 to 0xdf falls through to the switch.
    if (m <= 0x7f) return Family::Unsigned;
    if (m <= 0x8f) return Family::Map;
    if (m <= 0x9f) return Family::Array;
    if (m <= 0xbf) return Family::Str;
    if (m >= 0xe0) return Family::Signed;
    switch (m) {
        case 0xc0: return Family::Nil;
        case 0xc1: return Family::Reserved;
        case 0xc2:
        case 0xc3: return Family::Bool;
        case 0xc4:
        case 0xc5:
        case 0xc6: return Family::Bin;
        case 0xc7:
        case 0xc8:
        case 0xc9: return Family::Ext;
        case 0xca:
        case 0xcb: return Family::Float;
        case 0xcc:
        case 0xcd:
        case 0xce:
        case 0xcf: return Family::Unsigned;
        case 0xd0:
        case 0xd1:
        case 0xd2:
        case 0xd3: return Family::Signed;
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8: return Family::Ext;
        case 0xd9:
        case 0xda:
        case 0xdb: return Family::Str;
        case 0xdc:
        case 0xdd: return Family::Array;
        default: return Family::Map;  // 0xde, 0xdf
    }
}

std::string marker_name(std::uint8_t m) {
    // The fix formats carry their count or value in the marker's low bits: 0x85 gives "FixMap(5)",
    // 0xa3 gives "FixStr(3)", and 0xe0 read as a signed byte gives "FixNeg(-32)".
    if (m <= 0x7f) return "FixPos(" + std::to_string(m) + ")";
    if (m <= 0x8f) return "FixMap(" + std::to_string(m & 0x0f) + ")";
    if (m <= 0x9f) return "FixArray(" + std::to_string(m & 0x0f) + ")";
    if (m <= 0xbf) return "FixStr(" + std::to_string(m & 0x1f) + ")";
    if (m >= 0xe0) return "FixNeg(" + std::to_string(static_cast<std::int8_t>(m)) + ")";
    // Holds one name per marker from 0xc0 to 0xdf, in marker order, so the table must stay exactly
    // 32 entries long and aligned with family_of's switch.
    static constexpr const char* kNames[] = {
        "Null",    "Reserved", "False",   "True",    "Bin8",    "Bin16",    "Bin32",  "Ext8",
        "Ext16",   "Ext32",    "F32",     "F64",     "U8",      "U16",      "U32",    "U64",
        "I8",      "I16",      "I32",     "I64",     "FixExt1", "FixExt2",  "FixExt4", "FixExt8",
        "FixExt16", "Str8",    "Str16",   "Str32",   "Array16", "Array32",  "Map16",  "Map32",
    };
    // Only markers 0xc0..0xdf reach this line, so the index is 0..31; for example, 0xcc gives
    // index 12, which is "U8".
    return kNames[m - 0xc0];
}

// ---------------------------------------------------------------------------
// UTF-8

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Each pass copies the valid prefix, appends the replacement character, and skips the bad
    // sequence. With valid_up_to 2 and error_len 1, two bytes are copied, one replacement is
    // added, and the loop resumes 3 bytes in.
    while (!bytes.empty()) {
        const auto fault = utf8::validate(bytes);
        if (!fault) {
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            break;
        }
        out.append(reinterpret_cast<const char*>(bytes.data()), fault->valid_up_to);
        out += "\xef\xbf\xbd";
        // An empty error_len means the input ends in an incomplete sequence, so one replacement
        // stands for the whole tail and the loop stops.
        if (!fault->error_len) break;
        bytes = bytes.subspan(fault->valid_up_to + *fault->error_len);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Errors

std::string Unexpected::describe() const {
    // The texts here go into invalid_type and invalid_value messages after their "invalid type: "
    // or "invalid value: " prefix. Float formatting is left to float_text.
    switch (kind) {
        case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
        case Kind::Signed: return "integer `" + std::to_string(signed_value) + "`";
        case Kind::Float: return "floating point `" + float_text(float_value) + "`";
        case Kind::Str: return "string " + quoted(text);
        case Kind::Bytes: return "byte array";
        case Kind::Unit: return "unit value";
        case Kind::Seq: return "sequence";
        case Kind::Map: return "map";
        case Kind::NewtypeStruct: return "newtype struct";
    }
    return {};
}

// The static constructors set only the field that their kind uses, leaving the rest at their
// defaults. That keeps the defaulted operator== meaningful between two errors of the same kind.
DecodeError DecodeError::invalid_marker_read(IoFailure failure) {
    DecodeError e(Kind::InvalidMarkerRead);
    e.io_ = failure;
    return e;
}

DecodeError DecodeError::invalid_data_read(IoFailure failure) {
    DecodeError e(Kind::InvalidDataRead);
    e.io_ = failure;
    return e;
}

DecodeError DecodeError::type_mismatch(std::uint8_t marker) {
    DecodeError e(Kind::TypeMismatch);
    e.marker_ = marker;
    return e;
}

// `expected` is the field count the record wanted, not the count the array declared.
DecodeError DecodeError::length_mismatch(std::uint32_t expected) {
    DecodeError e(Kind::LengthMismatch);
    e.length_ = expected;
    return e;
}

DecodeError DecodeError::syntax(std::string message) {
    DecodeError e(Kind::Syntax);
    e.message_ = std::move(message);
    return e;
}

// The text reports the length that came with the null pointer, for example "the message pointer is
// null but its length is 8".
DecodeError null_input_error(std::uint64_t len) {
    return DecodeError::syntax("the message pointer is null but its length is " + std::to_string(len));
}

DecodeError DecodeError::utf8(Utf8Failure failure) {
    DecodeError e(Kind::Utf8Error);
    e.utf8_ = failure;
    return e;
}

DecodeError DecodeError::depth_limit_exceeded() { return DecodeError(Kind::DepthLimitExceeded); }

// invalid_type and invalid_value differ only in their prefix. Both end up as Syntax errors that
// carry the finished message.
DecodeError DecodeError::invalid_type(const Unexpected& value, std::string_view expected) {
    std::string m = "invalid type: ";
    m += value.describe();
    m += ", expected ";
    m += expected;
    return syntax(std::move(m));
}

DecodeError DecodeError::invalid_value(const Unexpected& value, std::string_view expected) {
    std::string m = "invalid value: ";
    m += value.describe();
    m += ", expected ";
    m += expected;
    return syntax(std::move(m));
}

// length_description supplies `expected`, as in "invalid length 1, expected struct X with 2
// elements".
DecodeError DecodeError::invalid_length(std::uint64_t count, std::string_view expected) {
    std::string m = "invalid length ";
    m += std::to_string(count);
    m += ", expected ";
    m += expected;
    return syntax(std::move(m));
}

DecodeError DecodeError::missing_field(std::string_view field) {
    std::string m = "missing field `";
    m += field;
    m += '`';
    return syntax(std::move(m));
}

DecodeError DecodeError::duplicate_field(std::string_view field) {
    std::string m = "duplicate field `";
    m += field;
    m += '`';
    return syntax(std::move(m));
}

// The expected list is phrased by its size: none gives "there are no variants", one gives "`a`",
// two give "`a` or `b`", and three or more give "one of `a`, `b`, `c`".
DecodeError DecodeError::unknown_variant(std::string_view given, std::span<const std::string_view> expected) {
    std::string m = "unknown variant `";
    m += given;
    m += '`';
    if (expected.empty()) {
        m += ", there are no variants";
        return syntax(std::move(m));
    }
    m += ", expected ";
    if (expected.size() == 1) {
        m += '`';
        m += expected[0];
        m += '`';
    } else if (expected.size() == 2) {
        m += '`';
        m += expected[0];
        m += "` or `";
        m += expected[1];
        m += '`';
    } else {
        m += "one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i) m += ", ";
            m += '`';
            m += expected[i];
            m += '`';
        }
    }
    return syntax(std::move(m));
}

// Gives the message-style text for each kind, while debug() gives the structured form; these texts
// are the ones the host receives.
std::string DecodeError::display() const {
    std::string out;
    switch (kind_) {
        case Kind::InvalidMarkerRead:
            out = "IO error while reading marker: ";
            out += io_text(io_);
            break;
        case Kind::InvalidDataRead:
            out = "IO error while reading data: ";
            out += io_text(io_);
            break;
        case Kind::TypeMismatch:
            out = "wrong msgpack marker " + marker_name(marker_);
            break;
        case Kind::LengthMismatch:
            out = "array had incorrect length, expected " + std::to_string(length_);
            break;
        case Kind::Syntax:
            out = message_;
            break;
        case Kind::Utf8Error:
            out = "string found to be invalid utf8: ";
            // A present error_len names the invalid sequence, as in "invalid utf-8 sequence of 1
            // bytes from index 3"; an absent one means the input was cut short at valid_up_to.
            if (utf8_.error_len) {
                out += "invalid utf-8 sequence of " + std::to_string(*utf8_.error_len) + " bytes from index " +
                       std::to_string(utf8_.valid_up_to);
            } else {
                out += "incomplete utf-8 byte sequence from index " + std::to_string(utf8_.valid_up_to);
            }
            break;
        case Kind::DepthLimitExceeded:
            out = "depth limit exceeded";
            break;
    }
    return out;
}

std::string DecodeError::debug() const {
    std::string out;
    switch (kind_) {
        case Kind::InvalidMarkerRead:
            out = "InvalidMarkerRead(";
            append_io_debug(out, io_);
            out += ')';
            break;
        case Kind::InvalidDataRead:
            out = "InvalidDataRead(";
            append_io_debug(out, io_);
            out += ')';
            break;
        case Kind::TypeMismatch:
            out = "TypeMismatch(" + marker_name(marker_) + ")";
            break;
        case Kind::LengthMismatch:
            out = "LengthMismatch(" + std::to_string(length_) + ")";
            break;
        case Kind::Syntax:
            out = "Syntax(";
            append_quoted(out, message_);
            out += ')';
            break;
        case Kind::Utf8Error:
            // Prints an optional error_len as Some(n) or None inside a struct-like layout, for
            // example "Utf8Error(Utf8Error { valid_up_to: 3, error_len: None })".
            out = "Utf8Error(Utf8Error { valid_up_to: " + std::to_string(utf8_.valid_up_to) + ", error_len: ";
            out += utf8_.error_len ? "Some(" + std::to_string(*utf8_.error_len) + ")" : std::string("None");
            out += " })";
            break;
        case Kind::DepthLimitExceeded:
            out = "DepthLimitExceeded";
            break;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Record descriptions

std::string plain_description(const RecordDesc& record) {
    std::string out = "struct ";
    out += record.name;
    return out;
}

std::string length_description(const RecordDesc& record) {
    std::string out = plain_description(record);
    out += " with ";
    out += std::to_string(record.fields.size());
    // Only a count of exactly 1 takes the singular, so 0 gives "0 elements".
    out += record.fields.size() == 1 ? " element" : " elements";
    return out;
}

// ---------------------------------------------------------------------------
// Building blocks

Result<std::span<const std::uint8_t>, DecodeError> MessageReader::read_fixed(std::size_t n) {
    // On a short read the position jumps to the end, so any later read also fails instead of
    // picking up bytes in the middle. This case is reported as Fill, which display shows as
    // "failed to fill whole buffer".
    if (remaining() < n) {
        pos_ = len_;
        return Err{DecodeError::invalid_data_read(IoFailure::Fill)};
    }
    std::span<const std::uint8_t> bytes(data_ + pos_, n);
    pos_ += n;
    return bytes;
}

Result<std::uint8_t, DecodeError> MessageReader::read_marker() {
    // A marker stored by peek_marker is handed back exactly once and then cleared, so peeking and
    // then reading consumes one byte, not two.
    if (lookahead_) {
        const std::uint8_t m = *lookahead_;
        lookahead_.reset();
        return m;
    }
    // Running out of input at a marker is reported as InvalidMarkerRead, not InvalidDataRead,
    // which changes the error text.
    if (remaining() == 0) return Err{DecodeError::invalid_marker_read(IoFailure::Fill)};
    return data_[pos_++];
}

// The byte is consumed from the buffer here, and the lookahead then stands in for it until the
// next read_marker.
Result<std::uint8_t, DecodeError> MessageReader::peek_marker() {
    MP_TRY(m, read_marker());
    lookahead_ = m;
    return m;
}

Result<std::uint32_t, DecodeError> MessageReader::read_count(std::uint8_t m) {
    std::size_t width = 0;
    switch (m) {
        // Width is the size of the big-endian length that follows the marker: 0xda (str 16) reads
        // 2 bytes.
        case 0xc4: case 0xc7: case 0xd9: width = 1; break;             // bin 8, ext 8, str 8
        case 0xc5: case 0xc8: case 0xda: case 0xdc: case 0xde: width = 2; break;
        case 0xc6: case 0xc9: case 0xdb: case 0xdd: case 0xdf: width = 4; break;
        // The fixext formats have implied data sizes (1, 2, 4, 8, 16) and no length bytes.
        case 0xd4: return 1u;
        case 0xd5: return 2u;
        case 0xd6: return 4u;
        case 0xd7: return 8u;
        case 0xd8: return 16u;
        default:
            // In the fix formats the count lives in the marker's low bits: 0x93 gives 3 and 0xa5
            // gives 5. Markers that have no count give 0.
            if (m >= 0x80 && m <= 0x9f) return static_cast<std::uint32_t>(m & 0x0f);  // fixmap, fixarray
            if (m >= 0xa0 && m <= 0xbf) return static_cast<std::uint32_t>(m & 0x1f);  // fixstr
            return 0u;
    }
    MP_TRY(bytes, read_fixed(width));
    // With a width of at most 4 bytes, the value always fits in 32 bits.
    return static_cast<std::uint32_t>(big_endian(bytes));
}

// Unlike read_fixed, a shortage here is reported as ShortPayload, so display shows "unexpected end
// of file".
Result<std::span<const std::uint8_t>, DecodeError> MessageReader::read_payload(std::uint32_t len) {
    if (remaining() < len) {
        pos_ = len_;
        return Err{DecodeError::invalid_data_read(IoFailure::ShortPayload)};
    }
    // When len is 0, no pointer arithmetic is done on data_, which may be null when the whole
    // input is empty.
    if (len == 0) return std::span<const std::uint8_t>{};
    std::span<const std::uint8_t> bytes(data_ + pos_, len);
    pos_ += len;
    return bytes;
}

// Consumes the number's bytes after the marker. The result keeps its signedness, so the range
// checks in the field readers can tell 200 (unsigned) from -56 (signed).
Result<Unexpected, DecodeError> MessageReader::read_scalar(std::uint8_t m) {
    if (m <= 0x7f) return Unexpected::of_unsigned(m);
    if (m >= 0xe0) return Unexpected::of_signed(static_cast<std::int8_t>(m));
    switch (m) {
        case 0xc0: return Unexpected::of_kind(Unexpected::Kind::Unit);
        case 0xc2: return Unexpected::of_bool(false);
        case 0xc3: return Unexpected::of_bool(true);
        case 0xca: {
            MP_TRY(b, read_fixed(4));
            // The 4 big-endian bytes are reinterpreted as an IEEE single-precision value and then
            // widened to double.
            return Unexpected::of_float(std::bit_cast<float>(static_cast<std::uint32_t>(big_endian(b))));
        }
        case 0xcb: {
            MP_TRY(b, read_fixed(8));
            return Unexpected::of_float(std::bit_cast<double>(big_endian(b)));
        }
        case 0xcc: case 0xcd: case 0xce: case 0xcf: {
            // The width doubles per marker: 0xcc reads 1 byte, 0xcd reads 2, 0xce reads 4, and
            // 0xcf reads 8.
            MP_TRY(b, read_fixed(std::size_t{1} << (m - 0xcc)));
            return Unexpected::of_unsigned(big_endian(b));
        }
        // The sign comes from casting to the format's own width before widening, so the byte 0xff
        // under 0xd0 gives -1.
        case 0xd0: { MP_TRY(b, read_fixed(1)); return Unexpected::of_signed(static_cast<std::int8_t>(b[0])); }
        case 0xd1: { MP_TRY(b, read_fixed(2)); return Unexpected::of_signed(static_cast<std::int16_t>(big_endian(b))); }
        case 0xd2: { MP_TRY(b, read_fixed(4)); return Unexpected::of_signed(static_cast<std::int32_t>(big_endian(b))); }
        case 0xd3: { MP_TRY(b, read_fixed(8)); return Unexpected::of_signed(static_cast<std::int64_t>(big_endian(b))); }
        default: return Err{DecodeError::type_mismatch(m)};  // not a scalar format
    }
}

// Consumes the rest of the offending value only as far as its description needs: a scalar's
// number, or a container's count. A container's elements stay unread.
DecodeError MessageReader::unexpected_value(std::uint8_t m, std::string_view expected, bool containers) {
    const Family family = family_of(m);
    switch (family) {
        case Family::Nil:
        case Family::Bool:
        case Family::Unsigned:
        case Family::Signed:
        case Family::Float: {
            // If the scalar's bytes are missing, the read error is returned in place of the type
            // error.
            auto value = read_scalar(m);
            if (!value) return std::move(value).error();
            return DecodeError::invalid_type(*value, expected);
        }
        case Family::Array:
        case Family::Map:
        case Family::Ext:
            // With `containers` false, arrays, maps and ext values fall through to the
            // wrong-marker error, just as str, bin and reserved markers do.
            if (containers) break;
            [[fallthrough]];
        default: return DecodeError::type_mismatch(m);
    }
    // The count is read and a level is taken, so a short count or an exhausted budget becomes the
    // error in place of the invalid-type one.
    auto count = read_count(m);
    if (!count) return std::move(count).error();
    auto level = enter();
    if (!level) return std::move(level).error();
    // Ext values are described as "newtype struct", arrays as "sequence", and maps as "map".
    const auto kind = family == Family::Array ? Unexpected::Kind::Seq
                      : family == Family::Map ? Unexpected::Kind::Map
                                              : Unexpected::Kind::NewtypeStruct;
    return DecodeError::invalid_type(Unexpected::of_kind(kind), expected);
}

Status MessageReader::enter() {
    // Fails while the budget is 1 or less, so starting from 1024 at most 1023 nested enter calls
    // succeed. Setting the budget to 0 makes any further enter fail as well.
    if (budget_ <= 1) {
        budget_ = 0;
        return Err{DecodeError::depth_limit_exceeded()};
    }
    --budget_;
    return ok();
}

// ---------------------------------------------------------------------------
// Field readers

Result<Unexpected, DecodeError> MessageReader::read_integer(std::string_view type_name) {
    // Any non-integer marker, including a float, is rejected with a description of what was found,
    // as in "invalid type: floating point `1.5`, expected u16".
    MP_TRY(m, read_marker());
    const Family family = family_of(m);
    if (family != Family::Unsigned && family != Family::Signed) return Err{unexpected_value(m, type_name, false)};
    return read_scalar(m);
}

Result<std::uint64_t, DecodeError> MessageReader::read_unsigned(std::uint64_t max, std::string_view type_name) {
    MP_TRY(v, read_integer(type_name));
    if (v.kind == Unexpected::Kind::Unsigned) {
        if (v.unsigned_value <= max) return v.unsigned_value;
    } else if (v.signed_value >= 0 && static_cast<std::uint64_t>(v.signed_value) <= max) {
        return static_cast<std::uint64_t>(v.signed_value);
    }
    return Err{DecodeError::invalid_value(v, type_name)};
}

Result<std::int64_t, DecodeError> MessageReader::read_signed(std::int64_t min, std::int64_t max,
                                                            std::string_view type_name) {
    MP_TRY(v, read_integer(type_name));
    // An unsigned value over max is rejected before the cast. For i32, 3000000000 exceeds
    // INT32_MAX and gives the invalid-value error.
    if (v.kind == Unexpected::Kind::Unsigned) {
        if (v.unsigned_value <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(v.unsigned_value);
    } else if (v.signed_value >= min && v.signed_value <= max) {
        return v.signed_value;
    }
    return Err{DecodeError::invalid_value(v, type_name)};
}

// read_unsigned has already checked the range, so this narrowing cannot lose bits.
Result<std::uint16_t, DecodeError> MessageReader::read_u16() {
    MP_TRY(v, read_unsigned(UINT16_MAX, "u16"));
    return static_cast<std::uint16_t>(v);
}

Result<std::int32_t, DecodeError> MessageReader::read_i32() {
    MP_TRY(v, read_signed(INT32_MIN, INT32_MAX, "i32"));
    return static_cast<std::int32_t>(v);
}

Result<bool, DecodeError> MessageReader::read_bool() {
    MP_TRY(m, read_marker());
    switch (family_of(m)) {
        // Only 0xc2 and 0xc3 are in the Bool family, so the comparison maps them to false and
        // true.
        case Family::Bool: return m == 0xc3;
        default: return Err{unexpected_value(m, kABoolean, false)};
    }
}

Result<std::string, DecodeError> MessageReader::read_text() {
    MP_TRY(m, read_marker());
    switch (family_of(m)) {
        case Family::Str: {
            MP_TRY(len, read_count(m));
            MP_TRY(bytes, read_payload(len));
            // utf8::validate returns a fault only for invalid input; a str with bad UTF-8 is a
            // Utf8Error that carries the fault position.
            if (auto fault = utf8::validate(bytes)) return Err{DecodeError::utf8(*fault)};
            return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        case Family::Bin: {
            MP_TRY(len, read_count(m));
            MP_TRY(bytes, read_payload(len));
            // A bin value is accepted as text when it is valid UTF-8. Otherwise the error is
            // "invalid value: byte array, expected a string", with no position.
            if (utf8::validate(bytes)) {
                return Err{DecodeError::invalid_value(Unexpected::of_kind(Unexpected::Kind::Bytes), kAString)};
            }
            return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        default: return Err{unexpected_value(m, kAString, true)};
    }
}

Result<std::uint32_t, DecodeError> MessageReader::read_field_identifier(const RecordDesc& record) {
    MP_TRY(m, read_marker());
    switch (family_of(m)) {
        case Family::Str:
        case Family::Bin: {
            // Invalid UTF-8 simply names no field.
            MP_TRY(len, read_count(m));
            MP_TRY(bytes, read_payload(len));
            const std::string_view key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            // Fields with an empty name are skipped, so an empty key can never select an unnamed
            // field.
            for (std::size_t i = 0; i < record.fields.size(); ++i) {
                const std::string_view name = record.fields[i].name;
                if (!name.empty() && name == key) return static_cast<std::uint32_t>(i);
            }
            return kNoField;
        }
        case Family::Unsigned: {
            MP_TRY(v, read_scalar(m));
            // A positive integer key is used as a field index when it is in range. Out-of-range
            // indexes become kNoField, and the caller then skips the value.
            if (v.unsigned_value < record.fields.size()) return static_cast<std::uint32_t>(v.unsigned_value);
            return kNoField;
        }
        // A negative integer or float key is read and reported as an invalid type, as in "invalid
        // type: integer `-1`, expected field identifier".
        default: return Err{unexpected_value(m, kFieldIdentifier, true)};
    }
}

// Consumes exactly one value, recursing into containers. Each nested level costs budget, which
// bounds the recursion depth.
Status MessageReader::skip_value() {
    MP_TRY(m, read_marker());
    switch (family_of(m)) {
        case Family::Nil:
        case Family::Bool: return ok();
        case Family::Unsigned:
        case Family::Signed:
        // Reading the scalar consumes its trailing number bytes, and a short read fails here.
        case Family::Float: MP_CHECK(read_scalar(m)); return ok();
        case Family::Str:
        case Family::Bin: {
            MP_TRY(len, read_count(m));
            MP_CHECK(read_payload(len));
            return ok();
        }
        case Family::Array:
        case Family::Map: {
            MP_TRY(count, read_count(m));
            MP_CHECK(enter());
            // A declared count larger than the input fails at the first
            // missing marker, so this loop is bounded by the bytes present.
            const std::uint64_t values = family_of(m) == Family::Map ? std::uint64_t{count} * 2 : count;
            // A map's count is of pairs, so a map of 2 entries skips 4 values.
            for (std::uint64_t i = 0; i < values; ++i) MP_CHECK(skip_value());
            leave();
            return ok();
        }
        case Family::Ext: {
            MP_TRY(len, read_count(m));
            MP_CHECK(enter());
            // An ext value has a type byte before its payload, and both must be present.
            MP_CHECK(read_fixed(1));  // type byte
            MP_CHECK(read_payload(len));
            leave();
            return ok();
        }
        // 0xc1 is the one marker with no format, and it ends as the wrong-marker error.
        case Family::Reserved: break;
    }
    return Err{DecodeError::type_mismatch(m)};
}

// ---------------------------------------------------------------------------
// The record rule

Status MessageReader::read_record(const RecordDesc& record, void* out) {
    const auto& fields = record.fields;
    const std::size_t n = fields.size();
    MP_TRY(m, read_marker());
    switch (family_of(m)) {
        // In the array form, elements fill fields in table order, and an array that is too short
        // fails at the first index it lacks.
        case Family::Array: {
            MP_TRY(count, read_count(m));
            MP_CHECK(enter());
            for (std::size_t i = 0; i < n; ++i) {
                // With count 1 and 2 fields, the error is "invalid length 1, expected struct X
                // with 2 elements".
                if (i == count) return Err{DecodeError::invalid_length(i, length_description(record))};
                MP_CHECK(fields[i].read(*this, out));
            }
            // Surplus elements are not read.
            if (count > n) return Err{DecodeError::length_mismatch(static_cast<std::uint32_t>(n))};
            // The level taken by enter is given back only on success.
            leave();
            return ok();
        }
        case Family::Map: {
            MP_TRY(count, read_count(m));
            MP_CHECK(enter());
            // Bit i records that field i has been read; this is used both for duplicate detection
            // and for the required-field check after the loop.
            std::uint64_t seen = 0;  // records have far fewer than 64 fields
            for (std::uint32_t k = 0; k < count; ++k) {
                MP_TRY(id, read_field_identifier(record));
                // Unknown keys, and fields at index 64 or higher that the mask cannot track, have
                // their values skipped.
                if (id == kNoField || id >= 64) {
                    MP_CHECK(skip_value());
                    continue;
                }
                const std::uint64_t bit = std::uint64_t{1} << id;
                // The second value is not read, even when malformed.
                if (seen & bit) return Err{DecodeError::duplicate_field(fields[id].name)};
                seen |= bit;
                MP_CHECK(fields[id].read(*this, out));
            }
            // Fields at index 64 or higher are never checked, so they can never be reported as
            // missing.
            for (std::size_t i = 0; i < n && i < 64; ++i) {
                if (!fields[i].optional && !(seen & (std::uint64_t{1} << i))) {
                    return Err{DecodeError::missing_field(fields[i].name)};
                }
            }
            leave();
            return ok();
        }
        case Family::Bin: {
            // Each byte reads as an unsigned integer element; bytes after the
            // last field are ignored and no level is taken.
            MP_TRY(len, read_count(m));
            MP_TRY(bytes, read_payload(len));
            for (std::size_t i = 0; i < n; ++i) {
                if (i == bytes.size()) return Err{DecodeError::invalid_length(i, length_description(record))};
                // Each byte is rebuilt as a uint 8 value so that the field's own reader applies
                // its usual range checks; for example, a byte of 200 read as i32 gives 200.
                const std::uint8_t element[2] = {0xcc, bytes[i]};
                // The sub-reader covers only this two-byte element, and its position is discarded,
                // so one field reads at most one byte.
                MessageReader sub(element, sizeof element);
                // Copying the budget makes a field reader that calls enter see the current depth,
                // not a fresh 1024.
                sub.budget_ = budget_;
                MP_CHECK(fields[i].read(sub, out));
            }
            return ok();
        }
        case Family::Str: {
            MP_TRY(len, read_count(m));
            MP_TRY(bytes, read_payload(len));
            if (auto fault = utf8::validate(bytes)) return Err{DecodeError::utf8(*fault)};
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            // A valid string is still rejected as a record, with its text in the message, as in
            // "invalid type: string \"ab\", expected struct X". `text` points into the input,
            // which outlives this call.
            return Err{DecodeError::invalid_type(Unexpected::of_str(text), plain_description(record))};
        }
        // Scalars and ext values are described by unexpected_value against "struct X". A reserved
        // marker is reported as the wrong-marker error.
        default: return Err{unexpected_value(m, plain_description(record), true)};
    }
}

}  // namespace tarvelo::mp

#undef MP_TRY
#undef MP_CHECK
