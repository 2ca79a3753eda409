/*
 * Tests that MORVAK_ASSIGN_OR_RETURN hands a failure on untouched or binds the value, and that
 * plain std::expected results convert to Result and Status. One helper makes a result that is good
 * or bad on demand; two others pass it through the macro, once with a call counter and once twice
 * in a row. What these return or leave unwritten shows where control stopped.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

Result<std::string> text(bool ok) {
  if (!ok) return Fail(Error("store read failed").WithKind("storage", "absent").WithCause(Error("ENOENT")));
  return std::string("payload");
}

Result<std::size_t> lengthOf(bool ok, int* calls) {
  // Counted before the macro can return, so the failing path is counted too.
  ++*calls;
  MORVAK_ASSIGN_OR_RETURN(const std::string s, text(ok));
  return s.size();
}

Status checkTwice(bool first, bool second, std::string* seen) {
  MORVAK_ASSIGN_OR_RETURN(auto a, text(first));
  // A second use in the same scope: whatever the macro declares must not clash with the first one,
  // and a must still be usable below.
  MORVAK_ASSIGN_OR_RETURN(auto b, text(second));
  *seen = a + "+" + b;
  return {};
}

TEST(AssignOrReturn, ErrorPassesThroughUnchanged) {
  int calls = 0;
  auto r = lengthOf(false, &calls);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().message(), "store read failed");
  EXPECT_TRUE(r.error().Is("storage", "absent"));
  // Fatal on null, because the next line dereferences the cause.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "ENOENT");

  // A failure stops the function before anything after it runs.
  struct Case {
    std::string name;
    bool first;
    bool second;
    std::string want_seen;
    bool want_ok;
  };
  const Case cases[] = {
      {"both values", true, true, "payload+payload", true},
      {"first fails", false, true, "", false},
      {"second fails", true, false, "", false},
  };
  for (const auto& c : cases) {
    std::string seen;
    const Status s = checkTwice(c.first, c.second, &seen);
    EXPECT_EQ(s.has_value(), c.want_ok) << c.name;
    // seen is written after both values are in hand, so it stays empty even when only the second
    // one fails.
    EXPECT_EQ(seen, c.want_seen) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().message(), "store read failed") << c.name;
    }
  }
}

TEST(AssignOrReturn, ValueIsAssigned) {
  int calls = 0;
  auto r = lengthOf(true, &calls);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // "payload" has 7 characters.
  EXPECT_EQ(*r, 7u);
  EXPECT_EQ(calls, 1);

  // Into an existing variable, from a move-only value, with a comma in the
  // expression's template arguments.
  auto run = []() -> Result<int> {
    std::unique_ptr<int> owned;
    MORVAK_ASSIGN_OR_RETURN(owned, Result<std::unique_ptr<int>>(std::make_unique<int>(4)));
    MORVAK_ASSIGN_OR_RETURN(auto pair, Result<std::pair<int, int>>(std::pair<int, int>(2, 3)));
    // 4 + 2 * 3 = 10, so a wrong value in either assignment changes the sum.
    return *owned + pair.first * pair.second;
  };
  auto sum = run();
  ASSERT_TRUE(sum.has_value()) << sum.error().message();
  EXPECT_EQ(*sum, 10);
}

TEST(Result, TakesAPlainStdExpected) {
  // Copy-initialised, so this compiles only while the conversion from std::expected is implicit.
  const Result<int> value = std::expected<int, Error>(42);
  EXPECT_EQ(value.value_or(0), 42);
  const Status failed = std::expected<void, Error>(Fail(Error("late")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "late");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
