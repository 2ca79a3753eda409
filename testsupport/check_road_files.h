// The main road on disk, for the tests that run `plan check` and `check
// status` as the built program: a store directory seeded through the store
// API (pinned artifacts with their publisher and artifact-signer
// attestations, prior states committed in their slots by a controller), a
// trust bundle whose active planner is a real key for morvak-key-signer, the policy anchoring the artifacts, and
// compile inputs and check environments as files. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "delivery/backend/local.h"
#include "delivery/json/canonical.h"
#include "delivery/ledger/store.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "platform/store_filesystem.h"
#include "testsupport/chain_fixture.h"
#include "testsupport/check_road_fixture.h"
#include "testsupport/signer_keys.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trust_files.h"
#include "testsupport/trust_fixture.h"

namespace morvak::testsupport {

class CheckRoad {
 public:
  // In-process keys of the roles that publish artifacts, by epoch (signerOf
  // signs with them).
  static constexpr char kPublisher = 41, kArtifactSigner = 42;
  static constexpr char kRetainedPublisher = 43, kRetainedArtifactSigner = 44;
  static constexpr char kRevokedArtifactSigner = 45;
  // In-process controller keys, which attest the prior states.
  static constexpr char kController = 46, kRetainedController = 47;
  // The seed of the planner's key, so a test may attest as the planner in
  // process too; and of the controller of the epoch a rotation adds.
  static constexpr char kPlanner = 49, kRotatedController = 48;

  CheckRoad() {
    using delivery::fixture::keyFromSeed;
    revoked = delivery::fixture::epochOf("genesis", "revoked", {keyFromSeed(kRevokedArtifactSigner, "artifact-signer")});
    retained = delivery::fixture::epochOf("genesis", "retained", {keyFromSeed(kRetainedPublisher, "publisher"),
                                                                   keyFromSeed(kRetainedArtifactSigner, "artifact-signer"),
                                                                   keyFromSeed(kRetainedController, "controller")});
    active = delivery::fixture::epochOf(retained.epoch, "active",
                                        {TrustKeyOf(planner, "planner"), keyFromSeed(kPublisher, "publisher"),
                                         keyFromSeed(kArtifactSigner, "artifact-signer"),
                                         keyFromSeed(kController, "controller")});
    bundle = delivery::fixture::bundleOf({revoked, retained, active});
    dir.File("bundle.json", delivery::EncodeRecord(&bundle)->bytes);
    dir.File("catalog.json", "not read\n");
    artifacts = delivery::fixture::executorArtifacts();
    policy = delivery::fixture::anchoringPolicy(artifacts);
    writePolicy("policy.json", policy);
    delivery::fixture::SeedSigner signer = activeSigner();
    for (const auto& a : artifacts) publish(a, signer);
  }

  std::string path(const std::string& rel) const { return dir.at(rel); }
  std::string storeDir() const { return dir.at("store"); }

  // Signs publisher and artifact-signer attestations with the keys of an
  // epoch.
  delivery::fixture::SeedSigner activeSigner() const { return signerOf(active.epoch, kPublisher, kArtifactSigner); }
  delivery::fixture::SeedSigner retainedSigner() const {
    return signerOf(retained.epoch, kRetainedPublisher, kRetainedArtifactSigner);
  }
  delivery::fixture::SeedSigner revokedSigner() const {
    return signerOf(revoked.epoch, kRevokedArtifactSigner, kRevokedArtifactSigner);
  }

  // Runs body over the store directory, opened as the program opens it.
  template <class Body>
  void withStore(Body body) const {
    PosixStoreFileSystem fs;
    auto local = delivery::backend::OpenLocal(fs, storeDir());
    ASSERT_TRUE(local.has_value()) << local.error().message();
    body(delivery::Store(**local));
  }

  void put(const delivery::Record& record) const {
    withStore([&](const delivery::Store& s) {
      const auto ok = delivery::fixture::putRecord(s, record);
      ASSERT_TRUE(ok.has_value()) << ok.error().message();
    });
  }
  // The artifact and each of its two attestations, each by signer.
  void publish(const delivery::TrustedArtifact& artifact, delivery::Signer& signer) const {
    withStore([&](const delivery::Store& s) {
      const auto ok = delivery::fixture::publishArtifact(s, artifact, signer);
      ASSERT_TRUE(ok.has_value()) << ok.error().message();
    });
  }
  void publish(const delivery::TrustedArtifact& artifact, delivery::Signer& publisher,
               delivery::Signer& artifactSigner) const {
    put(artifact);
    const delivery::RecordRef ref = delivery::fixture::refOf(artifact);
    withStore([&](const delivery::Store& s) {
      for (auto [signer, role] : {std::pair{&publisher, "publisher"}, std::pair{&artifactSigner, "artifact-signer"}}) {
        const auto a = signer->Sign(ref, role);
        ASSERT_TRUE(a.has_value()) << a.error().message();
        const auto ok = delivery::fixture::putAttestation(s, *a);
        ASSERT_TRUE(ok.has_value()) << ok.error().message();
      }
    });
  }

  void writePolicy(const std::string& rel, const delivery::Policy& p) const {
    dir.File(rel, delivery::EncodeRecord(&p)->bytes);
  }
  // The controllers of the active and the retained epoch.
  delivery::fixture::ChainSigning activeController() const { return {active.epoch, kController}; }
  delivery::fixture::ChainSigning retainedController() const { return {retained.epoch, kRetainedController}; }

  // Commits the snapshot the input's prior state projects from in the slot
  // of its generation, by a transition that it and the snapshot are attested
  // for by signing's controller, on the generations before it, each attested
  // by the active controller; the input's prior then names that transition,
  // and the input is written under rel. Gives the snapshot's identity.
  std::string writeInput(const std::string& rel, delivery::CompileInput& in) const {
    return writeInput(rel, in, activeController());
  }
  // With rotatedTo, the prior's transition is instead the `trust` step of
  // a rotation from this road's bundle to that one, stored with it and its
  // TrustTransition.
  std::string writeInput(const std::string& rel, delivery::CompileInput& in,
                         const delivery::fixture::ChainSigning& signing,
                         const delivery::TrustBundle* rotatedTo = nullptr) const {
    const delivery::StateProjectionSpec& p = in.spec.prior.spec;
    const auto below = delivery::fixture::chainOf(p.scope, static_cast<int>(p.generation), activeController());
    withStore([&](const delivery::Store& s) {
      for (const auto& before : below) {
        const auto committed = delivery::fixture::commitGeneration(s, before);
        ASSERT_TRUE(committed && committed->Converged) << (committed ? "" : committed.error().message());
      }
    });
    delivery::fixture::ChainGeneration g = delivery::fixture::chainGeneration(
        p.scope, p.generation, below.empty() ? std::string("genesis") : below.back().transitionId, signing);
    g.snapshot = delivery::fixture::priorSnapshot(in);
    delivery::fixture::reseal(g, signing);
    std::vector<const delivery::Record*> children = g.childRecords();
    delivery::TrustTransition moved;
    if (rotatedTo != nullptr) {
      moved = rotation(*rotatedTo);
      children = {rotatedTo, &moved};
      g.transition.spec.operation = "trust";
      g.transition.spec.commutative = false;
      g.transition.spec.records = {
          {std::string(delivery::TrustBundle::kKind), delivery::RecordIdentityOf(*rotatedTo).value()},
          {std::string(delivery::TrustTransition::kKind), delivery::RecordIdentityOf(moved).value()}};
      g.transitionId = delivery::RecordIdentityOf(g.transition).value();
      g.attestations = {delivery::fixture::attest({std::string(delivery::StateTransition::kKind), g.transitionId},
                                                  "controller", signing.epoch, signing.seed, 1)};
    }
    withStore([&](const delivery::Store& s) {
      for (const delivery::Attestation& a : g.snapshotAttestations) {
        const auto put = s.PutAttestation(Context(), a);
        ASSERT_TRUE(put.has_value()) << put.error().message();
      }
      const auto committed = delivery::CommitTransition(s, Context(), g.transition, g.snapshot, children, g.attestations);
      ASSERT_TRUE(committed.has_value()) << committed.error().message();
      const auto slot = committed->Refused();
      ASSERT_TRUE(slot.has_value()) << slot.error().message();
    });
    in.spec.prior.spec.transition = g.transitionId;
    dir.File(rel, *delivery::canonicalJSON(in));
    return g.snapshotId;
  }

  // The planner's attestation of record in the active epoch, stored.
  void attestAsPlanner(const delivery::Record& record) const {
    withStore([&](const delivery::Store& s) {
      const delivery::RecordRef ref{std::string(record.recordKind()), delivery::RecordIdentityOf(record).value()};
      ASSERT_TRUE(delivery::fixture::putAttestation(s, delivery::fixture::attest(ref, "planner", active.epoch, kPlanner)));
    });
  }

  // A rotation of this road's bundle to a new active epoch of the same
  // planner, publisher and artifact-signer keys and the controller key of
  // kRotatedController, the epoch that was active given status (retained or
  // revoked): written to rel, every artifact attested again in the new
  // epoch. Gives the new bundle.
  delivery::TrustBundle rotate(const std::string& status, const std::string& rel = "rotated.json") const {
    using delivery::fixture::keyFromSeed;
    const delivery::TrustEpoch next = delivery::fixture::epochOf(
        active.epoch, "active",
        {TrustKeyOf(planner, "planner"), keyFromSeed(kPublisher, "publisher"),
         keyFromSeed(kArtifactSigner, "artifact-signer"), keyFromSeed(kRotatedController, "controller")});
    delivery::TrustEpoch old = active;
    old.status = status;
    const delivery::TrustBundle rotated = delivery::fixture::bundleOf({revoked, retained, old, next});
    dir.File(rel, delivery::EncodeRecord(&rotated)->bytes);
    delivery::fixture::SeedSigner signer = signerOf(next.epoch, kPublisher, kArtifactSigner);
    for (const auto& a : artifacts) publish(a, signer);
    return rotated;
  }

  // The TrustTransition from this road's bundle to next.
  delivery::TrustTransition rotation(const delivery::TrustBundle& next) const {
    delivery::TrustTransition t;
    t.apiVersion = "morvak/v1alpha2";
    t.kind = std::string(delivery::TrustTransition::kKind);
    std::string nextEpoch;
    for (const delivery::TrustEpoch& e : next.spec.epochs) {
      if (e.status == "active") nextEpoch = e.epoch;
    }
    t.spec = {bundle.spec.scope,
              std::string(64, 'c'),
              {std::string(delivery::TrustBundle::kKind), delivery::RecordIdentityOf(bundle).value()},
              {std::string(delivery::TrustBundle::kKind), delivery::RecordIdentityOf(next).value()},
              active.epoch,
              nextEpoch,
              "suspected-compromise",
              "none"};
    return t;
  }

  // The words of `plan check` with the planner's key; each option can be
  // replaced by name ("" drops it).
  std::vector<std::string> planCheckArgs(const std::string& input, const std::string& snapshot,
                                         const std::map<std::string, std::string>& replace = {},
                                         const std::string& policyFile = "policy.json") const {
    const std::vector<std::pair<std::string, std::string>> options = {
        {"engine", delivery::fixture::kEngine}, {"store", storeDir()},   {"bundle", path("bundle.json")},
        {"prior-snapshot", snapshot},          {"epoch", active.epoch}, {"key-id", plannerId()},
        {"signer", planner.signerPath}};
    std::vector<std::string> words = {"plan", "check"};
    for (const auto& [name, value] : options) {
      auto it = replace.find(name);
      const std::string v = it == replace.end() ? value : it->second;
      if (v.empty()) continue;
      words.push_back("--" + name);
      words.push_back(v);
    }
    for (const std::string& rel : {std::string("catalog.json"), policyFile, input}) words.push_back(path(rel));
    return words;
  }

  std::string plannerId() const { return TrustKeyOf(planner, "planner").keyId; }

  // Every key of the store directory with its number of versions.
  std::map<std::string, int> storedKeys() const {
    std::map<std::string, int> keys;
    namespace fs = std::filesystem;
    const fs::path root = storeDir();
    if (!fs::exists(root)) return keys;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_directory() || entry.path().filename() != ".morvak-versions") continue;
      int versions = 0;
      for ([[maybe_unused]] const auto& v : fs::directory_iterator(entry.path())) ++versions;
      keys[entry.path().parent_path().lexically_relative(root).string()] = versions;
    }
    return keys;
  }

  TempDir dir;
  SignerKey planner = WriteSignerKey(dir, "planner", delivery::fixture::seed(kPlanner));
  delivery::TrustEpoch revoked, retained, active;
  delivery::TrustBundle bundle;
  std::vector<delivery::TrustedArtifact> artifacts;
  delivery::Policy policy;

  static delivery::fixture::SeedSigner signerOf(std::string epoch, char publisher, char artifactSigner) {
    return delivery::fixture::SeedSigner(std::move(epoch), [=](std::string_view role) {
      return role == "publisher" ? publisher : artifactSigner;
    });
  }
};

}  // namespace morvak::testsupport
