// The record store, the transition slots and chain reconstruction over the
// S3 backend on radosgw, the real peer. Suites named S3Peer* share one peer
// per test process; each test keeps its objects under a prefix of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "delivery/backend/s3.h"
#include "delivery/ledger/reconstruct.h"
#include "delivery/ledger/slots.h"
#include "delivery/ledger/store.h"
#include "delivery/records/key.h"
#include "delivery/records/trust.h"
#include "platform/format.h"
#include "testsupport/chain_fixture.h"
#include "testsupport/forked.h"
#include "testsupport/messages.h"
#include "testsupport/s3_peers.h"
#include "testsupport/storage_kind.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using fixture::SeedTrust;
using testsupport::messageOf;
using testsupport::storageKind;

const SeedTrust& trust() {
  static const SeedTrust t({"controller"});
  return t;
}

// Worked out outside this code base from the records' canonical bytes: the
// genesis snapshot of scope "prod", and the head of its three-generation
// chain and of its first generation, each with the chain digest through it.
const std::string kGenesisSnapshotId = "1f622fe1d65b9f6e57c394ecbfbdbb8b5bc4680cdd762143678d18a018b12fc6";
const std::string kHead = "cdd20216188d5c22e22a7e8ac3998373bfbe37b07afecaa2067e801bce0223dd";
const std::string kChain = "35f7f3a9c23705f6e2a6adf42b7dbea28ad588c614e6d26fe36940b49b8df77b";
const std::string kGenesis = "32b69ea776d14ee267837eb1cbbd2f7094cd1844a9b6a302ee1af7997249954a";
const std::string kGenesisChain = "5709beefe0a27c80dc9e49d3b1478feb8c8af40426819a5619c5c9cddc2e0c21";

class S3PeerStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    peer_ = testsupport::Radosgw(&why);
    if (peer_ == nullptr) GTEST_SKIP() << why;
    prefix_ = testsupport::UniquePrefix("store");
    s3_ = open();
    ASSERT_NE(s3_, nullptr);
  }
  void TearDown() override {
    if (s3_ != nullptr) s3_->Close();
  }

  // Another S3 backend on this test's objects, as another process opens it.
  std::unique_ptr<backend::S3> open() const {
    auto s3 = backend::OpenS3(peer_->endpoint, peer_->region, peer_->versioned_bucket, prefix_, peer_->access_key,
                              peer_->secret_key, "");
    EXPECT_TRUE(s3) << messageOf(s3);
    return s3 ? *std::move(s3) : nullptr;
  }
  Store store() const { return Store(*s3_); }

  // A delete marker over key, made as another client of the bucket would.
  void deleteObject(const std::string& key) const {
    std::string body;
    ASSERT_EQ(testsupport::S3Request(*peer_, "DELETE", "/" + peer_->versioned_bucket + "/" + s3_->object(key), "",
                                     &body),
              204)
        << body;
  }

  const testsupport::S3Peer* peer_ = nullptr;
  std::string prefix_;
  std::unique_ptr<backend::S3> s3_;
};

TEST_F(S3PeerStore, RecordsAndAttestationsPutAndGot) {
  const StateSnapshot snapshot = fixture::genesisSnapshot();
  const PutRecordResult first = store().PutRecord(Context(), &snapshot);
  ASSERT_TRUE(first.outcome) << messageOf(first.outcome);
  EXPECT_EQ(first.identity, kGenesisSnapshotId);
  EXPECT_TRUE(first.outcome->Appended && first.outcome->Converged);
  EXPECT_EQ(first.outcome->Occupant, kGenesisSnapshotId);
  const PutRecordResult again = store().PutRecord(Context(), &snapshot);
  ASSERT_TRUE(again.outcome) << messageOf(again.outcome);
  EXPECT_FALSE(again.outcome->Appended) << "a stored record is not appended again";
  EXPECT_TRUE(again.outcome->Converged);

  const auto got = store().GetRecord(Context(), StateSnapshot::kKind, kGenesisSnapshotId);
  ASSERT_TRUE(got) << messageOf(got);
  const auto* read = dynamic_cast<const StateSnapshot*>(got->get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read, snapshot);
  EXPECT_EQ(storageKind(store().GetRecord(Context(), StateSnapshot::kKind, std::string(64, 'c')).error()), "absent");

  const Attestation a = fixture::attest({std::string(StateSnapshot::kKind), kGenesisSnapshotId}, "controller",
                                        trust().active.epoch, SeedTrust::activeSeed("controller"), 1);
  const auto put = store().PutAttestation(Context(), a);
  ASSERT_TRUE(put) << messageOf(put);
  EXPECT_TRUE(put->Converged);
  const auto attestation = store().GetAttestation(Context(), StateSnapshot::kKind, kGenesisSnapshotId, "controller",
                                                  trust().active.epoch, {1});
  ASSERT_TRUE(attestation) << messageOf(attestation);
  EXPECT_EQ(*attestation, a);
}

// Versions that do not agree: a record's key reads "corrupt", an
// attestation key "conflict", and a write over either is told so in its
// outcome; a delete marker is "corrupt" whatever it covers, and the store
// never appends over it.
TEST_F(S3PeerStore, DivergenceAndDeleteMarkers) {
  const StateSnapshot snapshot = fixture::genesisSnapshot();
  const std::string objectKey = ObjectKey({std::string(StateSnapshot::kKind), kGenesisSnapshotId}).value();
  ASSERT_TRUE(store().PutRecord(Context(), &snapshot).outcome);
  ASSERT_TRUE(s3_->Append(Context(), objectKey, "other bytes"));
  const auto diverged = store().GetRecord(Context(), StateSnapshot::kKind, kGenesisSnapshotId);
  ASSERT_FALSE(diverged);
  EXPECT_EQ(storageKind(diverged.error()), "corrupt") << diverged.error().message();
  const PutRecordResult over = store().PutRecord(Context(), &snapshot);
  ASSERT_TRUE(over.outcome) << messageOf(over.outcome);
  ASSERT_FALSE(over.outcome->Refused());
  EXPECT_EQ(storageKind(over.outcome->Refused().error()), "conflict");
  EXPECT_EQ(over.outcome->Occupant, kDivergentOccupant);

  const Attestation a = fixture::attest({std::string(StateSnapshot::kKind), kGenesisSnapshotId}, "controller",
                                        trust().active.epoch, SeedTrust::activeSeed("controller"), 1);
  const Attestation b = fixture::attest({std::string(StateSnapshot::kKind), kGenesisSnapshotId}, "controller",
                                        trust().active.epoch, SeedTrust::activeSeed("controller"), 2);
  ASSERT_TRUE(store().PutAttestation(Context(), a));
  const auto second = store().PutAttestation(Context(), b);
  ASSERT_TRUE(second) << messageOf(second);
  EXPECT_EQ(storageKind(second->Refused().error()), "conflict");
  const auto attestation =
      store().GetAttestation(Context(), StateSnapshot::kKind, kGenesisSnapshotId, "controller", trust().active.epoch);
  ASSERT_FALSE(attestation);
  EXPECT_EQ(storageKind(attestation.error()), "conflict") << attestation.error().message();

  const StateTransition transition = fixture::genesisStateTransition();
  const PutRecordResult stored = store().PutRecord(Context(), &transition);
  ASSERT_TRUE(stored.outcome) << messageOf(stored.outcome);
  const std::string transitionKey = ObjectKey({std::string(StateTransition::kKind), stored.identity}).value();
  deleteObject(transitionKey);
  const auto deleted = store().GetRecord(Context(), StateTransition::kKind, stored.identity);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(storageKind(deleted.error()), "corrupt") << deleted.error().message();
  const PutRecordResult afterDelete = store().PutRecord(Context(), &transition);
  ASSERT_FALSE(afterDelete.outcome);
  EXPECT_EQ(storageKind(afterDelete.outcome.error()), "corrupt") << afterDelete.outcome.error().message();
  const auto versions = s3_->ReadVersions(Context(), transitionKey);
  ASSERT_TRUE(versions) << messageOf(versions);
  EXPECT_EQ(versions->Versions.size(), 2u) << "the record and the marker, nothing appended after";
}

// A short chain committed through the slots and proven with trust; then a
// fork of its last slot freezes the scope as unavailable and a delete
// marker over an earlier slot as corrupt.
TEST_F(S3PeerStore, ChainCommittedAndReconstructed) {
  const Verifier verifier = NewVerifier(trust().bundle).value();
  const auto gens = fixture::chainOf(fixture::kChainScope, 3, fixture::activeSigning(trust()));
  for (const auto& g : gens) {
    const auto outcome = fixture::commitGeneration(store(), g);
    ASSERT_TRUE(outcome) << messageOf(outcome);
    EXPECT_TRUE(outcome->Appended && outcome->Converged) << g.transition.spec.generation;
  }
  const auto rerun = fixture::commitGeneration(store(), gens[1]);
  ASSERT_TRUE(rerun) << messageOf(rerun);
  EXPECT_FALSE(rerun->Appended) << "a rerun commit converges";
  EXPECT_TRUE(rerun->Converged);
  const auto slot = ReadTransitionSlot(store(), Context(), fixture::kChainScope, 1);
  ASSERT_TRUE(slot) << messageOf(slot);
  EXPECT_EQ(*slot, gens[1].transition);

  const auto head = Reconstruct(store(), Context(), fixture::kChainScope, nullptr, &verifier, std::nullopt, 0);
  ASSERT_TRUE(head) << messageOf(head);
  EXPECT_EQ(head->Generation, 2);
  EXPECT_EQ(head->Transition, kHead);
  EXPECT_EQ(head->Chain, kChain);
  EXPECT_EQ(head->Walked, 3);
  EXPECT_EQ(head->From, 0);
  EXPECT_EQ(head->Snapshot, gens[2].snapshot);

  struct Damage {
    std::string name;
    std::string key;  // the slot damaged
    bool fork;        // else a delete marker
    std::int64_t generation;
    Anomaly anomaly;
    std::string causeKind;
  };
  const Damage damages[] = {
      {"the last slot forked", TransitionSlotKey(fixture::kChainScope, 2).value(), true, 2, Anomaly::kUnavailable,
       "conflict"},
      {"a delete marker over slot 1", TransitionSlotKey(fixture::kChainScope, 1).value(), false, 1,
       Anomaly::kCorrupt, "corrupt"},
  };
  for (const Damage& d : damages) {
    if (d.fork) {
      ASSERT_TRUE(s3_->Append(Context(), d.key, std::string(64, 'f'))) << d.name;
    } else {
      deleteObject(d.key);
    }
    const auto frozen = Reconstruct(store(), Context(), fixture::kChainScope, nullptr, &verifier, std::nullopt, 0);
    ASSERT_FALSE(frozen) << d.name;
    EXPECT_EQ(FrozenAnomaly(frozen.error()), d.anomaly) << d.name << ": " << frozen.error().message();
    EXPECT_EQ(storageKind(frozen.error()), d.causeKind) << d.name << ": " << frozen.error().message();
    EXPECT_TRUE(frozen.error().message().starts_with(
        Sprintf("scope %q frozen at generation %d: %s: ", fixture::kChainScope, d.generation, AnomalyName(d.anomaly))))
        << d.name << ": " << frozen.error().message();
  }
}

// Processes committing generation 0 of a scope at the same moment, each
// through its own backend: the same generation converges on one slot value
// and the chain reconstructs; different transitions leave the slot forked,
// every writer either converged before the others wrote or was told of the
// conflict, and the scope freezes.
TEST_F(S3PeerStore, ProcessesCommittingOneGeneration) {
  constexpr int kWriters = 4;
  const Verifier verifier = NewVerifier(trust().bundle).value();
  const fixture::ChainSigning signing = fixture::activeSigning(trust());
  auto describe = [](const Result<SlotOutcome>& outcome) -> std::string {
    if (!outcome) return "error " + outcome.error().message();
    if (outcome->Conflict) return outcome->Occupant == kDivergentOccupant ? "conflict" : "bad conflict";
    return Sprintf("converged %d %s", outcome->Appended ? 1 : 0, outcome->Occupant);
  };
  auto commitTogether = [&](const std::vector<fixture::ChainGeneration>& gens) {
    return testsupport::RunTogether(kWriters, [&](int w) {
      auto s3 = open();
      if (s3 == nullptr) return std::string("open failed");
      return describe(fixture::commitGeneration(Store(*s3), gens[w]));
    });
  };

  const fixture::ChainGeneration genesis = fixture::chainGeneration("prod", 0, "genesis", signing);
  const auto same = commitTogether(std::vector<fixture::ChainGeneration>(kWriters, genesis));
  int appended = 0;
  for (int w = 0; w < kWriters; ++w) {
    const std::string& r = same[w].out;
    EXPECT_TRUE(r == "converged 1 " + kGenesis || r == "converged 0 " + kGenesis) << "writer " << w << ": " << r;
    appended += r.starts_with("converged 1") ? 1 : 0;
  }
  const auto set = s3_->ReadVersions(Context(), TransitionSlotKey("prod", 0).value());
  ASSERT_TRUE(set) << messageOf(set);
  EXPECT_GE(appended, 1);
  EXPECT_EQ(set->Versions.size(), static_cast<std::size_t>(appended)) << "one version per append that landed";
  const auto head = Reconstruct(store(), Context(), "prod", nullptr, &verifier, std::nullopt, 0);
  ASSERT_TRUE(head) << messageOf(head);
  EXPECT_EQ(head->Transition, kGenesis);
  EXPECT_EQ(head->Chain, kGenesisChain);

  std::vector<fixture::ChainGeneration> rivals;
  for (int w = 0; w < kWriters; ++w) {
    fixture::ChainGeneration g = fixture::chainGeneration("fork", 0, "genesis", signing);
    g.snapshot.spec.admittedSource = std::string(40, "abcd"[w]);
    fixture::reseal(g, signing);
    rivals.push_back(std::move(g));
  }
  const auto different = commitTogether(rivals);
  int conflicts = 0;
  for (int w = 0; w < kWriters; ++w) {
    const std::string& r = different[w].out;
    EXPECT_TRUE(r == "conflict" || r == "converged 1 " + rivals[w].transitionId) << "writer " << w << ": " << r;
    conflicts += r == "conflict" ? 1 : 0;
  }
  // The last append's read-back sees every version before it.
  EXPECT_GE(conflicts, 1);
  const auto frozen = Reconstruct(store(), Context(), "fork", nullptr, &verifier, std::nullopt, 0);
  ASSERT_FALSE(frozen);
  EXPECT_EQ(FrozenAnomaly(frozen.error()), Anomaly::kUnavailable) << frozen.error().message();
  EXPECT_EQ(storageKind(frozen.error()), "conflict") << frozen.error().message();
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
