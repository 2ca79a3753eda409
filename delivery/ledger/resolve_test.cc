/*
 * Checks how the anchors of a policy become a registry, once over a real directory and otherwise
 * over a scripted backend that records the calls made to it. The tests share one seeded trust,
 * with an active, a retained and a revoked epoch, and one verifier built from its bundle, so what
 * a test signs is judged by matching keys. The refusals form a table: a row's seed function fills
 * a new store, its anchors are resolved in list order, and the start of the message is compared
 * together with the kind of storage failure.
 */
#include "delivery/ledger/resolve.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery/backend/local.h"
#include "delivery/records/key.h"
#include "delivery/records/trust.h"
#include "platform/store_filesystem.h"
#include "testsupport/check_road_fixture.h"
#include "testsupport/messages.h"
#include "testsupport/scripted_backend.h"
#include "testsupport/storage_kind.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using backend::Kind;
using testsupport::messageOf;
using testsupport::ScriptedBackend;
using testsupport::storageKind;

// The revoked epoch holds the artifact-signer key, so an attestation made
// only under it can be stored.
const fixture::SeedTrust& trust() {
  // Built on the first call and then reused, so that the signers taken from it and the verifier
  // below rest on the same keys. The roles include publisher and artifact-signer, the two under
  // which artifacts are attested here.
  static const fixture::SeedTrust t({"artifact-signer", "publisher", "planner"});
  return t;
}
const Verifier& verifier() {
  // value() is taken without a test, so the seeded bundle must be one that NewVerifier accepts.
  // Calling trust() here builds the seed first, whichever of the two functions a test reaches
  // first.
  static const Verifier v = NewVerifier(trust().bundle).value();
  return v;
}

// The two pin different executors, so both can be anchored in one policy. Two artifacts of one
// executor digest would be refused, as a row further down shows.
const TrustedArtifact kBuild = fixture::executorArtifact(fixture::kBuildExecutor);
const TrustedArtifact kDeploy = fixture::executorArtifact(fixture::kDeployExecutor);

std::string idOf(const TrustedArtifact& a) { return fixture::refOf(a).identity; }

// Keeps the order given, because the rows depend on which anchor comes first in the list.
std::vector<RecordRef> refsOf(const std::vector<TrustedArtifact>& artifacts) {
  std::vector<RecordRef> refs;
  for (const TrustedArtifact& a : artifacts) refs.push_back(fixture::refOf(a));
  return refs;
}

// The compiler policy anchoring refs in the order given: resolution follows
// the list as it stands.
Policy anchoring(std::vector<RecordRef> refs) {
  // Only the anchor list is replaced; the rest of the policy stays as the fixture made it.
  Policy policy = fixture::compilerPolicy();
  policy.spec.trustedArtifacts = json::List<RecordRef>(std::move(refs));
  return policy;
}

TEST(ResolveTrustedArtifactRegistry, ResolvesEveryAnchorFromALocalStore) {
  testsupport::TempDir dir;
  PosixStoreFileSystem fs;
  auto local = backend::OpenLocal(fs, dir.at("store"));
  ASSERT_TRUE(local) << messageOf(local);
  // The store works on the backend that local owns, so local is declared first and is destroyed
  // after it.
  const Store store(**local);
  fixture::SeedSigner active = trust().activeSigner();
  for (const TrustedArtifact& a : {kBuild, kDeploy}) ASSERT_EQ(messageOf(fixture::publishArtifact(store, a, active)), "");

  auto got = ResolveTrustedArtifactRegistry(store, Context(), fixture::anchoringPolicy({kBuild, kDeploy}), verifier());
  ASSERT_TRUE(got) << messageOf(got);
  // The registry is keyed by executor digest, and each value is the reference of the artifact that
  // pins that executor.
  const TrustedArtifactRegistry want = {{fixture::kBuildExecutor, {"TrustedArtifact", idOf(kBuild)}},
                                        {fixture::kDeployExecutor, {"TrustedArtifact", idOf(kDeploy)}}};
  EXPECT_EQ(*got, want);
}

TEST(ResolveTrustedArtifactRegistry, NoAnchorsReadsNothing) {
  ScriptedBackend backend;
  const Store store(backend);
  Policy policy = fixture::compilerPolicy();
  // An explicit empty list, which json::List keeps apart from a null one.
  policy.spec.trustedArtifacts = json::List<RecordRef>::Empty();
  auto got = ResolveTrustedArtifactRegistry(store, Context(), policy, verifier());
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_TRUE(got->empty());
  // An empty result alone would not show that the store was left alone; the recorded calls do.
  EXPECT_TRUE(backend.Calls().empty());
}

// One row: what the store holds besides the two pinned artifacts published
// under the active epoch, and what resolving the policy answers.
struct ResolveCase {
  std::string name;
  // Runs once the store exists. It is handed the backend too, so that a row can plant raw bytes at
  // a key without going through the store.
  std::function<void(const Store&, ScriptedBackend&)> seed;
  std::vector<RecordRef> anchored = refsOf({kBuild, kDeploy});
  // Compared as a prefix, so a row may stop before a cause that it does not want to pin down.
  std::string error = "";  // "" for success
  // The storage kind of the failure; it stays empty for refusals that are not storage failures.
  std::string kind = "";
};

// A failed ASSERT leaves only this function, which must return void for that; the caller carries
// on after it.
void publish(const Store& store, const TrustedArtifact& a, Signer& signer) {
  ASSERT_EQ(messageOf(fixture::publishArtifact(store, a, signer)), "") << idOf(a);
}

// The artifact and one attestation of each of its roles, each role signed
// under the epoch signer chooses for it.
void publishSplit(const Store& store, const TrustedArtifact& a, Signer& publisher, Signer& artifactSigner) {
  // Writes the record and its two attestations separately, which lets one role be signed under
  // another epoch than the other.
  ASSERT_EQ(messageOf(fixture::putRecord(store, a)), "");
  ASSERT_EQ(messageOf(fixture::putAttestation(store, publisher.Sign(fixture::refOf(a), "publisher").value())), "");
  ASSERT_EQ(messageOf(fixture::putAttestation(store, artifactSigner.Sign(fixture::refOf(a), "artifact-signer").value())),
            "");
}

TEST(ResolveTrustedArtifactRegistry, EachRefusal) {
  // Shares the executor of kBuild and differs in status, so it can be published and attested like
  // any other and is refused only when it is proven.
  const TrustedArtifact candidate = fixture::executorArtifact(fixture::kBuildExecutor, "candidate");
  // Same executor and status as kBuild, yet a record with an identity of its own, as the clash
  // between two anchors needs.
  const TrustedArtifact twin = fixture::executorArtifact(fixture::kBuildExecutor, "pinned", '2');
  const std::string deployKey = ObjectKey(fixture::refOf(kDeploy)).value();
  // The key depends on role and epoch. It is the active epoch's key because that epoch is asked
  // first.
  const std::string artifactSignerKey =
      AttestationKey(fixture::refOf(kDeploy), "artifact-signer", trust().active.epoch).value();
  // Both artifacts published whole.
  auto both = [](const Store& store, ScriptedBackend&) {
    fixture::SeedSigner active = trust().activeSigner();
    publish(store, kBuild, active);
    publish(store, kDeploy, active);
  };
  // Designated initializers must follow the order of the fields in ResolveCase. A row that leaves
  // out anchored gets kBuild and then kDeploy; one without an error expects success.
  const std::vector<ResolveCase> cases = {
      {.name = "every anchor published", .seed = both},
      {.name = "an anchor never published",
       .seed = [](const Store& store, ScriptedBackend&) {
         fixture::SeedSigner active = trust().activeSigner();
         publish(store, kBuild, active);
       },
       .error = "policy anchors trusted artifact " + idOf(kDeploy) + ", which was never published"},
      {.name = "an anchor that is a trust bundle",
       .seed = [](const Store& store, ScriptedBackend&) {
         // The bundle really is stored, so the refusal concerns its kind and not its absence.
         ASSERT_EQ(messageOf(fixture::putRecord(store, trust().bundle)), "");
       },
       .anchored = {RefTo(trust().bundle).value()},
       .error = "policy anchors a TrustBundle as a trusted artifact"},
      {.name = "an artifact-signer attestation only under the revoked epoch",
       .seed = [](const Store& store, ScriptedBackend&) {
         fixture::SeedSigner active = trust().activeSigner();
         // The publisher role is met under the active epoch. The artifact-signer attestation
         // exists, but only where resolution never looks, so it is reported as missing.
         fixture::SeedSigner revoked(trust().revoked.epoch, fixture::SeedTrust::kRevokedSeed);
         publish(store, kBuild, active);
         publishSplit(store, kDeploy, active, revoked);
       },
       .error = "no artifact-signer attestation for TrustedArtifact/" + idOf(kDeploy)},
      {.name = "an attestation only under the retained epoch",
       .seed = [](const Store& store, ScriptedBackend&) {
         fixture::SeedSigner active = trust().activeSigner();
         // The active epoch has no artifact-signer attestation, so the lookup falls back to the
         // retained epoch and the row succeeds.
         fixture::SeedSigner retained = trust().retainedSigner();
         publish(store, kBuild, active);
         publishSplit(store, kDeploy, active, retained);
       }},
      {.name = "no publisher attestation at all",
       .seed = [](const Store& store, ScriptedBackend&) {
         fixture::SeedSigner active = trust().activeSigner();
         publish(store, kBuild, active);
         // Both roles are missing here; the message names publisher, the first one asked for.
         ASSERT_EQ(messageOf(fixture::putRecord(store, kDeploy)), "");
       },
       .error = "no publisher attestation for TrustedArtifact/" + idOf(kDeploy)},
      {.name = "a missing artifact is reported before an earlier anchor's proof fails",
       .seed = [candidate](const Store& store, ScriptedBackend&) {
         // The candidate would fail its proof, but kDeploy was never stored. Reading the whole
         // list comes before proving, so the second anchor decides the message.
         fixture::SeedSigner active = trust().activeSigner();
         publish(store, candidate, active);
       },
       .anchored = refsOf({candidate, kDeploy}),
       .error = "policy anchors trusted artifact " + idOf(kDeploy) + ", which was never published"},
      {.name = "a candidate artifact",
       .seed = [candidate](const Store& store, ScriptedBackend&) {
         // The same candidate without a missing neighbour: now the proof is reached and the status
         // is refused.
         fixture::SeedSigner active = trust().activeSigner();
         publish(store, candidate, active);
       },
       .anchored = refsOf({candidate}),
       .error = "anchored trusted artifact " + idOf(candidate) + " has status \"candidate\", not pinned"},
      {.name = "two anchors of one executor digest",
       .seed = [twin](const Store& store, ScriptedBackend&) {
         // Both are fully attested, leaving the shared executor digest as the only fault.
         fixture::SeedSigner active = trust().activeSigner();
         publish(store, kBuild, active);
         publish(store, twin, active);
       },
       .anchored = refsOf({kBuild, twin}),
       .error = "executor digest " + fixture::kBuildExecutor + " is anchored by both " + idOf(kBuild) + " and " +
                idOf(twin)},
      {.name = "an attestation by a key the trust does not hold",
       .seed = [](const Store& store, ScriptedBackend&) {
         fixture::SeedSigner active = trust().activeSigner();
         // Claims the active epoch but signs with another seed. The attestation is therefore found
         // at the expected key and fails only when it is proven.
         fixture::SeedSigner stranger(trust().active.epoch, 99);
         publish(store, kBuild, active);
         publishSplit(store, kDeploy, stranger, active);
       },
       .error = "anchored trusted artifact " + idOf(kDeploy) + " is not attested: "},
      {.name = "a divergent artifact object",
       .seed = [both, deployKey](const Store& store, ScriptedBackend& backend) {
         // Publishes normally first, then puts differing bytes at the artifact's key; the read
         // reports them as corrupt.
         both(store, backend);
         backend.Put(deployKey, {"v999999999999", "other bytes", false});
       },
       .error = "read-versions \"" + deployKey + "\": corrupt: ",
       .kind = "corrupt"},
      {.name = "a divergent attestation key",
       .seed = [both, artifactSignerKey](const Store& store, ScriptedBackend& backend) {
         // The same step at an attestation's key is reported as a conflict instead.
         both(store, backend);
         backend.Put(artifactSignerKey, {"v999999999999", "other bytes", false});
       },
       .error = "read-versions \"" + artifactSignerKey + "\": conflict: ",
       .kind = "conflict"},
  };
  for (const ResolveCase& c : cases) {
    // A new backend for each row, so nothing seeded by one row is visible to the next.
    ScriptedBackend backend;
    const Store store(backend);
    c.seed(store, backend);
    auto got = ResolveTrustedArtifactRegistry(store, Context(), anchoring(c.anchored), verifier());
    // An empty prefix would match any message, so success is tested on its own.
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << messageOf(got);
      continue;
    }
    // Stops the whole test, since got.error() below needs a failure to read.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(messageOf(got).substr(0, c.error.size()), c.error) << c.name << ": " << messageOf(got);
    EXPECT_EQ(storageKind(got.error()), c.kind) << c.name;
  }
}

TEST(ResolveTrustedArtifactRegistry, AReadFailureIsReturnedUnchanged) {
  ScriptedBackend backend;
  const Store store(backend);
  // Scripted before resolving, so that the anchor's read meets the failure. The message must come
  // back with the storage layer's own prefix and kind, and nothing added.
  backend.ScriptRead({ScriptedBackend::ReadAnswer::Mode::kFail, Kind::kUnavailable, "disk gone", {}});
  const std::string key = ObjectKey(fixture::refOf(kBuild)).value();
  auto got = ResolveTrustedArtifactRegistry(store, Context(), anchoring(refsOf({kBuild})), verifier());
  EXPECT_EQ(messageOf(got), "read-versions \"" + key + "\": unavailable: disk gone");
  ASSERT_FALSE(got);
  EXPECT_EQ(storageKind(got.error()), "unavailable");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
