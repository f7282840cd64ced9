/*
 * Thin wrappers over the process heap: a size of 0 is asked for as 1 byte, realloc of null
 * allocates, and freeing null does nothing.
 */
#include "platform/heap.h"

#include <windows.h>

namespace tarvelo::platform {

void* heap_alloc(std::size_t size) noexcept { return HeapAlloc(GetProcessHeap(), 0, size == 0 ? 1 : size); }
void* heap_realloc(void* ptr, std::size_t size) noexcept {
    if (ptr == nullptr) return heap_alloc(size);
    return HeapReAlloc(GetProcessHeap(), 0, ptr, size == 0 ? 1 : size);
}
void heap_free(void* ptr) noexcept {
    if (ptr != nullptr) HeapFree(GetProcessHeap(), 0, ptr);
}

}  // namespace tarvelo::platform
