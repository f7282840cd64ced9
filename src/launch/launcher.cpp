/*
 * Prepares and starts the KZL launcher. launch_kzl picks the install and working folders, then
 * derives a manifest folder under the temporary folder from the MD5 of the compact cache-key JSON.
 * It writes "app.json" there while holding the machine-wide mutex, writes the carried launcher
 * image unless something already sits at its path, and finally starts the launcher with the
 * manifest and working folder as arguments. Each step either returns its error text or only logs
 * it; the steps after a returned error never run.
 */
#include "launch/launcher.h"

#include <exception>

#include "launch/launcher_image.h"
#include "log/logging.h"
#include "platform/files.h"
#include "platform/md5.h"
#include "platform/named_mutex.h"
#include "platform/process.h"

namespace tarvelo {
namespace {

using ordered_json = nlohmann::ordered_json;

// The replace handler makes dump substitute invalid UTF-8 instead of throwing.
std::string dump(const ordered_json& value, int indent) {
    return value.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

// Builds the command line only for the log line; it adds no quoting, so paths with blanks show
// unquoted.
std::string joined(const std::string& program, const std::vector<std::string>& arguments) {
    std::string line = program;
    for (const auto& a : arguments) {
        line += ' ';
        line += a;
    }
    return line;
}

// Writes "app.json" while the named mutex is held. Only creating the mutex
// and waiting for it fail launch_kzl; a manifest that cannot be written is
// logged and the launch goes on.
Result<std::monostate, std::string> write_manifest(const std::string& path, const std::string& text) {
    auto mutex = platform::NamedMutex::create_or_open(kKzlMutexName);
    if (!mutex) return Err(std::string("Could not create/open the file system mutex while creating the KZL manifest"));
    // lock() reports failure with a non-empty result. Once the lock is held, the manifest write
    // can only log errors, so the unlock below is always reached.
    if (mutex->lock()) return Err(std::string("Could not lock the file system mutex while creating the KZL manifest"));
    platform::OutputFile file;
    if (auto failed = file.create(path)) {
        TV_ERROR(kKzlUtilsTarget, "Could not create file: {} - {}", path, failed->display());
    } else {
        if (auto failed_write = file.write_all(text.data(), text.size()))
            TV_ERROR(kKzlUtilsTarget, "Could not write file: {}", failed_write->display());
        else
            TV_INFO(kKzlUtilsTarget, "Successfully wrote KZL manifest: {}", path);
        file.close();
    }
    mutex->unlock();
    return std::monostate{};
}

// Writes the carried image to `path` unless something (a file of any
// content, even a folder) is there already.
Result<std::monostate, std::string> write_launcher(const std::string& install_folder, const std::string& path) {
    // Any existing entry counts, so an older or different launcher at this path is kept and
    // started as it is.
    if (platform::path_exists(path)) {
        TV_INFO(kKzlUtilsTarget, "Found existing KZL: {}", path);
        return std::monostate{};
    }
    if (auto failed = platform::create_folder_all(install_folder))
        return Err("Unable to create KZL folder: " + failed->display());
    TV_INFO(kKzlUtilsTarget, "Writing embedded KZL to: {}", path);
    platform::OutputFile file;
    if (auto failed = file.create(path, true)) return Err("Could not create the KZL executable: " + failed->display());
    const auto image = kzl_image();
    if (auto failed = file.write_all(image.data(), image.size()))
        return Err("Could not write out the KZL executable: " + failed->display());
    TV_INFO(kKzlUtilsTarget, "Successfully created the KLZ executable");
    file.close();
    return std::monostate{};
}

}  // namespace

// ordered_json keeps insertion order, so the keys come out as arguments, version, force_latest.
ordered_json KzlManifestRuntime::serialize() const {
    ordered_json runtime = ordered_json::object();
    runtime["arguments"] = arguments;
    runtime["version"] = version;
    runtime["force_latest"] = force_latest;
    return runtime;
}

std::string KzlManifest::pretty() const {
    ordered_json manifest = ordered_json::object();
    manifest["offline_access"] = offline_access;
    manifest["runtime"] = runtime.serialize();
    return dump(manifest, 2);
}

void serialize_cache_key(const KzlCacheKey& key, std::string& out) {
    ordered_json text = ordered_json::object();
    text["product_name"] = key.product_name;
    text["product_version"] = key.product_version;
    text["company_name"] = key.company_name;
    text["runtime_version"] = key.runtime_version;
    // An indent of -1 gives compact JSON with no blanks. The text is appended, not assigned.
    out += dump(text, -1);
}

std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 splits the 32 hex digits 8-4-4-4-12. For example,
        // byte 0xA7 becomes "a7", high nibble first.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

std::vector<std::string> kzl_arguments(const std::string& manifest_path, const std::string& working_folder,
                                       const KzlOptions& kzl_options) {
    std::vector<std::string> arguments{"--config=" + manifest_path, "--working-dir=\"" + working_folder + "\""};
    if (kzl_options.no_ui) arguments.emplace_back("--no-ui");
    if (kzl_options.disable_auto_updates) arguments.emplace_back("--disable-auto-updates");
    if (kzl_options.do_not_launch) arguments.emplace_back("--do-not-launch");
    return arguments;
}

Result<std::monostate, std::string> launch_kzl(const RuntimeOptions& options) {
    const KzlOptions kzl = options.kzl_options.value_or(KzlOptions{});

    std::string install_folder;
    // An install folder that was asked for but cannot be created fails the launch. Otherwise the
    // default is "<current folder>/KZL".
    if (!kzl.install_directory.empty()) {
        if (platform::create_folder_all(kzl.install_directory))
            return Err("Could not create KZL install directory: " + kzl.install_directory);
        install_folder = kzl.install_directory;
    } else {
        auto current = platform::current_folder();
        if (!current) return Err("Could not access the current working directory: " + current.error().display());
        install_folder = platform::join_path(*current, "KZL");
    }

    std::string working_folder;
    if (!kzl.working_directory.empty()) {
        // A working folder that cannot be created is only logged. The launcher still receives it.
        if (auto failed = platform::create_folder_all(kzl.working_directory))
            TV_ERROR(kKzlUtilsTarget, "Could not create KZL working dir: {}", failed->display());
        working_folder = kzl.working_directory;
    } else {
        working_folder = install_folder;
    }

    std::string cache_key;
    try {
        serialize_cache_key(kzl.cache_key, cache_key);
    } catch (const std::exception&) {
        return Err(std::string("Could not serialize the KZL cache key!"));
    }
    // Equal cache keys give equal digests, so the same product and runtime always reuse
    // "<temp>/Tarvelo/<uuid>/app.json".
    const auto digest = platform::md5(cache_key);
    if (!digest) return Err(std::string("Could not create the MD5 hash"));

    // Without a temporary folder the manifest folder would be relative to
    // the current folder, which is no place for it.
    const auto temp = platform::temp_folder();
    if (!temp) return Err(std::string("Could not create manifest dir"));
    const std::string manifest_folder =
        platform::join_path(platform::join_path(*temp, kKzlManifestRoot), uuid_text(*digest));
    if (platform::create_folder_all(manifest_folder)) return Err(std::string("Could not create manifest dir"));
    const std::string manifest_path = platform::join_path(manifest_folder, kKzlManifestName);

    // Offline access and force_latest are always false here. Only the arguments and version come
    // from the options.
    const KzlManifest manifest{false, KzlManifestRuntime{options.arguments, options.version, false}};
    // The manifest is written before the launcher is started, because the launcher reads it
    // through --config.
    if (auto written = write_manifest(manifest_path, manifest.pretty()); !written) return written;

    const std::string executable = platform::join_path(install_folder, kKzlExecutableName);
    if (auto written = write_launcher(install_folder, executable); !written) return written;

    const auto arguments = kzl_arguments(manifest_path, working_folder, kzl);
    TV_INFO(kKzlUtilsTarget, "Launching KZL with command line: {}", joined(executable, arguments));
    if (auto failed = platform::start_process(executable, arguments))
        return Err("Could not launch KZL: " + failed->display());
    TV_INFO(kKzlUtilsTarget, "Launched KZL successfully");
    return std::monostate{};
}

}  // namespace tarvelo
