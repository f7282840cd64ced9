// One-shot channels: one value, sent once from any thread, awaited by one
// coroutine on any executor.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/waiter.h"
#include "base/result.h"

namespace tarvelo::async::oneshot {

// The sender went away without sending (or the value was already taken).
struct RecvError {
    std::string debug() const { return "RecvError"; }
    std::string display() const { return "channel closed"; }
    friend bool operator==(const RecvError&, const RecvError&) = default;
};

enum class TryRecvError {
    Empty,   // nothing yet, the sender is still there
    Closed,  // nothing will come
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

namespace detail {

template <class T>
struct Shared {
    using Waiter = async::detail::Parked<void(boost::system::error_code)>;

    std::mutex m;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::shared_ptr<Waiter> waiter;

    // Called with `m` held; the caller wakes the returned waiter after
    // unlocking.
    std::shared_ptr<Waiter> take_waiter() { return std::move(waiter); }
};

inline void wake(const std::shared_ptr<async::detail::Parked<void(boost::system::error_code)>>& waiter) {
    if (waiter) waiter->complete(boost::system::error_code());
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
    // An unsent sender closes the channel: the receiver sees RecvError.
    ~Sender() { close(); }

    // Hands `value` to the receiver and spends the sender. False (and the
    // value is released) when the receiver is gone or the sender was spent.
    bool send(T value) {
        auto shared = std::move(shared_);
        if (!shared) return false;
        std::shared_ptr<typename detail::Shared<T>::Waiter> waiter;
        {
            std::lock_guard lk(shared->m);
            shared->sender_gone = true;
            if (shared->receiver_gone) return false;
            shared->value.emplace(std::move(value));
            waiter = shared->take_waiter();
        }
        detail::wake(waiter);
        return true;
    }

    // True when the receiver has gone away (or the sender is spent).
    bool is_closed() const {
        if (!shared_) return true;
        std::lock_guard lk(shared_->m);
        return shared_->receiver_gone;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    void close() noexcept {
        auto shared = std::move(shared_);
        if (!shared) return;
        std::shared_ptr<typename detail::Shared<T>::Waiter> waiter;
        {
            std::lock_guard lk(shared->m);
            shared->sender_gone = true;
            waiter = shared->take_waiter();
        }
        detail::wake(waiter);
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // Releases an unreceived value; a later send() returns false.
    ~Receiver() { close(); }

    // The value, or RecvError once the sender has gone without sending. The
    // value can be received once; later calls report RecvError. Supports
    // per-operation cancellation (ends with operation_aborted; the channel
    // stays usable). One recv() at a time.
    boost::asio::awaitable<Result<T, RecvError>> recv() {
        if (!shared_) co_return Err(RecvError{});
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            [](auto handler, std::shared_ptr<detail::Shared<T>> shared) {
                std::unique_lock lk(shared->m);
                if (shared->value || shared->sender_gone) {
                    lk.unlock();
                    async::detail::post_completion(std::move(handler), boost::system::error_code());
                    return;
                }
                shared->waiter = detail::Shared<T>::Waiter::park(std::move(handler));
            },
            boost::asio::use_awaitable, shared_);
        co_return take();
    }

    // Without waiting: the value, Empty while the sender may still send, or
    // Closed.
    Result<T, TryRecvError> try_recv() {
        if (!shared_) return Err(TryRecvError::Closed);
        std::lock_guard lk(shared_->m);
        if (shared_->value) {
            T v = std::move(*shared_->value);
            shared_->value.reset();
            return v;
        }
        return Err(shared_->sender_gone ? TryRecvError::Closed : TryRecvError::Empty);
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    Result<T, RecvError> take() {
        std::lock_guard lk(shared_->m);
        if (!shared_->value) return Err(RecvError{});
        T v = std::move(*shared_->value);
        shared_->value.reset();
        return v;
    }

    void close() noexcept {
        auto shared = std::move(shared_);
        if (!shared) return;
        std::optional<T> unreceived;
        std::lock_guard lk(shared->m);
        shared->receiver_gone = true;
        unreceived.swap(shared->value);
        // `unreceived` is released after the lock.
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto shared = std::make_shared<detail::Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tarvelo::async::oneshot
