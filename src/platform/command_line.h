// A Windows command line: the one text that CreateProcessW takes, built so
// that CommandLineToArgvW (and the C runtime's argv) splits it back into
// exactly the program and its arguments. Pure code, used on Windows and
// tested everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::platform {

// Appends one argument. It goes between double quotes when it is empty or
// holds a blank or a tab; every double quote inside gets a backslash, and
// the backslashes that stand before a double quote, or before the closing
// quote, are doubled. Other backslashes stay as they are.
inline void append_windows_argument(std::string& out, std::string_view argument) {
    const bool quote = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
    if (quote) out += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
        } else {
            if (c == '"') out.append(backslashes + 1, '\\');
            backslashes = 0;
        }
        out += c;
    }
    if (quote) {
        out.append(backslashes, '\\');
        out += '"';
    }
}

// The program between double quotes (a Windows path holds none), then each
// argument after one blank.
inline std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments) {
    std::string line = "\"";
    line += program;
    line += '"';
    for (const auto& argument : arguments) {
        line += ' ';
        append_windows_argument(line, argument);
    }
    return line;
}

}  // namespace tarvelo::platform
