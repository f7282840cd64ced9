#include "platform/discovery_window.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace tarvelo::platform {
namespace {

// Registering the class with creating its window, and destroying a window
// with unregistering the class, are each one step for the threads of this
// process, so that one discovery never unregisters the class between another
// one's registration and its window creation.
std::mutex& class_mutex() {
    static std::mutex m;
    return m;
}

LRESULT CALLBACK discovery_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        auto* handler = create != nullptr ? static_cast<DiscoveryWindowHandler*>(create->lpCreateParams) : nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(handler));
        if (handler != nullptr) handler->set_window(reinterpret_cast<std::uintptr_t>(hwnd));
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    auto* handler = reinterpret_cast<DiscoveryWindowHandler*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (handler == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    bool quit = false;
    if (message == WM_COPYDATA) {
        const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        quit = handler->handle_message(kWmCopyData, copy != nullptr ? copy->lpData : nullptr,
                                       copy != nullptr ? static_cast<std::size_t>(copy->cbData) : 0);
    } else {
        quit = handler->handle_message(message, nullptr, 0);
    }
    if (quit) PostQuitMessage(0);
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

void DiscoveryWindowStop::request() noexcept {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (waker_) PostThreadMessageW(static_cast<DWORD>(*waker_), WM_QUIT, 0, 0);
}

bool run_discovery_window(const std::string& name, DiscoveryWindowHandler& handler,
                          const std::shared_ptr<DiscoveryWindowStop>& stop) {
    const std::wstring wname = win32::wide(name);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (instance == nullptr) return false;
    HCURSOR cursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(0x7F00));  // IDC_ARROW
    if (cursor == nullptr) return false;

    HWND hwnd = nullptr;
    {
        std::lock_guard lock(class_mutex());
        WNDCLASSW window_class{};
        window_class.style = CS_HREDRAW | CS_VREDRAW;
        window_class.lpfnWndProc = discovery_window_proc;
        window_class.hInstance = instance;
        window_class.hCursor = cursor;
        window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
        window_class.lpszClassName = wname.c_str();
        // A class of this name that is still registered serves as well.
        RegisterClassW(&window_class);

        instance = GetModuleHandleW(nullptr);
        if (instance != nullptr)
            hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_LAYERED | WS_EX_NOACTIVATE, wname.c_str(), wname.c_str(),
                                   WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, &handler);
        if (hwnd == nullptr) {
            UnregisterClassW(wname.c_str(), GetModuleHandleW(nullptr));
            return false;
        }
    }
    handler.set_window(reinterpret_cast<std::uintptr_t>(hwnd));
    // Runtimes of lower integrity may send it too.
    CHANGEFILTERSTRUCT filter{};
    filter.cbSize = sizeof(filter);
    ChangeWindowMessageFilterEx(hwnd, WM_COPYDATA, MSGFLT_ALLOW, &filter);

    if (stop->attach(GetCurrentThreadId())) {
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        stop->detach();
    }

    // The handler goes away with this call: nothing may reach it while the
    // window is taken down.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    std::lock_guard lock(class_mutex());
    DestroyWindow(hwnd);
    // Fails while another discovery of this process still has its window;
    // the last one to end unregisters the class.
    UnregisterClassW(wname.c_str(), instance);
    return true;
}

}  // namespace tarvelo::platform
