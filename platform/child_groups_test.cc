/*
 * Checks that holding child-group slots changes only default signal dispositions, that the last
 * slot given back restores them, and that the number of slots is bounded. The dispositions and the
 * slot table belong to the whole process, so the tests pin known dispositions with
 * ScopedDisposition where they need them and give every slot back before they end.
 */
#include "platform/child_groups.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

// Only its address matters, as a handler that is neither the default nor SIG_IGN.
void OwnHandler(int) {}

using Handler = void (*)(int);

Handler Current(int sig) {
  // A null new action makes sigaction report the disposition without changing it.
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

// Sets a disposition for one test and puts the old one back after.
class ScopedDisposition {
 public:
  ScopedDisposition(int sig, Handler handler) : sig_(sig) {
    struct sigaction next {};
    next.sa_handler = handler;
    ::sigemptyset(&next.sa_mask);
    ::sigaction(sig, &next, &old_);
  }
  ~ScopedDisposition() { ::sigaction(sig_, &old_, nullptr); }

 private:
  int sig_;
  struct sigaction old_ {};
};

struct Dispositions {
  Handler hup, intr, term;
};

Dispositions Now() { return {Current(SIGHUP), Current(SIGINT), Current(SIGTERM)}; }

TEST(ChildGroupSlot, CatchesOnlyDefaultSignalsAndOnlyWhileHeld) {
  ScopedDisposition ignored(SIGHUP, SIG_IGN);
  ScopedDisposition handled(SIGINT, OwnHandler);
  ScopedDisposition fallback(SIGTERM, SIG_DFL);
  {
    auto first = ChildGroupSlot::Take();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    const Dispositions held = Now();
    EXPECT_EQ(held.hup, SIG_IGN);
    EXPECT_EQ(held.intr, OwnHandler);
    EXPECT_NE(held.term, SIG_DFL);
    {
      // A second child shares the handler; the first one out keeps it.
      auto second = ChildGroupSlot::Take();
      ASSERT_TRUE(second.has_value()) << second.error().message();
    }
    EXPECT_EQ(Current(SIGTERM), held.term);
  }
  const Dispositions after = Now();
  EXPECT_EQ(after.hup, SIG_IGN);
  EXPECT_EQ(after.intr, OwnHandler);
  EXPECT_EQ(after.term, SIG_DFL);
}

TEST(ChildGroupSlot, RegistryIsBounded) {
  std::vector<ChildGroupSlot> slots;
  // Written out instead of using kMaxChildGroups, so a changed bound fails here.
  for (int i = 0; i < 64; ++i) {
    auto s = ChildGroupSlot::Take();
    ASSERT_TRUE(s.has_value()) << "slot " << i << ": " << s.error().message();
    slots.push_back(std::move(*s));
  }
  auto over = ChildGroupSlot::Take();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "cannot run more than 64 child programs at once");
  slots.pop_back();
  // The temporary takes the one free place and gives it back at the end of the statement.
  EXPECT_TRUE(ChildGroupSlot::Take().has_value());
  slots.clear();
  EXPECT_EQ(Current(SIGTERM), SIG_DFL);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
