#include "cmd/morvak/guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace morvak::cli {
namespace {
namespace MORVAK_TEST_UNIT {

TEST(RefuseEscapes, EachExceptionIsOneRefusalLine) {
  struct Case {
    const char* name;
    void (*thrower)();
    std::string want;
  };
  const Case cases[] = {
      {"allocation failure", [] { throw std::bad_alloc(); }, "REFUSING: out of memory\n"},
      {"an array too long", [] { throw std::bad_array_new_length(); }, "REFUSING: out of memory\n"},
      {"a standard exception", [] { throw std::length_error("a\nb"); }, "REFUSING: unexpected failure: a\\nb\n"},
      {"anything else", [] { throw 7; }, "REFUSING: unexpected failure\n"},
  };
  for (const auto& c : cases) {
    StringOutput err;
    EXPECT_EQ(refuseEscapes(err, [&] {
                c.thrower();
                return 0;
              }),
              kExitRefused)
        << c.name;
    EXPECT_EQ(err.text(), c.want) << c.name;
  }
  StringOutput err;
  EXPECT_EQ(refuseEscapes(err, [] { return 2; }), 2);
  EXPECT_EQ(err.text(), "");
}

// Thrown through a noexcept frame, which calls std::terminate.
void throwThroughNoexcept(void (*thrower)()) noexcept { thrower(); }

TEST(RefuseOnTerminateDeathTest, TerminateRefusesInsteadOfAborting) {
  EXPECT_EXIT(
      {
        refuseOnTerminate();
        throwThroughNoexcept([] { throw std::bad_alloc(); });
      },
      ::testing::ExitedWithCode(kExitRefused), "^REFUSING: out of memory\n$");
  EXPECT_EXIT(
      {
        refuseOnTerminate();
        std::terminate();
      },
      ::testing::ExitedWithCode(kExitRefused), "^REFUSING: unexpected failure\n$");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
