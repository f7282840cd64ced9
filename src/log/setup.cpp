/*
 * Sets up the process's logging: a log path under the local application data folder, a rolling
 * file fed by a background writer, a filter read from an environment variable, and installed
 * outputs. setup_logging returns a WriterGuard that shuts the writer down when dropped.
 * Initialiser keeps that guard under a mutex, and initialise() runs one Initialiser for the whole
 * process.
 */
#include "log/setup.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/module.h"

namespace tarvelo::log {
namespace {

void print_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string parent_folder(const std::string& path) {
    // Where '/' is the separator, only '/' splits; otherwise either slash does. A bare file name
    // gives an empty folder.
    const std::size_t cut = path.find_last_of(platform::path_separator == '/' ? "/" : "/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
    if (this != &other) {
        // The writer being replaced is shut down before the other guard's writer is taken over.
        if (writer_) writer_->shutdown();
        writer_ = std::move(other.writer_);
    }
    return *this;
}

WriterGuard::~WriterGuard() {
    if (writer_) writer_->shutdown();
}

std::optional<std::string> log_file_path(std::string_view file_name) {
    const auto folders = platform::known_folders();
    if (!folders) return std::nullopt;
    std::string path = folders->local_app_data;
    for (std::string_view part : {std::string_view("Tarvelo"), std::string_view("logs"), file_name}) {
        // A separator is added only when the path does not already end in one.
        if (!path.empty() && path.back() != platform::path_separator) path.push_back(platform::path_separator);
        path.append(part);
    }
    return path;
}

Result<WriterGuard, std::string> setup_logging(const std::string& path, std::string_view variable,
                                               SetupOptions options) {
    try {
        // A folder that cannot be made is for the open to report.
        (void)platform::create_folder_all(parent_folder(path));
        // The file is opened before the writer thread starts, so a path that cannot be opened
        // fails with no thread running.
        auto file = RollingFile::open(path, std::move(options.rolling));
        if (!file) return Err(std::string(unexpected_failure_text) + file.error().debug());
        // The writer thread lives as long as the process: a host that unloads
        // the library afterwards must not pull its code from under it.
        platform::pin_this_module();
        auto writer = std::make_shared<BackgroundWriter>(std::move(file).value(), options.queue_capacity);
        // From here, every early return drops the guard, which shuts the writer down.
        WriterGuard guard(writer);

        // The std::string copy gives the environment lookup the null-terminated name it needs.
        const std::string name(variable);
        const std::optional<std::string> value =
            options.read_variable ? options.read_variable(variable) : platform::environment_variable(name.c_str());
        const auto print = options.print ? options.print : print_stdout;
        if (value) {
            print("Logging Using Environment Variable: " + name + "\n");
        } else {
            print("Logging WITHOUT Environment Variable: " + name + " - Using Defaults\n");
        }
        std::vector<std::string> ignored;
        const Filter filter = Filter::from_variable(value, &ignored);
        for (const auto& text : ignored) {
            const std::string line = text + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }

        Outputs outputs;
        outputs.console_filter = filter;
        outputs.file_filter = filter;
        outputs.console = std::move(options.console);
        outputs.file = std::move(writer);
        // When a default is already installed, the guard drops on return and the new writer is
        // shut down.
        if (auto err = install(std::move(outputs))) return Err(std::move(*err));
        return guard;
    } catch (const std::exception& e) {
        return Err(std::string(unexpected_failure_text) + e.what());
    }
}

Initialiser::~Initialiser() {
    if (!guard_) return;
    // Uninstalling first takes the logger out of use and stops its writer; the guard's own
    // shutdown of that writer follows.
    uninstall();
    guard_.reset();
}

Result<Setup, std::string> Initialiser::initialise(const std::function<std::optional<std::string>()>& find_path,
                                                   SetupOptions options) {
    std::lock_guard lock(mutex_);
    // After a success, later calls neither look for a path nor read the variable again.
    if (guard_) return Setup::SetUp;
    const std::optional<std::string> path = find_path();
    if (!path) return Setup::NoPath;
    auto guard = setup_logging(*path, filter_variable, std::move(options));
    // A failure leaves guard_ empty, so a later call tries again.
    if (!guard) return Err(std::move(guard).error());
    guard_.emplace(std::move(guard).value());
    return Setup::SetUp;
}

Result<Setup, std::string> initialise() {
    // Allocated and never deleted, so the Initialiser's destructor never runs and logging stays
    // installed.
    static auto* process = new Initialiser;
    return process->initialise([] { return log_file_path(log_file_name); });
}

}  // namespace tarvelo::log
