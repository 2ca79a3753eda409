/*
 * Checks UTF-8 decoding, validation, trimming and the character classes against tables set at the
 * edges of their ranges. Decode is tested on its own first, as ValidUtf8 and TrimWhiteSpace both
 * step through text by the length it returns. The classes that consult ICU are compared with
 * direct ICU calls, so their expected values are not copied by hand.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvak::unicode {
namespace {
namespace MORVAK_TEST_UNIT {

TEST(Unicode, Noncharacters) {
  struct Case {
    std::string name;
    char32_t cp;
    bool want;
  };
  // The plane rows exercise the mask on the low 16 bits: 0x1FFFE & 0xFFFE is 0xFFFE and matches,
  // while 0x10FFFD & 0xFFFE is 0xFFFC and does not. The block at FDD0 is a separate range, so both
  // its ends and their outer neighbours are listed.
  const Case cases[] = {
      {"before the FDD0 block", 0xFDCF, false},
      {"first of the FDD0 block", 0xFDD0, true},
      {"last of the FDD0 block", 0xFDEF, true},
      {"after the FDD0 block", 0xFDF0, false},
      {"replacement character", 0xFFFD, false},
      {"FFFE", 0xFFFE, true},
      {"FFFF", 0xFFFF, true},
      {"plane 1 FFFE", 0x1FFFE, true},
      {"plane 16 FFFD", 0x10FFFD, false},
      {"plane 16 FFFE", 0x10FFFE, true},
      {"last code point", 0x10FFFF, true},
      {"plane 1 start", 0x10000, false},
      {"letter", 'a', false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNoncharacter(c.cp), c.want) << c.name;
}

TEST(Unicode, Controls) {
  struct Case {
    std::string name;
    char32_t cp;
    bool want;
  };
  // The two control ranges are tested at both ends, with the neighbours 0x20, 0x7E and 0xA0 just
  // outside. U+2028 breaks lines but belongs to neither range.
  const Case cases[] = {
      {"NUL", 0x00, true},
      {"unit separator", 0x1F, true},
      {"blank", 0x20, false},
      {"tilde", 0x7E, false},
      {"DEL", 0x7F, true},
      {"first C1", 0x80, true},
      {"last C1", 0x9F, true},
      {"no-break space", 0xA0, false},
      {"line separator", 0x2028, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsControl(c.cp), c.want) << c.name;
}

TEST(Unicode, Decode) {
  struct Case {
    std::string name;
    std::string in;
    // Byte index at which decoding starts; it must lie inside the string.
    std::size_t at;
    char32_t cp;
    std::size_t len;
    bool valid;
  };
  // For E2 82 AC the lead byte gives 2, then (2 << 6) | 0x02 = 0x82 and (0x82 << 6) | 0x2C =
  // 0x20AC. Overlong forms fail in two places: C0 and C1 are not accepted as lead bytes, while E0
  // 9F BF decodes to 0x7FF and is refused for being below 0x800. Literals such as "\xc3" "A" are
  // split because a hex escape would otherwise swallow the A as another digit.
  const Case cases[] = {
      {"ASCII", "A", 0, 0x41, 1, true},
      {"NUL", std::string(1, '\0'), 0, 0, 1, true},
      {"two bytes", "\xc3\xa9", 0, 0xE9, 2, true},
      {"smallest two-byte", "\xc2\x80", 0, 0x80, 2, true},
      {"three bytes", "\xe2\x82\xac", 0, 0x20AC, 3, true},
      {"smallest three-byte", "\xe0\xa0\x80", 0, 0x800, 3, true},
      {"last before the surrogates", "\xed\x9f\xbf", 0, 0xD7FF, 3, true},
      {"first after the surrogates", "\xee\x80\x80", 0, 0xE000, 3, true},
      {"noncharacter decodes", "\xef\xbf\xbf", 0, 0xFFFF, 3, true},
      {"four bytes", "\xf0\x9f\x98\x80", 0, 0x1F600, 4, true},
      {"smallest four-byte", "\xf0\x90\x80\x80", 0, 0x10000, 4, true},
      {"largest", "\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4, true},
      {"after a prefix", "a\xc3\xa9", 1, 0xE9, 2, true},
      // Ill-formed: U+FFFD over one byte.
      {"overlong NUL", "\xc0\x80", 0, 0xFFFD, 1, false},
      {"overlong two-byte", "\xc1\xbf", 0, 0xFFFD, 1, false},
      {"overlong three-byte", "\xe0\x80\x80", 0, 0xFFFD, 1, false},
      {"overlong U+07FF", "\xe0\x9f\xbf", 0, 0xFFFD, 1, false},
      {"overlong four-byte", "\xf0\x80\x80\x80", 0, 0xFFFD, 1, false},
      {"overlong U+FFFF", "\xf0\x8f\xbf\xbf", 0, 0xFFFD, 1, false},
      {"high surrogate", "\xed\xa0\x80", 0, 0xFFFD, 1, false},
      {"low surrogate", "\xed\xbf\xbf", 0, 0xFFFD, 1, false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0xFFFD, 1, false},
      {"lead byte F5", "\xf5\x80\x80\x80", 0, 0xFFFD, 1, false},
      {"byte FF", "\xff", 0, 0xFFFD, 1, false},
      {"lone continuation", "\x80", 0, 0xFFFD, 1, false},
      {"truncated two-byte", "\xc3", 0, 0xFFFD, 1, false},
      {"truncated three-byte", "\xe2\x82", 0, 0xFFFD, 1, false},
      {"truncated four-byte", "\xf0\x9f\x98", 0, 0xFFFD, 1, false},
      {"truncated at the end", "ab\xe2\x82", 2, 0xFFFD, 1, false},
      {"continuation replaced by ASCII", "\xc3" "A", 0, 0xFFFD, 1, false},
      {"third byte not a continuation", "\xe2\x82" "A", 0, 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const Rune r = Decode(c.in, c.at);
    EXPECT_EQ(r.cp, c.cp) << c.name;
    EXPECT_EQ(r.len, c.len) << c.name;
    EXPECT_EQ(r.valid, c.valid) << c.name;
  }

  // A view that ends inside a sequence is truncated, even when the bytes
  // beyond its end would complete the character.
  const std::string euro = "\xe2\x82\xac";
  const Rune cut = Decode(std::string_view(euro).substr(0, 2), 0);
  EXPECT_EQ(cut.cp, kReplacement);
  EXPECT_EQ(cut.len, 1u);
  EXPECT_FALSE(cut.valid);
}

TEST(Unicode, ValidUtf8) {
  struct Case {
    std::string name;
    std::string in;
    bool want;
  };
  // "mixed lengths" is ten bytes long, so its first eight are tested as one word. That word has
  // high bits set, and the check falls back to single characters: "a" moves to index 1, the
  // two-byte character to 3, and from there fewer than eight bytes remain.
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"mixed lengths", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"noncharacter", "\xef\xbf\xbe", true},
      {"largest", "\xf4\x8f\xbf\xbf", true},
      {"overlong", "a\xc0\xaf", false},
      {"encoded surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated at the end", "ab\xf0\x9f\x98", false},
      {"truncated before ASCII", "\xe2\x82" "b", false},
      {"lone continuation", "a\x80", false},
      {"byte FE", "\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.want) << c.name;

  const std::string smile = "a\xf0\x9f\x98\x80";
  EXPECT_TRUE(ValidUtf8(smile));
  // Four of the five bytes leave the last character one byte short, so the check must stop at the
  // view's end and not look at the byte behind it.
  EXPECT_FALSE(ValidUtf8(std::string_view(smile).substr(0, 4)));
}

// Each class answers ASCII itself and asks ICU beyond it: the two agree
// on every ASCII character, and beyond ASCII the answer is ICU's (ICU,
// linked into this test, is the independent source).
TEST(Unicode, ClassesAnswerAsICUDoes) {
  std::vector<char32_t> points;
  for (char32_t cp = 0; cp < 0x80; ++cp) points.push_back(cp);
  // The points beyond ASCII mix white space, bidirectional controls, letters with and without a
  // lower-case form, a combining mark, a soft hyphen, a private-use character and a symbol.
  // 0x10400 has a lower-case form beyond 16 bits, so a narrowed code point would show.
  for (char32_t cp : {0x85, 0xA0, 0xC0, 0xE9, 0x1680, 0x200E, 0x2028, 0x202E, 0x2066, 0x3000, 0x0130, 0x1E9E,
                      0x0301, 0x00AD, 0x10400, 0xE000, 0x1F600}) {
    points.push_back(cp);
  }
  for (char32_t cp : points) {
    const auto c = static_cast<UChar32>(cp);
    const auto point = static_cast<std::uint32_t>(cp);
    EXPECT_EQ(IsWhiteSpace(cp), static_cast<bool>(u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))) << point;
    EXPECT_EQ(IsBidiControl(cp), static_cast<bool>(u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL))) << point;
    EXPECT_EQ(ChangesWhenLowered(cp), u_tolower(c) != c) << point;
    const std::int8_t type = u_charType(c);
    // IsPrintable lists the categories it accepts; this expression lists those it must refuse, so
    // the two are not copies of one list. U+0020 needs its own exception because it is a space
    // separator like the others that are refused.
    const bool printable = cp == 0x20 || (type != U_UNASSIGNED && type != U_SPACE_SEPARATOR &&
                                          type != U_LINE_SEPARATOR && type != U_PARAGRAPH_SEPARATOR &&
                                          type != U_CONTROL_CHAR && type != U_FORMAT_CHAR &&
                                          type != U_PRIVATE_USE_CHAR && type != U_SURROGATE);
    EXPECT_EQ(IsPrintable(cp), printable) << point;
  }
}

TEST(Unicode, TrimWhiteSpace) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // The start is fixed at the first character of text and the end moves behind each later one, so
  // inner white space stays: "a \n b" gives 0 and 5. With white space alone the start is never set
  // and the result is empty. Literals are split before "ab" because a and b would be read as
  // further hex digits.
  const Case cases[] = {
      {"nothing to trim", "ab", "ab"},
      {"line feed after", "ab\n", "ab"},
      {"ASCII blanks both sides", " \t\r\n\v\fab c\n ", "ab c"},
      {"inner white space kept", "a \n b", "a \n b"},
      {"no-break space and ideographic space", "\xC2\xA0" "ab" "\xE3\x80\x80", "ab"},
      {"next line U+0085", "\xC2\x85" "ab", "ab"},
      {"only white space", " \n\t", ""},
      {"empty", "", ""},
      {"ill-formed byte is text", "\xFF ", "\xFF"},
      {"zero width space is not white space", "\xE2\x80\x8B" "ab", "\xE2\x80\x8B" "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimWhiteSpace(c.in), c.want) << c.name;
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::unicode
