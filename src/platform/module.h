// The library's own module in the process.
#pragma once

namespace tarvelo::platform {

// Keeps the module that holds this code loaded until the process ends,
// whatever the host unloads later: threads that outlive every connection
// (the log writer) run its code. Best effort; idempotent.
void pin_this_module() noexcept;

}  // namespace tarvelo::platform
