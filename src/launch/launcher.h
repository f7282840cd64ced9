// Starting the runtime through the KZL launcher: its install and working
// folders, the manifest "app.json" in a folder named after the MD5 of the
// cache key (written under a machine-wide named mutex), the launcher written
// out from the library's own image when nothing is at its path, and its
// command line.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "connection/options.h"

namespace tarvelo {

inline constexpr const char* kKzlUtilsTarget = "tarvelo_adapter::kzl_utils";
inline constexpr const char* kKzlMutexName = "C2C21FD9-D0F1-4B79-AEAA-C9F60776E20A";
inline constexpr const char* kKzlExecutableName = "TarveloKZL.exe";
inline constexpr const char* kKzlManifestName = "app.json";
inline constexpr const char* kKzlManifestRoot = "Tarvelo";

// The "runtime" object of the manifest, members in this order.
struct KzlManifestRuntime {
    std::string arguments;
    std::string version;
    bool force_latest = false;

    nlohmann::ordered_json serialize() const;
};

// The content of "app.json".
struct KzlManifest {
    bool offline_access = false;
    KzlManifestRuntime runtime;

    // Pretty JSON: two blanks per level, ": " between key and value, no line
    // break after the last brace. Never fails (invalid UTF-8 would become
    // U+FFFD; decoded texts never hold any).
    std::string pretty() const;
};

// Appends the compact cache-key text: {"product_name":...,"product_version":
// ...,"company_name":...,"runtime_version":...}, with these snake_case keys in
// this order.
void serialize_cache_key(const KzlCacheKey& key, std::string& out);

// The 16 bytes as a UUID's text: lower-case hexadecimal, 8-4-4-4-12.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);

// The launcher's arguments after its path: "--config=<manifest>",
// "--working-dir=" with the folder between double quotes (the quotes are part
// of the argument), then "--no-ui", "--disable-auto-updates" and
// "--do-not-launch" for the flags that are set, in this order.
std::vector<std::string> kzl_arguments(const std::string& manifest_path, const std::string& working_folder,
                                       const KzlOptions& kzl_options);

// Writes what the launcher needs and starts it; returns once it has been
// started (it is never waited for). Fails with the text that connect's host
// receives. Reads `version`, `arguments` and `kzl_options` of the options.
Result<std::monostate, std::string> launch_kzl(const RuntimeOptions& options);

}  // namespace tarvelo
