// Helpers for the tests of the asynchronous primitives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async/executor.h"

namespace async_test {

inline std::unique_ptr<tarvelo::async::Executor> make_runtime(unsigned workers = 4) {
    auto created = tarvelo::async::Executor::create({workers, {}});
    if (!created) {
        ADD_FAILURE() << created.error();
        return nullptr;
    }
    return std::move(created).value();
}

// Runs `task` on one of the runtime's workers (block_on runs it on the
// calling thread) and waits for its value.
template <class T>
T on_worker(tarvelo::async::Executor& runtime, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

// Waits for something that other threads bring about. The limit only keeps a
// broken build from hanging; nothing here measures speed.
template <class Pred>
bool eventually(Pred pred) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Runs ready handlers of a single-threaded context until `pred` holds or
// nothing is left to run.
template <class Pred>
bool poll_until(boost::asio::io_context& ctx, Pred pred) {
    while (!pred()) {
        ctx.restart();
        if (ctx.poll() == 0) return pred();
    }
    return true;
}

}  // namespace async_test
