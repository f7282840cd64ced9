#include "shared/logging.h"

namespace tarvelo::log {

// Nothing is installed until the first connect sets logging up.
bool enabled(Level, std::string_view) noexcept { return false; }
void write(Level, std::string_view, const char*, int, std::string) noexcept {}

}  // namespace tarvelo::log
