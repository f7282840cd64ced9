// A multi-producer queue without a bound, drained by one plain thread that
// polls it. Pushing never waits.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/channel_core.h"

namespace tarvelo::async {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

namespace detail {

template <class T>
struct QueueShared : ChannelCore<NoneParked> {
    std::deque<T> unreceived;
};

}  // namespace detail

template <class T>
struct UnboundedQueue {
    static std::pair<QueueSender<T>, QueueReceiver<T>> create() {
        auto shared = std::make_shared<detail::QueueShared<T>>();
        return {QueueSender<T>(shared), QueueReceiver<T>(shared)};
    }
};

// Copies share the queue; the receiver sees the queue closed once every copy
// is gone.
template <class T>
class QueueSender {
public:
    // Appends `item`. False, with the item released, when the receiver is
    // gone.
    bool push(T item) {
        if (!end_) return false;
        std::lock_guard lk(end_->m);
        if (end_->receivers == 0) return false;
        end_->unreceived.push_back(std::move(item));
        return true;
    }

    bool is_closed() const { return end_.receivers_gone(); }

private:
    friend struct UnboundedQueue<T>;
    explicit QueueSender(std::shared_ptr<detail::QueueShared<T>> shared) : end_(std::move(shared)) {}
    detail::End<detail::QueueShared<T>, detail::Sending, true> end_;
};

template <class T>
class QueueReceiver {
public:
    // The oldest item, if any.
    std::optional<T> try_pop() {
        if (!end_) return std::nullopt;
        std::lock_guard lk(end_->m);
        if (end_->unreceived.empty()) return std::nullopt;
        std::optional<T> item(std::move(end_->unreceived.front()));
        end_->unreceived.pop_front();
        return item;
    }

    // True when an item waits to be popped.
    bool has_items() const {
        if (!end_) return false;
        std::lock_guard lk(end_->m);
        return !end_->unreceived.empty();
    }

    // True once every sender is gone and nothing is left to pop.
    bool is_closed() const {
        if (!end_) return true;
        std::lock_guard lk(end_->m);
        return end_->senders == 0 && end_->unreceived.empty();
    }

private:
    friend struct UnboundedQueue<T>;
    explicit QueueReceiver(std::shared_ptr<detail::QueueShared<T>> shared) : end_(std::move(shared)) {}

    // A receiver that goes releases what is still queued; later pushes
    // return false.
    detail::End<detail::QueueShared<T>, detail::Receiving> end_;
};

}  // namespace tarvelo::async
