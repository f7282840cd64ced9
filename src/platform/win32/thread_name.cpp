#include "platform/thread_name.h"

#include <windows.h>

#include <string>

namespace tarvelo::platform {
namespace {

// Both functions exist from Windows 10 1607 on and are missing from older
// MinGW import libraries, so they are looked up at run time.
using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

FARPROC kernel32_proc(const char* name) {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 != nullptr ? GetProcAddress(kernel32, name) : nullptr;
}

template <class Fn>
Fn as_function(FARPROC proc) {
    // Through void* to keep -Wcast-function-type quiet about the FARPROC cast.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

std::wstring wide(std::string_view s) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* s) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();  // the terminating NUL
    return out;
}

}  // namespace

void set_current_thread_name(std::string_view name) noexcept {
    static const auto set_description = as_function<SetDescriptionFn>(kernel32_proc("SetThreadDescription"));
    if (set_description == nullptr) return;
    try {
        const std::wstring w = wide(name.substr(0, name.find('\0')));
        set_description(GetCurrentThread(), w.c_str());
    } catch (...) {
        // Out of memory: the thread stays unnamed.
    }
}

std::optional<std::string> current_thread_name() {
    static const auto get_description = as_function<GetDescriptionFn>(kernel32_proc("GetThreadDescription"));
    if (get_description == nullptr) return std::nullopt;
    PWSTR desc = nullptr;
    if (FAILED(get_description(GetCurrentThread(), &desc)) || desc == nullptr) return std::nullopt;
    std::string out;
    try {
        out = narrow(desc);
    } catch (...) {
        LocalFree(desc);
        throw;
    }
    LocalFree(desc);
    return out;
}

}  // namespace tarvelo::platform
