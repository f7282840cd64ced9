#include "async/waiter.h"

namespace tarvelo::async::detail {
namespace {

// Holds the core of one execution context and shuts it down with the
// context. Created after the context's scheduler, so it is shut down before
// it: the frames released here can still be destroyed through the scheduler.
class ParkService final : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit ParkService(boost::asio::execution_context& ctx)
        : boost::asio::execution_context::service(ctx), core_(std::make_shared<ParkCore>()) {}
    ~ParkService() override { core_->shutdown(); }

    const std::shared_ptr<ParkCore>& core() const noexcept { return core_; }

private:
    void shutdown() override { core_->shutdown(); }

    std::shared_ptr<ParkCore> core_;
};

boost::asio::execution_context::id ParkService::id;

}  // namespace

std::shared_ptr<ParkCore> ParkCore::of(boost::asio::execution_context& ctx) {
    return boost::asio::use_service<ParkService>(ctx).core();
}

bool ParkCore::link(const std::shared_ptr<ParkedBase>& node) {
    std::lock_guard lk(m_);
    if (shut_down_) return false;
    parked_.push_front(node);
    node->pos_ = parked_.begin();
    node->linked_.store(true, std::memory_order_release);
    return true;
}

bool ParkCore::claim(ParkedBase& node) {
    std::shared_ptr<ParkedBase> keep;  // released after the lock
    std::lock_guard lk(m_);
    if (!node.linked_.load(std::memory_order_relaxed)) return false;
    node.linked_.store(false, std::memory_order_release);
    keep = std::move(*node.pos_);
    parked_.erase(node.pos_);
    ++in_flight_;
    return true;
}

void ParkCore::release() noexcept {
    std::lock_guard lk(m_);
    if (--in_flight_ == 0) idle_.notify_all();
}

void ParkCore::shutdown() noexcept {
    std::list<std::shared_ptr<ParkedBase>> abandoned;
    {
        std::unique_lock lk(m_);
        shut_down_ = true;
        for (auto& node : parked_) node->linked_.store(false, std::memory_order_release);
        abandoned.splice(abandoned.end(), parked_);
        // A completion claimed just before may still be posting to this
        // context; let it finish while the context is whole.
        idle_.wait(lk, [&] { return in_flight_ == 0; });
    }
    // Outside the lock: destroying a handler may run destructors that
    // complete other waiters.
    for (auto& node : abandoned) node->drop_handler();
}

}  // namespace tarvelo::async::detail
