#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace zulproxy {

/// Why an operation failed, as text a user can read: the platform's own
/// words (strerror, FormatMessage) where the platform failed.
struct Failure {
  std::string reason;
};

/// Thrown where the run cannot go on (a library that cannot start); the run
/// sequence says `what()` in one red line and ends with status 2.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// What an operation that can fail for a reason gives back: its value, or a
/// `Failure`. Where no reason needs to travel, a `std::optional` does.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, like optional's
  Result(Failure failure) : reason_(std::move(failure.reason)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  /// Empty when the operation succeeded.
  const std::string& reason() const { return reason_; }

 private:
  std::optional<T> value_;
  std::string reason_;
};

/// What an operation with nothing to give back but its success returns:
/// success, or a `Failure`.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failed_(true), reason_(std::move(failure.reason)) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  /// Empty when the operation succeeded.
  const std::string& reason() const { return reason_; }

 private:
  bool failed_ = false;
  std::string reason_;
};

}  // namespace zulproxy
