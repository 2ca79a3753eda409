#include "platform/format.h"

#include <gtest/gtest.h>

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

TEST(Quote, EscapesAsTheMessagesExpect) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u200f", R"("\u200f")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\u0085", R"("\u0085")"},
      {"é😀", "\"é😀\""},
      {"\xff", R"("\xff")"},
      {"a\xc3(", R"("a\xc3(")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},  // an overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TerminalSafe, LeavesPrintableTextAndEscapesTheRest) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {".morvak/catalog/web.json", ".morvak/catalog/web.json"},
      {"a\"b\\c 'd' é😀", "a\"b\\c 'd' é😀"},
      {"\x1b]0;title\x07", R"(\x1b]0;title\a)"},
      {"one\nREFUSING: two", R"(one\nREFUSING: two)"},
      {std::string("nul\x00\x7f", 5), R"(nul\x00\x7f)"},
      {"\u202eevil", R"(\u202eevil)"},
      {"\u0085", R"(\u0085)"},
      {"bad\xff\xc3(", R"(bad\xff\xc3()"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.want) << c.want;
}

TEST(Sprintf, Verbs) {
  std::vector<std::string> list = {"a", "b", "c"};
  EXPECT_EQ(Sprintf("%s %q is not a canonical identifier", "label", "A b"),
            "label \"A b\" is not a canonical identifier");
  EXPECT_EQ(Sprintf("%s %d is outside 1..%d", "attempt", -3, 9007199254740991LL),
            "attempt -3 is outside 1..9007199254740991");
  EXPECT_EQ(Sprintf("%v", list), "[a b c]");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{}), "[]");
  EXPECT_EQ(Sprintf("U+%04X", 0xFFFEu), "U+FFFE");
  EXPECT_EQ(Sprintf("U+%04X", 0x10FFFFu), "U+10FFFF");
  EXPECT_EQ(Sprintf("digit %q", Char{'g'}), "digit 'g'");
  EXPECT_EQ(Sprintf("unsupported escape \\%c", Char{'x'}), "unsupported escape \\x");
  EXPECT_EQ(Sprintf("100%%"), "100%");
}

TEST(Errorf, WrapKeepsTheCause) {
  const Error cause = Error("backend down").WithKind("storage", "unavailable");
  const Error e = Errorf("reading %q: %w", "k", cause);
  EXPECT_EQ(e.message(), "reading \"k\": backend down");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "backend down");
  EXPECT_TRUE(e.Is("storage", "unavailable"));
  EXPECT_FALSE(e.Is("storage", "absent"));
  // %v writes the message but does not attach.
  const Error v = Errorf("reading: %v", cause);
  EXPECT_EQ(v.message(), "reading: backend down");
  EXPECT_EQ(v.cause(), nullptr);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
