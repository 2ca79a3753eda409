#include "delivery/ledger/reconstruct.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "delivery/ledger/slots.h"
#include "delivery/ledger/store_internal.h"
#include "delivery/records/digest.h"
#include "delivery/records/key.h"
#include "delivery/records/trust.h"
#include "platform/format.h"
#include "platform/sha256.h"
#include "testsupport/chain_fixture.h"
#include "testsupport/held_backend.h"
#include "testsupport/messages.h"
#include "testsupport/scripted_backend.h"
#include "testsupport/storage_kind.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using backend::Kind;
using backend::Version;
using fixture::ChainGeneration;
using fixture::ChainSigning;
using fixture::SeedTrust;
using testsupport::HeldBackend;
using testsupport::messageOf;
using testsupport::replaced;
using testsupport::ScriptedBackend;
using testsupport::storageKind;

const std::string kScope = fixture::kChainScope;

const SeedTrust& trust() {
  static const SeedTrust t({"controller", "checkpointer"});
  return t;
}
const Verifier& verifier() {
  static const Verifier v = NewVerifier(trust().bundle).value();
  return v;
}
ChainSigning active() { return fixture::activeSigning(trust()); }

std::vector<ChainGeneration> chain(int n, const ChainSigning& signing = active()) {
  return fixture::chainOf(kScope, n, signing);
}

std::string slotKey(std::int64_t g) { return TransitionSlotKey(kScope, g).value(); }
std::string objectKey(std::string_view kind, const std::string& id) {
  return ObjectKey(RecordRef{std::string(kind), id}).value();
}

void commitAll(const Store& store, const std::vector<ChainGeneration>& gens) {
  for (const ChainGeneration& g : gens) {
    auto outcome = fixture::commitGeneration(store, g);
    ASSERT_TRUE(outcome) << messageOf(outcome);
    ASSERT_TRUE(outcome->Converged);
  }
}

// The chain digest folded through the given generations.
std::string chainThrough(const std::vector<ChainGeneration>& gens, std::size_t last) {
  std::string chain = "genesis";
  for (std::size_t g = 0; g <= last; ++g) {
    chain = ChainDigest(chain, kScope, static_cast<std::int64_t>(g), gens[g].transitionId).value();
  }
  return chain;
}

// What one generation's commit stores, less the child or the snapshot, with
// its slot filled.
void place(const Store& store, const ChainGeneration& g, bool withChild, bool withSnapshot) {
  for (const Attestation& a : g.snapshotAttestations) ASSERT_TRUE(store.PutAttestation(Context(), a));
  for (const Attestation& a : g.attestations) ASSERT_TRUE(store.PutAttestation(Context(), a));
  if (withSnapshot) {
    ASSERT_TRUE(store.PutRecord(Context(), &g.snapshot).outcome);
  }
  if (withChild) {
    for (const DeliveryRun& c : g.children) ASSERT_TRUE(store.PutRecord(Context(), &c).outcome);
  }
  ASSERT_TRUE(store.PutRecord(Context(), &g.transition).outcome);
  ASSERT_TRUE(appendConvergent(store.backend(), Context(), slotKey(g.transition.spec.generation), g.transitionId,
                               g.transitionId));
}

Checkpoint checkpointAt(const std::vector<ChainGeneration>& gens, std::size_t g) {
  Checkpoint c = fixture::chainCheckpoint();
  c.spec = {kScope, static_cast<std::int64_t>(g), gens[g].transitionId, gens[g].snapshotId, chainThrough(gens, g)};
  return c;
}

// Files a checkpoint in its slot, attested by the active checkpointer.
void storeCheckpoint(ScriptedBackend& b, const Checkpoint& c, bool attested = true) {
  const EncodedRecord encoded = EncodeRecord(&c).value();
  ASSERT_TRUE(b.Append(Context(), CheckpointKey(c.spec.scope, c.spec.generation).value(), encoded.bytes));
  if (!attested) return;
  const Attestation a = fixture::attest({"Checkpoint", encoded.identity}, "checkpointer", trust().active.epoch,
                                        SeedTrust::activeSeed("checkpointer"));
  ASSERT_TRUE(Store(b).PutAttestation(Context(), a));
}

std::string frozenText(std::int64_t g, std::string_view anomaly, const std::string& cause) {
  return Sprintf("scope %q frozen at generation %d: %s: %s", kScope, g, anomaly, cause);
}

// The walk's tests run in turn on one thread and ahead of the walk on
// eight.
class Reconstruct : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Threads, Reconstruct, ::testing::Values(1, 8), ::testing::PrintToStringParamName());

// One damaged store, and the freeze it must give.
struct DamageCase {
  std::string name = {};
  std::function<void(ScriptedBackend&)> build = {};
  bool withTrust = true;
  std::optional<Checkpoint> from = std::nullopt;
  Anomaly anomaly = Anomaly::kNone;
  std::function<std::string(ScriptedBackend&)> message = {};
  std::string causeKind = {};  // the storage kind found through the freeze
};

TEST_P(Reconstruct, DamagedChainsFreeze) {
  const auto gens = chain(3);
  auto committed = [&](std::size_t upTo) {
    return [&, upTo](ScriptedBackend& b) {
      commitAll(Store(b), {gens.begin(), gens.begin() + static_cast<std::ptrdiff_t>(upTo)});
    };
  };
  auto versionIds = [](ScriptedBackend& b, const std::string& key) {
    auto set = b.ReadVersions(Context(), key).value();
    return std::pair{set.Versions[0].ID, set.Versions[1].ID};
  };

  ChainGeneration wrongParent = fixture::chainGeneration(kScope, 2, gens[0].transitionId, active());
  ChainGeneration otherScope = gens[1];
  otherScope.snapshot.spec.scope = "staging";
  fixture::reseal(otherScope, active());
  ChainGeneration otherGeneration = gens[1];
  otherGeneration.snapshot.spec.generation = 2;
  fixture::reseal(otherGeneration, active());
  const auto unsigned3 = chain(3, {});
  const auto revoked3 = chain(3, {trust().revoked.epoch, SeedTrust::kRevokedSeed});
  Checkpoint otherCheckpoint = checkpointAt(gens, 1);
  otherCheckpoint.spec.chain = std::string(64, 'c');
  Checkpoint foreignCheckpoint = checkpointAt(gens, 1);
  foreignCheckpoint.spec.scope = "staging";
  Checkpoint pastTheEnd = checkpointAt(gens, 2);
  pastTheEnd.spec.generation = 3;
  Checkpoint namesAnother = checkpointAt(gens, 1);
  namesAnother.spec.transition = std::string(64, 'd');

  const std::vector<DamageCase> cases = {
      {.name = "empty scope",
       .build = [](ScriptedBackend&) {},
       .anomaly = Anomaly::kMissingChild,
       .message = [](ScriptedBackend&) { return frozenText(0, "missing-child", "scope has no genesis generation"); }},
      {.name = "slot 0 empty, slot 1 filled",
       .build = [&](ScriptedBackend& b) { commitAll(Store(b), {gens[1]}); },
       .anomaly = Anomaly::kGenerationGap,
       .message = [](ScriptedBackend&) { return frozenText(0, "generation-gap", "generation 0 is absent while 1 exists"); }},
      {.name = "gap at generation 1",
       .build = [&](ScriptedBackend& b) { commitAll(Store(b), {gens[0], gens[2]}); },
       .anomaly = Anomaly::kGenerationGap,
       .message = [](ScriptedBackend&) { return frozenText(1, "generation-gap", "generation 1 is absent while 2 exists"); }},
      {.name = "transition names the wrong parent",
       .build = [&](ScriptedBackend& b) { commitAll(Store(b), {gens[0], gens[1], wrongParent}); },
       .anomaly = Anomaly::kMissingParent,
       .message =
           [&](ScriptedBackend&) {
             return frozenText(2, "missing-parent",
                               Sprintf("transition names parent %s, chain head is %s", gens[0].transitionId,
                                       gens[1].transitionId));
           }},
      {.name = "child not stored",
       .build =
           [&](ScriptedBackend& b) {
             commitAll(Store(b), {gens[0]});
             place(Store(b), gens[1], false, true);
           },
       .anomaly = Anomaly::kMissingChild,
       .message =
           [&](ScriptedBackend&) {
             return frozenText(1, "missing-child",
                               Sprintf("referenced DeliveryRun/%s is not stored",
                                       gens[1].transition.spec.records[0].identity));
           }},
      {.name = "child divergent",
       .build =
           [&](ScriptedBackend& b) {
             commitAll(Store(b), {gens[0], gens[1]});
             b.Put(objectKey("DeliveryRun", gens[1].transition.spec.records[0].identity), Version{"w", "{}", false});
           },
       .anomaly = Anomaly::kCorrupt,
       .message =
           [&](ScriptedBackend& b) {
             const std::string key = objectKey("DeliveryRun", gens[1].transition.spec.records[0].identity);
             auto [first, second] = versionIds(b, key);
             return frozenText(1, "corrupt",
                               Sprintf("read-versions %q: corrupt: immutable versions %q and %q do not converge", key,
                                       first, second));
           },
       .causeKind = "corrupt"},
      {.name = "snapshot not stored",
       .build =
           [&](ScriptedBackend& b) {
             commitAll(Store(b), {gens[0]});
             place(Store(b), gens[1], true, false);
           },
       .anomaly = Anomaly::kMissingChild,
       .message =
           [&](ScriptedBackend&) {
             return frozenText(1, "missing-child", Sprintf("snapshot %s is not stored", gens[1].snapshotId));
           }},
      {.name = "snapshot of another scope",
       .build = [&](ScriptedBackend& b) { commitAll(Store(b), {gens[0], otherScope}); },
       .anomaly = Anomaly::kIncompatibleRecord,
       .message =
           [](ScriptedBackend&) { return frozenText(1, "incompatible-record", "snapshot belongs to scope \"staging\""); }},
      {.name = "snapshot of another generation",
       .build = [&](ScriptedBackend& b) { commitAll(Store(b), {gens[0], otherGeneration}); },
       .anomaly = Anomaly::kIncompatibleRecord,
       .message = [](ScriptedBackend&) { return frozenText(1, "incompatible-record", "snapshot claims generation 2"); }},
      {.name = "fork at generation 1",
       .build =
           [&](ScriptedBackend& b) {
             commitAll(Store(b), gens);
             ASSERT_TRUE(b.Append(Context(), slotKey(1), wrongParent.transitionId));
           },
       .anomaly = Anomaly::kUnavailable,
       .message =
           [&](ScriptedBackend& b) {
             auto [first, second] = versionIds(b, slotKey(1));
             return frozenText(1, "unavailable",
                               Sprintf("read-versions %q: conflict: immutable versions %q and %q do not converge",
                                       slotKey(1), first, second));
           },
       .causeKind = "conflict"},
      {.name = "damaged transition record",
       .build =
           [&](ScriptedBackend& b) {
             commitAll(Store(b), gens);
             b.Put(objectKey("StateTransition", gens[1].transitionId), Version{"w", "{}", false});
           },
       .anomaly = Anomaly::kCorrupt,
       .message =
           [&](ScriptedBackend& b) {
             const std::string key = objectKey("StateTransition", gens[1].transitionId);
             auto [first, second] = versionIds(b, key);
             return frozenText(1, "corrupt",
                               Sprintf("read-versions %q: corrupt: immutable versions %q and %q do not converge", key,
                                       first, second));
           },
       .causeKind = "corrupt"},
      {.name = "probe of the next slot finds a damaged slot",
       .build =
           [&](ScriptedBackend& b) {
             commitAll(Store(b), gens);
             ASSERT_TRUE(b.Append(Context(), slotKey(4), "not a digest"));
           },
       .anomaly = Anomaly::kCorrupt,
       .message =
           [](ScriptedBackend&) {
             return frozenText(4, "corrupt",
                               Sprintf("get %q: corrupt: slot occupant %q is not a full nonzero lowercase SHA-256 "
                                       "digest",
                                       slotKey(4), "not a digest"));
           },
       .causeKind = "corrupt"},
      {.name = "no attestations",
       .build = [&](ScriptedBackend& b) { commitAll(Store(b), unsigned3); },
       .anomaly = Anomaly::kUnverifiable,
       .message =
           [&](ScriptedBackend&) {
             return frozenText(0, "unverifiable",
                               Sprintf("no controller attestation for StateTransition/%s", unsigned3[0].transitionId));
           }},
      {.name = "attestations only in a revoked epoch",
       .build = [&](ScriptedBackend& b) { commitAll(Store(b), revoked3); },
       .anomaly = Anomaly::kUnverifiable,
       .message =
           [&](ScriptedBackend&) {
             return frozenText(0, "unverifiable",
                               Sprintf("no controller attestation for StateTransition/%s", revoked3[0].transitionId));
           }},
      {.name = "snapshot attestation missing",
       .build =
           [&](ScriptedBackend& b) {
             ChainGeneration g = gens[0];
             g.snapshotAttestations.clear();
             commitAll(Store(b), {g});
           },
       .anomaly = Anomaly::kUnverifiable,
       .message =
           [&](ScriptedBackend&) {
             return frozenText(0, "unverifiable",
                               Sprintf("no controller attestation for StateSnapshot/%s", gens[0].snapshotId));
           }},
      // An attestation that is there and does not verify, at generation 0
      // and later ones, for a transition and for a snapshot.
      {.name = "a transition attestation whose signature does not verify",
       .build =
           [&](ScriptedBackend& b) {
             std::vector<ChainGeneration> g = gens;
             std::string& signature = g[0].attestations[0].spec.signature;
             signature[0] = signature[0] == '0' ? '1' : '0';
             commitAll(Store(b), g);
           },
       .anomaly = Anomaly::kUnverifiable,
       .message =
           [&](ScriptedBackend&) {
             return frozenText(0, "unverifiable",
                               Sprintf("attestation 0: attestation signature for StateTransition/%s does not verify",
                                       gens[0].transitionId));
           }},
      {.name = "a later transition attested by a key the trust does not hold",
       .build =
           [&](ScriptedBackend& b) {
             std::vector<ChainGeneration> g = gens;
             g[1].attestations = {fixture::attest({"StateTransition", gens[1].transitionId}, "controller",
                                                  trust().active.epoch, 60, 1)};
             commitAll(Store(b), g);
           },
       .anomaly = Anomaly::kUnverifiable,
       .message =
           [&](ScriptedBackend&) {
             return frozenText(1, "unverifiable",
                               Sprintf("attestation 0: attestation signer \"controller\" is unknown for epoch %s",
                                       trust().active.epoch));
           }},
      {.name = "a later snapshot signed by another key in the name of the trust's",
       .build =
           [&](ScriptedBackend& b) {
             std::vector<ChainGeneration> g = gens;
             const std::string keyId = fixture::keyFromSeed(SeedTrust::activeSeed("controller"), "controller").keyId;
             g[2].snapshotAttestations = {fixture::attest({"StateSnapshot", gens[2].snapshotId}, "controller",
                                                          trust().active.epoch, 60, keyId, 1)};
             commitAll(Store(b), g);
           },
       .anomaly = Anomaly::kUnverifiable,
       .message =
           [&](ScriptedBackend&) {
             return frozenText(2, "unverifiable",
                               Sprintf("attestation 0: attestation signature for StateSnapshot/%s does not verify",
                                       gens[2].snapshotId));
           }},
      {.name = "checkpoint of another scope",
       .build = committed(3),
       .from = foreignCheckpoint,
       .anomaly = Anomaly::kIncompatibleRecord,
       .message =
           [](ScriptedBackend&) { return frozenText(1, "incompatible-record", "checkpoint belongs to scope \"staging\""); }},
      {.name = "no checkpoint stored",
       .build = committed(3),
       .from = checkpointAt(gens, 1),
       .anomaly = Anomaly::kMissingChild,
       .message =
           [](ScriptedBackend&) { return frozenText(1, "missing-child", "no checkpoint is stored at that generation"); }},
      {.name = "stored checkpoint differs",
       .build =
           [&](ScriptedBackend& b) {
             committed(3)(b);
             storeCheckpoint(b, otherCheckpoint);
           },
       .from = checkpointAt(gens, 1),
       .anomaly = Anomaly::kRollback,
       .message =
           [&](ScriptedBackend&) {
             return frozenText(1, "rollback",
                               Sprintf("stored checkpoint %s is not the retained checkpoint %s",
                                       RecordIdentityOf(otherCheckpoint).value(),
                                       RecordIdentityOf(checkpointAt(gens, 1)).value()));
           }},
      {.name = "checkpoint not attested",
       .build =
           [&](ScriptedBackend& b) {
             committed(3)(b);
             storeCheckpoint(b, checkpointAt(gens, 1), false);
           },
       .from = checkpointAt(gens, 1),
       .anomaly = Anomaly::kUnverifiable,
       .message =
           [&](ScriptedBackend&) {
             return frozenText(1, "unverifiable",
                               Sprintf("no checkpointer attestation for Checkpoint/%s",
                                       RecordIdentityOf(checkpointAt(gens, 1)).value()));
           }},
      {.name = "checkpointed generation no longer exists",
       .build =
           [&](ScriptedBackend& b) {
             committed(3)(b);
             storeCheckpoint(b, pastTheEnd);
           },
       .from = pastTheEnd,
       .anomaly = Anomaly::kRollback,
       .message =
           [](ScriptedBackend&) { return frozenText(3, "rollback", "the checkpointed generation no longer exists"); }},
      {.name = "checkpointed generation holds another transition",
       .build =
           [&](ScriptedBackend& b) {
             committed(3)(b);
             storeCheckpoint(b, namesAnother);
           },
       .from = namesAnother,
       .anomaly = Anomaly::kRollback,
       .message =
           [&](ScriptedBackend&) {
             return frozenText(1, "rollback",
                               Sprintf("generation 1 now holds %s, checkpoint names %s", gens[1].transitionId,
                                       std::string(64, 'd')));
           }},
  };
  for (const DamageCase& c : cases) {
    ScriptedBackend backend;
    c.build(backend);
    if (HasFatalFailure()) return;
    const Checkpoint* from = c.from ? &*c.from : nullptr;
    auto got = delivery::Reconstruct(Store(backend), Context(), kScope, from, c.withTrust ? &verifier() : nullptr,
                                     std::nullopt, 0, GetParam());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(FrozenAnomaly(got.error()), c.anomaly) << c.name;
    EXPECT_EQ(got.error().message(), c.message(backend)) << c.name;
    EXPECT_EQ(storageKind(got.error()), c.causeKind) << c.name;
  }
}

TEST_P(Reconstruct, ProvesAChain) {
  const auto gens = chain(3);
  const auto retained = chain(3, {trust().retained.epoch, SeedTrust::retainedSeed("controller")});
  const auto unsigned3 = chain(3, {});
  struct Case {
    std::string name;
    const std::vector<ChainGeneration>* gens;
    bool withTrust;
  };
  const std::vector<Case> cases = {
      {"active epoch, with trust", &gens, true},
      {"active epoch, without trust", &gens, false},
      {"retained epoch, with trust", &retained, true},
      {"no attestations, without trust", &unsigned3, false},
  };
  for (const Case& c : cases) {
    ScriptedBackend backend;
    commitAll(Store(backend), *c.gens);
    auto got = delivery::Reconstruct(Store(backend), Context(), kScope, nullptr, c.withTrust ? &verifier() : nullptr,
                                     std::nullopt, 0, GetParam());
    ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
    EXPECT_EQ(got->Scope, kScope) << c.name;
    EXPECT_EQ(got->Generation, 2) << c.name;
    EXPECT_EQ(got->Transition, (*c.gens)[2].transitionId) << c.name;
    EXPECT_EQ(RecordIdentityOf(got->Snapshot).value(), (*c.gens)[2].snapshotId) << c.name;
    EXPECT_EQ(got->Chain, chainThrough(*c.gens, 2)) << c.name;
    EXPECT_EQ(got->From, 0) << c.name;
    EXPECT_EQ(got->Walked, 3) << c.name;
  }
}

// Revoked epochs are never read, and without trust no attestation key is.
TEST_P(Reconstruct, AttestationReads) {
  const auto gens = chain(1);
  ScriptedBackend backend;
  commitAll(Store(backend), gens);
  const std::size_t before = backend.Calls().size();
  ASSERT_TRUE(delivery::Reconstruct(Store(backend), Context(), kScope, nullptr, nullptr, std::nullopt, 0, GetParam()));
  const std::vector<std::string> calls = backend.Calls();
  for (std::size_t i = before; i < calls.size(); ++i) EXPECT_EQ(calls[i].find("/attestations/"), std::string::npos) << calls[i];

  // Stored only under the retained epoch: the active one is read first.
  ScriptedBackend retained;
  commitAll(Store(retained), chain(1, {trust().retained.epoch, SeedTrust::retainedSeed("controller")}));
  const std::size_t start = retained.Calls().size();
  ASSERT_TRUE(
      delivery::Reconstruct(Store(retained), Context(), kScope, nullptr, &verifier(), std::nullopt, 0, GetParam()));
  std::vector<std::string> epochs;
  const std::vector<std::string> retainedCalls = retained.Calls();
  for (std::size_t i = start; i < retainedCalls.size(); ++i) {
    const std::string& call = retainedCalls[i];
    if (call.find("/attestations/") == std::string::npos) continue;
    EXPECT_EQ(call.find(trust().revoked.epoch), std::string::npos) << call;
    epochs.push_back(call.substr(call.size() - 64));
  }
  const std::vector<std::string> want = {trust().active.epoch, trust().retained.epoch, trust().active.epoch,
                                         trust().retained.epoch};
  EXPECT_EQ(epochs, want);
}

TEST_P(Reconstruct, CapAndStopGeneration) {
  const auto gens = chain(6);
  ScriptedBackend backend;
  commitAll(Store(backend), gens);
  const Store store(backend);
  struct Case {
    std::string name;
    std::optional<std::int64_t> stop;
    std::int64_t cap;
    std::int64_t generation;  // -1: frozen
    std::int64_t walked;
  };
  const std::vector<Case> cases = {
      {"cap 6 counts the empty slot", std::nullopt, 6, -1, 0},
      {"cap 7", std::nullopt, 7, 5, 6},
      {"cap 0 means the largest", std::nullopt, 0, 5, 6},
      {"negative cap means the largest", std::nullopt, -3, 5, 6},
      {"cap above the largest means the largest", std::nullopt, std::int64_t{1} << 40, 5, 6},
      {"stop 3", 3, 0, 3, 4},
      {"stop 3 with cap 4", 3, 4, 3, 4},
      {"stop 3 with cap 3", 3, 3, -1, 0},
      {"stop 0", 0, 0, 0, 1},
      {"stop below 0", -7, 0, 0, 1},
      {"stop past the end", 40, 0, 5, 6},
  };
  for (const Case& c : cases) {
    auto got = delivery::Reconstruct(store, Context(), kScope, nullptr, &verifier(), c.stop, c.cap, GetParam());
    if (c.generation < 0) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(FrozenAnomaly(got.error()), Anomaly::kUnavailable) << c.name;
      EXPECT_EQ(got.error().message(),
                frozenText(c.cap, "unavailable", Sprintf("walk exceeded %d generations", c.cap)))
          << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
    EXPECT_EQ(got->Generation, c.generation) << c.name;
    EXPECT_EQ(got->Walked, c.walked) << c.name;
    EXPECT_EQ(got->Transition, gens[c.generation].transitionId) << c.name;
    EXPECT_EQ(got->Chain, chainThrough(gens, c.generation)) << c.name;
  }

  // Slot 6 empty, slot 7 filled: a gap at 6.
  ChainGeneration seventh = fixture::chainGeneration(kScope, 7, gens[5].transitionId, active());
  commitAll(store, {seventh});
  auto gap = delivery::Reconstruct(store, Context(), kScope, nullptr, &verifier(), std::nullopt, 0, GetParam());
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message(), frozenText(6, "generation-gap", "generation 6 is absent while 7 exists"));
}

// A filled slot whose transition record is missing reads as empty.
TEST_P(Reconstruct, SlotWithoutItsTransitionRecordIsEmpty) {
  const auto gens = chain(4);
  ScriptedBackend backend;
  commitAll(Store(backend), {gens[0], gens[1], gens[2]});
  ASSERT_TRUE(appendConvergent(backend, Context(), slotKey(3), gens[3].transitionId, gens[3].transitionId));
  auto got =
      delivery::Reconstruct(Store(backend), Context(), kScope, nullptr, &verifier(), std::nullopt, 0, GetParam());
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_EQ(got->Generation, 2);

  // The same slot followed by a filled one is a gap.
  ChainGeneration fifth = fixture::chainGeneration(kScope, 4, gens[3].transitionId, active());
  commitAll(Store(backend), {fifth});
  auto gap =
      delivery::Reconstruct(Store(backend), Context(), kScope, nullptr, &verifier(), std::nullopt, 0, GetParam());
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message(), frozenText(3, "generation-gap", "generation 3 is absent while 4 exists"));
}

TEST_P(Reconstruct, FromAValidCheckpoint) {
  const auto gens = chain(3);
  struct Case {
    std::string name;
    std::size_t at;
    std::int64_t generation;
    std::int64_t walked;
  };
  for (const Case& c : std::vector<Case>{{"nothing after it", 2, 2, 0}, {"one generation after it", 1, 2, 1}}) {
    ScriptedBackend backend;
    commitAll(Store(backend), gens);
    const Checkpoint checkpoint = checkpointAt(gens, c.at);
    storeCheckpoint(backend, checkpoint);
    auto got =
        delivery::Reconstruct(Store(backend), Context(), kScope, &checkpoint, &verifier(), std::nullopt, 0, GetParam());
    ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
    EXPECT_EQ(got->From, static_cast<std::int64_t>(c.at)) << c.name;
    EXPECT_EQ(got->Generation, c.generation) << c.name;
    EXPECT_EQ(got->Walked, c.walked) << c.name;
    EXPECT_EQ(got->Transition, gens[2].transitionId) << c.name;
    EXPECT_EQ(got->Chain, chainThrough(gens, 2)) << c.name;
    EXPECT_EQ(RecordIdentityOf(got->Snapshot).value(), gens[2].snapshotId) << c.name;
  }

  // Its snapshot is proven for scope and attestations only, and its chain
  // digest is taken as it stands.
  ScriptedBackend backend;
  commitAll(Store(backend), gens);
  Checkpoint checkpoint = checkpointAt(gens, 2);
  checkpoint.spec.snapshot = gens[1].snapshotId;
  checkpoint.spec.chain = fixture::kChainDigest;
  storeCheckpoint(backend, checkpoint);
  auto got =
      delivery::Reconstruct(Store(backend), Context(), kScope, &checkpoint, &verifier(), std::nullopt, 0, GetParam());
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_EQ(got->Generation, 2);
  EXPECT_EQ(got->Walked, 0);
  EXPECT_EQ(RecordIdentityOf(got->Snapshot).value(), gens[1].snapshotId);
  EXPECT_EQ(got->Chain, fixture::kChainDigest);
}

// A chain that reaches the last generation ends there.
TEST_P(Reconstruct, LastGenerationEndsTheChain) {
  const std::int64_t last = (std::int64_t{1} << 53) - 1;
  const ChainGeneration before = fixture::chainGeneration(kScope, last - 1, fixture::kChainParent, active());
  const ChainGeneration at = fixture::chainGeneration(kScope, last, before.transitionId, active());
  ScriptedBackend backend;
  commitAll(Store(backend), {before, at});
  Checkpoint checkpoint = fixture::chainCheckpoint();
  checkpoint.spec = {kScope, last - 1, before.transitionId, before.snapshotId, fixture::kChainDigest};
  storeCheckpoint(backend, checkpoint);
  auto got =
      delivery::Reconstruct(Store(backend), Context(), kScope, &checkpoint, &verifier(), std::nullopt, 0, GetParam());
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_EQ(got->Generation, last);
  EXPECT_EQ(got->From, last - 1);
  EXPECT_EQ(got->Walked, 1);
  EXPECT_EQ(got->Chain, ChainDigest(fixture::kChainDigest, kScope, last, at.transitionId).value());
}

TEST_P(Reconstruct, ScopeMustBeAnIdentifier) {
  ScriptedBackend backend;
  auto got =
      delivery::Reconstruct(Store(backend), Context(), "Not A Scope", nullptr, nullptr, std::nullopt, 0, GetParam());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "reconstruct scope \"Not A Scope\" is not a canonical identifier");
  EXPECT_EQ(FrozenAnomaly(got.error()), Anomaly::kNone);
  EXPECT_TRUE(backend.Calls().empty());
}

// The keys a proven generation is read from: its slot, its transition and
// the transition's attestation, its children, its snapshot and the
// snapshot's attestation, in the active epoch.
std::set<std::string> keysOf(const ChainGeneration& g) {
  const std::string& epoch = trust().active.epoch;
  std::set<std::string> keys = {
      slotKey(g.transition.spec.generation),
      objectKey("StateTransition", g.transitionId),
      AttestationKey({"StateTransition", g.transitionId}, "controller", epoch).value(),
      objectKey("StateSnapshot", g.snapshotId),
      AttestationKey({"StateSnapshot", g.snapshotId}, "controller", epoch).value(),
  };
  for (const RecordRef& ref : g.transition.spec.records) keys.insert(objectKey(ref.kind, ref.identity));
  return keys;
}

// One damage at the first, a middle or the last generation of a chain of
// five gives the same answer on 1, 2 and 8 threads, also when every other
// generation has been read before the damaged one's first read returns, so
// its proof is the last to finish.
TEST(ReconstructAhead, TheFirstAnomalyInChainOrderWins) {
  constexpr int kLength = 5;
  enum class Damage { kBadSignature, kMissingSnapshot, kFork, kWrongParent };
  struct Case {
    std::string name;
    Damage damage;
    int at;
  };
  std::vector<Case> cases;
  for (int at : {0, 2, 4}) {
    for (const auto& [name, damage] :
         std::vector<std::pair<std::string, Damage>>{{"bad signature", Damage::kBadSignature},
                                                     {"snapshot not stored", Damage::kMissingSnapshot},
                                                     {"fork", Damage::kFork},
                                                     {"wrong predecessor", Damage::kWrongParent}}) {
      cases.push_back({Sprintf("%s at generation %d", name, at), damage, at});
    }
  }
  for (const Case& c : cases) {
    std::vector<ChainGeneration> gens;
    std::string parent = "genesis";
    for (int g = 0; g < kLength; ++g) {
      const bool wrong = c.damage == Damage::kWrongParent && g == c.at && g > 0;
      gens.push_back(fixture::chainGeneration(kScope, g, wrong ? fixture::kChainParent : parent, active()));
      parent = gens.back().transitionId;
    }
    ChainGeneration& damaged = gens[c.at];
    if (c.damage == Damage::kBadSignature) {
      std::string& signature = damaged.attestations[0].spec.signature;
      signature[0] = signature[0] == '0' ? '1' : '0';
    }
    ScriptedBackend backend;
    for (const ChainGeneration& g : gens) {
      if (&g == &damaged && c.damage == Damage::kMissingSnapshot) {
        place(Store(backend), g, true, false);
      } else if (&g == &damaged && c.damage == Damage::kWrongParent && c.at == 0) {
        continue;  // stored by hand below
      } else {
        commitAll(Store(backend), {g});
      }
    }
    if (HasFatalFailure()) return;

    std::string want;
    switch (c.damage) {
      case Damage::kBadSignature:
        want = frozenText(c.at, "unverifiable",
                          Sprintf("attestation 0: attestation signature for StateTransition/%s does not verify",
                                  damaged.transitionId));
        break;
      case Damage::kMissingSnapshot:
        want = frozenText(c.at, "missing-child", Sprintf("snapshot %s is not stored", damaged.snapshotId));
        break;
      case Damage::kFork: {
        ASSERT_TRUE(backend.Append(Context(), slotKey(c.at), std::string(64, 'e')));
        const auto versions = backend.ReadVersions(Context(), slotKey(c.at)).value().Versions;
        want = frozenText(c.at, "unavailable",
                          Sprintf("read-versions %q: conflict: immutable versions %q and %q do not converge",
                                  slotKey(c.at), versions[0].ID, versions[1].ID));
        break;
      }
      case Damage::kWrongParent:
        if (c.at == 0) {
          // Generation 0 can name no predecessor but "genesis": a stored
          // one that does is no transition record at all.
          const std::string bytes = replaced(EncodeRecord(&damaged.transition).value().bytes, "\"parent\":\"genesis\"",
                                             "\"parent\":\"" + fixture::kChainParent + "\"");
          const std::string id = Sha256Hex(bytes);
          ASSERT_TRUE(backend.Append(Context(), objectKey("StateTransition", id), bytes));
          ASSERT_TRUE(backend.Append(Context(), slotKey(0), id));
          want = frozenText(0, "corrupt",
                            Sprintf("get %q: corrupt: state transition generation 0 must be a childless genesis "
                                    "operation",
                                    objectKey("StateTransition", id)));
        } else {
          want = frozenText(c.at, "missing-parent",
                            Sprintf("transition names parent %s, chain head is %s", fixture::kChainParent,
                                    gens[c.at - 1].transitionId));
        }
        break;
    }

    std::set<std::string> others;
    for (const ChainGeneration& g : gens) {
      if (&g != &damaged) others.merge(keysOf(g));
    }
    for (const auto& [threads, held] :
         std::vector<std::pair<int, bool>>{{1, false}, {2, false}, {8, false}, {2, true}, {8, true}}) {
      const std::string run = Sprintf("%s, %d threads%s", c.name, threads, held ? ", held last" : "");
      // Two threads hold the whole chain in their window, so every other
      // generation is read while the damaged one waits.
      HeldBackend holding(backend, held ? std::set<std::string>{slotKey(c.at)} : std::set<std::string>{},
                          held ? others : std::set<std::string>{});
      auto got =
          delivery::Reconstruct(Store(holding), Context(), kScope, nullptr, &verifier(), std::nullopt, 0, threads);
      ASSERT_FALSE(got) << run;
      EXPECT_EQ(got.error().message(), want) << run;
    }
  }
}

// A chain frozen at generation 0 is not read to its end: the work ahead of
// the walk stays within its window and stops with the refusal.
TEST(ReconstructAhead, AFreezeEndsTheWorkAhead) {
  constexpr int kLength = 100;
  std::vector<ChainGeneration> gens = chain(kLength);
  std::string& signature = gens[0].attestations[0].spec.signature;
  signature[0] = signature[0] == '0' ? '1' : '0';
  ScriptedBackend backend;
  commitAll(Store(backend), gens);
  const std::size_t before = backend.Calls().size();
  auto got = delivery::Reconstruct(Store(backend), Context(), kScope, nullptr, &verifier(), std::nullopt, 0, 8);
  ASSERT_FALSE(got);
  EXPECT_EQ(FrozenAnomaly(got.error()), Anomaly::kUnverifiable);
  const std::vector<std::string> calls = backend.Calls();
  const std::set<std::string> read(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
  int slotsRead = 0;
  for (int g = 0; g <= kLength; ++g) slotsRead += read.contains("read-versions " + slotKey(g)) ? 1 : 0;
  EXPECT_GE(slotsRead, 1);
  EXPECT_LT(slotsRead, kLength / 2);
}

TEST(FrozenAnomaly, FindsTheFrozenScopeInTheChain) {
  const Error frozen = FrozenScope{"prod", 4, Anomaly::kRollback, std::nullopt}.AsError();
  EXPECT_EQ(frozen.message(), "scope \"prod\" frozen at generation 4: rollback");
  EXPECT_EQ(FrozenAnomaly(Errorf("state verify: %w", frozen)), Anomaly::kRollback);
  EXPECT_EQ(FrozenAnomaly(Errorf("plain")), Anomaly::kNone);
  EXPECT_EQ(AnomalyName(FrozenAnomaly(Errorf("plain"))), "");
  EXPECT_EQ(AnomalyName(Anomaly::kIncompatibleRecord), "incompatible-record");
}

TEST(ReadCheckpoint, ProvesTheSlot) {
  const auto gens = chain(2);
  const Checkpoint good = checkpointAt(gens, 1);
  const std::string key = CheckpointKey(kScope, 1).value();
  struct Case {
    std::string name;
    std::function<void(ScriptedBackend&)> build;
    std::string kind;
    std::function<std::string(ScriptedBackend&)> error;
  };
  const std::vector<Case> cases = {
      {"empty slot", [](ScriptedBackend&) {}, "absent",
       [&](ScriptedBackend&) { return Sprintf("read-versions %q: absent: key has no versions", key); }},
      {"not a record",
       [&](ScriptedBackend& b) { ASSERT_TRUE(b.Append(Context(), key, "[]")); }, "corrupt",
       [&](ScriptedBackend&) { return Sprintf("get %q: corrupt: ledger record is not a JSON object", key); }},
      {"another kind",
       [&](ScriptedBackend& b) { ASSERT_TRUE(b.Append(Context(), key, EncodeRecord(&gens[1].snapshot).value().bytes)); },
       "corrupt", [&](ScriptedBackend&) { return Sprintf("get %q: corrupt: checkpoint slot resolves to StateSnapshot", key); }},
      {"checkpoint of another generation",
       [&](ScriptedBackend& b) {
         Checkpoint c = good;
         c.spec.generation = 2;
         ASSERT_TRUE(b.Append(Context(), key, EncodeRecord(&c).value().bytes));
       },
       "corrupt",
       [&](ScriptedBackend&) { return Sprintf("get %q: corrupt: checkpoint does not match the slot it occupies", key); }},
      {"divergent slot",
       [&](ScriptedBackend& b) {
         Checkpoint c = good;
         c.spec.chain = std::string(64, 'c');
         ASSERT_TRUE(b.Append(Context(), key, EncodeRecord(&good).value().bytes));
         ASSERT_TRUE(b.Append(Context(), key, EncodeRecord(&c).value().bytes));
       },
       "conflict",
       [&](ScriptedBackend&) {
         return Sprintf("read-versions %q: conflict: immutable versions %q and %q do not converge", key,
                        "v000000000001", "v000000000002");
       }},
  };
  for (const Case& c : cases) {
    ScriptedBackend backend;
    c.build(backend);
    auto got = ReadCheckpoint(Store(backend), Context(), kScope, 1);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(storageKind(got.error()), c.kind) << c.name;
    EXPECT_EQ(got.error().message(), c.error(backend)) << c.name;
  }
  ScriptedBackend backend;
  storeCheckpoint(backend, good, false);
  auto got = ReadCheckpoint(Store(backend), Context(), kScope, 1);
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_EQ(RecordIdentityOf(*got).value(), RecordIdentityOf(good).value());
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
