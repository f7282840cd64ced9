// Starting a program that runs on its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.h"

namespace tarvelo::platform {

// Starts `program` with `arguments` (not counting the program itself); the
// new process inherits the environment, the current folder and the standard
// handles, and nothing else of this process. The caller never waits for it
// and never learns its exit status. A program or argument holding a NUL
// fails (EINVAL, ERROR_INVALID_PARAMETER) rather than reach the child cut.
//
// Windows: CreateProcessW with the command line quoted so that
// CommandLineToArgvW gives back exactly the program and `arguments`; both
// of its handles are closed at once.
// Linux: posix_spawn with the same argument list, every descriptor above
// standard error closed in the child. A detached thread of this library
// waits for the child's end, so that it never stays a zombie under the host;
// the library is pinned in the process before any connect, so that thread's
// code cannot be unloaded under it.
std::optional<OsError> start_process(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace tarvelo::platform
