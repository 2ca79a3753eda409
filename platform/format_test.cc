/*
 * Compares exact output strings of the formatter, because callers' messages are built from that
 * text byte by byte. Quote and TerminalSafe are run over tables of input and expected text;
 * Sprintf and Errorf are then run over verbs, over the 1024-byte cut of %q, and over attaching a
 * cause. The tests share no state, so a failing row points at one escaping or cutting rule.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // ESC has no short escape and becomes \x1b, while BEL in the same row becomes \a.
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
  // FormatArg keeps a pointer to the vector, not a copy. The temporary is enough here because it
  // lives until the full expression ends, after Sprintf has returned its own string.
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{}), "[]");
  EXPECT_EQ(Sprintf("U+%04X", 0xFFFEu), "U+FFFE");
  // The width is a minimum: 0x10FFFF has six digits and keeps them all under %04X.
  EXPECT_EQ(Sprintf("U+%04X", 0x10FFFFu), "U+10FFFF");
  EXPECT_EQ(Sprintf("digit %q", Char{'g'}), "digit 'g'");
  EXPECT_EQ(Sprintf("unsupported escape \\%c", Char{'x'}), "unsupported escape \\x");
  EXPECT_EQ(Sprintf("100%%"), "100%");
}

// A quoted text of more than 1024 bytes is cut to a prefix of at most 1024
// (where a character begins) and followed by its length, so that no value
// makes a message much longer than that; a name one past a bound of 512
// bytes is still quoted whole. Quote itself quotes the whole text.
TEST(Sprintf, QuotesALongTextByAPrefixAndItsLength) {
  const std::string a1024(1024, 'a');
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // The limit counts input bytes before escaping, so 1024 line feeds print as 2048 characters. A
  // cut inside a character moves back to its start: with 1022 letters and a four-byte character,
  // byte 1024 falls in its middle and 1022 bytes remain. In the last row the step back ends after
  // three bytes, at 1021, which leaves the 1020 letters and one \x80.
  const std::vector<Case> cases = {
      {"one past a name's bound", std::string(513, 'a'), "\"" + std::string(513, 'a') + "\""},
      {"at the bound", a1024, "\"" + a1024 + "\""},
      {"one byte past it", a1024 + "b", "\"" + a1024 + "\"\u2026 (1025 bytes)"},
      {"a value at the store's bound", std::string(8388608, 'x'),
       "\"" + std::string(1024, 'x') + "\"\u2026 (8388608 bytes)"},
      {"a path of 900,000 characters", std::string(900000, 'p'),
       "\"" + std::string(1024, 'p') + "\"\u2026 (900000 bytes)"},
      {"a character across the bound", std::string(1023, 'a') + "\u00e9" + "tail",
       "\"" + std::string(1023, 'a') + "\"\u2026 (1029 bytes)"},
      {"a four-byte character across the bound", std::string(1022, 'a') + "\U0001f600" + "t",
       "\"" + std::string(1022, 'a') + "\"\u2026 (1027 bytes)"},
      {"escapes within the prefix", std::string(1100, '\n'),
       "\"" + [] {
         std::string escaped;
         for (int i = 0; i < 1024; ++i) escaped += "\\n";
         return escaped;
       }() + "\"\u2026 (1100 bytes)"},
      {"ill-formed bytes across the bound: at most three stepped back", std::string(1020, 'a') + std::string(8, '\x80'),
       "\"" + std::string(1020, 'a') + "\\x80\"\u2026 (1028 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sprintf("value %q refused", c.in), "value " + c.want + " refused") << c.name;
    EXPECT_EQ(Errorf("value %q refused", c.in).message(), "value " + c.want + " refused") << c.name;
  }
  // Any argument that %q prints as text is cut alike.
  const Error long_cause(std::string(2000, 'e'));
  EXPECT_EQ(Sprintf("%q", long_cause), "\"" + std::string(1024, 'e') + "\"\u2026 (2000 bytes)");
  // The list is turned into text before it is cut: the brackets count, giving 1102 bytes, and the
  // opening one takes the first of the 1024 places.
  EXPECT_EQ(Sprintf("%q", std::vector<std::string>{std::string(1100, 'l')}),
            "\"[" + std::string(1023, 'l') + "\"\u2026 (1102 bytes)");
  EXPECT_EQ(Quote(a1024 + "b"), "\"" + a1024 + "b\"");
}

TEST(Errorf, WrapKeepsTheCause) {
  const Error cause = Error("backend down").WithKind("storage", "unavailable");
  const Error e = Errorf("reading %q: %w", "k", cause);
  EXPECT_EQ(e.message(), "reading \"k\": backend down");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "backend down");
  // Errorf is given no kind for e, so this holds only if Is looks on into the cause.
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
