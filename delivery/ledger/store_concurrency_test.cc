// Several processes writing the same keys of one local store directory at
// the same moment, the only coordination being the store's read-back.
// MORVAK_SOAK=1 runs many more rounds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/backend/local.h"
#include "delivery/ledger/store.h"
#include "delivery/ledger/store_internal.h"
#include "delivery/records/key.h"
#include "delivery/records/trust.h"
#include "platform/format.h"
#include "platform/store_filesystem.h"
#include "testsupport/forked.h"
#include "testsupport/messages.h"
#include "testsupport/soak.h"
#include "testsupport/storage_kind.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::storageKind;
using testsupport::messageOf;
using testsupport::soak;

// Forks one child per index, releases them all at once, and returns what
// each reported, in index order. A child runs body over its own Local on
// root and reports the text body returns.
std::vector<std::string> RunTogether(const std::string& root, int children,
                                     const std::function<std::string(int, Store&)>& body) {
  const std::vector<testsupport::ChildEnd> ends = testsupport::RunTogether(children, [&](int c) -> std::string {
    PosixStoreFileSystem fs;
    auto local = backend::OpenLocal(fs, root);
    if (!local) return "open failed: " + local.error().message() + "\n";
    Store store(**local);
    return body(c, store);
  });
  std::vector<std::string> reports;
  for (const testsupport::ChildEnd& end : ends) {
    reports.push_back(end.exitCode == 0 ? end.out : end.out + "child did not exit cleanly\n");
  }
  return reports;
}

// One line for a write: "converged <appended> <occupant>", "conflict" or
// what broke.
std::string describe(std::string_view name, const Result<SlotOutcome>& outcome) {
  if (!outcome) return Sprintf("%s error %s\n", name, outcome.error().message());
  if (outcome->Conflict) {
    if (outcome->Appended || outcome->Converged || outcome->Occupant != kDivergentOccupant ||
        storageKind(*outcome->Conflict) != "conflict") {
      return Sprintf("%s bad conflict outcome %s\n", name, outcome->Conflict->message());
    }
    return Sprintf("%s conflict\n", name);
  }
  if (!outcome->Converged) return Sprintf("%s neither converged nor refused\n", name);
  return Sprintf("%s converged %d %s\n", name, outcome->Appended ? 1 : 0, outcome->Occupant);
}

TEST(StoreConcurrency, ProcessesPuttingOneRecordAllConverge) {
  const int rounds = soak() ? 40 : 3;
  const int children = 8;
  const TrustTransition record = fixture::genesisTransition();
  const std::string key = ObjectKey(fixture::kTransitionRef).value();
  for (int round = 0; round < rounds; ++round) {
    testsupport::TempDir dir;
    const std::string root = dir.at("store");
    const std::vector<std::string> reports = RunTogether(root, children, [&](int, Store& store) {
      return describe("record", store.PutRecord(Context(), &record).outcome);
    });
    int appended = 0;
    for (int c = 0; c < children; ++c) {
      const std::string& r = reports[c];
      const bool ok = r == "record converged 1 " + fixture::kTransitionId + "\n" ||
                      r == "record converged 0 " + fixture::kTransitionId + "\n";
      EXPECT_TRUE(ok) << "round " << round << " child " << c << ": " << r;
      appended += r.starts_with("record converged 1") ? 1 : 0;
    }
    PosixStoreFileSystem fs;
    auto local = backend::OpenLocal(fs, root);
    ASSERT_TRUE(local) << messageOf(local);
    auto set = (*local)->ReadVersions(Context(), key);
    ASSERT_TRUE(set) << "round " << round << ": " << messageOf(set);
    // Each append that succeeded is one version, and all hold the record.
    EXPECT_GE(appended, 1) << "round " << round;
    EXPECT_EQ(set->Versions.size(), static_cast<std::size_t>(appended)) << "round " << round;
    auto got = Store(**local).GetRecord(Context(), "TrustTransition", fixture::kTransitionId);
    EXPECT_TRUE(got) << "round " << round << ": " << messageOf(got);
  }
}

// Different bytes under one object key, one attestation key and one slot
// key: no writer gets an error, each either converged on its own value or
// was told of the conflict, and afterwards the object key reads "corrupt" to
// a record reader and every other read says "conflict".
TEST(StoreConcurrency, ProcessesWritingDifferentBytesDiverge) {
  const int rounds = soak() ? 40 : 3;
  const int children = 6;
  const TrustTransition record = fixture::genesisTransition();
  const std::string objectKey = ObjectKey(fixture::kTransitionRef).value();
  const std::string slotKey = TransitionSlotKey(fixture::kScope, 0).value();
  const std::string epoch = std::string(63, 'e') + "1";
  auto digestOf = [](int c) { return std::string(63, 'c') + static_cast<char>('0' + c); };
  for (int round = 0; round < rounds; ++round) {
    testsupport::TempDir dir;
    const std::string root = dir.at("store");
    const std::vector<std::string> reports = RunTogether(root, children, [&](int c, Store& store) {
      std::string out;
      // Child 0 files the record itself; the others put other bytes under
      // its key, as a faulty writer would.
      if (c == 0) {
        out += describe("object", store.PutRecord(Context(), &record).outcome);
      } else {
        out += describe("object", appendConvergent(store.backend(), Context(), objectKey, digestOf(c),
                                                   Sprintf("{\"writer\":%d}", c)));
      }
      const Attestation a = fixture::attest(fixture::kTransitionRef, "controller", epoch, 7, c + 1);
      out += describe("attestation", store.PutAttestation(Context(), a));
      out += describe("slot", appendConvergent(store.backend(), Context(), slotKey, digestOf(c), digestOf(c)));
      return out;
    });
    for (int c = 0; c < children; ++c) {
      const std::string objectOccupant = c == 0 ? fixture::kTransitionId : digestOf(c);
      const std::vector<std::pair<std::string, std::string>> writes = {
          {"object", objectOccupant}, {"attestation", fixture::kTransitionId}, {"slot", digestOf(c)}};
      std::string want;
      std::size_t at = 0;
      for (const auto& [name, occupant] : writes) {
        const std::size_t lf = reports[c].find('\n', at);
        const std::string line = lf == std::string::npos ? reports[c].substr(at) : reports[c].substr(at, lf - at);
        at = lf == std::string::npos ? reports[c].size() : lf + 1;
        const bool ok = line == name + " conflict" || line == name + " converged 1 " + occupant ||
                        line == name + " converged 0 " + occupant;
        EXPECT_TRUE(ok) << "round " << round << " child " << c << ": " << line;
      }
      EXPECT_EQ(at, reports[c].size()) << "round " << round << " child " << c << ": " << reports[c];
    }

    PosixStoreFileSystem fs;
    auto local = backend::OpenLocal(fs, root);
    ASSERT_TRUE(local) << messageOf(local);
    const Store store(**local);
    auto got = store.GetRecord(Context(), "TrustTransition", fixture::kTransitionId);
    ASSERT_FALSE(got) << "round " << round;
    EXPECT_EQ(storageKind(got.error()), "corrupt") << "round " << round << ": " << got.error().message();
    PutRecordResult again = store.PutRecord(Context(), &record);
    ASSERT_TRUE(again.outcome) << "round " << round << ": " << messageOf(again.outcome);
    ASSERT_FALSE(again.outcome->Refused()) << "round " << round;
    EXPECT_EQ(storageKind(again.outcome->Refused().error()), "conflict") << "round " << round;
    auto attestation =
        store.GetAttestation(Context(), "TrustTransition", fixture::kTransitionId, "controller", epoch);
    ASSERT_FALSE(attestation) << "round " << round;
    EXPECT_EQ(storageKind(attestation.error()), "conflict") << "round " << round;
    auto slot = readSlot(store.backend(), Context(), slotKey);
    ASSERT_FALSE(slot) << "round " << round;
    EXPECT_EQ(storageKind(slot.error()), "conflict") << "round " << round;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
