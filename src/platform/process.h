// Starting a program that runs on its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/log_os.h"

namespace tarvelo::platform {

// Starts `program` with `arguments` (not counting the program itself); the
// new process inherits the environment, the current folder and the standard
// handles. Nothing is kept: the caller never waits for it.
//
// Windows: CreateProcessW with the command line quoted so that
// CommandLineToArgvW gives back exactly the program and `arguments`.
// Linux: posix_spawn with the same argument list. The child stays a child of
// this process: whoever owns the process (the host) reaps it, as the library
// never waits.
std::optional<OsError> start_process(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace tarvelo::platform
