/*
 * Decodes the runtime options that arrive from the host as MessagePack, and renders each of them
 * as debug text. PortDiscoveryMode is read by hand, either as a bare variant identifier (a name or
 * an index) or as a one-entry map from that identifier to nil. RuntimeConnectOptions reads a
 * single u16 bit set, while the record types hand static field tables to read_record.
 * RuntimeOptions nests the mode, an optional KzlOptions and the bit set. KzlOptions also has a
 * JSON form.
 */
#include "connection/options.h"

#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/utf8.h"

namespace tarvelo {

namespace {

constexpr std::string_view kVariantNames[] = {"None", "WindowClass"};
constexpr std::string_view kVariantIdentifier = "variant identifier";

// name is what gets matched; shown is what an unknown-variant error reports. This lets a binary
// name that is not valid UTF-8 be shown in lossy form while its raw bytes are still compared.
Result<PortDiscoveryMode, mp::DecodeError> variant_by_name(std::string_view name, std::string_view shown) {
    if (name == kVariantNames[0]) return PortDiscoveryMode::None;
    if (name == kVariantNames[1]) return PortDiscoveryMode::WindowClass;
    return Err{mp::DecodeError::unknown_variant(shown, kVariantNames)};
}

// The variant named by a value whose marker `m` has been read.
Result<PortDiscoveryMode, mp::DecodeError> read_variant_identifier(mp::MessageReader& r, std::uint8_t m) {
    using mp::Family;
    // Strings and binaries carry the variant's name and unsigned integers its index; any other
    // marker is reported as an unexpected value where a variant identifier was expected.
    switch (mp::family_of(m)) {
        case Family::Str:
        case Family::Bin: {
            auto len = r.read_count(m);
            if (!len) return Err{std::move(len).error()};
            auto bytes = r.read_payload(*len);
            if (!bytes) return Err{std::move(bytes).error()};
            const std::string_view name(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            const auto fault = utf8::validate(*bytes);
            // A str must be valid UTF-8 or decoding fails. A bin is accepted either way and only
            // its error text changes, since bytes that are not UTF-8 can match neither name.
            if (mp::family_of(m) == Family::Str) {
                if (fault) return Err{mp::DecodeError::utf8(*fault)};
                return variant_by_name(name, name);
            }
            if (!fault) return variant_by_name(name, name);
            return variant_by_name(name, mp::utf8_lossy(*bytes));
        }
        case Family::Unsigned: {
            auto v = r.read_scalar(m);
            if (!v) return Err{std::move(v).error()};
            // Index 0 is None and 1 is WindowClass, the order of kVariantNames; e.g. 2 fails with
            // invalid_value.
            if (v->unsigned_value == 0) return PortDiscoveryMode::None;
            if (v->unsigned_value == 1) return PortDiscoveryMode::WindowClass;
            return Err{mp::DecodeError::invalid_value(*v, "variant index 0 <= i < 2")};
        }
        default: return Err{r.unexpected_value(m, kVariantIdentifier, true)};
    }
}

void append_field_name(std::string& out, bool first, std::string_view name) {
    if (!first) out += ", ";
    out += name;
    out += ": ";
}

void append_text_field(std::string& out, bool first, std::string_view name, std::string_view value) {
    append_field_name(out, first, name);
    append_quoted(out, value);
}

void append_bool_field(std::string& out, std::string_view name, bool value) {
    append_field_name(out, false, name);
    out += value ? "true" : "false";
}

}  // namespace

// ---------------------------------------------------------------------------
// PortDiscoveryMode

std::string_view variant_name(PortDiscoveryMode mode) noexcept {
    // Any value other than WindowClass prints as None.
    return mode == PortDiscoveryMode::WindowClass ? kVariantNames[1] : kVariantNames[0];
}

void fmt_debug(std::string& out, PortDiscoveryMode mode) { out += variant_name(mode); }

std::string debug(PortDiscoveryMode mode) { return std::string(variant_name(mode)); }

Result<PortDiscoveryMode, mp::DecodeError> deserialize_port_discovery_mode(mp::MessageReader& r) {
    auto m = r.read_marker();
    if (!m) return Err{std::move(m).error()};
    // Anything but a map is the bare identifier, read with its marker already taken.
    if (mp::family_of(*m) != mp::Family::Map) return read_variant_identifier(r, *m);

    // One entry from the variant to nil; this form takes no nesting level.
    auto count = r.read_count(*m);
    if (!count) return Err{std::move(count).error()};
    if (*count != 1) return Err{mp::DecodeError::length_mismatch(*count)};
    auto key = r.read_marker();
    if (!key) return Err{std::move(key).error()};
    auto mode = read_variant_identifier(r, *key);
    if (!mode) return mode;
    auto value = r.read_marker();
    if (!value) return Err{std::move(value).error()};
    // 0xc0 is the MessagePack nil marker; any other value after the key fails as a type mismatch,
    // even though the key itself was valid.
    if (*value != 0xc0) return Err{mp::DecodeError::type_mismatch(*value)};
    return mode;
}

// Adapts the decoder to the mp::Status form; out is written only on success, so on failure it
// keeps its old value.
mp::Status read_value(mp::MessageReader& r, PortDiscoveryMode& out) {
    auto v = deserialize_port_discovery_mode(r);
    if (!v) return Err{std::move(v).error()};
    out = *v;
    return mp::ok();
}

// ---------------------------------------------------------------------------
// RuntimeConnectOptions

Result<RuntimeConnectOptions, mp::DecodeError> RuntimeConnectOptions::deserialize(mp::MessageReader& r) {
    // The options are a plain 16-bit integer, with no field names and no nesting.
    auto v = r.read_u16();
    if (!v) return Err{std::move(v).error()};
    return RuntimeConnectOptions(*v);
}

void RuntimeConnectOptions::fmt_debug(std::string& out) const {
    // Writes NON_PERSISTENT by name and any other set bits as one lower-case hex number without
    // leading zeros. E.g. bits 0x1a0 without that flag are collected from the lowest nibble as 0,
    // a, 1, then written in reverse as RuntimeConnectOptions(0x1a0).
    static constexpr char kHex[] = "0123456789abcdef";
    const auto append_hex = [&](std::uint16_t v) {
        char digits[4];
        int n = 0;
        // A do-while so that zero still yields one digit, 0x0; four slots suffice since a 16-bit
        // value has at most four nibbles.
        do {
            digits[n++] = kHex[v & 0xf];
            v >>= 4;
        } while (v != 0);
        out += "0x";
        while (n > 0) out += digits[--n];
    };
    out += "RuntimeConnectOptions(";
    // rest masks the flag out so it is not printed twice, once by name and again inside the hex.
    const std::uint16_t rest = bits_ & ~NON_PERSISTENT;
    if (non_persistent()) {
        out += "NON_PERSISTENT";
        if (rest != 0) {
            out += " | ";
            append_hex(rest);
        }
    } else {
        append_hex(bits_);
    }
    out += ')';
}

std::string RuntimeConnectOptions::debug() const {
    std::string out;
    fmt_debug(out);
    return out;
}

// ---------------------------------------------------------------------------
// KzlCacheKey

Result<KzlCacheKey, mp::DecodeError> KzlCacheKey::deserialize(mp::MessageReader& r) {
    // Each descriptor pairs a member with the camelCase name read_record uses for it, unlike the
    // snake_case names in the debug text.
    static constexpr mp::FieldDesc kFields[] = {
        mp::field<&KzlCacheKey::product_name>("productName"),
        mp::field<&KzlCacheKey::product_version>("productVersion"),
        mp::field<&KzlCacheKey::company_name>("companyName"),
        mp::field<&KzlCacheKey::runtime_version>("runtimeVersion"),
    };
    static constexpr mp::RecordDesc kRecord{"KzlCacheKey", kFields};
    return mp::read_record<KzlCacheKey>(r, kRecord);
}

void KzlCacheKey::fmt_debug(std::string& out) const {
    out += "KzlCacheKey { ";
    append_text_field(out, true, "product_name", product_name);
    append_text_field(out, false, "product_version", product_version);
    append_text_field(out, false, "company_name", company_name);
    append_text_field(out, false, "runtime_version", runtime_version);
    out += " }";
}

std::string KzlCacheKey::debug() const {
    std::string out;
    fmt_debug(out);
    return out;
}

// ---------------------------------------------------------------------------
// KzlOptions

Result<KzlOptions, mp::DecodeError> KzlOptions::deserialize(mp::MessageReader& r) {
    static constexpr mp::FieldDesc kFields[] = {
        mp::field<&KzlOptions::no_ui>("noUi"),
        mp::field<&KzlOptions::disable_auto_updates>("disableAutoUpdates"),
        mp::field<&KzlOptions::do_not_launch>("doNotLaunch"),
        mp::field<&KzlOptions::install_directory>("installDirectory"),
        mp::field<&KzlOptions::working_directory>("workingDirectory"),
        mp::field<&KzlOptions::cache_key>("cacheKey"),
    };
    static constexpr mp::RecordDesc kRecord{"KzlOptions", kFields};
    return mp::read_record<KzlOptions>(r, kRecord);
}

void KzlOptions::fmt_debug(std::string& out) const {
    out += "KzlOptions { ";
    // The first field is written by hand with first set, because append_bool_field always puts a
    // comma before its name.
    append_field_name(out, true, "no_ui");
    out += no_ui ? "true" : "false";
    append_bool_field(out, "disable_auto_updates", disable_auto_updates);
    append_bool_field(out, "do_not_launch", do_not_launch);
    append_text_field(out, false, "install_directory", install_directory);
    append_text_field(out, false, "working_directory", working_directory);
    append_field_name(out, false, "cache_key");
    cache_key.fmt_debug(out);
    out += " }";
}

std::string KzlOptions::debug() const {
    std::string out;
    fmt_debug(out);
    return out;
}

nlohmann::json KzlOptions::serialize() const {
    // nlohmann::json keeps object keys in ascending byte order.
    return nlohmann::json{
        {"noUi", no_ui},
        {"disableAutoUpdates", disable_auto_updates},
        {"doNotLaunch", do_not_launch},
        {"installDirectory", install_directory},
        {"workingDirectory", working_directory},
    };
}

// ---------------------------------------------------------------------------
// RuntimeOptions

Result<RuntimeOptions, mp::DecodeError> RuntimeOptions::deserialize(mp::MessageReader& r) {
    // unnamed_1 and kzl_options are the two fields declared with optional_field.
    static constexpr mp::FieldDesc kFields[] = {
        mp::field<&RuntimeOptions::uuid>("uuid"),
        mp::optional_field<&RuntimeOptions::unnamed_1>(""),
        mp::field<&RuntimeOptions::version>("version"),
        mp::field<&RuntimeOptions::host>("host"),
        mp::field<&RuntimeOptions::port>("port"),
        mp::field<&RuntimeOptions::arguments>("arguments"),
        mp::field<&RuntimeOptions::port_discovery_mode>("port_discovery_mode"),
        mp::optional_field<&RuntimeOptions::kzl_options>("kzl_options"),
        mp::field<&RuntimeOptions::runtime_connect_options>("runtime_connect_options"),
    };
    static constexpr mp::RecordDesc kRecord{"RuntimeOptions", kFields};
    return mp::read_record<RuntimeOptions>(r, kRecord);
}

void RuntimeOptions::fmt_debug(std::string& out) const {
    out += "RuntimeOptions { ";
    append_text_field(out, true, "uuid", uuid);
    append_text_field(out, false, "version", version);
    append_text_field(out, false, "host", host);
    append_field_name(out, false, "port");
    out += std::to_string(port);
    append_text_field(out, false, "arguments", arguments);
    append_field_name(out, false, "port_discovery_mode");
    // Qualified because inside a member fmt_debug, unqualified lookup finds the member itself and
    // stops there, which also blocks argument-dependent lookup of the free overload.
    tarvelo::fmt_debug(out, port_discovery_mode);
    append_field_name(out, false, "kzl_options");
    // An absent kzl_options prints as None, a present one as Some(KzlOptions { .. }).
    if (kzl_options) {
        out += "Some(";
        kzl_options->fmt_debug(out);
        out += ')';
    } else {
        out += "None";
    }
    append_field_name(out, false, "runtime_connect_options");
    runtime_connect_options.fmt_debug(out);
    out += " }";
}

std::string RuntimeOptions::debug() const {
    std::string out;
    fmt_debug(out);
    return out;
}

}  // namespace tarvelo
