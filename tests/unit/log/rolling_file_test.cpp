/*
 * Tests RollingFile, which appends lines to a log file and rolls it to numbered siblings by size
 * or when the injected day changes, and BackgroundWriter, which hands queued lines to a LineSink
 * on a thread of its own. The LogRolling fixture gives each test a temporary folder, a log path in
 * it and a day counter that settings() exposes through the today callback, so a test moves the
 * date by incrementing day. The rolling tests write lines, flush, then read the files back with
 * slurp. The writer tests use GateSink to stall the writer thread so that the queue can be filled
 * in a known order.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/rolling_file.h"
#include "log/writer.h"
#include "support/log_test_support.h"

namespace tarvelo::log {
namespace {

using test::exists;
using test::slurp;
using test::spit;

// When opening fails it records a non-fatal failure with the error's debug text and returns null,
// so callers follow it with ASSERT_TRUE(f).
std::unique_ptr<RollingFile> open_file(const std::string& path, RollingSettings settings) {
    auto f = RollingFile::open(path, std::move(settings));
    if (!f) {
        ADD_FAILURE() << f.error().debug();
        return nullptr;
    }
    return std::move(f).value();
}

class LogRolling : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path = dir.file("Tarvelo.VornAdapter.log");
    // Only changes to this value matter: RollsWhenTheLocalDateChanges increments it so that the
    // next write sees a new day.
    std::int64_t day = 20000;
    RollingSettings settings(std::uint64_t max_bytes) {
        RollingSettings s;
        s.max_bytes = max_bytes;
        // Captures this, so every call reads the fixture's current day rather than the value it
        // had when the settings were made.
        s.today = [this] { return day; };
        return s;
    }
};

// Worked numbers: the existing 11 bytes plus two 10-byte lines give 31, past the 30 limit, yet
// nothing rolls until the third line arrives. That write rolls first, so the new file holds only
// "ccccccccc\n" and the count restarts at 10.
TEST_F(LogRolling, RollsBeforeTheLineAfterTheLimitIsReached) {
    spit(path, "0123456789\n");  // what is already there counts
    auto f = open_file(path, settings(30));
    ASSERT_TRUE(f);
    f->write_line("aaaaaaaaa\n");
    f->write_line("bbbbbbbbb\n");  // 31 bytes counted now
    f->flush();
    // Going over the limit does not roll by itself; the check is made before the next write.
    EXPECT_FALSE(exists(path + ".1"));
    f->write_line("ccccccccc\n");
    f->flush();
    EXPECT_EQ(slurp(path + ".1"), "0123456789\naaaaaaaaa\nbbbbbbbbb\n");
    EXPECT_EQ(slurp(path), "ccccccccc\n");
    EXPECT_EQ(f->bytes_counted(), 10u);
}

TEST_F(LogRolling, KeepsTwentyRolledFilesNewestFirst) {
    auto f = open_file(path, settings(1));  // every line after the first rolls
    ASSERT_TRUE(f);
    for (int i = 0; i < 25; ++i) f->write_line("line " + std::to_string(i) + "\n");
    f->flush();
    EXPECT_EQ(slurp(path), "line 24\n");
    for (int n = 1; n <= 20; ++n) EXPECT_EQ(slurp(path + "." + std::to_string(n)), "line " + std::to_string(24 - n) + "\n");
    EXPECT_FALSE(exists(path + ".21"));
}

TEST_F(LogRolling, GapsInTheChainAreSkipped) {
    auto f = open_file(path, settings(1));
    ASSERT_TRUE(f);
    for (int i = 0; i < 4; ++i) f->write_line("line " + std::to_string(i) + "\n");
    std::filesystem::remove(test::fs_path(path + ".2"));  // held "line 1"
    ::testing::internal::CaptureStderr();
    f->write_line("line 4\n");
    f->flush();
    // An empty capture shows that a missing link is skipped silently and is not reported as a
    // failed rename.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(slurp(path), "line 4\n");
    EXPECT_EQ(slurp(path + ".1"), "line 3\n");
    EXPECT_EQ(slurp(path + ".2"), "line 2\n");
    EXPECT_FALSE(exists(path + ".3"));
    EXPECT_EQ(slurp(path + ".4"), "line 0\n");
}

// Text already in the file before open counts as today's. After ++day, the next write first rolls
// everything written so far into .1 and then writes to a fresh file.
TEST_F(LogRolling, RollsWhenTheLocalDateChanges) {
    spit(path, "from yesterday\n");
    // A 10 MiB limit (10'485'760 bytes) keeps rolling by size out of the way.
    auto f = open_file(path, settings(10'485'760));
    ASSERT_TRUE(f);
    f->write_line("first\n");  // the first write never rolls by date
    f->write_line("second\n");
    f->flush();
    EXPECT_FALSE(exists(path + ".1"));
    ++day;
    f->write_line("after midnight\n");
    f->write_line("later\n");
    f->flush();
    EXPECT_EQ(slurp(path + ".1"), "from yesterday\nfirst\nsecond\n");
    EXPECT_EQ(slurp(path), "after midnight\nlater\n");
}

// With .19 present, a roll must move .19 to .20, and that rename fails because .20 is a non-empty
// folder. The test expects a single warning line that starts with the log path. The current file
// is still rolled to .1, so "one" ends up in .1 and "two" in the current file.
TEST_F(LogRolling, FailedRenameIsReportedAndWritingGoesOn) {
    // ".19" cannot become ".20" while ".20" is a folder that cannot be removed.
    std::filesystem::create_directories(test::fs_path(path + ".20/inside"));
    spit(path + ".19", "nineteen\n");
    auto f = open_file(path, settings(1));
    ASSERT_TRUE(f);
    f->write_line("one\n");
    ::testing::internal::CaptureStderr();
    f->write_line("two\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    f->flush();
    // rfind(prefix, 0) == 0 checks only that the message starts with the prefix; the system text
    // after ": " is left open.
    EXPECT_EQ(err.rfind("WARNING: Failed to rotate logfile " + path + ": ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(slurp(path + ".1"), "one\n");
    EXPECT_EQ(slurp(path), "two\n");
}

// With a 64-byte buffer the 6-byte "short\n" stays in memory, so the file reads empty. A 71-byte
// line cannot fit, and afterwards the file holds both lines in order, so the buffered text goes
// out before the large line.
TEST_F(LogRolling, LinesStayInTheBufferUntilFlushed) {
    RollingSettings s = settings(10'485'760);
    s.buffer_bytes = 64;
    auto f = open_file(path, s);
    ASSERT_TRUE(f);
    f->write_line("short\n");
    EXPECT_EQ(slurp(path), "");
    f->write_line(std::string(70, 'x') + "\n");  // larger than the buffer: goes straight through
    EXPECT_EQ(slurp(path), "short\n" + std::string(70, 'x') + "\n");
}

// Opening inside a folder that does not exist fails with kind "NotFound". The exact debug and
// display texts are checked only off Windows, because they carry the system's error code 2 and its
// message.
TEST_F(LogRolling, OpenFailsWithTheSystemError) {
    auto f = RollingFile::open(dir.file("missing") + platform::path_separator + "x.log");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, "NotFound");
#ifndef _WIN32
    EXPECT_EQ(f.error().debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
    EXPECT_EQ(f.error().display(), "No such file or directory (os error 2)");
#endif
}

// ---- the background writer ----------------------------------------------------------

// Holds the writer inside its first write until released.
class GateSink final : public LineSink {
public:
    // Shared by the test and the sink under mutex: inside tells the test that the writer thread
    // has entered write_line, open lets it go on, lines records what was written and flushes
    // counts flush calls.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool inside = false;
        bool open = false;
        std::vector<std::string> lines;
        int flushes = 0;
    };
    explicit GateSink(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // Every call blocks until open is true; the first call also sets inside and wakes the test
    // that is waiting for it.
    void write_line(std::string_view line) override {
        std::unique_lock lock(s_->mutex);
        s_->inside = true;
        s_->cv.notify_all();
        s_->cv.wait(lock, [&] { return s_->open; });
        s_->lines.emplace_back(line);
    }
    void flush() override {
        std::lock_guard lock(s_->mutex);
        ++s_->flushes;
    }

private:
    std::shared_ptr<State> s_;
};

TEST(LogWriter, FullQueueDropsNewLinesWithoutWaiting) {
    auto state = std::make_shared<GateSink::State>();
    BackgroundWriter writer(std::make_unique<GateSink>(state), 3);
    ASSERT_TRUE(writer.push("0"));
    {
        std::unique_lock lock(state->mutex);
        // Waiting here makes sure "0" has left the queue, so exactly three slots are free for the
        // pushes below.
        state->cv.wait(lock, [&] { return state->inside; });
    }
    // The writer is stuck on "0"; three lines fit in the queue.
    EXPECT_TRUE(writer.push("1"));
    EXPECT_TRUE(writer.push("2"));
    EXPECT_TRUE(writer.push("3"));
    EXPECT_FALSE(writer.push("4"));
    EXPECT_FALSE(writer.push("5"));
    EXPECT_EQ(writer.dropped(), 2u);
    {
        std::lock_guard lock(state->mutex);
        state->open = true;
    }
    state->cv.notify_all();
    writer.flush();
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->lines, (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_GE(state->flushes, 1);
}

// flush must bring all 1000 pushed lines into the file before it returns. After shutdown, push
// returns false and the file keeps only the earlier lines.
TEST(LogWriter, FlushWritesEverythingQueuedAndSurvivesShutdown) {
    test::TempDir dir;
    const std::string path = dir.file("w.log");
    auto file = RollingFile::open(path);
    ASSERT_TRUE(file);
    BackgroundWriter writer(std::move(file).value());
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        ASSERT_TRUE(writer.push(line));
        expected += line;
    }
    writer.flush();
    EXPECT_EQ(slurp(path), expected);

    writer.shutdown();
    EXPECT_FALSE(writer.push("after\n"));
    writer.flush();  // the thread is gone: returns at once
    EXPECT_EQ(slurp(path), expected);
}

}  // namespace
}  // namespace tarvelo::log
