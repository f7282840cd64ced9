// A bounded first-in first-out channel from plain threads to one waiting
// coroutine: senders block while it is full; the receiver waits
// asynchronously. Made for the discovery window, whose thread sends what it
// receives to connect.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/channel_core.h"
#include "async/channel_wait.h"
#include "base/result.h"
#include "platform/sync.h"

namespace tarvelo {

// The receiver has been released: nothing sent can arrive any more.
struct SendError {
    std::string display() const { return "channel closed"; }
};

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;

namespace detail {

template <class T>
struct BoundedShared : async::detail::ChannelCore<async::detail::OneParked, platform::Mutex> {
    explicit BoundedShared(std::size_t cap) : capacity(cap) {}

    platform::ConditionVariable space;  // senders wait here while full
    std::deque<T> unreceived;
    const std::size_t capacity;
};

// When the receiver goes, senders waiting for room wake to find it gone.
struct BoundedReceiving {
    template <class T>
    static void leave(BoundedShared<T>& shared) noexcept {
        async::detail::Receiving::leave(shared, [&] { shared.space.notify_all(); });
    }
};

}  // namespace detail

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
    auto shared = std::make_shared<detail::BoundedShared<T>>(capacity);
    return {BoundedSender<T>(shared), BoundedReceiver<T>(shared)};
}

// Copies are further sending ends; the receiver sees the channel closed once
// every one of them is gone and nothing is left in it.
template <class T>
class BoundedSender {
public:
    // Waits while the channel is full. Fails once the receiver is gone (also
    // when it goes while this waits); the item is then dropped.
    Result<std::monostate, SendError> send(T item) {
        if (!end_) return Err(SendError{});
        auto& shared = *end_;
        const bool sent = async::detail::change_then_wake(shared, [&](auto& lk) {
            shared.space.wait(lk, [&] { return shared.receivers == 0 || shared.unreceived.size() < shared.capacity; });
            if (shared.receivers == 0) return false;
            shared.unreceived.push_back(std::move(item));
            return true;
        });
        if (!sent) return Err(SendError{});
        return std::monostate{};
    }

    void release() noexcept { end_.leave(); }

private:
    friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel<T>(std::size_t);
    explicit BoundedSender(std::shared_ptr<detail::BoundedShared<T>> shared) : end_(std::move(shared)) {}
    async::detail::End<detail::BoundedShared<T>, async::detail::Sending, true> end_;
};

template <class T>
class BoundedReceiver {
public:
    // The oldest item; none once the channel is closed (every sender gone,
    // nothing left). One recv() at a time.
    boost::asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            if (!end_) co_return std::nullopt;
            {
                auto& shared = *end_;
                std::unique_lock lk(shared.m);
                if (!shared.unreceived.empty()) {
                    std::optional<T> item(std::move(shared.unreceived.front()));
                    shared.unreceived.pop_front();
                    lk.unlock();
                    shared.space.notify_one();
                    co_return item;
                }
                if (shared.senders == 0) co_return std::nullopt;
            }
            co_await async::detail::park_until_woken(end_.share(), [](const detail::BoundedShared<T>& s) {
                return !s.unreceived.empty() || s.senders == 0;
            });
        }
    }

    // Closes the channel from this end: what is queued is dropped, and every
    // send from now on (and every one waiting for room) fails.
    void close() noexcept { end_.leave(); }

private:
    friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel<T>(std::size_t);
    explicit BoundedReceiver(std::shared_ptr<detail::BoundedShared<T>> shared) : end_(std::move(shared)) {}
    async::detail::End<detail::BoundedShared<T>, detail::BoundedReceiving> end_;
};

}  // namespace tarvelo
