// Assertions on base::Error and base::Result that show the error's text when
// they fail; a plain ASSERT_OK(err) only says "Actual: false". Including
// this header also makes GoogleTest print errors and results by their text
// (in EXPECT_EQ, EXPECT_THAT and parameterised test names).
//
//   ASSERT_OK(store.Save(g));
//   EXPECT_OK(result);
//   ASSERT_OK_AND_ASSIGN(auto cfg, LoadConfigurations(path));
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "testutil/status.h"

namespace base {

// GoogleTest finds these through the argument's namespace.
inline void PrintTo(const Error& err, std::ostream* os) {
  if (!err.ok()) {
    *os << "error \"" << err.Text() << "\"";
  } else {
    *os << "ok";
  }
}

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r.ok()) {
    PrintTo(r.error(), os);
  } else {
    *os << "ok: " << ::testing::PrintToString(r.value());
  }
}

}  // namespace base

namespace testutil {

inline ::testing::AssertionResult IsOk(const char* expr, const base::Error& err) {
  if (err.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.Text();
}

template <class T>
::testing::AssertionResult IsOk(const char* expr, const base::Result<T>& r) {
  return IsOk(expr, r.error());
}

}  // namespace testutil

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::testutil::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::testutil::IsOk, expr)

// Declares or assigns lhs from a Result, failing the test (and returning from
// it) with the error's text when there is no value.
#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
  TESTUTIL_ASSERT_OK_AND_ASSIGN_IMPL(TESTUTIL_CONCAT(testutil_result_, __LINE__), lhs, expr)
#define TESTUTIL_CONCAT_INNER(a, b) a##b
#define TESTUTIL_CONCAT(a, b) TESTUTIL_CONCAT_INNER(a, b)
#define TESTUTIL_ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                       \
  ASSERT_OK(tmp);                                          \
  lhs = std::move(tmp).value()
