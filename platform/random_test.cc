#include "platform/random.h"

#include <gtest/gtest.h>

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

TEST(RandomBytesTest, GivesExactlyTheRequestedCount) {
  for (std::size_t n : {0u, 1u, 16u, 4096u}) {
    auto bytes = RandomBytes(n);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    EXPECT_EQ(bytes->size(), n);
  }
}

TEST(RandomBytesTest, DrawsDiffer) {
  // Two equal 32-byte draws would mean a broken generator (chance 2^-256).
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
