#include "adapter/ack_future.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tarvelo {
namespace asio = boost::asio;

bool AckStateBase::has_waiter() const {
    std::lock_guard lk(m_);
    for (const auto& w : wakers_)
        if (w->live()) return true;
    return false;
}

bool AckStateBase::tick() {
    std::vector<std::shared_ptr<Waker>> wakers;
    bool done;
    {
        std::lock_guard lk(m_);
        wakers.swap(wakers_);
        done = done_;
    }
    // Woken outside the lock; each waiter resumes on its own executor.
    for (const auto& w : wakers) w->complete(boost::system::error_code());
    return done;
}

asio::awaitable<void> ack_waker_task(std::shared_ptr<AckStateBase> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    // The wake comes before the test of done, so the tick that finds the
    // state done also wakes the coroutine waiting for it.
    while (!state->tick()) {
        next += kAckTick;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void spawn_ack_waker(const asio::any_io_executor& executor, std::shared_ptr<AckStateBase> state) {
    asio::co_spawn(executor, ack_waker_task(std::move(state)), asio::detached);
}

}  // namespace tarvelo
