/*
 * Thin wrappers over malloc, realloc and free; a zero size becomes one byte so success never
 * depends on how zero-size requests behave.
 */
#include "platform/heap.h"

#include <cstdlib>

namespace tarvelo::platform {

void* heap_alloc(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* heap_realloc(void* ptr, std::size_t size) noexcept { return std::realloc(ptr, size == 0 ? 1 : size); }
void heap_free(void* ptr) noexcept { std::free(ptr); }

}  // namespace tarvelo::platform
