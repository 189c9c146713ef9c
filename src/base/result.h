// Result<T>: a value or an Error, the return type of operations that produce
// something. Operations that produce nothing return a plain Error.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // A success Error carries no value, so a Result built from one would be
  // neither a value nor a failure; it becomes ErrResultWithoutValue in every
  // build (not only under assert) so a caller can never take it for success.
  Result(Error err) : err_(std::move(err)) {  // NOLINT: implicit by design
    if (err_.ok()) err_ = ErrResultWithoutValue;
  }

  bool ok() const { return err_.ok(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T other) const& { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace base

// ASSIGN_OR_RETURN(auto x, f()); returns f()'s error to the caller.
#define BASE_CONCAT_INNER(a, b) a##b
#define BASE_CONCAT(a, b) BASE_CONCAT_INNER(a, b)
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL(BASE_CONCAT(_result_, __LINE__), lhs, expr)
// tmp and lhs name variables being declared, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return tmp.error();          \
  lhs = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
