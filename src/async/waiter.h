// Parking of suspended asynchronous operations in the primitives' own state.
//
// A coroutine that waits on a lock or a channel is owned by nothing but the
// completion handler of its pending operation. When that handler lives in
// our shared state instead of inside Asio, the io_context cannot destroy it
// when it shuts down, and destroying it later would touch the dead context.
// So every parked handler is also registered with a service of its
// executor's execution context: on shutdown the service destroys the
// handlers it still holds (which destroys the suspended coroutine frames
// while the context can still take their clean-up), and the primitives skip
// the dead entries.
//
// Exactly one party wins a parked handler: whoever claims it first (the
// primitive completing it, a cancellation, or the shutdown) under the
// registry's mutex. Completions are always posted to the handler's executor,
// never run inline.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include "platform/sync.h"

namespace tarvelo::async::detail {

class ParkCore;

class ParkedBase {
public:
    ParkedBase() = default;
    ParkedBase(const ParkedBase&) = delete;
    ParkedBase& operator=(const ParkedBase&) = delete;
    virtual ~ParkedBase() = default;

    // False once the handler has been claimed (completed, cancelled or
    // abandoned at shutdown). Never becomes true again.
    bool live() const noexcept { return linked_.load(std::memory_order_acquire); }

protected:
    // Destroys the handler without calling it; only for its owner.
    virtual void drop_handler() noexcept = 0;

private:
    friend class ParkCore;
    std::list<std::shared_ptr<ParkedBase>>::iterator pos_;
    std::atomic<bool> linked_{false};
};

// The parked handlers of one execution context.
class ParkCore {
public:
    // The core of `ctx`, created with its service on first use.
    static std::shared_ptr<ParkCore> of(boost::asio::execution_context& ctx);

    // Registers `node`. False once the context has shut down: the caller
    // then drops the handler.
    bool link(const std::shared_ptr<ParkedBase>& node);
    // Takes ownership of `node`'s handler if nobody has; the caller must
    // call release() once it has posted (or dropped) the handler.
    bool claim(ParkedBase& node);
    void release() noexcept;
    // Destroys every parked handler and refuses new ones. Waits for claims
    // in progress on other threads to finish posting.
    void shutdown() noexcept;

private:
    platform::Mutex m_;
    platform::ConditionVariable idle_;
    std::list<std::shared_ptr<ParkedBase>> parked_;
    std::size_t in_flight_ = 0;
    bool shut_down_ = false;
};

// Posts `handler(args...)` to the handler's associated executor.
template <class Handler, class... Args>
void post_completion(Handler&& handler, Args&&... args) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, [h = std::forward<Handler>(handler), ... a = std::forward<Args>(args)]() mutable {
        std::move(h)(std::move(a)...);
    });
}

template <class Signature>
class Parked;

// A parked handler of signature void(error_code, Args...). A cancellation
// completes it with operation_aborted and default-constructed Args.
template <class... Args>
class Parked<void(boost::system::error_code, Args...)> : public ParkedBase {
    static_assert((std::is_default_constructible_v<Args> && ...), "cancellation needs default values");

public:
    // Exclusive right to complete a parked handler. Dropping an unused claim
    // destroys the handler without calling it.
    class Claim {
    public:
        Claim(Claim&& other) noexcept : node_(std::move(other.node_)) {}
        Claim& operator=(Claim&&) = delete;
        ~Claim() {
            if (node_) {
                node_->drop_handler();
                node_->core_->release();
            }
        }

        void post(boost::system::error_code ec, Args... args) {
            auto node = std::move(node_);
            struct Release {
                ParkCore& core;
                ~Release() { core.release(); }
            } release{*node->core_};
            node->post_handler(ec, std::move(args)...);
        }

    private:
        friend class Parked;
        explicit Claim(std::shared_ptr<Parked> node) : node_(std::move(node)) {}
        std::shared_ptr<Parked> node_;
    };

    // Parks `handler`. Returns nullptr (and has dropped the handler) when the
    // handler's execution context has already shut down.
    template <class Handler>
    static std::shared_ptr<Parked> park(Handler&& handler);

    std::optional<Claim> claim() {
        if (!core_->claim(*this)) return std::nullopt;
        return Claim(self_.lock());
    }

    // Claims and posts in one step; false if someone else had claimed it.
    bool complete(boost::system::error_code ec, Args... args) {
        auto c = claim();
        if (!c) return false;
        c->post(ec, std::move(args)...);
        return true;
    }

protected:
    explicit Parked(std::shared_ptr<ParkCore> core) : core_(std::move(core)) {}
    virtual void post_handler(boost::system::error_code ec, Args&&... args) = 0;

private:
    template <class Handler>
    class Impl;

    struct OnCancel {
        std::weak_ptr<Parked> node;
        void operator()(boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            if (auto n = node.lock()) n->complete(boost::asio::error::operation_aborted, Args{}...);
        }
    };

    std::shared_ptr<ParkCore> core_;
    std::weak_ptr<Parked> self_;
};

template <class... Args>
template <class Handler>
class Parked<void(boost::system::error_code, Args...)>::Impl final : public Parked {
public:
    Impl(std::shared_ptr<ParkCore> core, Handler&& handler, boost::asio::any_io_executor ex)
        : Parked(std::move(core)), handler_(std::move(handler)), ex_(std::move(ex)) {}

    void drop_handler() noexcept override { handler_.reset(); }
    void post_handler(boost::system::error_code ec, Args&&... args) override {
        Handler h = std::move(*handler_);
        handler_.reset();
        boost::asio::post(ex_, [h = std::move(h), ec, ... a = std::move(args)]() mutable {
            std::move(h)(ec, std::move(a)...);
        });
    }

private:
    std::optional<Handler> handler_;
    boost::asio::any_io_executor ex_;
};

template <class... Args>
template <class Handler>
std::shared_ptr<Parked<void(boost::system::error_code, Args...)>> Parked<void(boost::system::error_code, Args...)>::park(
    Handler&& handler) {
    using H = std::decay_t<Handler>;
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    auto core = ParkCore::of(boost::asio::query(ex, boost::asio::execution::context));
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<Impl<H>>(core, H(std::forward<Handler>(handler)), std::move(ex));
    node->self_ = node;
    if (!core->link(node)) {
        node->drop_handler();
        return nullptr;
    }
    if (slot.is_connected()) slot.template emplace<OnCancel>(OnCancel{node});
    return node;
}

}  // namespace tarvelo::async::detail
