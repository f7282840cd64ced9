// A watched value: one sender publishes the latest value, receivers wait for
// a change. Only the latest value is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/waiter.h"

namespace tarvelo::async::watch {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial);

namespace detail {

template <class T>
struct Shared {
    using Waiter = async::detail::Parked<void(boost::system::error_code)>;

    explicit Shared(T initial) : value(std::move(initial)) {}

    std::mutex m;
    T value;
    std::uint64_t version = 0;
    bool sender_gone = false;
    std::size_t receivers = 0;
    std::vector<std::shared_ptr<Waiter>> waiters;

    // Called with `m` held; the caller wakes them after unlocking.
    std::vector<std::shared_ptr<Waiter>> take_waiters() { return std::exchange(waiters, {}); }
};

inline void wake_all(const std::vector<std::shared_ptr<async::detail::Parked<void(boost::system::error_code)>>>& waiters) {
    for (const auto& w : waiters) w->complete(boost::system::error_code());
}

}  // namespace detail

template <class T>
class Sender {
public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    // Receivers waiting in changed() then see false.
    ~Sender() { close(); }

    // Publishes `value` and wakes every waiting receiver. False, with the
    // value left unchanged, when no receiver is left.
    bool send(T value) {
        if (!shared_) return false;
        std::vector<std::shared_ptr<typename detail::Shared<T>::Waiter>> waiters;
        {
            std::lock_guard lk(shared_->m);
            if (shared_->receivers == 0) return false;
            std::swap(shared_->value, value);
            ++shared_->version;
            waiters = shared_->take_waiters();
        }
        detail::wake_all(waiters);
        return true;
    }

    bool has_receivers() const {
        if (!shared_) return false;
        std::lock_guard lk(shared_->m);
        return shared_->receivers > 0;
    }

    T borrow() const {
        std::lock_guard lk(shared_->m);
        return shared_->value;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(T initial);
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    void close() noexcept {
        auto shared = std::move(shared_);
        if (!shared) return;
        std::vector<std::shared_ptr<typename detail::Shared<T>::Waiter>> waiters;
        {
            std::lock_guard lk(shared->m);
            shared->sender_gone = true;
            waiters = shared->take_waiters();
        }
        detail::wake_all(waiters);
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

// Receivers may be copied; each copy remembers which version it has seen.
template <class T>
class Receiver {
public:
    Receiver(const Receiver& other) : shared_(other.shared_), seen_(other.seen_), counted_(other.counted_) {
        if (shared_ && counted_) {
            std::lock_guard lk(shared_->m);
            ++shared_->receivers;
        }
    }
    Receiver(Receiver&& other) noexcept
        : shared_(std::move(other.shared_)), seen_(other.seen_), counted_(other.counted_) {}
    Receiver& operator=(Receiver other) noexcept {
        std::swap(shared_, other.shared_);
        std::swap(seen_, other.seen_);
        std::swap(counted_, other.counted_);
        return *this;
    }
    ~Receiver() {
        if (!shared_ || !counted_) return;
        std::lock_guard lk(shared_->m);
        --shared_->receivers;
    }

    // A copy that waits and reads like this one but is not a receiving end:
    // the sender's has_receivers() and send() do not see it.
    Receiver observer() const {
        Receiver copy(shared_, seen_);
        return copy;
    }

    // True when there is a value this receiver has not marked seen (see
    // borrow_and_update()), at once or as soon as one is sent; false once the
    // sender is gone and no unseen value is left. It does not mark the value
    // seen itself: when a changed() that has already succeeded loses a race
    // (operator|| drops the result of the slower of two finished waits), the
    // change is still reported by the next call instead of being lost.
    //
    // Supports per-operation cancellation of any type: a cancelled wait ends
    // with operation_aborted and leaves nothing behind. Asio's cancellation
    // signals are not thread-safe, so race it against other waits from a
    // strand (or a single-threaded context). One changed() at a time per
    // receiver.
    boost::asio::awaitable<bool> changed() {
        for (;;) {
            {
                std::lock_guard lk(shared_->m);
                if (shared_->version != seen_) co_return true;
                if (shared_->sender_gone) co_return false;
            }
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
                [](auto handler, std::shared_ptr<detail::Shared<T>> shared, std::uint64_t seen) {
                    std::unique_lock lk(shared->m);
                    if (shared->version != seen || shared->sender_gone) {
                        lk.unlock();
                        async::detail::post_completion(std::move(handler), boost::system::error_code());
                        return;
                    }
                    // Waits that were cancelled or abandoned leave dead entries.
                    std::erase_if(shared->waiters, [](const auto& w) { return !w->live(); });
                    if (auto node = detail::Shared<T>::Waiter::park(std::move(handler)))
                        shared->waiters.push_back(std::move(node));
                },
                boost::asio::use_awaitable, shared_, seen_);
        }
    }

    // False once the sender is gone.
    bool has_sender() const {
        std::lock_guard lk(shared_->m);
        return !shared_->sender_gone;
    }

    // The current value, without marking it seen.
    T borrow() const {
        std::lock_guard lk(shared_->m);
        return shared_->value;
    }

    // The current value, marked seen: changed() then waits for a newer one.
    T borrow_and_update() {
        std::lock_guard lk(shared_->m);
        seen_ = shared_->version;
        return shared_->value;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(T initial);
    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
        std::lock_guard lk(shared_->m);
        ++shared_->receivers;
        seen_ = shared_->version;
    }

    // Uncounted (observer()).
    Receiver(std::shared_ptr<detail::Shared<T>> shared, std::uint64_t seen)
        : shared_(std::move(shared)), seen_(seen), counted_(false) {}

    std::shared_ptr<detail::Shared<T>> shared_;
    std::uint64_t seen_ = 0;
    bool counted_ = true;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tarvelo::async::watch
