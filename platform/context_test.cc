#include "platform/context.h"

#include <gtest/gtest.h>

#include <chrono>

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
  clock.Advance(1s);
  ASSERT_FALSE(ctx.Err());
  EXPECT_EQ(ctx.Err().error().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().error().Is(kContextDomain, kDeadlineExceeded));
}

TEST(Context, CancelReachesEveryCopyAndWinsOverTheDeadline) {
  testsupport::SettableClock clock;
  const Context ctx = Context::WithDeadline(clock, clock.Now());
  const Context copy = ctx;
  copy.Cancel();
  copy.Cancel();
  ASSERT_FALSE(ctx.Err());
  EXPECT_EQ(ctx.Err().error().message(), "context canceled");
  EXPECT_TRUE(ctx.Err().error().Is(kContextDomain, kCancelled));
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
