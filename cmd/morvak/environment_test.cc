// The invocation's environment value and the time stamp of observations,
// in-process: neither touches this process's own environment or clock.
#include "cmd/morvak/environment.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/morvak/observation.h"

namespace morvak::cli {
namespace {
namespace MORVAK_TEST_UNIT {

using Entries = std::vector<std::string>;

TEST(Environment, GetFindsTheFirstEntryOfAName) {
  // "A" must not match "AB=2", as the name has to be followed directly by "=", and its first entry
  // wins over "A=3". The value runs from the first "=" to the end, so X gives "y=z", and an entry
  // without "=" has no name to be found by.
  const Environment env({"A=1", "AB=2", "A=3", "EMPTY=", "NOEQUALS", "X=y=z"});
  EXPECT_EQ(env.Get("A"), "1");
  EXPECT_EQ(env.Get("AB"), "2");
  EXPECT_EQ(env.Get("EMPTY"), "");
  EXPECT_EQ(env.Get("X"), "y=z");
  EXPECT_EQ(env.Get("NOEQUALS"), std::nullopt);
  EXPECT_EQ(env.Get("B"), std::nullopt);
  EXPECT_EQ(env.Get(""), std::nullopt);
  EXPECT_EQ(Environment().Get("A"), std::nullopt);
}

TEST(Environment, UnsetRemovesEveryEntryOfTheNameOnly) {
  Environment env({"A=1", "AB=2", "A=3", "B=4"});
  // Both entries of A have to go: if only the first were removed, Get would then find "A=3".
  ASSERT_TRUE(env.Unset("A"));
  EXPECT_EQ(env.entries(), (Entries{"AB=2", "B=4"}));
  // Removing a variable that is not there succeeds and changes nothing.
  ASSERT_TRUE(env.Unset("MISSING"));
  EXPECT_EQ(env.entries(), (Entries{"AB=2", "B=4"}));
  for (const std::string name : {"", "A=B"}) {
    // The entry is chosen so that the name "A=B" would match its beginning and the "=" after it.
    // Without the test of the name up front, Unset would delete the variable A, whose value is
    // "B=tok".
    Environment named({"A=B=tok"});
    const Status s = named.Unset(name);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().message(), "\"" + name + "\" is not a variable name") << name;
    EXPECT_EQ(named.entries(), (Entries{"A=B=tok"})) << name;
  }
}

// The process's own environment is the point here, so a forked child
// changes it.
TEST(Environment, OfTheProcessUnsetClearsTheProcessToo) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set before the copy is taken, since the copy does not follow later changes. Each step has
    // its own exit code, so the status the parent reads names the step that failed.
    if (::setenv("MORVAK_ENV_TEST_TOKEN", "tok", 1) != 0) ::_exit(10);
    Environment env = Environment::OfProcess();
    if (env.Get("MORVAK_ENV_TEST_TOKEN") != "tok") ::_exit(11);
    if (!env.Unset("MORVAK_ENV_TEST_TOKEN")) ::_exit(12);
    // The copy and the process are checked separately, because Unset has to clear both.
    if (env.Get("MORVAK_ENV_TEST_TOKEN").has_value()) ::_exit(13);
    ::_exit(std::getenv("MORVAK_ENV_TEST_TOKEN") == nullptr ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only when the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Environment, OnlyTheProcessOwnHidesTheProcess) {
  // A made-up environment leaves this process as it was.
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE), 1);
  ASSERT_TRUE(Environment({"A=1"}).HideProcess());
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 1);
  // The dumpable flag belongs to a process, so the child can clear its own and leave the test
  // process at 1.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!Environment::OfProcess().HideProcess()) ::_exit(10);
    ::_exit(::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MinimalSignerEnvironment, ThreeNamesInTheirOrder) {
  struct Case {
    std::string name;
    Entries env;
    Entries want;
  };
  // The result follows the fixed order PATH, HOME, TMPDIR and not that of the input. Names match
  // whole and by case, so "PATHS" and "home" are left out.
  const Case cases[] = {
      {"all three, reordered, others dropped",
       {"TMPDIR=/t", "TOKEN=x", "HOME=/h", "PATH=/bin", "LANG=C"},
       {"PATH=/bin", "HOME=/h", "TMPDIR=/t"}},
      {"one set empty counts as set", {"HOME="}, {"HOME="}},
      {"none", {"TOKEN=x", "PATHS=/x", "home=/h"}, {}},
      {"nothing at all", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(minimalSignerEnvironment(Environment(c.env)), c.want) << c.name;
  }
}

TEST(UtcSeconds, FractionsDropped) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    WallClock::TimePoint at;
    std::string want;
  };
  // The sum is in nanoseconds and is cast to whatever unit the clock's time points count in.
  const auto at = [](seconds s, nanoseconds n = nanoseconds(0)) {
    return WallClock::TimePoint(std::chrono::duration_cast<WallClock::TimePoint::duration>(s + n));
  };
  // Seconds since 1970 worked out with Python's calendar.timegm.
  const Case cases[] = {
      {"a whole second", at(seconds(1772355907)), "2026-03-01T09:05:07Z"},
      {"just before the next", at(seconds(1772355907), nanoseconds(999999999)), "2026-03-01T09:05:07Z"},
      {"the start of 1970", at(seconds(0)), "1970-01-01T00:00:00Z"},
      {"the last second of 1999", at(seconds(946684799), nanoseconds(500000000)), "1999-12-31T23:59:59Z"},
      {"a leap day", at(seconds(1709164800)), "2024-02-29T00:00:00Z"},
      {"half a second before 1970", at(seconds(0), nanoseconds(-500000000)), "1969-12-31T23:59:59Z"},
  };
  // Fractions go toward the earlier second, also before 1970: half a second before the start gives
  // 23:59:59 of the day before, where cutting toward zero would give 1970-01-01T00:00:00Z.
  for (const Case& c : cases) EXPECT_EQ(utcSeconds(c.at), c.want) << c.name;
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
