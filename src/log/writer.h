// The file output's background writer: a bounded queue of lines that drops
// new lines when full, drained by one thread into a sink.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "log/rolling_file.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace tarvelo::log {

class BackgroundWriter {
public:
    static constexpr std::size_t default_capacity = 128'000;

    explicit BackgroundWriter(std::unique_ptr<LineSink> sink, std::size_t capacity = default_capacity);
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;
    ~BackgroundWriter();

    // Never waits for the disk. False when the line was dropped: the queue
    // is full or the writer has stopped.
    bool push(std::string line) noexcept;
    // Waits until every line accepted before the call is written and the sink
    // flushed. Returns early when the writer thread is gone or has made no
    // progress for a long time (a forked child, a process being torn down).
    void flush() noexcept;
    // Writes what is queued, flushes and ends the thread. Later lines are
    // dropped.
    void shutdown() noexcept;

    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    void run() noexcept;

    std::unique_ptr<LineSink> sink_;
    const std::size_t capacity_;

    platform::Mutex mutex_;
    platform::ConditionVariable work_;
    platform::ConditionVariable done_;
    std::deque<std::string> queue_;
    std::uint64_t accepted_ = 0;      // lines ever accepted
    std::uint64_t taken_ = 0;         // lines ever taken by the thread
    std::uint64_t flushed_ = 0;       // lines written and flushed
    std::uint64_t flush_wanted_ = 0;  // highest count a flush() waits for
    bool stopping_ = false;
    bool running_ = true;

    std::atomic<std::uint64_t> progress_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex join_mutex_;
    platform::Thread thread_;
};

}  // namespace tarvelo::log
