/*
 * Runs a table of texts through ParseDecimalInt64 and compares each answer with the number wanted,
 * or with nothing.
 */
#include "platform/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

TEST(ParseDecimalInt64, Table) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // Both ends of the range appear with their neighbour one step outside. The twenty nines are
  // refused at the nineteenth digit, before the text ends.
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"+9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"7a", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"+-7", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(ParseDecimalInt64(c.text), c.want) << "text " << c.text;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
