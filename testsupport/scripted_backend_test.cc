/*
 * Drives one backend double through scripted append and read answers in turn, reading back to see
 * what was really stored. The steps share that backend, so stored versions, serials and the call
 * count carry over and their order matters.
 */
#include "testsupport/scripted_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/messages.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

using delivery::backend::ClassOf;
using delivery::backend::Kind;
using delivery::backend::Version;
using Append = ScriptedBackend::AppendAnswer;
using Read = ScriptedBackend::ReadAnswer;

TEST(ScriptedBackend, AnswersAsScripted) {
  ScriptedBackend b;
  b.ScriptAppend({Append::Mode::kLandThenFail, Kind::kTimeout, "took too long"});
  auto landed = b.Append(Context(), "k", "one");
  ASSERT_FALSE(landed);
  EXPECT_EQ(landed.error().message(), "append \"k\": timeout: took too long");
  EXPECT_EQ(b.ReadVersions(Context(), "k")->Versions, (std::vector<Version>{{"v000000000001", "one", false}}));

  // The dropped append reports success and still uses up serial 2, so it takes the read to show
  // that nothing was kept.
  b.ScriptAppend({Append::Mode::kDrop});
  auto dropped = b.Append(Context(), "gone", "x");
  ASSERT_TRUE(dropped) << messageOf(dropped);
  EXPECT_EQ(ClassOf(b.ReadVersions(Context(), "gone").error()), Kind::kAbsent);

  b.ScriptAppend({Append::Mode::kFail, Kind::kUnauthorized, "no"});
  EXPECT_EQ(ClassOf(b.Append(Context(), "k", "x").error()), Kind::kUnauthorized);

  // The zero serial sorts before v000000000001 and "w" after it, so the list comes back by
  // identity and not by time of insertion.
  b.Put("k", {"v000000000000", "other", false});
  b.Put("k", {"w", "", true});
  auto divergent = b.ReadVersions(Context(), "k");
  ASSERT_TRUE(divergent) << messageOf(divergent);
  EXPECT_EQ(divergent->Versions, (std::vector<Version>{{"v000000000000", "other", false},
                                                       {"v000000000001", "one", false},
                                                       {"w", "", true}}));

  b.ScriptRead({Read::Mode::kFail, Kind::kCorrupt, "scrambled", {}});
  EXPECT_EQ(messageOf(b.ReadVersions(Context(), "k")), "read-versions \"k\": corrupt: scrambled");
  b.ScriptRead({Read::Mode::kVersions, Kind::kNone, "", {{"a", "", false}}});
  EXPECT_EQ(ClassOf(b.ReadVersions(Context(), "k").error()), Kind::kAmbiguous) << "the shared check still runs";
  // Three appends and five reads are counted, failed ones included; Put and the Script calls leave
  // no entry.
  EXPECT_EQ(b.Calls().size(), 8u);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
