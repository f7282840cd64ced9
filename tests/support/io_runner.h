// An io_context with a few worker threads for tests that drive coroutines,
// and a way to run one to completion from the test thread.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "support/stand_in_runtime.h"

namespace tarvelo::testing {

class IoRunner {
public:
    explicit IoRunner(unsigned workers = 4) : work_(boost::asio::make_work_guard(io_)) {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~IoRunner() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    IoRunner(const IoRunner&) = delete;
    IoRunner& operator=(const IoRunner&) = delete;

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Starts `task` on the workers. (co_spawn with use_future would need a
    // default-constructible T.)
    template <class T>
    std::future<T> spawn(boost::asio::awaitable<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        boost::asio::co_spawn(
            io_,
            [](boost::asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
                try {
                    p->set_value(co_await std::move(t));
                } catch (...) {
                    p->set_exception(std::current_exception());
                }
            }(std::move(task), promise),
            boost::asio::detached);
        return future;
    }

    // Waits for a future of spawn(); a test that would hang fails instead.
    template <class T>
    static T get(std::future<T>& future, std::chrono::milliseconds timeout = kDefaultWait) {
        if (future.wait_for(timeout) != std::future_status::ready)
            throw std::runtime_error("the operation did not finish");
        return future.get();
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto future = spawn(std::move(task));
        return get(future);
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Starts `task` on `executor` with a std::future for its result. The result
// travels in an optional (void as true), as use_future needs a default value.
template <class T>
auto spawn_boxed(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
    auto boxed = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    return boost::asio::co_spawn(executor, boxed(std::move(task)), boost::asio::use_future);
}
inline auto spawn_boxed(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
    auto boxed = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<std::optional<bool>> {
        co_await std::move(t);
        co_return true;
    };
    return boost::asio::co_spawn(executor, boxed(std::move(task)), boost::asio::use_future);
}

// The result of a spawn_boxed() future; a test that would hang fails instead.
template <class F>
auto get_boxed(F& future) {
    return std::move(*IoRunner::get(future));
}

}  // namespace tarvelo::testing
