#include "platform/module.h"

#include <dlfcn.h>

namespace tarvelo::platform {

void pin_this_module() noexcept {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&pin_this_module), &info) == 0 || info.dli_fname == nullptr) return;
    // RTLD_NODELETE on a module that is already loaded marks it for good;
    // the extra reference is never dropped on purpose.
    (void)dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace tarvelo::platform
