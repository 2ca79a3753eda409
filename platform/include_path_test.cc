// The repository root holds a file named `version`; it must never be found in
// place of the standard <version> header. This include comes first, so only
// the standard header can define the macro checked below.
#include <version>

#ifndef __cpp_lib_expected
#error "<version> is not the standard header (is the repository root an -I directory?)"
#endif

#include <gtest/gtest.h>

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

TEST(IncludePath, VersionIsTheStandardHeader) {
  // std::expected, which Result and Status build on, in its C++23 form.
  EXPECT_GE(__cpp_lib_expected, 202202L);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
