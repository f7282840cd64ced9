/*
 * Delivers the discovery bytes as WM_COPYDATA to the window that FindWindowW finds.
 */
#include "discovery_sender/discovery_sender.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace tarvelo::tools {

std::optional<std::string> send_discovery_copy_data(const std::string& name, const void* data, std::size_t size) {
    const std::wstring wname = platform::win32::wide(name);
    // The name must match both the window class and the title.
    HWND hwnd = FindWindowW(wname.c_str(), wname.c_str());
    if (hwnd == nullptr) return "no discovery window named " + name;
    COPYDATASTRUCT copy{};
    copy.dwData = 0;
    copy.cbData = static_cast<DWORD>(size);
    // An empty payload is sent with a null lpData.
    copy.lpData = size == 0 ? nullptr : const_cast<void*>(data);
    SendMessageW(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
    return std::nullopt;
}

}  // namespace tarvelo::tools
