#include "connection/ack_future.h"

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
    bool go_on;
    {
        std::lock_guard lk(m_);
        wakers.swap(wakers_);
        std::erase_if(wakers, [](const auto& w) { return !w->live(); });
        go_on = !done_ && !wakers.empty();
        if (!go_on) ticking_ = false;
    }
    // Woken outside the lock; each waiter resumes on its own executor.
    for (const auto& w : wakers) w->complete(boost::system::error_code());
    return go_on;
}

void AckStateBase::start_ticker(std::shared_ptr<AckStateBase> self) {
    asio::co_spawn(executor_, ack_waker_task(std::move(self)), asio::detached);
}

asio::awaitable<void> ack_waker_task(std::shared_ptr<AckStateBase> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    // The wake comes before the test of done, so the tick that finds the
    // state done also wakes the coroutine waiting for it.
    while (state->tick()) {
        next += kAckTick;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tarvelo
