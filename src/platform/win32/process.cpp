/*
 * Starts a child process from a program path and argument list, gives it inheritable copies of
 * this process's standard handles, and returns only whether the start worked. The child is neither
 * waited for nor tracked. Arguments containing a NUL are rejected before any handle is duplicated.
 */
#include "platform/process.h"

#include <windows.h>

#include "platform/command_line.h"
#include "platform/win32/wide.h"

namespace tarvelo::platform {
namespace {

// An inheritable copy of a standard handle, or null.
HANDLE inheritable(DWORD which) {
    HANDLE h = GetStdHandle(which);
    // A process without a console or redirection has no standard handle; that slot stays null.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    // Duplicated as inheritable so that the inherit flag of the original handle is left unchanged.
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

}  // namespace

std::optional<OsError> start_process(const std::string& program, const std::vector<std::string>& arguments) {
    // A NUL would silently cut the command line that the child gets.
    const auto holds_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    if (holds_nul(program)) return os_error_from_code(ERROR_INVALID_PARAMETER);
    for (const auto& a : arguments)
        if (holds_nul(a)) return os_error_from_code(ERROR_INVALID_PARAMETER);

    const std::wstring application = win32::wide(program);
    // command_line must be writable because CreateProcessW may modify the buffer it is given.
    std::wstring command_line = win32::wide(windows_command_line(program, arguments));

    // The standard handles go to the child as they are for this process.
    HANDLE std_handles[3] = {inheritable(STD_INPUT_HANDLE), inheritable(STD_OUTPUT_HANDLE),
                             inheritable(STD_ERROR_HANDLE)};
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = std_handles[0];
    startup.hStdOutput = std_handles[1];
    startup.hStdError = std_handles[2];
    PROCESS_INFORMATION info{};
    // With bInheritHandles TRUE, the child receives every inheritable handle of this process, not
    // only the three standard copies.
    const BOOL started = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info);
    // Captured before the CloseHandle calls below can overwrite the last error.
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    // The copies are closed in this process whether or not the start succeeded; the child holds
    // its own.
    for (HANDLE h : std_handles)
        if (h != nullptr) CloseHandle(h);
    if (!started) return os_error_from_code(static_cast<int>(error));
    // Both handles are closed at once; the child keeps running on its own.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return std::nullopt;
}

}  // namespace tarvelo::platform
