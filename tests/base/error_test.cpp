/*
 * Checks how an error gathers context on its way up, and that a success comes through unchanged.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

Result<int> doubled(int v) {
  VESK_TRY_ASSIGN(int x, parse_positive(v));
  return x * 2;
}

TEST(ErrorChain, OutermostContextIsTheMessageAndCauseStays) {
  // parse_positive(-1) fails, so VESK_TRY_ASSIGN returns its error before the doubling. Each
  // context wraps what came before, so describe() reads from the last one added.
  Result<int> r = doubled(-1).context("inner").context("outer");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "outer");
  EXPECT_EQ(r.error().root_cause(), "not positive");
  EXPECT_EQ(r.error().describe(), "outer: inner: not positive");
}

TEST(ErrorChain, SuccessPassesThroughContext) {
  Result<int> r = doubled(4).context("unused");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 8);
  Status s = Status{}.context("unused");
  EXPECT_TRUE(s.ok());
}

}  // namespace
}  // namespace vesk
