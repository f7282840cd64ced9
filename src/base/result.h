// A value or an error, for operations whose failures are ordinary outcomes.
#pragma once

#include <utility>
#include <variant>

namespace tarvelo {

template <class E>
struct Err {
    explicit Err(E e) : error(std::move(e)) {}
    E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class Result {
public:
    // Implicit, so a plain T converts wherever a Result is expected, as in co_return record.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Any Err<F> whose F can be moved into E converts to the error state.
    template <class F>
    Result(Err<F> err) : v_(std::in_place_index<1>, std::move(err.error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // std::get throws std::bad_variant_access when the other alternative is held, so check ok()
    // first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    // The alternatives are selected by index, so T and E may be the same type.
    std::variant<T, E> v_;
};

}  // namespace tarvelo
