// ScopeExit runs a callable when it goes out of scope, on every way out of a
// block (returns, RETURN_IF_ERROR, exceptions):
//
//   auto [wait, cancel] = base::WithTimeout(ctx, limit);
//   base::ScopeExit cancelOnExit(cancel);
//
// The callable is stored by value; pass a lambda that captures by reference
// to act on locals that change after the guard is made. It must not throw.
// A guard is neither copied nor moved, so it runs exactly once, on the thread
// that leaves the scope.
#pragma once

#include <utility>

namespace base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }

  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace base
