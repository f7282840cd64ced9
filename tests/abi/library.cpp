/*
 * Loads the adapter library for the lifetime of a Library object and turns each export call into
 * the RawResult a host would read. call and connect forward to call_raw and connect_raw, which
 * resolve the export by name through symbol, call it in the shape each platform uses, and collect
 * the result in a 16-byte slot that from_bytes splits into its four fields. Every document an
 * export returns goes back through deallocate. error_text reads an error document as a host would,
 * and current_thread_name reports the calling thread's system name.
 */
#include "abi/library.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#endif

namespace host {

namespace {

// The slot layout: bytes 0 to 7 hold the data pointer, 8 to 11 the length, 12 the error flag and
// 13 the reserved byte; bytes 14 and 15 are not read.
RawResult from_bytes(const unsigned char (&slot)[16]) {
    RawResult r;
    std::memcpy(&r.data, slot, 8);
    std::memcpy(&r.len, slot + 8, 4);
    r.is_error = slot[12];
    r.reserved = slot[13];
    return r;
}

}  // namespace

Library::Library() {
#if defined(_WIN32)
    handle_ = reinterpret_cast<void*>(LoadLibraryW(TARVELO_LIBRARY_PATH));
#else
    // Once connected, the library keeps threads for the life of the process
    // (the log writer among them), so it is never unloaded; LeakSanitizer
    // then still sees its process-wide state at exit.
    // A benchmark may compare another build of the library with this one.
    const char* other = std::getenv("TARVELO_BENCH_LIBRARY");
    // A non-empty TARVELO_BENCH_LIBRARY replaces the built path, and an empty value counts as
    // unset. RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here rather
    // than at a first call.
    handle_ = dlopen(other != nullptr && *other != '\0' ? other : TARVELO_LIBRARY_PATH,
                     RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
#endif
    if (handle_ == nullptr) throw std::runtime_error("cannot load the adapter library");
}

Library::~Library() {
#if defined(_WIN32)
    // FreeLibrary may really unload the library on Windows, which load_host relies on for a
    // library that never connected; on other systems RTLD_NODELETE keeps it mapped after dlclose.
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

void* Library::symbol(const char* name) const {
#if defined(_WIN32)
    void* p = reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
    void* p = dlsym(handle_, name);
#endif
    // Throwing instead of returning null keeps callers from ever calling through a null function
    // pointer.
    if (p == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    return p;
}

bool Library::has_export(const char* name) const {
    try {
        symbol(name);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

RawResult Library::call(const char* export_name, const Bytes& message) const {
    return call_raw(export_name, message.data(), message.size());
}

RawResult Library::call_raw(const char* export_name, const std::uint8_t* data, std::uint64_t size) const {
    unsigned char slot[16];
    // The 0xee fill makes any byte the export did not write recognisable in the result.
    std::memset(slot, 0xee, sizeof slot);
#if defined(_WIN32)
    // The x64 convention as a host in any language sees it: the caller passes
    // the address of a 16-byte slot first and gets the same address back.
    using Fn = void* (*)(void* hidden, const std::uint8_t*, std::uint64_t);
    auto fn = reinterpret_cast<Fn>(symbol(export_name));
    void* returned = fn(slot, data, size);
    // When another address comes back, the slot is not read at all.
    if (returned != slot) throw std::runtime_error("export did not return the hidden result address");
#else
    using Fn = FfiResult (*)(const std::uint8_t*, std::uint64_t);
    auto fn = reinterpret_cast<Fn>(symbol(export_name));
    FfiResult r = fn(data, size);
    // Only the 14 bytes that from_bytes reads are copied from the returned FfiResult.
    std::memcpy(slot, &r, 14);
#endif
    return from_bytes(slot);
}

RawResult Library::connect(const Bytes& message, EventCallback on_event, ReleaseCallback on_release) const {
    return connect_raw(message.data(), message.size(), on_event, on_release);
}

RawResult Library::connect_raw(const std::uint8_t* data, std::uint64_t size, EventCallback on_event,
                               ReleaseCallback on_release) const {
    unsigned char slot[16];
    std::memset(slot, 0xee, sizeof slot);
#if defined(_WIN32)
    using Fn = void* (*)(void* hidden, const std::uint8_t*, std::uint64_t, EventCallback, ReleaseCallback);
    auto fn = reinterpret_cast<Fn>(symbol("d_tarvelo_connect"));
    void* returned = fn(slot, data, size, on_event, on_release);
    if (returned != slot) throw std::runtime_error("export did not return the hidden result address");
#else
    using Fn = FfiResult (*)(const std::uint8_t*, std::uint64_t, EventCallback, ReleaseCallback);
    auto fn = reinterpret_cast<Fn>(symbol("d_tarvelo_connect"));
    FfiResult r = fn(data, size, on_event, on_release);
    std::memcpy(slot, &r, 14);
#endif
    return from_bytes(slot);
}

void Library::deallocate(const RawResult& result) const {
    using Fn = void (*)(std::uint8_t*, std::uint32_t);
    auto fn = reinterpret_cast<Fn>(symbol("deallocate_vorn_buffer"));
    // The pointer and length are passed back exactly as given, so a result with len set to zero
    // reaches the library with length 0.
    fn(const_cast<std::uint8_t*>(result.data), result.len);
}

// Example: 0xa5 followed by "hello" is a fixstr with n = 5 and off = 1, so len must be 6; a
// 57-byte text as str8 is 0xd9, 0x39 and the text, so len must be 59. Any trailing or missing byte
// gives "<length mismatch>".
std::string error_text(const RawResult& r) {
    const auto* d = r.data;
    if (r.len == 0) return "<empty document>";
    std::size_t off = 0, n = 0;
    if ((d[0] & 0xe0) == 0xa0) { n = d[0] & 0x1f; off = 1; }
    else if (d[0] == 0xd9) { n = d[1]; off = 2; }
    else if (d[0] == 0xda) { n = (std::size_t(d[1]) << 8) | d[2]; off = 3; }
    else return "<not a string>";
    if (off + n != r.len) return "<length mismatch>";
    return std::string(reinterpret_cast<const char*>(d + off), n);
}

std::optional<std::string> current_thread_name() {
#if defined(_WIN32)
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    // GetThreadDescription is looked up at run time, and when it cannot be found no name is
    // reported.
    auto get = kernel32 == nullptr ? nullptr
                                   : reinterpret_cast<GetDescription>(
                                         reinterpret_cast<void*>(GetProcAddress(kernel32, "GetThreadDescription")));
    if (get == nullptr) return std::nullopt;
    PWSTR description = nullptr;
    if (FAILED(get(GetCurrentThread(), &description)) || description == nullptr) return std::nullopt;
    std::string out;
    // Each non-ASCII character becomes '?', so the result is plain ASCII.
    for (const wchar_t* p = description; *p != 0; ++p) out.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
    LocalFree(description);
    return out;
#else
    // pthread_getname_np reports whatever the system kept; Linux keeps at most 15 bytes of a
    // thread name, which is why connection_test expects "Adapter client ".
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return std::nullopt;
    return std::string(name);
#endif
}

}  // namespace host
