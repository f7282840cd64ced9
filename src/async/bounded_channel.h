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

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/waiter.h"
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
struct BoundedShared {
    using Waiter = async::detail::Parked<void(boost::system::error_code)>;

    explicit BoundedShared(std::size_t cap) : capacity(cap) {}

    platform::Mutex m;
    platform::ConditionVariable space;  // senders wait here while full
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_gone = false;
    std::shared_ptr<Waiter> waiter;
};

template <class T>
void wake(std::shared_ptr<typename BoundedShared<T>::Waiter> waiter) {
    if (waiter) waiter->complete(boost::system::error_code());
}

}  // namespace detail

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
    auto shared = std::make_shared<detail::BoundedShared<T>>(capacity);
    shared->senders = 1;
    return {BoundedSender<T>(shared), BoundedReceiver<T>(shared)};
}

// Copies are further sending ends; the receiver sees the channel closed once
// every one of them is gone and nothing is left in it.
template <class T>
class BoundedSender {
public:
    BoundedSender(const BoundedSender& other) : shared_(other.shared_) {
        if (shared_) {
            std::lock_guard lk(shared_->m);
            ++shared_->senders;
        }
    }
    BoundedSender(BoundedSender&& other) noexcept : shared_(std::move(other.shared_)) {}
    BoundedSender& operator=(BoundedSender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~BoundedSender() { release(); }

    // Waits while the channel is full. Fails once the receiver is gone (also
    // when it goes while this waits); the item is then dropped.
    Result<std::monostate, SendError> send(T item) {
        if (!shared_) return Err(SendError{});
        std::shared_ptr<typename detail::BoundedShared<T>::Waiter> waiter;
        {
            std::unique_lock lk(shared_->m);
            shared_->space.wait(lk, [&] { return shared_->receiver_gone || shared_->items.size() < shared_->capacity; });
            if (shared_->receiver_gone) return Err(SendError{});
            shared_->items.push_back(std::move(item));
            waiter = std::move(shared_->waiter);
        }
        detail::wake<T>(std::move(waiter));
        return std::monostate{};
    }

    void release() noexcept {
        auto shared = std::move(shared_);
        if (!shared) return;
        std::shared_ptr<typename detail::BoundedShared<T>::Waiter> waiter;
        {
            std::lock_guard lk(shared->m);
            if (--shared->senders == 0) waiter = std::move(shared->waiter);
        }
        detail::wake<T>(std::move(waiter));
    }

private:
    friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel<T>(std::size_t);
    explicit BoundedSender(std::shared_ptr<detail::BoundedShared<T>> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<detail::BoundedShared<T>> shared_;
};

template <class T>
class BoundedReceiver {
public:
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    BoundedReceiver(const BoundedReceiver&) = delete;
    BoundedReceiver& operator=(const BoundedReceiver&) = delete;
    ~BoundedReceiver() { close(); }

    // The oldest item; none once the channel is closed (every sender gone,
    // nothing left). One recv() at a time.
    boost::asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            if (!shared_) co_return std::nullopt;
            {
                std::unique_lock lk(shared_->m);
                if (!shared_->items.empty()) {
                    std::optional<T> item(std::move(shared_->items.front()));
                    shared_->items.pop_front();
                    lk.unlock();
                    shared_->space.notify_one();
                    co_return item;
                }
                if (shared_->senders == 0) co_return std::nullopt;
            }
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(boost::system::error_code)>(
                [](auto handler, std::shared_ptr<detail::BoundedShared<T>> shared) {
                    std::unique_lock lk(shared->m);
                    if (!shared->items.empty() || shared->senders == 0) {
                        lk.unlock();
                        async::detail::post_completion(std::move(handler), boost::system::error_code());
                        return;
                    }
                    shared->waiter = detail::BoundedShared<T>::Waiter::park(std::move(handler));
                },
                boost::asio::use_awaitable, shared_);
        }
    }

    // Closes the channel from this end: what is queued is dropped, and every
    // send from now on (and every one waiting for room) fails.
    void close() noexcept {
        auto shared = std::move(shared_);
        if (!shared) return;
        std::deque<T> dropped;
        {
            std::lock_guard lk(shared->m);
            shared->receiver_gone = true;
            dropped.swap(shared->items);
        }
        shared->space.notify_all();
    }

private:
    friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel<T>(std::size_t);
    explicit BoundedReceiver(std::shared_ptr<detail::BoundedShared<T>> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<detail::BoundedShared<T>> shared_;
};

}  // namespace tarvelo
