// The shell's one failure value, for recoverable failures that cross module borders (no
// exceptions there). Every failure names the step it happened in; its text is what the user is
// shown, exactly as the caller receives it.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavlo {

struct Error {
    // What was being done: "node", "server", "spawn", "download", "verify", ... Boot rejects
    // with the kind "node" for the step "node" and "server" for every other.
    std::string step;
    std::string text;
};

// A value or the Error that stopped it.
template <class T>
class [[nodiscard]] Result {
  public:
    // Anything T can be made from.
    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
        : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    Error& error() { return std::get<1>(v_); }
    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

// Success with nothing to return, or the Error.
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error e) : error_(std::move(e)), failed_(true) {}

    bool ok() const { return !failed_; }
    Error& error() { return error_; }
    const Error& error() const { return error_; }

  private:
    Error error_;
    bool failed_ = false;
};

}  // namespace tavlo
