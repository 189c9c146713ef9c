#include "base/error.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "base/result.h"
#include "testutil/status.h"

namespace base {
namespace {

const Error ErrSentinel = Error::New("sentinel");
const Error ErrOther = Error::New("sentinel");  // same text, other identity

TEST(Error, SuccessIsEmpty) {
  Error e;
  EXPECT_OK(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_OK(Wrap("step", e)) << "wrapping success must stay success";
}

TEST(Error, WrapTextAndIdentity) {
  Error wrapped = Wrap("outer", Wrap("inner", ErrSentinel));
  EXPECT_EQ(wrapped.Text(), "outer: inner: sentinel");
  EXPECT_TRUE(Is(wrapped, ErrSentinel));
  EXPECT_FALSE(Is(wrapped, ErrOther)) << "identity, not text, decides";
  EXPECT_FALSE(Is(ErrOther, ErrSentinel));
}

TEST(Error, ErrorfKeepsEveryWrappedOperand) {
  Error a = Error::New("a failed");
  Error e = Errorf("读取 %q: %w (also %w)", "x.json", a, ErrSentinel);
  EXPECT_EQ(e.Text(), "读取 \"x.json\": a failed (also sentinel)");
  EXPECT_TRUE(Is(e, a));
  EXPECT_TRUE(Is(e, ErrSentinel));
  // %v prints the text but does not wrap.
  Error v = Errorf("plain %v", ErrSentinel);
  EXPECT_EQ(v.Text(), "plain sentinel");
  EXPECT_FALSE(Is(v, ErrSentinel));
}

TEST(Error, JoinListsOnePerLineAndMatchesEach) {
  Error a = Error::New("first");
  Error b = Wrap("second", ErrSentinel);
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.Text(), "first\nsecond: sentinel");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, ErrSentinel));
  EXPECT_OK(Join({Error(), Error()}));
  EXPECT_TRUE(Is(Wrap("outer", j), ErrSentinel));
}

// A record that matches a status sentinel, the way a bus error matches the
// sentinel of each status bit it carries.
struct StatusRecord : ErrorRecord {
  StatusRecord(std::string t, unsigned bits) : ErrorRecord(std::move(t)), bits(bits) {}
  bool Matches(const Error& target) const override;
  unsigned bits;
};
const Error ErrBitA = Error::New("bit a");
const Error ErrBitB = Error::New("bit b");
bool StatusRecord::Matches(const Error& target) const {
  return (target.SameAs(ErrBitA) && (bits & 1)) || (target.SameAs(ErrBitB) && (bits & 2));
}

TEST(Error, CustomMatchAndAsThroughWrapping) {
  Error e = Wrap("send", Error::Make<StatusRecord>("status 0x1", 1u));
  EXPECT_TRUE(Is(e, ErrBitA));
  EXPECT_FALSE(Is(e, ErrBitB));
  const auto* rec = As<StatusRecord>(e);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->bits, 1u);
  EXPECT_EQ(As<StatusRecord>(ErrSentinel), nullptr);
}

TEST(Error, CancellationSentinels) {
  EXPECT_EQ(ErrCanceled.Text(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.Text(), "context deadline exceeded");
  EXPECT_TRUE(IsCanceledOrExpired(Wrap("probe", ErrDeadlineExceeded)));
  EXPECT_FALSE(IsCanceledOrExpired(ErrSentinel));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("odd %d", v);
  return v / 2;
}

Error UseHalf(int v, int* out) {
  ASSIGN_OR_RETURN(int h, Half(v));
  *out = h;
  return Error();
}

TEST(Result, ValueOrErrorAndPropagation) {
  auto r = Half(4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
  auto bad = Half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "odd 3");
  int out = 0;
  EXPECT_OK(UseHalf(8, &out));
  EXPECT_EQ(out, 4);
  EXPECT_EQ(UseHalf(5, &out).Text(), "odd 5");
}

// A function that returns a step's Error as its Result without checking it
// first must not hand its caller a success that holds no value.
Result<int> ForwardStep(const Error& step) { return step; }

TEST(Result, BuiltFromSuccessIsAFailure) {
  auto r = ForwardStep(Error());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(static_cast<bool>(r));
  EXPECT_TRUE(Is(r.error(), ErrResultWithoutValue)) << r.error().Text();
  EXPECT_EQ(r.value_or(7), 7);

  // Propagated through ASSIGN_OR_RETURN it stays a failure.
  auto use = [](int* out) -> Error {
    ASSIGN_OR_RETURN(*out, ForwardStep(Error()));
    return Error();
  };
  int out = 0;
  EXPECT_TRUE(Is(use(&out), ErrResultWithoutValue));
  EXPECT_EQ(out, 0);

  // A failure passes through unchanged.
  EXPECT_TRUE(ForwardStep(ErrSentinel).error().SameAs(ErrSentinel));
}

// Failing assertions on errors must show the error's text.
TEST(TestOutput, FailuresShowTheErrorText) {
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Errorf("disk %s", "full")), "failed: disk full");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Half(3)), "Half(3) failed: odd 3");
  EXPECT_FATAL_FAILURE(ASSERT_OK(Error::New("boom")), "failed: boom");
  EXPECT_FATAL_FAILURE(
      {
        ASSERT_OK_AND_ASSIGN(int h, Half(5));
        (void)h;
      },
      "odd 5");

  EXPECT_OK(Error());
  ASSERT_OK(Half(4));
  ASSERT_OK_AND_ASSIGN(int h, Half(8));
  EXPECT_EQ(h, 4);
  EXPECT_EQ(::testing::PrintToString(Half(6)), "ok: 3");
  EXPECT_EQ(::testing::PrintToString(Error()), "ok");
  EXPECT_EQ(::testing::PrintToString(Error::New("left")), "error \"left\"");
  EXPECT_EQ(::testing::PrintToString(Half(3)), "error \"odd 3\"");
}

}  // namespace
}  // namespace base
