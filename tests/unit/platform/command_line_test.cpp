// The Windows command line of the launcher: quoting that CommandLineToArgvW
// undoes exactly. The table is checked everywhere; on Windows every line also
// goes through the system's own CommandLineToArgvW.
#include "platform/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/win32/wide.h"
#endif

namespace tarvelo::platform {
namespace {

// One row per argument: the text the program must receive and how that text has to appear on the
// command line.
struct QuotingCase {
    std::string argument;
    std::string quoted;
};

// The rows show the rules: an argument is quoted only when it is empty or holds a blank or a tab.
// A quote becomes \" and any backslashes right before it are doubled. Other backslashes stay
// single, except at the end of a quoted argument, where they are doubled so that the closing quote
// survives. A newline alone does not cause quoting.
const std::vector<QuotingCase> kQuoting = {
    {"plain", "plain"},
    {"", R"("")"},
    {"a b", R"("a b")"},
    {"a\tb", "\"a\tb\""},
    {R"(a"b)", R"(a\"b)"},
    {R"("quoted")", R"(\"quoted\")"},
    {R"(a\b)", R"(a\b)"},
    {R"(a\\b)", R"(a\\b)"},
    {R"(a\"b)", R"(a\\\"b)"},
    {R"(a\\"b)", R"(a\\\\\"b)"},
    {R"(trail\)", R"(trail\)"},
    {R"(trail \)", R"("trail \\")"},
    {R"(trail \\)", R"("trail \\\\")"},
    {R"(--working-dir="C:\KZL")", R"(--working-dir=\"C:\KZL\")"},
    {R"(--working-dir="C:\My KZL")", R"("--working-dir=\"C:\My KZL\"")"},
    {R"(--working-dir="C:\My KZL\")", R"("--working-dir=\"C:\My KZL\\\"")"},
    {R"(--config=C:\Temp\Tarvelo\6af42edd-a89b-f756-5a77-bf933e2c5b0f\app.json)",
     R"(--config=C:\Temp\Tarvelo\6af42edd-a89b-f756-5a77-bf933e2c5b0f\app.json)"},
    {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
    {"a\nb", "a\nb"},
};

// append_windows_argument adds to out, so starting from an empty string leaves exactly one quoted
// argument to compare.
TEST(WindowsCommandLine, QuotesEachArgumentSoThatItSplitsBack) {
    for (const auto& c : kQuoting) {
        std::string out;
        append_windows_argument(out, c.argument);
        EXPECT_EQ(out, c.quoted) << c.argument;
    }
}

// The program path is quoted even without blanks, and an empty argument still takes its place as
// "".
TEST(WindowsCommandLine, ProgramInQuotesThenEachArgumentAfterOneBlank) {
    EXPECT_EQ(windows_command_line(R"(C:\KZL\TarveloKZL.exe)", {}), R"("C:\KZL\TarveloKZL.exe")");
    EXPECT_EQ(windows_command_line(R"(C:\Program Files\KZL\TarveloKZL.exe)",
                                   {"--config=C:\\t\\app.json", R"(--working-dir="C:\KZL")", "", "--no-ui"}),
              R"("C:\Program Files\KZL\TarveloKZL.exe" --config=C:\t\app.json --working-dir=\"C:\KZL\" "" --no-ui)");
}

#ifdef _WIN32
// What the launcher gets back from its command line.
std::vector<std::string> split(const std::string& line) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(win32::wide(line).c_str(), &count);
    std::vector<std::string> out;
    // CommandLineToArgvW gives the program as the first element, so the expected vectors begin
    // with it.
    for (int i = 0; argv != nullptr && i < count; ++i) out.push_back(*win32::narrow(argv[i]));
    if (argv != nullptr) LocalFree(argv);
    return out;
}

// All rows on one line, and then each row alone, must come back unchanged as the arguments after
// the program.
TEST(WindowsCommandLine, CommandLineToArgvWGivesBackEveryArgument) {
    const std::string program = R"(C:\My Programs\KZL\TarveloKZL.exe)";
    std::vector<std::string> arguments;
    for (const auto& c : kQuoting) arguments.push_back(c.argument);
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(split(windows_command_line(program, arguments)), expected);
    // Each on its own, too: a quoting fault can hide behind a neighbour.
    for (const auto& argument : arguments)
        EXPECT_EQ(split(windows_command_line(program, {argument})), (std::vector<std::string>{program, argument}))
            << argument;
}
#endif

}  // namespace
}  // namespace tarvelo::platform
