/*
 * Tests the logging layer in three parts. The filter is built from an environment-style directive
 * string and decides, for each level and target, whether a record passes. Pure formatting
 * functions produce the file and console lines, UTC timestamps and duration text. Capture installs
 * both outputs into a temporary directory, the logging macros and Span write through them, and the
 * lines are read back. The Logging fixture uninstalls after every test, so installed outputs never
 * carry over from one test to the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/filter.h"
#include "log/format.h"
#include "log/logging.h"
#include "support/log_capture.h"
#include "support/log_test_support.h"

namespace tarvelo::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr const char* kAdapter = "tarvelo_adapter::adapter";

// ---- filter directives ------------------------------------------------------

struct FilterCase {
    // The directive string, or nullopt when the variable is not set.
    std::optional<std::string> value;  // none: the variable is not set
    Level level;
    std::string target;
    bool passes;
};

// Levels are numbered as in the max_level test below, so "3" means info: it passes Info and stops
// Debug. An unset variable acts like info, and a set but empty one allows errors only.
TEST(LogFilter, DirectiveTable) {
    const std::vector<FilterCase> cases = {
        // Not set: info and above.
        {std::nullopt, Level::Info, kAdapter, true},
        {std::nullopt, Level::Error, "anything", true},
        {std::nullopt, Level::Debug, kAdapter, false},
        // Empty: error only.
        {"", Level::Error, kAdapter, true},
        {"", Level::Warn, kAdapter, false},
        // A bare level applies to every target, in any case.
        {"debug", Level::Debug, "tarvelo_adapter_x64::runtime", true},
        {"debug", Level::Trace, kAdapter, false},
        {"WaRn", Level::Warn, kAdapter, true},
        {"WaRn", Level::Info, kAdapter, false},
        {"3", Level::Info, kAdapter, true},
        {"3", Level::Debug, kAdapter, false},
        {"off", Level::Error, kAdapter, false},
        // The most specific directive decides.
        {"tarvelo_adapter::adapter=debug,warn", Level::Debug, kAdapter, true},
        {"tarvelo_adapter::adapter=debug,warn", Level::Trace, kAdapter, false},
        {"tarvelo_adapter::adapter=debug,warn", Level::Debug, "tarvelo_adapter::adapter::inner", true},
        {"tarvelo_adapter::adapter=debug,warn", Level::Info, "tarvelo_adapter::adapter_client", false},
        {"tarvelo_adapter::adapter=debug,warn", Level::Warn, "tarvelo_adapter::adapter_client", true},
        {"warn,tarvelo_adapter::adapter=debug", Level::Debug, kAdapter, true},
        {"info,tarvelo_adapter::channels=off", Level::Error, "tarvelo_adapter::channels", false},
        {"info,tarvelo_adapter::channels=off", Level::Info, kAdapter, true},
        {"tarvelo_adapter=info,tarvelo_adapter::send_action=trace", Level::Trace, "tarvelo_adapter::send_action", true},
        {"tarvelo_adapter=info,tarvelo_adapter::send_action=trace", Level::Debug, kAdapter, false},
        // Module paths: a prefix matches only at a "::" boundary.
        {"tarvelo_adapter=trace", Level::Trace, kAdapter, true},
        {"tarvelo_adapter=trace", Level::Error, "tarvelo_adapter_x64::runtime", false},
        // A target without a level passes every level for it and nothing else.
        {"tarvelo_adapter", Level::Trace, "tarvelo_adapter::channels", true},
        {"tarvelo_adapter", Level::Error, "tarvelo_adapter_shared::ffi_utils", false},
        // The later of two directives for one target wins.
        {"tarvelo_adapter=warn,tarvelo_adapter=debug", Level::Debug, kAdapter, true},
        // Blanks around directives and empty entries are harmless.
        {" debug , ,", Level::Debug, kAdapter, true},
        // Unreadable directives are skipped, the rest stay.
        {"tarvelo_adapter=loud,info", Level::Info, kAdapter, true},
        {"tarvelo_adapter=loud,info", Level::Debug, kAdapter, false},
        {"a b,debug", Level::Debug, kAdapter, true},
        // Nothing readable left: error only.
        {"tarvelo_adapter=loud", Level::Error, kAdapter, true},
        {"tarvelo_adapter=loud", Level::Warn, kAdapter, false},
        {"=info", Level::Warn, kAdapter, false},
    };
    for (const auto& c : cases) {
        // from_variable covers the unset case; the test after this one calls parse directly to
        // collect messages about entries it could not read.
        const Filter f = Filter::from_variable(c.value);
        // The failure message gives the value quoted (or <not set>), the level as a number and the
        // target, so a failing row can be found in the table.
        EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
            << "value " << (c.value ? "\"" + *c.value + "\"" : std::string("<not set>")) << ", level "
            << static_cast<int>(c.level) << ", target " << c.target;
    }
}

TEST(LogFilter, UnreadableDirectivesAreNamed) {
    std::vector<std::string> ignored;
    // Blanks around entries are trimmed, which is why the second message names `a b` and not " a b
    // ".
    const Filter f = Filter::parse("tarvelo_adapter=loud, a b ,info,=x", &ignored);
    ASSERT_EQ(ignored.size(), 3u);
    // rfind with position 0 can only match at the start, so these are starts-with checks. The text
    // after the colon is not pinned.
    EXPECT_EQ(ignored[0].rfind("ignoring `tarvelo_adapter=loud`: ", 0), 0u) << ignored[0];
    EXPECT_EQ(ignored[1].rfind("ignoring `a b`: ", 0), 0u) << ignored[1];
    EXPECT_EQ(ignored[2].rfind("ignoring `=x`: ", 0), 0u) << ignored[2];
    // The one readable entry, info, still takes effect.
    EXPECT_TRUE(f.enabled(Level::Info, kAdapter));
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
    // off is 0 and empty is 1 (error only). warn (2) mixed with trace (5) gives 5, the most
    // verbose level of any directive, and unset gives 3 (info).
    EXPECT_EQ(Filter::parse("off").max_level(), 0);
    EXPECT_EQ(Filter::parse("").max_level(), 1);
    EXPECT_EQ(Filter::parse("warn,tarvelo_adapter::adapter=trace").max_level(), 5);
    EXPECT_EQ(Filter::from_variable(std::nullopt).max_level(), 3);
}

// ---- line layout --------------------------------------------------------------

system_clock::time_point sample_time() {
    // The extra 789ns is beyond microsecond precision; the expected lines show .123456, so it is
    // cut off and does not round up.
    return sys_days{year{2026} / 12 / 14} + 9h + 34min + 17s + 123456us + 789ns;
}

TEST(LogFormat, FileLine) {
    // The compiler's path for a file of the source tree is shown relative to it.
    const std::string here = std::string(__FILE__);
    // Removing this test's own relative path from __FILE__ leaves the source-tree root. The
    // adapter path built from it then counts as a source-tree file and is shown relative.
    const std::string root = here.substr(0, here.size() - std::string("tests/unit/log/logging_test.cpp").size());
    const std::string adapter_cpp = root + "src/adapter/adapter.cpp";

    struct Case {
        Level level;
        std::vector<std::string_view> spans;
        std::string expected;
    };
    // The level is padded to five characters, so INFO and WARN get a leading space. Spans are
    // joined with ':' from outermost to innermost and come before the target.
    const std::vector<Case> cases = {
        {Level::Info,
         {"connect"},
         "2026-12-14T09:34:17.123456Z  INFO connect: tarvelo_adapter::adapter: src/adapter/adapter.cpp:42: hello\n"},
        {Level::Error, {}, "2026-12-14T09:34:17.123456Z ERROR tarvelo_adapter::adapter: src/adapter/adapter.cpp:42: hello\n"},
        {Level::Warn, {}, "2026-12-14T09:34:17.123456Z  WARN tarvelo_adapter::adapter: src/adapter/adapter.cpp:42: hello\n"},
        {Level::Trace,
         {"outer", "connect"},
         "2026-12-14T09:34:17.123456Z TRACE outer:connect: tarvelo_adapter::adapter: src/adapter/adapter.cpp:42: hello\n"},
    };
    for (const auto& c : cases) {
        // Record takes the level, target, file, line and message, in that order.
        EXPECT_EQ(file_line(sample_time(), Record{c.level, kAdapter, adapter_cpp, 42, "hello"}, c.spans), c.expected);
    }
    // A path outside the source tree stays as it is.
    EXPECT_EQ(file_line(sample_time(), Record{Level::Debug, kAdapter, "/elsewhere/x.cpp", 7, "m"}, {}),
              "2026-12-14T09:34:17.123456Z DEBUG tarvelo_adapter::adapter: /elsewhere/x.cpp:7: m\n");
}

TEST(LogFormat, TimeIsUtcWithMicroseconds) {
    // The zero time_point is the Unix epoch. The leap-day case shows that 999999us stays as
    // written and does not round up to the next day.
    EXPECT_EQ(rfc3339_micros(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(rfc3339_micros(sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 999999us),
              "2024-02-29T23:59:59.999999Z");
}

TEST(LogFormat, ConsoleLine) {
    const std::vector<std::string_view> spans = {"connect"};
    // Console lines have no timestamp and no file location. The level is coloured (green for INFO,
    // red for ERROR), span names are bold, and the separators and target are dim.
    EXPECT_EQ(console_line(Record{Level::Info, kAdapter, "x.cpp", 1, "hello"}, spans),
              "\x1b[32m INFO\x1b[0m \x1b[1mconnect\x1b[0m\x1b[2m:\x1b[0m \x1b[2mtarvelo_adapter::adapter:\x1b[0m hello\n");
    EXPECT_EQ(console_line(Record{Level::Error, kAdapter, "x.cpp", 1, "bad"}, {}),
              "\x1b[31mERROR\x1b[0m \x1b[2mtarvelo_adapter::adapter:\x1b[0m bad\n");
}

TEST(LogFormat, DurationText) {
    const std::vector<std::pair<nanoseconds, std::string>> cases = {
        {0ns, "0.00ns"},          {7ns, "7.00ns"},          {123ns, "123ns"},        {45'600ns, "45.6\xc2\xb5s"},
        {1'234'567ns, "1.23ms"},  {99'940'000ns, "99.9ms"}, {2s, "2.00s"},           {12'345ms, "12.3s"},
        {1234s, "1234s"},
    };
    // On failure the raw nanosecond count is printed next to the case.
    for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text) << d.count();
}

// ---- through the installed outputs ---------------------------------------------

// Back to "nothing installed" after each test, whatever it did.
class Logging : public ::testing::Test {
protected:
    // Runs even when a test fails partway, so nothing installed carries over into the next test.
    void TearDown() override { uninstall(); }
    test::TempDir dir;
};

TEST_F(Logging, NothingIsWrittenBeforeSetUp) {
    uninstall();
    // With no outputs installed, nothing is enabled, not even errors. The macro, the span and
    // flush must all do nothing rather than fail.
    EXPECT_FALSE(enabled(Level::Error, kAdapter));
    TV_ERROR(kAdapter, "lost {}", 1);
    Span span(Level::Info, kAdapter, "connect");
    EXPECT_FALSE(span.is_enabled());
    span.enter();
    span.exit();
    flush();
}

TEST_F(Logging, RecordReachesBothOutputs) {
    // No filter value is given, so the default (info) applies and the debug record below is
    // dropped from both outputs.
    testing::Capture capture(dir.str());
    ASSERT_EQ(capture.error(), "");
    // The location in the line is that of the macro call, which is the next line.
    const int line = __LINE__ + 1;
    TV_INFO(kAdapter, "hello {}", 42);
    TV_DEBUG(kAdapter, "not shown");

    const auto file = capture.file_lines();
    ASSERT_EQ(file.size(), 1u);
    // The two spaces before INFO come from padding the level to five characters.
    const std::regex layout(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file[0], m, layout)) << file[0];
    EXPECT_EQ(m[1].str(),
              "tarvelo_adapter::adapter: tests/unit/log/logging_test.cpp:" + std::to_string(line) + ": hello 42");

    const auto console = capture.console_lines();
    ASSERT_EQ(console.size(), 1u);
    EXPECT_EQ(console[0], "\x1b[32m INFO\x1b[0m \x1b[2mtarvelo_adapter::adapter:\x1b[0m hello 42");
}

TEST_F(Logging, VariableValueFiltersBothOutputs) {
    struct Case {
        std::optional<std::string> value;
        std::vector<std::string> shown;  // messages, in order
    };
    const std::vector<Case> cases = {
        {std::nullopt, {"error", "warn", "info"}},
        {"", {"error"}},
        {"debug", {"error", "warn", "info", "debug"}},
        {"tarvelo_adapter::adapter=trace,off", {"error", "warn", "info", "debug", "trace"}},
        {"tarvelo_adapter::channels=trace", {}},
    };
    for (const auto& c : cases) {
        test::TempDir here;
        // Each case gets a fresh directory and capture, so lines from one filter value never mix
        // with lines from another.
        testing::Capture capture(here.str(), c.value);
        ASSERT_EQ(capture.error(), "");
        TV_ERROR(kAdapter, "error");
        TV_WARN(kAdapter, "warn");
        TV_INFO(kAdapter, "info");
        TV_DEBUG(kAdapter, "debug");
        TV_TRACE(kAdapter, "trace");
        std::vector<std::string> file_messages, console_messages;
        // The message is whatever follows the last ": " in a file line, and whatever follows the
        // last space in a console line. Both rules hold only because each message is a single
        // word.
        for (const auto& l : capture.file_lines()) file_messages.push_back(l.substr(l.rfind(": ") + 2));
        for (const auto& l : capture.console_lines()) console_messages.push_back(l.substr(l.rfind(" ") + 1));
        const std::string label = c.value ? "\"" + *c.value + "\"" : "<not set>";
        EXPECT_EQ(file_messages, c.shown) << label;
        EXPECT_EQ(console_messages, c.shown) << label;
    }
}

// ---- spans --------------------------------------------------------------------

// "1.23ms" back to nanoseconds.
double parse_duration(const std::string& text) {
    std::size_t used = 0;
    // stod reports how many characters it used; the rest is the unit. For example, "1.23ms" gives
    // 1.23 and "ms", which becomes 1.23e6 ns.
    const double v = std::stod(text, &used);
    const std::string unit = text.substr(used);
    if (unit == "ns") return v;
    if (unit == "\xc2\xb5s") return v * 1e3;
    if (unit == "ms") return v * 1e6;
    if (unit == "s") return v * 1e9;
    // An unknown unit fails the test, and -1 makes the >= checks fail as well.
    ADD_FAILURE() << "unit of " << text;
    return -1;
}

TEST_F(Logging, SpanEnterAndCloseLines) {
    testing::Capture capture(dir.str());
    ASSERT_EQ(capture.error(), "");
    {
        // The enter and close lines carry the location where the span was constructed, which is
        // the next line.
        const int span_line = __LINE__ + 1;
        Span span(Level::Info, kAdapter, "connect");
        // Time between making the span and entering it counts as idle; the sleep while entered
        // below counts as busy. Both must come out at 3ms (3e6 ns) or more.
        std::this_thread::sleep_for(3ms);  // idle: made, not yet entered
        {
            auto entered = span.entered();
            TV_INFO(kAdapter, "inside");
            std::this_thread::sleep_for(3ms);  // busy
        }
        TV_INFO(kAdapter, "outside");

        const auto file = capture.file_lines();
        // Entering writes an "enter" line, but leaving writes nothing. So only enter, inside and
        // outside are here, and only "inside" carries the span.
        ASSERT_EQ(file.size(), 3u);
        const std::string where = "tests/unit/log/logging_test.cpp:" + std::to_string(span_line) + ": ";
        EXPECT_NE(file[0].find(" INFO connect: tarvelo_adapter::adapter: " + where + "enter"), std::string::npos)
            << file[0];
        EXPECT_NE(file[1].find(" INFO connect: tarvelo_adapter::adapter: "), std::string::npos) << file[1];
        EXPECT_NE(file[1].find(": inside"), std::string::npos) << file[1];
        EXPECT_NE(file[2].find(" INFO tarvelo_adapter::adapter: "), std::string::npos) << file[2];
    }
    const auto file = capture.file_lines();
    // Destroying the span added the close line, which reports the busy and idle times.
    ASSERT_EQ(file.size(), 4u);
    const std::regex close_line(
        R"(^\S+Z  INFO connect: tarvelo_adapter::adapter: tests/unit/log/logging_test\.cpp:\d+: close time\.busy=(\S+) time\.idle=(\S+)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file[3], m, close_line)) << file[3];
    EXPECT_GE(parse_duration(m[1].str()), 3e6);
    EXPECT_GE(parse_duration(m[2].str()), 3e6);

    const auto console = capture.console_lines();
    ASSERT_EQ(console.size(), 4u);
    const std::string prefix = "\x1b[32m INFO\x1b[0m \x1b[1mconnect\x1b[0m\x1b[2m:\x1b[0m \x1b[2mtarvelo_adapter::adapter:\x1b[0m ";
    // console[2], the "outside" line, has no span prefix and is not checked here.
    EXPECT_EQ(console[0], prefix + "enter");
    EXPECT_EQ(console[1], prefix + "inside");
    EXPECT_EQ(console[3], prefix + "close");
}

TEST_F(Logging, SpanEnteredFromAnotherThread) {
    testing::Capture capture(dir.str());
    ASSERT_EQ(capture.error(), "");
    {
        Span span(Level::Info, kAdapter, "connect");
        span.enter();
        TV_INFO(kAdapter, "first");
        span.exit();
        // The span is entered again on a different thread. Each enter writes its own line and the
        // span closes once, so the close line comes last, after "after".
        std::thread([&] {
            span.enter();
            TV_INFO(kAdapter, "second");
            span.exit();
        }).join();
        TV_INFO(kAdapter, "after");
    }
    // Level, spans and message of each line.
    std::vector<std::string> got;
    for (const auto& l : capture.file_lines()) {
        const auto target = l.find("tarvelo_adapter::adapter: ");
        ASSERT_NE(target, std::string::npos) << l;
        // Position 28 skips the 27-character timestamp and the space after it, leaving the padded
        // level and the spans up to the target; the message after the last ": " is added on.
        got.push_back(l.substr(28, target - 28) + l.substr(l.rfind(": ") + 2));
    }
    const std::vector<std::string> want = {
        " INFO connect: enter",  " INFO connect: first", " INFO connect: enter",
        " INFO connect: second", " INFO after",          " INFO connect: close time.busy=",
    };
    ASSERT_EQ(got.size(), want.size());
    // Only prefixes are compared, because the close line ends in durations that differ from run to
    // run.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].substr(0, want[i].size()), want[i]);
}

TEST_F(Logging, NestedSpansAndFilteredSpans) {
    testing::Capture capture(dir.str(), std::string("info"));
    ASSERT_EQ(capture.error(), "");
    {
        Span outer(Level::Info, kAdapter, "outer");
        auto in_outer = outer.entered();
        // With the filter at info, this debug span is disabled. Entering it writes nothing and
        // adds nothing to the span list, so "deep" shows outer:inner.
        Span hidden(Level::Debug, kAdapter, "hidden");
        EXPECT_FALSE(hidden.is_enabled());
        auto in_hidden = hidden.entered();
        Span inner(Level::Info, "tarvelo_adapter::channels", "inner");
        auto in_inner = inner.entered();
        TV_WARN("tarvelo_adapter::channels", "deep");
    }
    const auto file = capture.file_lines();
    const auto deep = std::find_if(file.begin(), file.end(),
                                   [](const std::string& l) { return l.find(": deep") != std::string::npos; });
    ASSERT_NE(deep, file.end());
    EXPECT_NE(deep->find(" WARN outer:inner: tarvelo_adapter::channels: "), std::string::npos) << *deep;
    // enter outer, enter inner, deep, close inner, close outer
    EXPECT_EQ(file.size(), 5u);
}

}  // namespace
}  // namespace tarvelo::log
