// Installing the two log outputs as the process-wide default.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/filter.h"
#include "log/writer.h"

namespace tarvelo::log {

struct Outputs {
    Filter console_filter = Filter::at_most(Level::Info);
    Filter file_filter = Filter::at_most(Level::Info);
    // Takes each formatted console line; no console output when empty.
    std::function<void(std::string_view)> console = standard_output();
    // No file output when null.
    std::shared_ptr<BackgroundWriter> file;

    // Writes to standard output, flushed line by line.
    static std::function<void(std::string_view)> standard_output();
};

// Installs the outputs for every record of the process. Fails, installing
// nothing, with a text beginning "failed to set global default subscriber"
// when a default is already installed.
std::optional<std::string> install(Outputs outputs);

bool installed() noexcept;

// Removes the installed default and stops its file writer, while no other
// thread logs or holds a span.
void uninstall() noexcept;

}  // namespace tarvelo::log
