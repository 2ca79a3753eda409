/*
 * Pins the cost of each kind of charge to the byte, along with the refusal texts. Most tests set a
 * limit equal to the expected cost or just below it, then check both the message and what remains.
 * That way a cost that is wrong in either direction is caught, and so is a refusal that still
 * takes something off the budget.
 */
#include "delivery/compiler/budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/compiler/plan.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// The limit passed here is the one the budget was created with, even after earlier charges have
// been taken off.
std::string refusal(const std::string& label, std::int64_t limit) {
  return "delivery plan expansion for " + label + " exceeds " + std::to_string(limit) + "-byte work budget";
}

std::string reasonRefusal(std::int64_t limit) {
  return "delivery plan impact expansion exceeds " + std::to_string(limit) + "-byte work budget";
}

// "abc" is 5 canonical bytes with its quotes.
const std::string kFive = "abc";

TEST(PlanExpansionBudget, ExactFitThenNothing) {
  planExpansionBudget budget = newPlanExpansionBudget(5);
  EXPECT_EQ(budget.limit(), 5);
  EXPECT_EQ(budget.remaining(), 5);
  EXPECT_EQ(messageOf(budget.consume("component impact", kFive)), "");
  // A charge equal to what remains is accepted, so zero is a valid state. After that even the
  // smallest value is refused.
  EXPECT_EQ(budget.remaining(), 0);
  // Every canonical value is at least one byte, every reason 18.
  EXPECT_EQ(messageOf(budget.consume("blast radius", std::int64_t{0})), refusal("blast radius", 5));
  EXPECT_EQ(messageOf(budget.consumeReason("")), reasonRefusal(5));
  EXPECT_EQ(budget.remaining(), 0);
}

TEST(PlanExpansionBudget, RefusalQuotesTheLimitAndChangesNothing) {
  planExpansionBudget short1 = newPlanExpansionBudget(4);
  EXPECT_EQ(messageOf(short1.consume("unbound stage api/build", kFive)), refusal("unbound stage api/build", 4));
  EXPECT_EQ(short1.remaining(), 4);

  // After a charge the message still names the limit, not what remains.
  planExpansionBudget budget = newPlanExpansionBudget(10);
  ASSERT_TRUE(budget.consume("reviewed changes", kFive));
  // "abcd" takes 6 bytes with its quotes and only 5 remain, so it is refused. The message still
  // says 10.
  EXPECT_EQ(messageOf(budget.consume("debt dispositions", std::string("abcd"))), refusal("debt dispositions", 10));
  EXPECT_EQ(budget.remaining(), 5);
  // This reason would cost 26: 10 bytes with its quotes, plus 16.
  EXPECT_EQ(messageOf(budget.consumeReason("path:abc")), reasonRefusal(10));
  EXPECT_EQ(budget.remaining(), 5);
}

TEST(PlanExpansionBudget, ReviewedChangesOfAnEmptyListUnderOneByte) {
  planExpansionBudget budget = newPlanExpansionBudget(1);
  EXPECT_EQ(messageOf(budget.consume("reviewed changes", json::List<Change>::Empty())), refusal("reviewed changes", 1));
  // An empty list costs 2 bytes, an absent one 4 ("null").
  planExpansionBudget two = newPlanExpansionBudget(2);
  EXPECT_EQ(messageOf(two.consume("reviewed changes", json::List<Change>::Empty())), "");
  EXPECT_EQ(two.remaining(), 0);
  // The limit of 3 lies between the two costs: an explicit empty list would fit, an absent one
  // does not.
  planExpansionBudget three = newPlanExpansionBudget(3);
  EXPECT_EQ(messageOf(three.consume("reviewed changes", json::List<Change>())), refusal("reviewed changes", 3));
  planExpansionBudget four = newPlanExpansionBudget(4);
  EXPECT_EQ(messageOf(four.consume("reviewed changes", json::List<Change>())), "");
  EXPECT_EQ(four.remaining(), 0);
}

TEST(PlanExpansionBudget, Copies) {
  struct Case {
    std::string name;
    std::int64_t limit;
    std::int64_t count;
    std::string want;
    std::int64_t remaining;
  };
  // The budget is divided by the count to get the allowance for one copy. With 10 bytes and two
  // copies each may take 5, which "abc" just fits; with 9 the whole-number division gives 4. The
  // last three cases are refused on the count alone, before anything is divided or measured.
  const std::vector<Case> cases = {
      {"two copies that fit", 10, 2, "", 0},
      {"two copies, one byte short", 9, 2, refusal("x", 9), 9},
      {"no copies", 10, 0, refusal("x", 10), 10},
      {"negative count", 10, -1, refusal("x", 10), 10},
      {"more copies than bytes", 10, 11, refusal("x", 10), 10},
  };
  for (const auto& c : cases) {
    planExpansionBudget budget = newPlanExpansionBudget(c.limit);
    EXPECT_EQ(messageOf(budget.consume("x", kFive, c.count)), c.want) << c.name;
    EXPECT_EQ(budget.remaining(), c.remaining) << c.name;
  }
}

// A value without a canonical form is refused under the label; the
// counter's own error is not passed on.
TEST(PlanExpansionBudget, NoCanonicalForm) {
  planExpansionBudget budget = newPlanExpansionBudget(100);
  // The lone byte is not valid UTF-8, so it has no canonical size. A limit of 100 rules out lack
  // of room as the reason for the refusal.
  EXPECT_EQ(messageOf(budget.consume("coordinate proposals", std::string("\xff"))),
            refusal("coordinate proposals", 100));
  EXPECT_EQ(budget.remaining(), 100);
}

TEST(PlanExpansionBudget, ReasonCosts) {
  struct Case {
    std::string name;
    std::string reason;
    std::int64_t cost;
  };
  const std::vector<Case> cases = {
      {"one-letter path", "path:a", 24},
      {"empty", "", 18},
      {"quote escaped", "a\"b", 22},
      {"control character as \\u0001", "\x01", 24},
      {"two-byte character", "\xc3\xa9", 20},
      // Not validated: an ill-formed byte counts as U+FFFD.
      {"ill-formed byte", "\xff", 21},
  };
  for (const auto& c : cases) {
    planExpansionBudget exact = newPlanExpansionBudget(c.cost);
    EXPECT_EQ(messageOf(exact.consumeReason(c.reason)), "") << c.name;
    EXPECT_EQ(exact.remaining(), 0) << c.name;
    // One byte less must be refused. Together with the exact fit above, this leaves only one
    // possible cost.
    planExpansionBudget shortOne = newPlanExpansionBudget(c.cost - 1);
    EXPECT_EQ(messageOf(shortOne.consumeReason(c.reason)), reasonRefusal(c.cost - 1)) << c.name;
    EXPECT_EQ(shortOne.remaining(), c.cost - 1) << c.name;
  }
  // The same reason for a second component is charged again.
  planExpansionBudget budget = newPlanExpansionBudget(100);
  ASSERT_TRUE(budget.consumeReason("path:a"));
  ASSERT_TRUE(budget.consumeReason("path:a"));
  // Two charges of 24 leave 52 of 100, so reasons already seen are not remembered.
  EXPECT_EQ(budget.remaining(), 52);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
