/*
 * Tests the shared storage checks, the failure values and the bounded read of a key's versions.
 * The key and prefix tests compare whole messages, so they also pin which rule speaks first. The
 * failure tests follow a kind through chains of causes. The read tests script a backend with the
 * versions it hands over and call ReadFirstVersion, whose answer must agree with checkVersionSet
 * on the same sets and must not depend on the order of arrival.
 */
#include "delivery/backend/backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/format.h"
#include "testsupport/messages.h"
#include "testsupport/scripted_backend.h"
#include "testsupport/settable_clock.h"

namespace morvak::delivery::backend {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// Scripts a read that succeeds in handing over these versions; the kind and the text are left
// blank because no failure is played.
testsupport::ScriptedBackend::ReadAnswer versionsRead(std::vector<Version> versions) {
  return {testsupport::ScriptedBackend::ReadAnswer::Mode::kVersions, Kind::kNone, "", std::move(versions)};
}

TEST(ValidateKey, AcceptsPortableKeys) {
  // Near misses that must pass: "..a" and "a.." contain dots without being a dot segment, and
  // ".morvak-version" and "x.morvak-tmp" only resemble the reserved names. The last key has 255 +
  // 1 + 256 = 512 bytes, the slash included.
  for (const std::string& key : std::vector<std::string>{"a", "a/b", "morvak/v1alpha2/objects/delivery-plan/ab/ab", "0.9-x/..a/a..",
                                ".morvak-version", "x.morvak-tmp", std::string(512, 'a'),
                                std::string(255, 'a') + "/" + std::string(256, 'b')}) {
    EXPECT_TRUE(ValidateKey(key)) << messageOf(ValidateKey(key));
  }
}

// Several keys break more than one rule, so the expected text shows which is tested first: 513
// slashes fail on length and not on their empty segments.
TEST(ValidateKey, RulesInOrder) {
  struct Case {
    std::string key;
    std::string want;  // after "backend key "
  };
  const std::string k513(513, 'a');
  const std::vector<Case> cases = {
      {"", "length 0 is outside 1..512 bytes"},
      {k513, "length 513 is outside 1..512 bytes"},
      {std::string(513, '/'), "length 513 is outside 1..512 bytes"},
      {"a/b/", "\"a/b/\" contains an unsafe segment"},
      {"/a", "\"/a\" contains an unsafe segment"},
      {"a//b", "\"a//b\" contains an unsafe segment"},
      {"a/./b", "\"a/./b\" contains an unsafe segment"},
      {"a/../b", "\"a/../b\" contains an unsafe segment"},
      {".", "\".\" contains an unsafe segment"},
      {"a/.morvak-tmp/b", "\"a/.morvak-tmp/b\" contains a reserved segment"},
      {".morvak-versions", "\".morvak-versions\" contains a reserved segment"},
      {"A/b", "\"A/b\" contains a non-portable character"},
      {"a_b", "\"a_b\" contains a non-portable character"},
      {"a b", "\"a b\" contains a non-portable character"},
      {"a:b", "\"a:b\" contains a non-portable character"},
      {"a/\xc3\xa9", "\"a/\xc3\xa9\" contains a non-portable character"},
      {"a\\b", "\"a\\\\b\" contains a non-portable character"},
      // The first failing segment decides, whatever its rule.
      {"A/../b", "\"A/../b\" contains a non-portable character"},
      {"a/.morvak-tmp/..", "\"a/.morvak-tmp/..\" contains a reserved segment"},
      {"a/../.morvak-tmp", "\"a/../.morvak-tmp\" contains an unsafe segment"},
      {"a/.MORVAK-TMP", "\"a/.MORVAK-TMP\" contains a non-portable character"},
  };
  // The input is added to a failure so that a wrong message can be traced to its key.
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(ValidateKey(c.key)), "backend key " + c.want) << c.key;
  }
}

// The 512-byte prefix with a slash has 513 bytes in all and still passes, because the slash is
// removed before the length is measured; 513 letters without a slash do not.
TEST(ValidatePrefix, OneTrailingSlashAtMost) {
  struct Case {
    const char* name;
    std::string prefix;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain", "morvak/v1alpha2", true},
      {"one trailing slash", "morvak/v1alpha2/", true},
      {"one segment", "a", true},
      {"one segment with slash", "a/", true},
      {"512 bytes and a slash", std::string(512, 'a') + "/", true},
      {"empty", "", false},
      {"lone slash", "/", false},
      {"two trailing slashes", "a//", false},
      {"capital letter", "Morvak/", false},
      {"leading slash", "/a", false},
      {"dot dot", "a/../", false},
      {"reserved", "a/.morvak-tmp/", false},
      {"513 bytes", std::string(513, 'a'), false},
  };
  for (const auto& c : cases) {
    const Status st = ValidatePrefix(c.prefix);
    if (c.ok) {
      EXPECT_TRUE(st) << c.name << ": " << messageOf(st);
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    // Quotes the prefix as it was given, trailing slash included, not the shortened text that was
    // checked.
    EXPECT_EQ(st.error().message(), "backend prefix " + Quote(c.prefix) + " is not a bounded key prefix") << c.name;
    // The failure of the key check must not show through: a prefix failure has neither a cause nor
    // a storage kind.
    EXPECT_EQ(st.error().cause(), nullptr) << c.name;
    EXPECT_EQ(ClassOf(st.error()), Kind::kNone) << c.name;
  }
}

TEST(StorageError, TextWithAndWithoutCause) {
  const Error bare = NewError("read-versions", "a/\"b\"\n", Kind::kAbsent);
  // The key is quoted with escapes, so its quotes and newline cannot break the message; with no
  // cause, the text ends at the kind.
  EXPECT_EQ(bare.message(), "read-versions \"a/\\\"b\\\"\\n\": absent");
  EXPECT_EQ(bare.cause(), nullptr);
  const Error caused = Errorf("read-versions", "k", Kind::kAbsent, "key has no versions");
  EXPECT_EQ(caused.message(), "read-versions \"k\": absent: key has no versions");
  ASSERT_NE(caused.cause(), nullptr);
  EXPECT_EQ(caused.cause()->message(), "key has no versions");
}

// The same inner failure is wrapped once with %w and once with %v. The text of both would read
// alike, but only %w leaves the inner error where Is can find it.
TEST(StorageError, WrappedCauseStaysInTheChain) {
  const Error inner = morvak::Errorf("disk gone").WithKind("filesystem", "other");
  const Error wrapped = Errorf("append", "k", Kind::kUnavailable, "writing: %w", inner);
  EXPECT_EQ(wrapped.message(), "append \"k\": unavailable: writing: disk gone");
  EXPECT_TRUE(wrapped.Is("filesystem", "other"));
  const Error flattened = Errorf("append", "k", Kind::kUnavailable, "writing: %v", inner);
  EXPECT_FALSE(flattened.Is("filesystem", "other"));
}

// A storage failure is found at any depth, and where two are nested the outer one gives the kind.
TEST(ClassOf, OuterStorageFailureDecides) {
  struct Case {
    const char* name;
    Error e;
    Kind want;
  };
  // Reused as the inner failure below: under plain text it still decides, while under a conflict
  // it is passed over.
  const Error absent = NewError("read-versions", "k", Kind::kAbsent);
  const std::vector<Case> cases = {
      {"plain failure", morvak::Errorf("nothing"), Kind::kNone},
      {"storage", absent, Kind::kAbsent},
      {"wrapped in plain", morvak::Errorf("outer: %w", absent), Kind::kAbsent},
      {"two storage failures", Errorf("get", "k", Kind::kConflict, "reading: %w", absent), Kind::kConflict},
      {"corrupt", NewError("read-versions", "k", Kind::kCorrupt), Kind::kCorrupt},
      {"timeout", NewError("append", "k", Kind::kTimeout), Kind::kTimeout},
      {"ambiguous", NewError("append", "k", Kind::kAmbiguous), Kind::kAmbiguous},
      {"unavailable", NewError("append", "k", Kind::kUnavailable), Kind::kUnavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassOf(c.e), c.want) << c.name;
    // The expected value of each predicate is worked out from the wanted kind, so every row also
    // proves that the other predicates stay false.
    EXPECT_EQ(IsAbsent(c.e), c.want == Kind::kAbsent) << c.name;
    EXPECT_EQ(IsCorrupt(c.e), c.want == Kind::kCorrupt) << c.name;
    EXPECT_EQ(IsUnresolved(c.e), c.want == Kind::kTimeout || c.want == Kind::kAmbiguous) << c.name;
  }
}

TEST(CheckValue, Bounds) {
  EXPECT_TRUE(checkValue("append", "k", "x"));
  // The limit itself is allowed; one byte more, 8388609, is refused below.
  EXPECT_TRUE(checkValue("append", "k", std::string(kMaxValueBytes, 'x')));
  const Status empty = checkValue("append", "k", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "append \"k\": invalid: value is empty");
  const Status big = checkValue("append", "k", std::string(kMaxValueBytes + 1, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "append \"k\": invalid: value is 8388609 bytes, limit 8388608");
  EXPECT_EQ(ClassOf(big.error()), Kind::kInvalid);
}

// The rule's own message becomes the cause, so the text names the key twice: once for the
// operation and once for the rule.
TEST(CheckKey, RuleFailureIsInvalid) {
  const Status st = checkKey("append", "A");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "append \"A\": invalid: backend key \"A\" contains a non-portable character");
  EXPECT_EQ(ClassOf(st.error()), Kind::kInvalid);
}

TEST(CheckContext, DeadlineIsTimeoutAndCancelIsUnavailable) {
  testsupport::SettableClock clock;
  EXPECT_TRUE(checkContext(Context(), "append", "k"));
  // A deadline one second before the settable clock's present has passed already, so the test need
  // not wait.
  const Context passed = Context::WithDeadline(clock, clock.Now() - std::chrono::seconds(1));
  const Status late = checkContext(passed, "append", "k");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "append \"k\": timeout: context deadline exceeded");
  EXPECT_EQ(ClassOf(late.error()), Kind::kTimeout);
  // Has no deadline, so cancelling is the sole reason it can fail.
  const Context cancelled;
  cancelled.Cancel();
  const Status gone = checkContext(cancelled, "read-versions", "k");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "read-versions \"k\": unavailable: context canceled");
  EXPECT_EQ(ClassOf(gone.error()), Kind::kUnavailable);
}

// Each list goes through checkVersionSet and through the bounded read, and both must give the same
// verdict in the same words.
TEST(CheckVersionSet, FirstOffenceDecides) {
  struct Case {
    const char* name;
    std::vector<Version> versions;
    Kind want;
    std::string message;  // after `read-versions "k": kind: `
  };
  const std::string big(kMaxValueBytes + 1, 'x');
  // All copies share the identity "v": neither check refuses repeated identities, so these lists
  // test the count alone.
  std::vector<Version> most(kMaxVersions, Version{"v", "x", false});
  std::vector<Version> tooMany(kMaxVersions + 1, Version{"v", "x", false});
  // The version at the bound is checked like the others.
  std::vector<Version> lastEmpty = most;
  // Exactly 4096 versions, so the count passes and the fault in the last one has to be found.
  lastEmpty.back() = Version{"w", "", false};
  // In the empty-body row both versions are at fault, one ambiguous and one corrupt; the lower
  // identity "a" decides, so ambiguous is expected.
  const std::vector<Case> cases = {
      {"one", {{"a", "x", false}}, Kind::kNone, ""},
      {"4096", most, Kind::kNone, ""},
      {"bare delete marker", {{"a", "", true}}, Kind::kNone, ""},
      {"largest", {{"a", std::string(kMaxValueBytes, 'x'), false}}, Kind::kNone, ""},
      {"none", {}, Kind::kAbsent, "key has no versions"},
      {"4097", tooMany, Kind::kCorrupt, "key has more than 4096 versions"},
      {"4096, the last with an empty body", lastEmpty, Kind::kAmbiguous,
       "version \"w\" has an empty body for a key that must never store one"},
      {"no identity", {{"", "x", false}}, Kind::kCorrupt, "version has no identity"},
      {"empty body", {{"a", "", false}, {"b", big, false}}, Kind::kAmbiguous,
       "version \"a\" has an empty body for a key that must never store one"},
      {"over bound", {{"a", "x", false}, {"b", big, false}}, Kind::kCorrupt,
       "version \"b\" is 8388609 bytes, limit 8388608"},
      {"marker with body", {{"a", "x", true}}, Kind::kCorrupt, "delete marker \"a\" has a body"},
  };
  for (const auto& c : cases) {
    auto got = checkVersionSet("read-versions", "k", c.versions);
    // The bounded read runs the same checks as it folds the versions.
    testsupport::ScriptedBackend scripted;
    // Scripted afresh for each row, so no answer is carried over from the row before.
    scripted.ScriptRead(versionsRead(c.versions));
    auto first = scripted.ReadFirstVersion(Context(), "k");
    if (c.want == Kind::kNone) {
      ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
      EXPECT_EQ(*got, c.versions) << c.name;
      ASSERT_TRUE(first) << c.name << ": " << messageOf(first);
      // The lists are written in identity order, so the first version handed over is also the
      // lowest.
      EXPECT_EQ(first->First, c.versions.front()) << c.name;
      EXPECT_EQ(first->Count, c.versions.size()) << c.name;
      continue;
    }
    // Rebuilt from the kind and the row's text; the same string is held against both reads.
    const std::string want = "read-versions \"k\": " + std::string(KindName(c.want)) + ": " + c.message;
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(ClassOf(got.error()), c.want) << c.name;
    EXPECT_EQ(got.error().message(), want) << c.name;
    ASSERT_FALSE(first) << c.name;
    EXPECT_EQ(ClassOf(first.error()), c.want) << c.name;
    EXPECT_EQ(first.error().message(), want) << c.name;
  }
}

// The versions as a backend hands them over, in its own order (a bucket
// lists in an order of its own): the result is held to the lowest
// identity, and the offence reported is the one of the lowest identity.
TEST(ReadFirstVersion, HeldToTheLowestIdentityWhateverTheOrderHandedOver) {
  // first and unlike are identities. A row with a failure text expects no result, and its other
  // fields are then ignored.
  struct Case {
    const char* name;
    std::vector<Version> handed;
    std::string first;
    std::string unlike;  // "" for none
    bool unlikeIsDeleteMarker = false;
    std::string failure = "";
  };
  // Named by identity and body, so that a row reads as its order of arrival: by is version "b"
  // with bytes "y".
  const Version ax{"a", "x", false}, bx{"b", "x", false}, cx{"c", "x", false}, dx{"d", "x", false};
  const Version by{"b", "y", false}, cy{"c", "y", false}, ay{"a", "y", false};
  // At the size limit, so the row passes the per-version check, and only a comparison that reaches
  // the last byte can tell the two bodies apart.
  const std::string large(kMaxValueBytes, 'x');
  std::string largeOther = large;
  largeOther.back() = 'y';
  // As many versions as a key may hold, the one at the bound unlike the
  // rest: it is compared like any other.
  std::vector<Version> atTheBound;
  for (std::size_t i = 0; i < kMaxVersions; ++i) {
    std::string id = std::to_string(i);
    // Zeros pad each number to four digits so that byte order is number order: 7 gives v0007 and
    // 4095 gives v4095. Unpadded, v10 would sort before v9.
    atTheBound.push_back({"v" + std::string(4 - id.size(), '0') + id, "x", false});
  }
  // Changes the 4096th version, the last one the fold still compares.
  atTheBound.back().Bytes = "y";
  // Take d:x, c:y, b:y, a:x. The fold holds d; c displaces it and d is noted as unlike; b
  // displaces c, whose bytes match, so nothing is noted; a displaces b, whose bytes differ, and b
  // is below d. The result is first a, unlike b. Where the marker "a" is itself the first version,
  // the unlike one is the plain "b", so the flag stays false.
  const std::vector<Case> cases = {
      {"one", {bx}, "b", ""},
      {"all alike, ascending", {ax, bx, cx}, "a", ""},
      {"all alike, descending", {cx, bx, ax}, "a", ""},
      {"the second differs", {ax, by, cx}, "a", "b"},
      {"only the last differs", {ax, bx, cx, {"d", "y", false}}, "a", "d"},
      {"a lower identity alike arrives late", {cy, bx, ax}, "a", "c"},
      {"a lower identity unlike arrives late", {by, cx, ax}, "a", "b"},
      {"the held bytes change twice", {dx, cy, by, ax}, "a", "b"},
      {"the first handed over is the one unlike", {by, ax, cx, dx}, "a", "b"},
      {"a lowest identity unlike all others", {bx, cx, dx, ay}, "a", "b"},
      {"large versions differing in their last byte",
       {{"b", large, false}, {"a", large, false}, {"c", largeOther, false}}, "a", "c"},
      {"a delete marker", {ax, {"b", "", true}, cy}, "a", "b", true},
      {"a delete marker first", {bx, {"a", "", true}}, "a", "b"},
      {"4096 versions, the last unlike", atTheBound, "v0000", "v4095"},
      {"an empty body wins over divergence", {ax, by, {"c", "", false}}, "", "", false,
       "read-versions \"k\": ambiguous: version \"c\" has an empty body for a key that must never store one"},
      {"the lowest identity's offence is reported", {ax, {"c", "", false}, {"b", "", false}}, "", "", false,
       "read-versions \"k\": ambiguous: version \"b\" has an empty body for a key that must never store one"},
  };
  for (const auto& c : cases) {
    testsupport::ScriptedBackend scripted;
    scripted.ScriptRead(versionsRead(c.handed));
    auto got = scripted.ReadFirstVersion(Context(), "k");
    // An offence makes the whole read fail, even in the row where a divergence was found as well.
    if (!c.failure.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.failure) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
    EXPECT_EQ(got->First.ID, c.first) << c.name;
    // The table names the first version by identity only, so the handed version with that identity
    // is looked up to compare body and marker too.
    for (const Version& v : c.handed) {
      if (v.ID == c.first) {
        EXPECT_EQ(got->First, v) << c.name;
      }
    }
    // The count covers every version handed over, including those whose bytes were dropped.
    EXPECT_EQ(got->Count, c.handed.size()) << c.name;
    // An absent identity is turned into "", the table's sign for none; this is unambiguous because
    // a version without an identity is refused.
    EXPECT_EQ(got->Unlike.value_or(""), c.unlike) << c.name;
    EXPECT_EQ(got->UnlikeIsDeleteMarker, c.unlikeIsDeleteMarker) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery::backend
