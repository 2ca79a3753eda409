/*
 * Checks the literal rules, the two parsers and the table of value types against hand-written
 * samples. The parser tests compare whole refusal messages, which also fixes the order in which
 * the rules are applied. The vocabulary tests hold the lookup functions to kValueTypeTable row by
 * row, and the last test runs accepted and refused values of each type through validLiteral.
 */
#include "delivery/records/literals.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// All 64 characters serve as a digest, and the first 40 as a git object.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ParseSemver, AcceptedAndRefused) {
  const auto ok = parseSemver("2147483647.0.12");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->major, 2147483647u);
  EXPECT_EQ(ok->minor, 0u);
  EXPECT_EQ(ok->patch, 12u);
  EXPECT_TRUE(parseSemver("0.0.0"));

  struct Case {
    std::string text;
    std::string want;
  };
  // One message for each stage of parseSemver: the number of parts, then for each part its
  // canonical form, then its digits and bound.
  const auto shape = [](const std::string& t) { return "current coordinate \"" + t + "\" is not <major>.<minor>.<patch>"; };
  const auto canon = [](const std::string& t) { return "current coordinate \"" + t + "\" is not canonical semantic version"; };
  const auto bound = [](const std::string& t) { return "current coordinate \"" + t + "\" is not a bounded semantic version"; };
  const Case cases[] = {
      {"2147483648.0.0", bound("2147483648.0.0")},
      {"1.2.99999999999999999999", bound("1.2.99999999999999999999")},
      {"01.2.3", canon("01.2.3")},
      {"1..3", canon("1..3")},
      {"1.2.", canon("1.2.")},
      {"1.2", shape("1.2")},
      {"1.2.3.4", shape("1.2.3.4")},
      {"", shape("")},
      {"1.2.+3", bound("1.2.+3")},
      {"1.2.x", bound("1.2.x")},
      {"1.2.3-rc", bound("1.2.3-rc")},
      {"1.2.3-rc.1", shape("1.2.3-rc.1")},
      {"1.2. 3", bound("1.2. 3")},
      // The first failing part decides.
      {"x.01.3", bound("x.01.3")},
      {"1.01.x", canon("1.01.x")},
  };
  // "1.2.3-rc" has three parts and fails on the digits of the last, while "1.2.3-rc.1" splits into
  // four and fails on its shape.
  for (const auto& c : cases) EXPECT_EQ(messageOf(parseSemver(c.text)), c.want) << c.text;
}

TEST(ParseCounter, CanonicalAndSafe) {
  ASSERT_TRUE(parseCounter("0"));
  // 2^53-1 is the last value accepted; the next one up is refused below.
  EXPECT_EQ(*parseCounter("9007199254740991"), 9007199254740991);
  EXPECT_EQ(*parseCounter("41"), 41);
  EXPECT_EQ(messageOf(parseCounter("00")), "current counter \"00\" is not canonical");
  EXPECT_EQ(messageOf(parseCounter("07")), "current counter \"07\" is not canonical");
  EXPECT_EQ(messageOf(parseCounter("")), "current counter \"\" is not canonical");
  EXPECT_EQ(messageOf(parseCounter("9007199254740992")),
            "current counter \"9007199254740992\" is outside the safe coordinate range (0 to 9007199254740991)");
  // None of these is empty or begins with a zero, so they pass the canonical test and reach the
  // test for non-digits, whose message names the counter twice.
  for (const std::string text : {"-1", "1x", "1.0"}) {
    EXPECT_EQ(messageOf(parseCounter(text)), "counter \"" + text +
                                                 "\" is not a whole number (digits 0 to 9 alone): current counter \"" +
                                                 text + "\" is outside the safe coordinate range");
  }
  // This number does not fit in 64 bits. Reading stops once the value passes the maximum, so it is
  // refused as too large instead of wrapping to a small number.
  EXPECT_EQ(messageOf(parseCounter("99999999999999999999999")),
            "current counter \"99999999999999999999999\" is outside the safe coordinate range (0 to "
            "9007199254740991)");
}

TEST(ValueTypes, Vocabulary) {
  // The names are spelt out rather than taken from the constants, so renaming a type in the table
  // fails here.
  for (const char* t : {"digest", "semver", "string", "boolean", "counter", "integer", "git-object", "secret-ref",
                        "string-list"}) {
    EXPECT_TRUE(validValueType(t)) << t;
  }
  // Names match exactly: a capital letter or a trailing blank is enough to miss.
  for (const char* t : {"", "Digest", "int", "list", "string-list "}) EXPECT_FALSE(validValueType(t)) << t;
}

// A literal of each type, written by hand; a type without a single literal
// has none.
const std::map<std::string_view, std::string> kSampleLiterals = {
    {"digest", "sha256:" + kHex},
    {"semver", "1.2.3"},
    {"string", "a b"},
    {"boolean", "true"},
    {"counter", "7"},
    {"integer", "-3"},
    {"git-object", kHex.substr(0, 40)},
    {"secret-ref", "secret-ref:vault/app"},
};

// The lists and checks of value types follow kValueTypeTable row by row.
TEST(ValueTypes, FollowTheTable) {
  // Must stop the test on a mismatch, because the loop indexes both arrays with the same i.
  ASSERT_EQ(kValueTypes.size(), kValueTypeTable.size());
  std::size_t literals = 0;
  for (std::size_t i = 0; i < kValueTypeTable.size(); ++i) {
    const ValueType& t = kValueTypeTable[i];
    EXPECT_EQ(kValueTypes[i], t.name) << i;
    EXPECT_TRUE(validValueType(t.name)) << t.name;
    // Compares addresses: the lookup returns the table's own row, not a copy.
    EXPECT_EQ(findValueType(t.name), &t) << t.name;
    const auto sample = kSampleLiterals.find(t.name);
    EXPECT_EQ(t.literal == nullptr, t.bounds == ValueBounds::kList) << t.name << ": only a list has no literal rule";
    if (t.literal == nullptr) {
      EXPECT_EQ(sample, kSampleLiterals.end()) << t.name << " has a sample but no literal rule";
      // A list type refuses even the values that are good literals of other types.
      for (const auto& [type, value] : kSampleLiterals) EXPECT_FALSE(validLiteral(t.name, value)) << t.name;
      continue;
    }
    ++literals;
    // Stops the test before the missing sample would be dereferenced.
    ASSERT_NE(sample, kSampleLiterals.end()) << t.name << " needs a sample literal";
    EXPECT_TRUE(validLiteral(t.name, sample->second)) << t.name;
    EXPECT_TRUE(t.literal(sample->second)) << t.name;
    // The empty text is a literal of no type, strings included.
    EXPECT_FALSE(validLiteral(t.name, "")) << t.name;
  }
  // Each type with a rule has found its own sample by now, so equal counts mean that no sample is
  // left over for a type the table lacks.
  EXPECT_EQ(literals, kSampleLiterals.size());
  EXPECT_EQ(findValueType("widget"), nullptr);
  // A selection keeps the table's order.
  constexpr auto bounded = valueTypesWhere<[](const ValueType& t) { return t.bounds != ValueBounds::kNone; }>();
  // A string and a secret reference carry a byte bound and the list carries its three bounds; the
  // other types have a fixed size and are left out.
  EXPECT_EQ(std::vector<std::string_view>(bounded.begin(), bounded.end()),
            (std::vector<std::string_view>{"string", "secret-ref", "string-list"}));
}

TEST(ValidLiteral, ByType) {
  struct Case {
    std::string type;
    std::string value;
    bool want;
  };
  // The escaped bytes are UTF-8: c3 a9 is an accented letter and passes, c2 a0 is a no-break space
  // and fails at the end, e2 80 ae is a bidirectional override and c2 85 a control, both refused
  // even in the middle. Those last two literals are split before "b" because a hexadecimal escape
  // would otherwise take the "b" as another digit.
  const Case cases[] = {
      {"digest", "sha256:" + kHex, true},
      {"digest", "sha256:" + kHex.substr(0, 63) + "A", false},
      {"digest", "sha256:" + std::string(64, '0'), false},
      {"digest", kHex, false},
      {"digest", "SHA256:" + kHex, false},
      {"semver", "1.2.3", true},
      {"semver", "1.2", false},
      {"string", "a b", true},
      {"string", "caf\xc3\xa9", true},
      {"string", "", false},
      {"string", " a", false},
      {"string", "a ", false},
      {"string", "a\xc2\xa0", false},
      {"string", "a\tb", false},
      {"string", "a\xe2\x80\xae" "b", false},
      {"string", "a\xc2\x85" "b", false},
      {"boolean", "true", true},
      {"boolean", "false", true},
      {"boolean", "True", false},
      {"boolean", "", false},
      {"counter", "0", true},
      {"counter", "9007199254740991", true},
      {"counter", "00", false},
      {"counter", "9007199254740992", false},
      {"integer", "0", true},
      {"integer", "-1", true},
      {"integer", "42", true},
      {"integer", "-9007199254740991", true},
      {"integer", "9007199254740991", true},
      {"integer", "-9007199254740992", false},
      {"integer", "9007199254740992", false},
      {"integer", "-0", false},
      {"integer", "00", false},
      {"integer", "-01", false},
      {"integer", "+1", false},
      {"integer", "-", false},
      {"integer", "", false},
      {"integer", "1e3", false},
      {"integer", "--1", false},
      {"integer", "99999999999999999999", false},
      {"git-object", kHex.substr(0, 40), true},
      {"git-object", std::string(40, '0'), false},
      {"git-object", kHex, false},
      {"secret-ref", "secret-ref:vault/app", true},
      {"secret-ref", "secret-ref:", false},
      {"secret-ref", "secret-ref", false},
      {"secret-ref", "secret-ref:a//b", false},
      {"secret-ref", "secret-ref:a b", false},
      {"secret-ref", "vault/app", false},
      {"string-list", "a", false},
      {"String", "a", false},
      {"widget", "a", false},
  };
  // The type and value are printed on failure, as the loop gives every case the same source
  // position.
  for (const auto& c : cases) EXPECT_EQ(validLiteral(c.type, c.value), c.want) << c.type << " " << c.value;
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
