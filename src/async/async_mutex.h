// A first-come, first-served mutex for coroutines: waiting for it suspends
// the coroutine instead of blocking a worker thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/waiter.h"

namespace tarvelo::async {

// `co_await m.lock()` yields a Guard that releases the mutex when destroyed.
// Waiters get the mutex in the order in which they asked for it; unlocking
// hands it straight to the next live waiter and posts that waiter's
// resumption to its own executor.
//
// lock() supports per-operation cancellation: a cancelled wait ends with
// operation_aborted and leaves the queue. A waiter whose coroutine is
// destroyed (its io_context shut down) simply drops out. A grant that was
// posted but never delivered releases the mutex again, because the Guard
// travels inside the posted completion.
//
// The mutex may be shared by coroutines on different executors and by
// several io_contexts. Guards and waiters keep its state alive, so a Guard
// may outlive the AsyncMutex object itself.
class AsyncMutex {
    struct State;

public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const noexcept { return state_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }
        // Releases early; the destructor then does nothing.
        void unlock() noexcept;

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completion signature void(error_code, Guard); the error is only ever
    // operation_aborted, after a cancellation. Always completes through the
    // handler's executor.
    template <class Token>
    auto async_lock(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, Guard)>(
            [](auto handler, std::shared_ptr<State> state) { State::start_lock(state, std::move(handler)); },
            token, state_);
    }

    // The mutex, taken at once without a trip through the executor when it
    // is free and nobody waits; otherwise queued behind the waiters. Throws
    // operation_aborted after a cancellation.
    boost::asio::awaitable<Guard> lock() {
        if (auto guard = try_lock()) co_return std::move(*guard);
        co_return co_await async_lock(boost::asio::use_awaitable);
    }

    // The mutex if it is free and nobody waits for it.
    std::optional<Guard> try_lock();

    // Live waiters queued for the mutex: a diagnostic, stale as soon as it is
    // returned.
    std::size_t waiting() const;

private:
    struct State {
        using Waiter = detail::Parked<void(boost::system::error_code, Guard)>;

        std::mutex m;
        bool locked = false;
        std::deque<std::shared_ptr<Waiter>> queue;

        template <class Handler>
        static void start_lock(const std::shared_ptr<State>& self, Handler&& handler) {
            std::unique_lock lk(self->m);
            if (!self->locked) {
                self->locked = true;
                lk.unlock();
                detail::post_completion(std::move(handler), boost::system::error_code(), Guard(self));
                return;
            }
            std::erase_if(self->queue, [](const auto& w) { return !w->live(); });
            if (auto node = Waiter::park(std::move(handler))) self->queue.push_back(std::move(node));
        }

        static void unlock(const std::shared_ptr<State>& self) noexcept;
    };

    std::shared_ptr<State> state_;
};

}  // namespace tarvelo::async
