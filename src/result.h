// A value or an error, for recoverable failures that cross module borders (no exceptions there).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tavlo {

template <class E>
struct Err {
    E error;
};

template <class E>
Err<E> err(E error) {
    return Err<E>{std::move(error)};
}
inline Err<std::string> err(const char* error) {
    return Err<std::string>{error};
}

template <class T, class E = std::string>
class Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Err<E> e) : v_(std::in_place_index<1>, std::move(e.error)) {}
    template <class F>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    E& error() { return std::get<1>(v_); }
    const E& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, E> v_;
};

}  // namespace tavlo
