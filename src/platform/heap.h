// Memory that crosses into the host: the process heap, so the host and the
// library agree on who frees it whatever C runtime either side links.
#pragma once

#include <cstddef>

namespace tarvelo::platform {

void* heap_alloc(std::size_t size) noexcept;
void* heap_realloc(void* ptr, std::size_t size) noexcept;
void heap_free(void* ptr) noexcept;

}  // namespace tarvelo::platform
