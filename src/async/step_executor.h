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
#include <boost/asio/strand.hpp>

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
    int depth_ = 0;  // handlers running, one inside another (the strand runs no two at once)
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

// Runs every handler on a strand of `inner`, between step_started() and
// step_ended(). The strand is what keeps steps apart: on a pool of threads a
// coroutine can resume on another thread while the handler in which it last
// suspended is still returning, and the two steps would overlap.
class StepExecutor {
public:
    StepExecutor(const boost::asio::any_io_executor& inner, std::shared_ptr<StepObserver> observer)
        : inner_(boost::asio::make_strand(inner)), observer_(std::move(observer)) {}

    template <class Property>
    auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), p)) {
        return boost::asio::query(inner_, p);
    }

    template <class Property>
    auto require(const Property& p) const
        -> std::enable_if_t<std::is_same_v<decltype(boost::asio::require(std::declval<const boost::asio::any_io_executor&>(), p)),
                                           boost::asio::any_io_executor>,
                            StepExecutor> {
        return StepExecutor(Stranded{}, boost::asio::require(inner_, p), observer_);
    }

    template <class Property>
    auto prefer(const Property& p) const
        -> std::enable_if_t<std::is_same_v<decltype(boost::asio::prefer(std::declval<const boost::asio::any_io_executor&>(), p)),
                                           boost::asio::any_io_executor>,
                            StepExecutor> {
        return StepExecutor(Stranded{}, boost::asio::prefer(inner_, p), observer_);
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
    struct Stranded {};
    StepExecutor(Stranded, boost::asio::any_io_executor stranded, std::shared_ptr<StepObserver> observer)
        : inner_(std::move(stranded)), observer_(std::move(observer)) {}

    boost::asio::any_io_executor inner_;  // the strand
    std::shared_ptr<StepObserver> observer_;
};

}  // namespace tarvelo::async
