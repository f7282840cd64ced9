// A multi-producer queue without a bound, drained by one plain thread that
// polls it. Pushing never waits.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvelo::async {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

namespace detail {

template <class T>
struct QueueShared {
    std::mutex m;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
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
    QueueSender(const QueueSender& other) : shared_(other.shared_) {
        if (shared_) {
            std::lock_guard lk(shared_->m);
            ++shared_->senders;
        }
    }
    QueueSender(QueueSender&& other) noexcept : shared_(std::move(other.shared_)) {}
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~QueueSender() {
        if (!shared_) return;
        std::lock_guard lk(shared_->m);
        --shared_->senders;
    }

    // Appends `item`. False, with the item released, when the receiver is
    // gone.
    bool push(T item) {
        if (!shared_) return false;
        std::lock_guard lk(shared_->m);
        if (shared_->receiver_gone) return false;
        shared_->items.push_back(std::move(item));
        return true;
    }

    bool is_closed() const {
        if (!shared_) return true;
        std::lock_guard lk(shared_->m);
        return shared_->receiver_gone;
    }

private:
    friend struct UnboundedQueue<T>;
    explicit QueueSender(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {
        ++shared_->senders;
    }
    std::shared_ptr<detail::QueueShared<T>> shared_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    // Releases what is still queued; later pushes return false.
    ~QueueReceiver() { close(); }

    // The oldest item, if any.
    std::optional<T> try_pop() {
        if (!shared_) return std::nullopt;
        std::lock_guard lk(shared_->m);
        if (shared_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(shared_->items.front()));
        shared_->items.pop_front();
        return item;
    }

    // True once every sender is gone and nothing is left to pop.
    bool is_closed() const {
        if (!shared_) return true;
        std::lock_guard lk(shared_->m);
        return shared_->senders == 0 && shared_->items.empty();
    }

private:
    friend struct UnboundedQueue<T>;
    explicit QueueReceiver(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {}

    void close() noexcept {
        auto shared = std::move(shared_);
        if (!shared) return;
        std::deque<T> left;
        std::lock_guard lk(shared->m);
        shared->receiver_gone = true;
        left.swap(shared->items);
        // `left` is released after the lock.
    }

    std::shared_ptr<detail::QueueShared<T>> shared_;
};

}  // namespace tarvelo::async
