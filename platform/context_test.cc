/*
 * Drives contexts with a clock that the tests advance by hand, so a deadline is reached at an
 * exact instant without waiting. Each test builds a context, alone or derived through Within or
 * Child, then cancels it or moves the clock and reads the outcome from Err. The clock is declared
 * before the contexts, which keep a pointer to it.
 */
#include "platform/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "testsupport/settable_clock.h"

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

using namespace std::chrono_literals;

TEST(Context, BackgroundAllowsWork) { EXPECT_TRUE(Context().Err()); }

TEST(Context, DeadlineReadFromTheClock) {
  testsupport::SettableClock clock;
  const Context ctx = Context::WithDeadline(clock, clock.Now() + 5s);
  EXPECT_TRUE(ctx.Err());
  clock.Advance(4s);
  EXPECT_TRUE(ctx.Err());
  // 4 s and 1 s land exactly on the 5 s deadline, and Err compares with >=, so that instant
  // already counts as passed.
  clock.Advance(1s);
  ASSERT_FALSE(ctx.Err());
  EXPECT_EQ(ctx.Err().error().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().error().Is(kContextDomain, kDeadlineExceeded));
}

TEST(Context, CancelReachesEveryCopyAndWinsOverTheDeadline) {
  testsupport::SettableClock clock;
  // The deadline is reached from the start, so without the cancel Err would report the deadline
  // instead.
  const Context ctx = Context::WithDeadline(clock, clock.Now());
  const Context copy = ctx;
  copy.Cancel();
  copy.Cancel();
  ASSERT_FALSE(ctx.Err());
  EXPECT_EQ(ctx.Err().error().message(), "context canceled");
  EXPECT_TRUE(ctx.Err().error().Is(kContextDomain, kCancelled));
}

// A context made Within another ends at the earlier of the two deadlines
// and when either is cancelled; its own end leaves the outer one running.
TEST(Context, WithinEndsWithItsOuterContextOrAtItsOwnDeadline) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> outer;  // the outer deadline from now
    std::chrono::seconds inner;
    bool cancel_outer;
    bool cancel_inner;
    const char* want;  // six seconds on; "" while it still allows work
    bool outer_ends;
  };
  // Every case is judged at 6 s, when a 5 s deadline has passed and a 10 s one has not. In the
  // second case the inner context therefore ends with 4 s of its own limit left.
  const Case cases[] = {
      {"own deadline first", 10s, 5s, false, false, "context deadline exceeded", false},
      {"outer deadline first", 5s, 10s, false, false, "context deadline exceeded", true},
      {"outer without deadline", std::nullopt, 10s, false, false, "", false},
      {"outer cancelled", std::nullopt, 10s, true, false, "context canceled", true},
      {"inner cancelled", std::nullopt, 10s, false, true, "context canceled", false},
      {"outer cancelled wins over the own deadline", std::nullopt, 5s, true, false, "context canceled", true},
  };
  for (const Case& c : cases) {
    testsupport::SettableClock clock;
    const Context outer = c.outer ? Context::WithDeadline(clock, clock.Now() + *c.outer) : Context();
    const Context inner = outer.Within(clock, clock.Now() + c.inner);
    // Checked before any cancel or advance, so the end seen below can only come from those.
    EXPECT_TRUE(inner.Err()) << c.name;
    if (c.cancel_outer) outer.Cancel();
    if (c.cancel_inner) inner.Cancel();
    clock.Advance(6s);
    const Status got = inner.Err();
    // A successful Status has no error to read, so it is mapped to the empty string that want uses
    // for it.
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want) << c.name;
    EXPECT_EQ(!outer.Err(), c.outer_ends) << c.name;
  }
}

// A child ends when its parent ends, or when it is cancelled alone.
TEST(Context, ChildEndsWithItsParentOrAlone) {
  testsupport::SettableClock clock;
  const Context parent = Context::WithDeadline(clock, clock.Now() + 5s);
  const Context first = parent.Child();
  const Context second = parent.Child();
  first.Cancel();
  EXPECT_EQ(first.Err().error().message(), "context canceled");
  EXPECT_TRUE(second.Err());
  EXPECT_TRUE(parent.Err());
  clock.Advance(6s);
  // The child has no deadline of its own; Err finds the parent's 5 s one through the chain.
  EXPECT_EQ(second.Err().error().message(), "context deadline exceeded");
  const Context cancelled;
  // Made before the cancel, which shows that a child looks its parent up at each Err instead of
  // copying its state.
  const Context child = cancelled.Child();
  cancelled.Cancel();
  EXPECT_EQ(child.Err().error().message(), "context canceled");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
