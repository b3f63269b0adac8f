#pragma once

// Error-or-value results. Every fallible operation of the program returns one; the error is one
// plain, user-readable text.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/panic.h"

namespace base {

struct Error {
    std::string text;
};

inline Error err(std::string text) {
    return Error{std::move(text)};
}

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return checked(); }
    const T& value() const& { return const_cast<Result*>(this)->checked(); }
    T&& value() && { return std::move(checked()); }
    T* operator->() { return &checked(); }
    T& operator*() { return checked(); }

    const std::string& error() const {
        if (ok()) panic("Result::error() called on a value");
        return std::get<1>(v_).text;
    }
    // Moves the error out for propagation: `return std::move(r).take_error();` is the one
    // spelling. Only on an rvalue, so a result is never read again after its error left it.
    Error take_error() && {
        if (ok()) panic("Result::take_error() called on a value");
        return std::move(std::get<1>(v_));
    }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(v_) : T(std::forward<U>(fallback));
    }

  private:
    T& checked() {
        if (!ok()) panic("Result::value() called on an error: " + std::get<1>(v_).text);
        return std::get<0>(v_);
    }
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}  // NOLINT

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const {
        if (ok()) panic("Result::error() called on a success");
        return error_->text;
    }
    // See Result<T>::take_error.
    Error take_error() && {
        if (ok()) panic("Result::take_error() called on a success");
        return std::move(*error_);
    }

  private:
    std::optional<Error> error_;
};

// What a function returning R answers as a base::Result: Result<R>, or R itself when it is one.
template <class R>
struct AsResult {
    using type = Result<R>;
};
template <class R>
struct AsResult<Result<R>> {
    using type = Result<R>;
};
template <class F, class... Args>
using ResultOf = typename AsResult<std::invoke_result_t<F&, Args&...>>::type;

// `fn(args...)` as its ResultOf: a result is not wrapped twice, and a void function gives success.
template <class F, class... Args>
ResultOf<F, Args...> invoke_as_result(F& fn, Args&... args) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Args&...>>) {
        fn(args...);
        return {};
    } else {
        return ResultOf<F, Args...>(fn(args...));
    }
}

}  // namespace base
