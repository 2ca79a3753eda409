/*
 * Pins down how bump words rank and which coordinates the semver and counter policies accept and
 * propose. The two large tests are tables: for a row, schemeOf builds a fresh policy, and
 * messageOf turns the result into text that is compared with the row's exact wording, an empty
 * text meaning success. Since whole messages are compared, new wording in a policy fails here just
 * as a changed rule does. Many rows sit at the edges of the ranges, 2147483647 for a semver part
 * and 9007199254740991 for a counter.
 */
#include "delivery/declarations/version.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

TEST(Bumps, WordsAndRanks) {
  for (const char* w : {"none", "patch", "minor", "major"}) EXPECT_TRUE(validBump(w)) << w;
  for (const char* w : {"", "Major", "breaking"}) EXPECT_FALSE(validBump(w)) << w;
  EXPECT_EQ(strongerBump("minor", "patch"), "minor");
  EXPECT_EQ(strongerBump("none", "major"), "major");
  EXPECT_EQ(strongerBump("patch", "patch"), "patch");
  EXPECT_EQ(strongerBump("none", "patch"), "patch");
  // From here the unknown word comes second and the first is kept: huge cannot displace none, and
  // the capitalised Major cannot displace patch, as words are matched with their case.
  EXPECT_EQ(strongerBump("none", "huge"), "none");
  EXPECT_EQ(strongerBump("patch", "Major"), "patch");
  // An unknown recorded word ranks as none and gives way to any real bump.
  EXPECT_EQ(strongerBump("odd", "patch"), "patch");
  // Neither word outranks the other, so the first argument comes back although it is the unknown
  // one. The result of strongerBump is therefore not certain to be a word validBump accepts.
  EXPECT_EQ(strongerBump("odd", "none"), "odd");
}

// The scheme under test, built as a compiler would hold it.
std::shared_ptr<const versionPolicy> schemeOf(const std::string& scheme) {
  // Whatever is not semver gets the counter policy, so a mistyped scheme in a row would be tested
  // against the counter rules.
  if (scheme == "semver") return std::make_shared<const semverPolicy>("app");
  return std::make_shared<const counterPolicy>("build");
}

TEST(VersionPolicy, IdentityAndScheme) {
  // The constructor's argument comes back as the ID, while the scheme name is fixed by the class.
  const semverPolicy semver("app");
  const counterPolicy counter("build");
  EXPECT_EQ(semver.ID(), "app");
  EXPECT_EQ(semver.Scheme(), "semver");
  EXPECT_EQ(counter.ID(), "build");
  EXPECT_EQ(counter.Scheme(), "counter");
}

TEST(VersionPolicy, Validate) {
  struct Case {
    std::string name;
    std::string scheme;
    std::string coordinate;
    std::string want;  // "" when valid
  };
  // Expected for text that does not split into three parts, such as 7 here or 1.2 in the Propose
  // test.
  const auto shape = [](const std::string& t) {
    return "current coordinate \"" + t + "\" is not <major>.<minor>.<patch>";
  };
  // Expected for a part that is empty or padded with a zero, such as .2.3 or 1.00.3.
  const auto canon = [](const std::string& t) {
    return "current coordinate \"" + t + "\" is not canonical semantic version";
  };
  // Expected for a part that holds something besides digits or exceeds 2147483647. The texts
  // v1.2.3 and 1.2.3+b7 belong here and not under shape, as they still have three parts between
  // the dots.
  const auto bound = [](const std::string& t) {
    return "current coordinate \"" + t + "\" is not a bounded semantic version";
  };
  const auto notCanonical = [](const std::string& t) { return "current counter \"" + t + "\" is not canonical"; };
  const auto outside = [](const std::string& t) {
    return "current counter \"" + t + "\" is outside the safe coordinate range (0 to 9007199254740991)";
  };
  // The text appears twice and the range is not given, unlike in outside, which is for digits
  // alone that make too large a number: 1e3 and 9007199254740992 fail with different messages.
  const auto notWhole = [](const std::string& t) {
    return "counter \"" + t + "\" is not a whole number (digits 0 to 9 alone): current counter \"" + t +
           "\" is outside the safe coordinate range";
  };
  // The newline row spells its message out because the newline appears there as a backslash and an
  // n, where bound would insert a raw one. The last two sizes test wrapping: 18446744073709551617
  // is 2^64 + 1 and would become 1 in unchecked 64-bit arithmetic, just as 4294967296 would become
  // 0 in 32 bits.
  const Case cases[] = {
      {"semver zeros", "semver", "0.0.0", ""},
      {"semver every part at the maximum", "semver", "2147483647.2147483647.2147483647", ""},
      {"semver minor one past the maximum", "semver", "0.2147483648.0", bound("0.2147483648.0")},
      {"semver patch past 2^32", "semver", "0.0.4294967296", bound("0.0.4294967296")},
      {"semver leading zero in patch", "semver", "1.2.03", canon("1.2.03")},
      {"semver zero part padded", "semver", "1.00.3", canon("1.00.3")},
      {"semver empty major", "semver", ".2.3", canon(".2.3")},
      {"semver only dots", "semver", "..", canon("..")},
      {"semver minus sign", "semver", "1.-2.3", bound("1.-2.3")},
      {"semver plus sign on major", "semver", "+1.2.3", bound("+1.2.3")},
      {"semver leading blank", "semver", " 1.2.3", bound(" 1.2.3")},
      {"semver trailing blank", "semver", "1.2.3 ", bound("1.2.3 ")},
      {"semver trailing newline", "semver", "1.2.3\n",
       "current coordinate \"1.2.3\\n\" is not a bounded semantic version"},
      {"semver build suffix", "semver", "1.2.3+b7", bound("1.2.3+b7")},
      {"semver v prefix", "semver", "v1.2.3", bound("v1.2.3")},
      {"semver a counter", "semver", "7", shape("7")},
      {"counter zero", "counter", "0", ""},
      {"counter at 2^53-1", "counter", "9007199254740991", ""},
      {"counter at 2^53", "counter", "9007199254740992", outside("9007199254740992")},
      {"counter past 2^64", "counter", "18446744073709551617", outside("18446744073709551617")},
      {"counter empty", "counter", "", notCanonical("")},
      {"counter padded", "counter", "007", notCanonical("007")},
      // A leading zero is judged before any other character.
      {"counter zero then sign", "counter", "0-1", notCanonical("0-1")},
      {"counter plus sign", "counter", "+1", notWhole("+1")},
      {"counter minus zero", "counter", "-0", notWhole("-0")},
      {"counter leading blank", "counter", " 1", notWhole(" 1")},
      {"counter trailing blank", "counter", "1 ", notWhole("1 ")},
      {"counter exponent", "counter", "1e3", notWhole("1e3")},
      {"counter a semantic version", "counter", "1.2.3", notWhole("1.2.3")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(schemeOf(c.scheme)->Validate(c.coordinate)), c.want) << c.name;
  }
}

TEST(VersionPolicy, Propose) {
  struct Case {
    std::string name;
    std::string scheme;
    std::string current;
    std::string bump;
    std::string next;  // "" when it fails
    std::string want;  // the failure, "" when it succeeds
  };
  // Overflow concerns the raised part alone: 1.2147483647.0 fails for minor but gives 2.0.0 for
  // major, since lower parts are reset. For the counter, 9007199254740991 is a valid coordinate
  // that cannot be raised, so its message speaks of the allocation range; 9007199254740992 is no
  // valid coordinate and gets the coordinate range message.
  const Case cases[] = {
      {"semver minor resets patch", "semver", "1.2.3", "minor", "1.3.0", ""},
      {"semver major resets minor and patch", "semver", "1.2.3", "major", "2.0.0", ""},
      {"semver patch", "semver", "1.2.3", "patch", "1.2.4", ""},
      {"semver from zeros", "semver", "0.0.0", "patch", "0.0.1", ""},
      {"semver patch reaches the maximum", "semver", "0.0.2147483646", "patch", "0.0.2147483647", ""},
      {"semver major at the maximum", "semver", "2147483647.5.5", "major", "", "semantic major coordinate overflows"},
      {"semver minor below a full major", "semver", "2147483647.5.5", "minor", "2147483647.6.0", ""},
      {"semver minor at the maximum", "semver", "1.2147483647.0", "minor", "", "semantic minor coordinate overflows"},
      {"semver major over a full minor", "semver", "1.2147483647.0", "major", "2.0.0", ""},
      {"semver patch at the maximum", "semver", "1.2.2147483647", "patch", "", "semantic patch coordinate overflows"},
      {"semver minor over a full patch", "semver", "1.2.2147483647", "minor", "1.3.0", ""},
      {"semver none", "semver", "1.2.3", "none", "",
       "semantic version bump \"none\" is unsupported (accepted: major, minor, patch)"},
      {"semver capitalised bump", "semver", "1.2.3", "Major", "",
       "semantic version bump \"Major\" is unsupported (accepted: major, minor, patch)"},
      {"semver empty bump", "semver", "1.2.3", "", "",
       "semantic version bump \"\" is unsupported (accepted: major, minor, patch)"},
      // The coordinate is judged before the bump.
      {"semver short coordinate", "semver", "1.2", "major", "",
       "current coordinate \"1.2\" is not <major>.<minor>.<patch>"},
      {"semver padded coordinate, bad bump", "semver", "01.2.3", "none", "",
       "current coordinate \"01.2.3\" is not canonical semantic version"},
      {"semver unbounded coordinate", "semver", "2147483648.0.0", "patch", "",
       "current coordinate \"2147483648.0.0\" is not a bounded semantic version"},
      {"counter patch", "counter", "41", "patch", "42", ""},
      {"counter from zero", "counter", "0", "patch", "1", ""},
      {"counter reaches 2^53-1", "counter", "9007199254740990", "patch", "9007199254740991", ""},
      {"counter at 2^53-1", "counter", "9007199254740991", "patch", "",
       "current counter \"9007199254740991\" is outside the safe allocation range"},
      {"counter past 2^53-1", "counter", "9007199254740992", "patch", "",
       "current counter \"9007199254740992\" is outside the safe coordinate range (0 to 9007199254740991)"},
      {"counter padded", "counter", "07", "patch", "", "current counter \"07\" is not canonical"},
      {"counter negative", "counter", "-1", "patch", "",
       "counter \"-1\" is not a whole number (digits 0 to 9 alone): current counter \"-1\" is outside the safe "
       "coordinate range"},
      {"counter empty", "counter", "", "patch", "", "current counter \"\" is not canonical"},
      // The bump is judged before the coordinate.
      {"counter minor", "counter", "41", "minor", "", "counter policy accepts only patch bump, got \"minor\""},
      {"counter none", "counter", "41", "none", "", "counter policy accepts only patch bump, got \"none\""},
      {"counter major on a padded coordinate", "counter", "07", "major", "",
       "counter policy accepts only patch bump, got \"major\""},
      {"counter minor on an empty coordinate", "counter", "", "minor", "",
       "counter policy accepts only patch bump, got \"minor\""},
      {"counter capitalised patch at the limit", "counter", "9007199254740991", "Patch", "",
       "counter policy accepts only patch bump, got \"Patch\""},
  };
  for (const auto& c : cases) {
    const auto got = schemeOf(c.scheme)->Propose(c.current, c.bump);
    EXPECT_EQ(messageOf(got), c.want) << c.name;
    // A failed result has no value to read, so next is compared on success alone. Should a row
    // that expects a failure succeed, its empty next differs from the value too and both checks
    // report it.
    if (got) {
      EXPECT_EQ(*got, c.next) << c.name;
    }
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
