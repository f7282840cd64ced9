// The host's options for reaching the runtime and for running the KZL
// launcher, as they arrive inside the boundary messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "codec/msgpack_reader.h"

namespace tarvelo {

// How the runtime's port is found.
enum class PortDiscoveryMode : std::uint8_t {
    None = 0,         // connect to the configured port
    WindowClass = 1,  // learn it through the discovery window
};

// "None" or "WindowClass"; also the debug text.
std::string_view variant_name(PortDiscoveryMode mode) noexcept;
void fmt_debug(std::string& out, PortDiscoveryMode mode);
std::string debug(PortDiscoveryMode mode);

// By variant name (str or bin), by index (unsigned integer), or as a map of
// one entry from either of those to nil.
Result<PortDiscoveryMode, mp::DecodeError> deserialize_port_discovery_mode(mp::MessageReader& reader);
// Field-table hook for the above.
mp::Status read_value(mp::MessageReader& reader, PortDiscoveryMode& out);

// Connection flags. Every bit the host sent is kept, named or not.
class RuntimeConnectOptions {
public:
    static constexpr std::uint16_t NONE = 0;
    static constexpr std::uint16_t NON_PERSISTENT = 1;

    constexpr RuntimeConnectOptions() noexcept = default;
    constexpr explicit RuntimeConnectOptions(std::uint16_t bits) noexcept : bits_(bits) {}

    constexpr std::uint16_t bits() const noexcept { return bits_; }
    constexpr bool non_persistent() const noexcept { return (bits_ & NON_PERSISTENT) != 0; }

    // A u16 integer.
    static Result<RuntimeConnectOptions, mp::DecodeError> deserialize(mp::MessageReader& reader);

    // RuntimeConnectOptions(0x0), RuntimeConnectOptions(NON_PERSISTENT | 0x6), ...
    void fmt_debug(std::string& out) const;
    std::string debug() const;

    friend bool operator==(const RuntimeConnectOptions&, const RuntimeConnectOptions&) = default;

private:
    std::uint16_t bits_ = 0;
};

// Names the product the launcher runs for; hashed into the manifest folder.
struct KzlCacheKey {
    std::string product_name;     // "productName"
    std::string product_version;  // "productVersion"
    std::string company_name;     // "companyName"
    std::string runtime_version;  // "runtimeVersion"

    static Result<KzlCacheKey, mp::DecodeError> deserialize(mp::MessageReader& reader);
    void fmt_debug(std::string& out) const;
    std::string debug() const;

    friend bool operator==(const KzlCacheKey&, const KzlCacheKey&) = default;
};

// How the KZL launcher is run.
struct KzlOptions {
    bool no_ui = false;                 // "noUi"
    bool disable_auto_updates = false;  // "disableAutoUpdates"
    bool do_not_launch = false;         // "doNotLaunch"
    std::string install_directory;      // "installDirectory"; empty: the default folder
    std::string working_directory;      // "workingDirectory"; empty: the install folder
    KzlCacheKey cache_key;              // "cacheKey"

    static Result<KzlOptions, mp::DecodeError> deserialize(mp::MessageReader& reader);
    void fmt_debug(std::string& out) const;
    std::string debug() const;

    // The five members other than the cache key, which is never written.
    nlohmann::json serialize() const;

    friend bool operator==(const KzlOptions&, const KzlOptions&) = default;
};

// Which runtime to reach and how.
struct RuntimeOptions {
    std::string uuid;
    std::string unnamed_1;  // second element: no name in the map form, read and kept but unused
    std::string version;
    std::string host;
    std::int32_t port = 0;
    std::string arguments;
    PortDiscoveryMode port_discovery_mode = PortDiscoveryMode::None;
    std::optional<KzlOptions> kzl_options;
    RuntimeConnectOptions runtime_connect_options;

    // Nine fields; kzl_options (and the unnamed second element) may be left
    // out of the map form.
    static Result<RuntimeOptions, mp::DecodeError> deserialize(mp::MessageReader& reader);
    // The eight named fields, in order.
    void fmt_debug(std::string& out) const;
    std::string debug() const;

    friend bool operator==(const RuntimeOptions&, const RuntimeOptions&) = default;
};

}  // namespace tarvelo
