// One-shot channels: one value, sent once from any thread, awaited by one
// coroutine on any executor.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/channel_core.h"
#include "async/channel_wait.h"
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
struct Shared : async::detail::ChannelCore<async::detail::OneParked> {
    std::optional<T> unreceived;
};

}  // namespace detail

template <class T>
class Sender {
public:
    // Hands `value` to the receiver and spends the sender. False (and the
    // value is released) when the receiver is gone or the sender was spent.
    bool send(T value) {
        auto shared = end_.spend();
        if (!shared) return false;
        return async::detail::change_then_wake(*shared, [&](auto&) {
            --shared->senders;
            if (shared->receivers == 0) return false;
            shared->unreceived.emplace(std::move(value));
            return true;
        });
    }

    // True when the receiver has gone away (or the sender is spent).
    bool is_closed() const { return end_.receivers_gone(); }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : end_(std::move(shared)) {}

    // An unsent sender closes the channel when it goes: the receiver sees
    // RecvError.
    async::detail::End<detail::Shared<T>, async::detail::Sending> end_;
};

template <class T>
class Receiver {
public:
    // The value, or RecvError once the sender has gone without sending. The
    // value can be received once; later calls report RecvError. Supports
    // per-operation cancellation (ends with operation_aborted; the channel
    // stays usable). One recv() at a time.
    boost::asio::awaitable<Result<T, RecvError>> recv() {
        if (!end_) co_return Err(RecvError{});
        co_await async::detail::park_until_woken(
            end_.share(), [](const detail::Shared<T>& s) { return s.unreceived || s.senders == 0; });
        co_return take();
    }

    // Without waiting: the value, Empty while the sender may still send, or
    // Closed.
    Result<T, TryRecvError> try_recv() {
        if (!end_) return Err(TryRecvError::Closed);
        std::lock_guard lk(end_->m);
        if (end_->unreceived) {
            T v = std::move(*end_->unreceived);
            end_->unreceived.reset();
            return v;
        }
        return Err(end_->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : end_(std::move(shared)) {}

    Result<T, RecvError> take() {
        std::lock_guard lk(end_->m);
        if (!end_->unreceived) return Err(RecvError{});
        T v = std::move(*end_->unreceived);
        end_->unreceived.reset();
        return v;
    }

    // A receiver that goes releases an unreceived value; a later send()
    // returns false.
    async::detail::End<detail::Shared<T>, async::detail::Receiving> end_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto shared = std::make_shared<detail::Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tarvelo::async::oneshot
