#include "platform/thread_name.h"

#include <pthread.h>

#include "base/utf8.h"

namespace tarvelo::platform {

void set_current_thread_name(std::string_view name) noexcept {
    // Linux limits names to 16 bytes with the terminating NUL.
    constexpr std::size_t kMax = 15;
    name = name.substr(0, name.find('\0'));
    std::size_t len = name.size() < kMax ? name.size() : kMax;
    if (len < name.size()) {
        // Do not leave half a character behind.
        while (len > 0 && utf8::is_continuation(static_cast<unsigned char>(name[len]))) --len;
    }
    char buf[kMax + 1] = {};
    name.copy(buf, len);
    pthread_setname_np(pthread_self(), buf);
}

std::optional<std::string> current_thread_name() {
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return std::nullopt;
    return std::string(buf);
}

}  // namespace tarvelo::platform
