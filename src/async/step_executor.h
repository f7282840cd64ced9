// An Asio executor that tells an observer when each of its handlers starts
// and ends: a coroutine spawned on it is "running" exactly while one of its
// resumptions runs, and waiting in between.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace tarvelo::async {

// Told about the handlers of a StepExecutor, on the thread that runs them.
// A handler that another one runs inline (a dispatch from inside it) belongs
// to the same step.
class StepObserver {
public:
    virtual ~StepObserver() = default;
    virtual void step_started() noexcept = 0;
    virtual void step_ended() noexcept = 0;

private:
    template <class F>
    friend class Step;
    int depth_ = 0;  // handlers of this observer running on the running thread
};

template <class F>
class Step {
public:
    Step(F f, std::shared_ptr<StepObserver> observer) : f_(std::move(f)), observer_(std::move(observer)) {}
    Step(Step&&) noexcept = default;

    void operator()() {
        StepObserver& o = *observer_;
        if (o.depth_++ == 0) o.step_started();
        struct End {
            StepObserver& o;
            ~End() {
                if (--o.depth_ == 0) o.step_ended();
            }
        } end{o};
        std::move(f_)();
    }

private:
    F f_;
    std::shared_ptr<StepObserver> observer_;
};

// Runs every handler on `inner`, between step_started() and step_ended().
// The handlers of one StepExecutor must run one at a time (a coroutine's
// resumptions do): the observer's bookkeeping is not locked.
class StepExecutor {
public:
    StepExecutor(boost::asio::any_io_executor inner, std::shared_ptr<StepObserver> observer)
        : inner_(std::move(inner)), observer_(std::move(observer)) {}

    template <class Property>
    auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), p)) {
        return boost::asio::query(inner_, p);
    }

    template <class Property>
    auto require(const Property& p) const
        -> std::enable_if_t<std::is_same_v<decltype(boost::asio::require(std::declval<const boost::asio::any_io_executor&>(), p)),
                                           boost::asio::any_io_executor>,
                            StepExecutor> {
        return StepExecutor(boost::asio::require(inner_, p), observer_);
    }

    template <class Property>
    auto prefer(const Property& p) const
        -> std::enable_if_t<std::is_same_v<decltype(boost::asio::prefer(std::declval<const boost::asio::any_io_executor&>(), p)),
                                           boost::asio::any_io_executor>,
                            StepExecutor> {
        return StepExecutor(boost::asio::prefer(inner_, p), observer_);
    }

    template <class F>
    void execute(F&& f) const {
        inner_.execute(Step<std::decay_t<F>>(std::forward<F>(f), observer_));
    }

    friend bool operator==(const StepExecutor& a, const StepExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.observer_ == b.observer_;
    }
    friend bool operator!=(const StepExecutor& a, const StepExecutor& b) noexcept { return !(a == b); }

private:
    boost::asio::any_io_executor inner_;
    std::shared_ptr<StepObserver> observer_;
};

}  // namespace tarvelo::async
