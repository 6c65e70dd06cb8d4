// Assertions on Result<T> and Status that print the error's text on failure.
//
//   ASSERT_OK_AND_ASSIGN(PatchResult r, ApplyPatch(ops, state));
//   ASSERT_OK(store.Clear(ctx));
//   EXPECT_OK(journal.Append(ctx, id, frame));
#pragma once

#include <gtest/gtest.h>

#include <expected>

#include "base/error.h"

namespace tarvo::testing {

template <class T>
::testing::AssertionResult IsOk(const std::expected<T, Error>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << r.error().text();
}

}  // namespace tarvo::testing

#define EXPECT_OK(expr) EXPECT_TRUE(::tarvo::testing::IsOk(expr))
#define ASSERT_OK(expr) ASSERT_TRUE(::tarvo::testing::IsOk(expr))

#define TARVO_TESTING_CONCAT_(a, b) a##b
#define TARVO_TESTING_CONCAT(a, b) TARVO_TESTING_CONCAT_(a, b)

// Declares or assigns lhs from the value of a Result, or fails the test
// (returning from it) with the error's text.
#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
  TARVO_TESTING_ASSIGN_(TARVO_TESTING_CONCAT(tarvo_testing_result_, __LINE__), lhs, expr)
#define TARVO_TESTING_ASSIGN_(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  ASSERT_OK(tmp);                             \
  lhs = std::move(*tmp)
