/*
 * Pins the module that holds this code so it stays loaded until process exit, even if it is freed
 * later.
 */
#include "platform/module.h"

#include <windows.h>

namespace tarvelo::platform {

void pin_this_module() noexcept {
    HMODULE module = nullptr;
    (void)GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(&pin_this_module), &module);
}

}  // namespace tarvelo::platform
