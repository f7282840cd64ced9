/*
 * Drains a bounded queue of lines into a sink on one thread. push appends under the mutex and
 * counts each accepted line. run moves the whole queue into a batch, writes that batch with the
 * mutex released, and flushes when the queue runs dry or a flush() is waiting. flush() waits on
 * done_ until flushed_ reaches the accepted count it saw. shutdown sets stopping_, joins the
 * thread and then releases the sink.
 */
#include "log/writer.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace tarvelo::log {

BackgroundWriter::BackgroundWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity) {
    // The thread starts in the body, once every member is initialised, because run() takes the
    // mutex and reads the queue straight away.
    thread_ = platform::Thread([this] { run(); });
}

BackgroundWriter::~BackgroundWriter() { shutdown(); }

bool BackgroundWriter::push(std::string line) noexcept {
    {
        std::lock_guard lock(mutex_);
        // A full queue drops the new line instead of waiting. With capacity 2 and two lines
        // queued, a third push adds one to dropped_ and returns false.
        if (stopping_ || !running_ || queue_.size() >= capacity_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        try {
            queue_.push_back(std::move(line));
        } catch (...) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        ++accepted_;
    }
    work_.notify_one();
    return true;
}

void BackgroundWriter::run() noexcept {
    std::vector<std::string> batch;
    std::unique_lock lock(mutex_);
    try {
        for (;;) {
            // Also wakes for a pending flush while the queue is empty, so a flush() that arrives
            // after the last batch is still answered.
            work_.wait(lock, [&] { return stopping_ || !queue_.empty() || flush_wanted_ > flushed_; });
            if (queue_.empty() && stopping_) break;
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
            queue_.clear();
            taken_ += batch.size();
            // Fixes the count this batch reaches, so flushed_ later covers only lines taken before
            // this flush, not lines pushed meanwhile.
            const std::uint64_t taken = taken_;
            lock.unlock();
            for (const auto& line : batch) {
                sink_->write_line(line);
                progress_.fetch_add(1, std::memory_order_relaxed);
            }
            batch.clear();
            lock.lock();
            // Flushing only here avoids a flush after every batch while lines keep arriving.
            if (queue_.empty() || flush_wanted_ > flushed_) {
                lock.unlock();
                sink_->flush();
                // Flushes count as progress too, so a slow flush does not make flush() give up on
                // a live thread.
                progress_.fetch_add(1, std::memory_order_relaxed);
                lock.lock();
                flushed_ = taken;
                done_.notify_all();
            }
        }
        lock.unlock();
        sink_->flush();
        lock.lock();
        flushed_ = taken_;
    } catch (...) {
        if (!lock.owns_lock()) lock.lock();
        std::fputs("Log writer stopped after an unexpected failure\n", stderr);
    }
    // With running_ false, later push calls drop their lines and flush() returns at once, also
    // after a failure in the sink.
    running_ = false;
    queue_.clear();
    done_.notify_all();
}

void BackgroundWriter::flush() noexcept {
    using namespace std::chrono;
    std::unique_lock lock(mutex_);
    // On the writer's own thread, waiting would wait for itself.
    if (!running_ || thread_.is_current()) return;
    const std::uint64_t target = accepted_;
    if (flushed_ >= target) return;
    // Concurrent callers share the highest target, so one flush satisfies them all.
    if (flush_wanted_ < target) flush_wanted_ = target;
    work_.notify_one();

    // A thread that vanished (fork, process exit) never answers: give up once
    // it has shown no progress for a long while.
    constexpr auto patience = seconds(30);
    std::uint64_t seen = progress_.load(std::memory_order_relaxed);
    auto last_change = steady_clock::now();
    while (running_ && flushed_ < target) {
        done_.wait_for(lock, milliseconds(100));
        const std::uint64_t now_seen = progress_.load(std::memory_order_relaxed);
        if (now_seen != seen) {
            seen = now_seen;
            last_change = steady_clock::now();
        } else if (steady_clock::now() - last_change > patience) {
            return;
        }
    }
}

void BackgroundWriter::shutdown() noexcept {
    std::lock_guard join_lock(join_mutex_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    // join_mutex_ lets only one caller join, and from the writer thread itself there is no join
    // and the sink is kept.
    if (thread_.joinable() && !thread_.is_current()) {
        thread_.join();
        sink_.reset();  // closes the file
    }
}

}  // namespace tarvelo::log
