/*
 * Builds small delivery chains in a scripted in-memory backend, damages or disturbs them in one
 * known way, and checks the exact answer the walk gives: the head it proves, or the anomaly,
 * generation and text it freezes with. Fixtures sign and commit each generation, the helpers below
 * place records, slots and checkpoints by hand, and Reconstruct is then called on one, two or more
 * threads. The parameterized tests cover what the answer must be. The ReconstructAhead tests cover
 * the threads, using backends that hold, fail or interrupt chosen reads so that the order of
 * events is fixed and not left to the scheduler. The last tests cover reading a freeze back out of
 * an error and reading a checkpoint slot.
 */
#include "delivery/ledger/reconstruct.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "delivery/ledger/reconstruct_internal.h"
#include "delivery/ledger/slots.h"
#include "delivery/ledger/store_internal.h"
#include "delivery/records/digest.h"
#include "delivery/records/key.h"
#include "delivery/records/trust.h"
#include "platform/format.h"
#include "platform/read_budget.h"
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

// Built once on first use and shared by all tests, so epochs and seeds agree between the records a
// test signs and the verifier that judges them. The two names are the roles attested here:
// controller for transitions and snapshots, checkpointer for checkpoints.
const SeedTrust& trust() {
  static const SeedTrust t({"controller", "checkpointer"});
  return t;
}
// Made from the same trust the fixtures sign with; a verifier over another bundle would refuse
// every chain below. Calling trust() inside the initializer makes sure that the trust exists
// first.
const Verifier& verifier() {
  static const Verifier v = NewVerifier(trust().bundle).value();
  return v;
}
ChainSigning active() { return fixture::activeSigning(trust()); }

// Gives generations 0 to n - 1, each naming the one before as its parent. An empty signing, as in
// chain(3, {}), gives records without attestations; a signing in another epoch gives the same
// chain attested there.
std::vector<ChainGeneration> chain(int n, const ChainSigning& signing = active()) {
  return fixture::chainOf(kScope, n, signing);
}

std::string slotKey(std::int64_t g) { return TransitionSlotKey(kScope, g).value(); }
std::string objectKey(std::string_view kind, const std::string& id) {
  return ObjectKey(RecordRef{std::string(kind), id}).value();
}

// Commits in the order given and does not ask that generations be contiguous, so {gens[0],
// gens[2]} leaves slot 1 empty. A failed ASSERT returns from this helper only, which is why
// table-driven callers look at HasFatalFailure afterwards.
void commitAll(const Store& store, const std::vector<ChainGeneration>& gens) {
  for (const ChainGeneration& g : gens) {
    auto outcome = fixture::commitGeneration(store, g);
    ASSERT_TRUE(outcome) << messageOf(outcome);
    ASSERT_TRUE(outcome->Converged);
  }
}

// The chain digest folded through the given generations.
std::string chainThrough(const std::vector<ChainGeneration>& gens, std::size_t last) {
  // The fold starts from the word "genesis" and takes in one transition at a time: for last = 1
  // the result is the digest over the digest of generation 0 and the transition of generation 1.
  // The index serves as the generation number, so gens must start at generation 0.
  std::string chain = "genesis";
  for (std::size_t g = 0; g <= last; ++g) {
    chain = ChainDigest(chain, kScope, static_cast<std::int64_t>(g), gens[g].transitionId).value();
  }
  return chain;
}

// What one generation's commit stores, less the child or the snapshot, with
// its slot filled.
void place(const Store& store, const ChainGeneration& g, bool withChild, bool withSnapshot) {
  // Attestations are stored even when the record they speak for is left out, so a missing child or
  // snapshot is the only damage the walk can meet.
  for (const Attestation& a : g.snapshotAttestations) ASSERT_TRUE(store.PutAttestation(Context(), a));
  for (const Attestation& a : g.attestations) ASSERT_TRUE(store.PutAttestation(Context(), a));
  if (withSnapshot) {
    ASSERT_TRUE(store.PutRecord(Context(), &g.snapshot).outcome);
  }
  if (withChild) {
    for (const DeliveryRun& c : g.children) ASSERT_TRUE(store.PutRecord(Context(), &c).outcome);
  }
  ASSERT_TRUE(store.PutRecord(Context(), &g.transition).outcome);
  // The slot holds the transition's id and is what makes the generation exist for the walk. Were
  // it left empty, the generation would read as absent, ending the chain or making a gap, and the
  // missing record would not be looked for.
  ASSERT_TRUE(appendConvergent(store.backend(), Context(), slotKey(g.transition.spec.generation), g.transitionId,
                               g.transitionId));
}

// Gives a checkpoint that agrees with the chain at generation g. Cases then change a single field,
// so that only the check on that field can refuse it.
Checkpoint checkpointAt(const std::vector<ChainGeneration>& gens, std::size_t g) {
  Checkpoint c = fixture::chainCheckpoint();
  c.spec = {kScope, static_cast<std::int64_t>(g), gens[g].transitionId, gens[g].snapshotId, chainThrough(gens, g)};
  return c;
}

// Files a checkpoint in its slot, attested by the active checkpointer.
void storeCheckpoint(ScriptedBackend& b, const Checkpoint& c, bool attested = true) {
  const EncodedRecord encoded = EncodeRecord(&c).value();
  // The key comes from the checkpoint's own scope and generation, so a checkpoint altered to name
  // generation 3 lands in slot 3. A plain append is used because nothing here should compare it
  // with the chain.
  ASSERT_TRUE(b.Append(Context(), CheckpointKey(c.spec.scope, c.spec.generation).value(), encoded.bytes));
  if (!attested) return;
  // The attestation speaks for the identity of the very bytes filed above. A checkpoint changed
  // after this call would need to be stored and attested anew.
  const Attestation a = fixture::attest({"Checkpoint", encoded.identity}, "checkpointer", trust().active.epoch,
                                        SeedTrust::activeSeed("checkpointer"));
  ASSERT_TRUE(Store(b).PutAttestation(Context(), a));
}

// The whole text a freeze carries when it has a cause: frozenText(1, "rollback", "x") ends in
// "frozen at generation 1: rollback: x". Tests compare full messages, so a change of wording in
// the walk shows up here.
std::string frozenText(std::int64_t g, std::string_view anomaly, const std::string& cause) {
  return Sprintf("scope %q frozen at generation %d: %s: %s", kScope, g, anomaly, cause);
}

// The walk's tests run in turn on one thread and ahead of the walk on two
// and on eight.
class Reconstruct : public ::testing::TestWithParam<int> {};
// The number becomes the last part of the test's name and is what GetParam() hands to Reconstruct,
// so a failure under /8 but not under /1 points at the work ahead of the walk.
INSTANTIATE_TEST_SUITE_P(Threads, Reconstruct, ::testing::Values(1, 2, 8), ::testing::PrintToStringParamName());

// One damaged store, and the freeze it must give.
struct DamageCase {
  // The fields have defaults so that a case can leave out what it does not need. Designated
  // initializers must follow the order of declaration, so moving a field here means moving it in
  // each case that names it.
  std::string name = {};
  std::function<void(ScriptedBackend&)> build = {};
  bool withTrust = true;
  // Without a checkpoint the walk starts at generation 0.
  std::optional<Checkpoint> from = std::nullopt;
  Anomaly anomaly = Anomaly::kNone;
  // A function and not a string, because some messages quote version IDs that exist only once
  // build has run.
  std::function<std::string(ScriptedBackend&)> message = {};
  std::string causeKind = {};  // the storage kind found through the freeze
};

// Each case gets a store of its own and must give the same anomaly, text and cause whatever the
// number of threads. Where a case has more than one fault, it pins which of them is judged first.
TEST_P(Reconstruct, DamagedChainsFreeze) {
  const auto gens = chain(3);
  // Returns a builder and does not run it. The count is captured by value because the parameter is
  // gone when the builder runs; gens is captured by reference and outlives the cases.
  auto committed = [&](std::size_t upTo) {
    return [&, upTo](ScriptedBackend& b) {
      commitAll(Store(b), {gens.begin(), gens.begin() + static_cast<std::ptrdiff_t>(upTo)});
    };
  };
  // For keys that hold at least two versions, as both are indexed without a check. The backend
  // hands out the IDs, so they are read back and not assumed.
  auto versionIds = [](ScriptedBackend& b, const std::string& key) {
    auto set = b.ReadVersions(Context(), key).value();
    return std::pair{set.Versions[0].ID, set.Versions[1].ID};
  };

  // Well-formed and properly signed; only its parent is wrong, generation 0 where generation 1 is
  // due. Its id also serves below as a second valid digest to fork slot 1 with.
  ChainGeneration wrongParent = fixture::chainGeneration(kScope, 2, gens[0].transitionId, active());
  ChainGeneration otherScope = gens[1];
  otherScope.snapshot.spec.scope = "staging";
  // A record's identity follows its contents, so the edited snapshot has a new one, and the
  // transition and attestations must follow. Unsealed, the generation would fail for a stale
  // identity or signature before its scope was looked at.
  fixture::reseal(otherScope, active());
  ChainGeneration otherGeneration = gens[1];
  // The transition still stands at generation 1, so snapshot and slot disagree about the
  // generation and about nothing else.
  otherGeneration.snapshot.spec.generation = 2;
  fixture::reseal(otherGeneration, active());
  const auto unsigned3 = chain(3, {});
  // These attestations exist and are signed with the revoked epoch's key, so what refuses them is
  // the epoch and not a missing or broken signature.
  const auto revoked3 = chain(3, {trust().revoked.epoch, SeedTrust::kRevokedSeed});
  Checkpoint otherCheckpoint = checkpointAt(gens, 1);
  // Sixty-four hex letters have the shape of a digest, so the checkpoint still encodes and merely
  // has another identity than the retained one.
  otherCheckpoint.spec.chain = std::string(64, 'c');
  Checkpoint foreignCheckpoint = checkpointAt(gens, 1);
  foreignCheckpoint.spec.scope = "staging";
  Checkpoint pastTheEnd = checkpointAt(gens, 2);
  // Carries generation 2's transition and snapshot under the number 3, one past the last slot the
  // chain of three fills.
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
             // Generation 2 is refused against the chain head the walk holds after generation 1,
             // so the text names both: the parent found in the record and the head it should have
             // named.
             return frozenText(2, "missing-parent",
                               Sprintf("transition names parent %s, chain head is %s", gens[0].transitionId,
                                       gens[1].transitionId));
           }},
      {.name = "child not stored",
       .build =
           [&](ScriptedBackend& b) {
             // Generation 0 is complete, so the walk gets past it and the freeze must name
             // generation 1.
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
             // Adds a second version beside the good one. Its bytes are no such record at all, so
             // the key is corrupt; two versions that are each well formed but differ are a
             // conflict instead, as in the forked slot below.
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
             // The snapshot's attestation is still stored; only the record itself is missing.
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
             // Both occupants are valid digests and neither can be preferred, so the slot reads as
             // a conflict and the scope freezes as unavailable, not corrupt. All three generations
             // are otherwise intact, so the fork alone stops the walk.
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
             // Slots 0 to 2 are filled and slot 3 is empty. To tell the chain's end from a gap the
             // walk must look at slot 4 too, and what it finds there is no digest, so the freeze
             // names generation 4 though the chain ends at 2.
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
             // Neither the transition nor the snapshot is attested, and the text names the
             // transition: its attestation is judged before the snapshot's.
             return frozenText(0, "unverifiable",
                               Sprintf("no controller attestation for StateTransition/%s", unsigned3[0].transitionId));
           }},
      {.name = "attestations only in a revoked epoch",
       .build = [&](ScriptedBackend& b) { commitAll(Store(b), revoked3); },
       .anomaly = Anomaly::kUnverifiable,
       .message =
           [&](ScriptedBackend&) {
             // The same text as with no attestations at all: revoked epochs are not consulted, so
             // what is stored there counts as absent.
             return frozenText(0, "unverifiable",
                               Sprintf("no controller attestation for StateTransition/%s", revoked3[0].transitionId));
           }},
      {.name = "snapshot attestation missing",
       .build =
           [&](ScriptedBackend& b) {
             ChainGeneration g = gens[0];
             // Only the snapshot's attestations go, so the transition's passes first and the
             // refusal names the snapshot. One generation is enough, as the walk gets no further
             // than 0.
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
             // Always changes the character: a '0' becomes '1', and anything else becomes '0'. The
             // length stays the same, so the signature is still one to be checked, and fails that
             // check. The same edit is used wherever a bad signature is needed.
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
             // Signed from a seed that none of the trust's keys come from, so the lookup of the
             // signer fails before any signature is checked. The transition itself is untouched
             // and its id still right.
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
      // The key is named in the role it holds in that epoch.
      {.name = "a later transition attested as controller with the checkpointer's key",
       .build =
           [&](ScriptedBackend& b) {
             std::vector<ChainGeneration> g = gens;
             const char seed = SeedTrust::activeSeed("checkpointer");
             // The signature is genuine and the key is known to the epoch, but the attestation
             // claims the controller's role for it. A key counts only in the role the trust gives
             // it, and the text tells this apart from a wholly unknown key.
             g[1].attestations = {fixture::attest({"StateTransition", gens[1].transitionId}, "controller",
                                                  trust().active.epoch, seed,
                                                  fixture::keyFromSeed(seed, "checkpointer").keyId, 1)};
             commitAll(Store(b), g);
           },
       .anomaly = Anomaly::kUnverifiable,
       .message =
           [&](ScriptedBackend&) {
             return frozenText(1, "unverifiable",
                               Sprintf("attestation 0: attestation signer \"controller\" is unknown for epoch %s: key "
                                       "%s is the epoch's checkpointer key, not its controller key",
                                       trust().active.epoch,
                                       fixture::keyFromSeed(SeedTrust::activeSeed("checkpointer"), "checkpointer")
                                           .keyId));
           }},
      {.name = "a later snapshot signed by another key in the name of the trust's",
       .build =
           [&](ScriptedBackend& b) {
             std::vector<ChainGeneration> g = gens;
             const std::string keyId = fixture::keyFromSeed(SeedTrust::activeSeed("controller"), "controller").keyId;
             // The mirror of the unknown signer: here the key id is the trust's own controller
             // key, so the lookup succeeds, while the signature comes from another seed and fails
             // against that key.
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
      // Damaged two ways at once: the parent link is judged before the
      // rest of the generation's proof, and the slot's read before its
      // records'.
      {.name = "a wrong parent whose signature does not verify either",
       .build =
           [&](ScriptedBackend& b) {
             ChainGeneration g = wrongParent;
             // Two faults in one generation. If the order of the checks changed, or a worker's
             // finding were reported as soon as it was made, the answer would turn from
             // missing-parent into unverifiable.
             std::string& signature = g.attestations[0].spec.signature;
             signature[0] = signature[0] == '0' ? '1' : '0';
             commitAll(Store(b), {gens[0], gens[1], g});
           },
       .anomaly = Anomaly::kMissingParent,
       .message =
           [&](ScriptedBackend&) {
             return frozenText(2, "missing-parent",
                               Sprintf("transition names parent %s, chain head is %s", gens[0].transitionId,
                                       gens[1].transitionId));
           }},
      {.name = "a snapshot not stored in a forked slot",
       .build =
           [&](ScriptedBackend& b) {
             commitAll(Store(b), {gens[0]});
             place(Store(b), gens[1], true, false);
             // The slot is filled twice and the snapshot behind its first occupant is missing. A
             // slot that does not converge names no transition to follow, so the fork must be
             // reported and the snapshot never comes up.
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
             // The stored checkpoint sits in the same slot, 1, as the one the caller retained, and
             // differs only in its chain digest. The two identities in the text show that the
             // whole record is compared, not just its generation.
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
             // The stored checkpoint is the right one, so the comparison with the retained one
             // passes and the missing attestation decides.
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
             // Stored and attested in full, so the checks on the checkpoint itself pass. What
             // fails is slot 3, which the chain never filled: a checkpointed generation that is
             // gone is a rollback and not a chain's end.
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
             // Again a valid checkpoint in its own slot. It is the transition in slot 1 that
             // differs from the one the checkpoint names.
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
    // An ASSERT that fails inside a builder leaves only that builder. Without this stop the walk
    // would run on a half-built store and report a misleading anomaly.
    if (HasFatalFailure()) return;
    // Points into the case, which outlives the call. Null stands for a walk from the start.
    const Checkpoint* from = c.from ? &*c.from : nullptr;
    // No stop generation and a cap of 0, which CapAndStopGeneration shows to mean the largest, so
    // neither limit can cause the freeze.
    auto got = delivery::Reconstruct(Store(backend), Context(), kScope, from, c.withTrust ? &verifier() : nullptr,
                                     std::nullopt, 0, GetParam());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(FrozenAnomaly(got.error()), c.anomaly) << c.name;
    EXPECT_EQ(got.error().message(), c.message(backend)) << c.name;
    // Looks through the freeze for the storage error beneath it, so a freeze that lost its cause
    // would fail here even with the right text.
    EXPECT_EQ(storageKind(got.error()), c.causeKind) << c.name;
  }
}

// Attestations matter only when a verifier is given: an unsigned chain is proven without one, and
// a chain signed in a retained epoch is as good as one signed in the active epoch.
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
    // Generations count from 0 and Walked counts generations, so a chain of three gives head 2 and
    // 3 walked.
    EXPECT_EQ(got->Generation, 2) << c.name;
    EXPECT_EQ(got->Transition, (*c.gens)[2].transitionId) << c.name;
    // The snapshot comes back as a record, so it is compared by recomputing its identity, which
    // covers its whole contents.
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
  // The backend also logs the commits, and those touch attestation keys. Only calls past this mark
  // belong to the walk.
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
    // An attestation's key ends in its epoch, which is 64 characters long, so the tail of the
    // logged call tells which epoch was asked for.
    epochs.push_back(call.substr(call.size() - 64));
  }
  // Two attestations are looked up, the transition's and then the snapshot's. Each is sought in
  // the active epoch, not found, and then found in the retained one, which makes four reads. A
  // single generation is one proof, so the order holds on any number of threads.
  const std::vector<std::string> want = {trust().active.epoch, trust().retained.epoch, trust().active.epoch,
                                         trust().retained.epoch};
  EXPECT_EQ(epochs, want);
}

// The chain fills slots 0 to 5. The cap counts slots looked at, the empty one at the end among
// them, so cap 6 is too small for six generations and cap 7 is enough. A stop generation spares
// that last look: stop 3 needs slots 0 to 3 and so fits in cap 4, but not in cap 3.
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
      // The freeze names the first generation the cap did not allow, which has the same number as
      // the cap: with cap 3, generations 0 to 2 are taken and 3 is refused.
      EXPECT_EQ(got.error().message(),
                frozenText(c.cap, "unavailable", Sprintf("walk exceeded %d generations", c.cap)))
          << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
    EXPECT_EQ(got->Generation, c.generation) << c.name;
    EXPECT_EQ(got->Walked, c.walked) << c.name;
    EXPECT_EQ(got->Transition, gens[c.generation].transitionId) << c.name;
    // With a stop the digest covers only what was walked, so it is folded to the expected head and
    // not to the chain's end.
    EXPECT_EQ(got->Chain, chainThrough(gens, c.generation)) << c.name;
  }

  // Slot 6 empty, slot 7 filled: a gap at 6.
  ChainGeneration seventh = fixture::chainGeneration(kScope, 7, gens[5].transitionId, active());
  // Added to the store the cases above used, which they left unchanged. Its parent does not
  // matter: the walk sees that slot 6 is empty and 7 is not before any link is judged.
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
  // Fills slot 3 by hand with the id of a transition that was never stored, the state of a commit
  // that got its slot and not its record.
  ASSERT_TRUE(appendConvergent(backend, Context(), slotKey(3), gens[3].transitionId, gens[3].transitionId));
  auto got =
      delivery::Reconstruct(Store(backend), Context(), kScope, nullptr, &verifier(), std::nullopt, 0, GetParam());
  ASSERT_TRUE(got) << messageOf(got);
  // The walk ends at 2 without a freeze, as if slot 3 had never been filled.
  EXPECT_EQ(got->Generation, 2);

  // The same slot followed by a filled one is a gap.
  ChainGeneration fifth = fixture::chainGeneration(kScope, 4, gens[3].transitionId, active());
  // With generation 4 in place slot 3 can no longer be the end, so the same missing record now
  // freezes the scope.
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
  // Walked leaves out the checkpointed generation: from 2 nothing remains and it is 0, from 1 only
  // generation 2 remains and it is 1. Both runs must end at the same head.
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
    // Folding on from the checkpoint's digest gives the same value as folding from genesis, so a
    // caller cannot tell from the digest where the walk began.
    EXPECT_EQ(got->Chain, chainThrough(gens, 2)) << c.name;
    EXPECT_EQ(RecordIdentityOf(got->Snapshot).value(), gens[2].snapshotId) << c.name;
  }

  // Its snapshot is proven for scope and attestations only, and its chain
  // digest is taken as it stands.
  ScriptedBackend backend;
  commitAll(Store(backend), gens);
  Checkpoint checkpoint = checkpointAt(gens, 2);
  // Generation 1's snapshot under generation 2's transition. The snapshot has the right scope and
  // is attested, and its generation is not compared with the checkpoint's, so the walk returns it
  // as it was named.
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
  // 2^53 - 1, or 9007199254740991, is the largest integer up to which a double holds every whole
  // number exactly. Generations stop there, so the walk must end at this one and not take last + 1
  // for a slot to probe.
  const std::int64_t last = (std::int64_t{1} << 53) - 1;
  // The generations before this one are not stored, so its parent is just a digest from the
  // fixture. The walk never follows it, because the checkpoint below sits at this generation.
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
  // Only the last generation follows the checkpoint, and the expected digest is the checkpoint's
  // own digest folded once.
  EXPECT_EQ(got->Walked, 1);
  EXPECT_EQ(got->Chain, ChainDigest(fixture::kChainDigest, kScope, last, at.transitionId).value());
}

TEST_P(Reconstruct, ScopeMustBeAnIdentifier) {
  ScriptedBackend backend;
  auto got =
      delivery::Reconstruct(Store(backend), Context(), "Not A Scope", nullptr, nullptr, std::nullopt, 0, GetParam());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "reconstruct scope \"Not A Scope\" is not a canonical identifier");
  // A malformed scope is a caller's mistake and not a state of the ledger, so the error carries no
  // anomaly, and the backend must not have been touched.
  EXPECT_EQ(FrozenAnomaly(got.error()), Anomaly::kNone);
  EXPECT_TRUE(backend.Calls().empty());
}

// The keys a proven generation is read from: its slot, its transition and
// the transition's attestation, its children, its snapshot and the
// snapshot's attestation, in the active epoch.
std::set<std::string> keysOf(const ChainGeneration& g) {
  // Only the active epoch's attestation keys are listed. For a chain signed in another epoch these
  // keys would not be the ones read.
  const std::string& epoch = trust().active.epoch;
  std::set<std::string> keys = {
      slotKey(g.transition.spec.generation),
      objectKey("StateTransition", g.transitionId),
      AttestationKey({"StateTransition", g.transitionId}, "controller", epoch).value(),
      objectKey("StateSnapshot", g.snapshotId),
      AttestationKey({"StateSnapshot", g.snapshotId}, "controller", epoch).value(),
  };
  // Children are stored under the kind and identity the transition names, so the set follows the
  // transition's list and not the fixture's.
  for (const RecordRef& ref : g.transition.spec.records) keys.insert(objectKey(ref.kind, ref.identity));
  return keys;
}

// One damage at the first, a middle or the last generation of a chain of
// five gives the same answer on 1, 2 and 8 threads, also when every other
// generation has been read before the damaged one's first read returns, so
// its proof is the last to finish.
TEST(ReconstructAhead, TheFirstAnomalyInChainOrderWins) {
  // Work ahead may find an anomaly at any moment, but the answer must follow chain order. For each
  // damage the expected text is fixed once, and every number of threads is held to it.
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
      // At generation 0 the fixture is given "genesis" in any case; that damage is written by hand
      // further down, since a generation 0 with another parent is no valid record.
      const bool wrong = c.damage == Damage::kWrongParent && g == c.at && g > 0;
      gens.push_back(fixture::chainGeneration(kScope, g, wrong ? fixture::kChainParent : parent, active()));
      // Later generations name the damaged one by its real id, so one link is broken and the rest
      // of the chain still fits together.
      parent = gens.back().transitionId;
    }
    ChainGeneration& damaged = gens[c.at];
    if (c.damage == Damage::kBadSignature) {
      std::string& signature = damaged.attestations[0].spec.signature;
      // Done before the generation is stored. The transition's id does not change, because the
      // signature belongs to the attestation and not to the transition.
      signature[0] = signature[0] == '0' ? '1' : '0';
    }
    ScriptedBackend backend;
    for (const ChainGeneration& g : gens) {
      // The address tells which element is the damaged one; damaged is a reference into gens,
      // which must not grow or move after this reference is taken.
      if (&g == &damaged && c.damage == Damage::kMissingSnapshot) {
        place(Store(backend), g, true, false);
      } else if (&g == &damaged && c.damage == Damage::kWrongParent && c.at == 0) {
        continue;  // stored by hand below
      } else {
        commitAll(Store(backend), {g});
      }
    }
    // The helpers' assertions end only the helpers, so a failed commit is caught here before any
    // expectation is built on it.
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
        // A well-formed digest that no record has. The slot already holds the generation's own
        // transition, so the second append makes the fork, and the IDs are read back for the text.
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
          // The id is recomputed from the edited bytes, so the stored record matches its key.
          // Otherwise the read would fail for a wrong digest and not for the parent it names.
          const std::string id = Sha256Hex(bytes);
          ASSERT_TRUE(backend.Append(Context(), objectKey("StateTransition", id), bytes));
          ASSERT_TRUE(backend.Append(Context(), slotKey(0), id));
          // Corrupt and not missing-parent: the record is refused while being decoded, before
          // there is a parent to compare with the chain head.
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

    // The damaged generation's own keys are left out. Its slot is held until everything in this
    // set has been read, and it could not wait for keys that are read only after its slot.
    std::set<std::string> others;
    for (const ChainGeneration& g : gens) {
      if (&g != &damaged) others.merge(keysOf(g));
    }
    // Holding is tried only with two threads or more. One thread reads in chain order, so a read
    // that waits for later generations would wait for itself.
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
      // The held runs are the hard ones: all other proofs are done when the damage is found, and
      // the text must still be the one a single thread gives.
      EXPECT_EQ(got.error().message(), want) << run;
    }
  }
}

// A chain frozen at generation 0 is not read to its end: the work ahead of
// the walk stays within its window and stops with the refusal.
TEST(ReconstructAhead, AFreezeEndsTheWorkAhead) {
  constexpr int kLength = 100;
  std::vector<ChainGeneration> gens = chain(kLength);
  // Generation 0 is the first to be refused, so whatever is read beyond it was read ahead.
  std::string& signature = gens[0].attestations[0].spec.signature;
  signature[0] = signature[0] == '0' ? '1' : '0';
  ScriptedBackend backend;
  commitAll(Store(backend), gens);
  const std::size_t before = backend.Calls().size();
  auto got = delivery::Reconstruct(Store(backend), Context(), kScope, nullptr, &verifier(), std::nullopt, 0, 8);
  ASSERT_FALSE(got);
  EXPECT_EQ(FrozenAnomaly(got.error()), Anomaly::kUnverifiable);
  const std::vector<std::string> calls = backend.Calls();
  // The log holds the operation and the key in one string. A set is enough, as the question is
  // which slots were read and not how often.
  const std::set<std::string> read(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
  int slotsRead = 0;
  for (int g = 0; g <= kLength; ++g) slotsRead += read.contains("read-versions " + slotKey(g)) ? 1 : 0;
  // Guards the check after it: if the logged text ever changed, no slot would match and a count of
  // 0 would pass as a small one.
  EXPECT_GE(slotsRead, 1);
  // FinishedProofsWaitingFillTheBudget counts on a window of four proofs a thread. Eight threads
  // then look 32 slots ahead, well below the 50 allowed here.
  EXPECT_LT(slotsRead, kLength / 2);
}

// Far above any wait below: a double that waits this long has been let
// down by the walk, and says so.
constexpr auto kLetDown = std::chrono::seconds(120);

// A backend over another whose reads a case disturbs, to see the walk's
// threads at work: a hook before each read (which may fail it, throw, or
// change the store), reads of some keys held until the read of another has
// begun, and one key whose read hands its first version and then waits
// until its reader stops it, checking its context between versions as a
// backend's read does. Records the threads that read.
class DisturbedBackend final : public backend::Backend {
 public:
  using Before = std::function<Status(const std::string& key, const Context& ctx)>;

  // Keeps a reference, so the target must outlive this object. Hook and keys are read by the
  // walk's threads without a lock and must be set before the walk starts.
  explicit DisturbedBackend(backend::Backend& target) : target_(target) {}
  // Runs on the reading thread, several at a time, without mu_ held. It may block or call the
  // backend beneath, and must guard any state it shares.
  Before before = [](const std::string&, const Context&) { return Status(); };
  std::string heldKey;                          // read only once waitedKey's read has begun
  std::string waitedKey;
  std::string stoppedKey;                       // handed a version at a time, held after the first

  Result<backend::VersionID> Append(const Context& ctx, std::string_view key, std::string_view value) override {
    return target_.Append(ctx, key, value);
  }
  void Close() override { target_.Close(); }
  Result<backend::Listing> List(const Context& ctx, std::string_view prefix) override {
    return target_.List(ctx, prefix);
  }

  // The path of each read: note the thread, wait if the key is held, run the hook, then hand over
  // the versions, all at once or, for stoppedKey, one at a time. The held key's read is let go by
  // begin(), which the read of waitedKey calls at a point that depends on how that read goes.
  Status VisitVersions(const Context& ctx, std::string_view key, backend::VersionVisitor& visit) override {
    const std::string k(key);
    {
      // Locked for this block only. The hook and the target's read may take long, and begin()
      // takes the same mutex, so holding it further would deadlock a thread with itself.
      std::unique_lock lock(mu_);
      readers_.insert(std::this_thread::get_id());
      // False only when the time ran out with begun_ still unset; a read of waitedKey that began
      // earlier lets this one pass at once. Failing turns a walk that never reads waitedKey into a
      // reported error and not a hang.
      if (k == heldKey && !changed_.wait_for(lock, kLetDown, [&] { return begun_; })) {
        return Fail(Errorf("held read of %s never let go", k));
      }
    }
    if (Status st = before(k, ctx); !st) {
      // A read the hook refused still counts as begun, or the held read would wait out its whole
      // limit for it.
      if (k == waitedKey) begin();
      return st;
    }
    if (k != stoppedKey) {
      Status st = target_.VisitVersions(ctx, key, visit);
      // Signalled after the versions were handed over, not before. The growing-chain cases rely on
      // this: slot 2 must have been read as empty before the read of slot 3 is let go and commits
      // generation 2.
      if (k == waitedKey) begin();
      return st;
    }
    struct Collect final : backend::VersionVisitor {
      std::vector<backend::Version> all;
      void Visit(backend::Version v) override { all.push_back(std::move(v)); }
    } collect;
    // Takes all versions from the target first, so they can then be handed to the real visitor at
    // a chosen pace.
    MORVAK_TRY(target_.VisitVersions(ctx, key, collect));
    for (std::size_t i = 0; i < collect.all.size(); ++i) {
      // The pause comes after the first version and before the second, so the key needs two
      // versions or more for the read to be held at all.
      if (i == 1) {
        // Here begin() means that the reader has its first version and is now waiting, so a freeze
        // released by it is sure to find this read under way.
        if (k == waitedKey) begin();
        // A cancelled context wakes no one: looked at every millisecond.
        const auto until = std::chrono::steady_clock::now() + kLetDown;
        // ctx.Err() tests true while the context is live, so the loop runs until cancellation or
        // the time limit.
        while (ctx.Err() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard lock(mu_);
        // True only if the loop ended by cancellation; running out of time leaves it false and the
        // test fails. The lock covers just this write, not the wait above it.
        stopped_ = !ctx.Err();
      }
      // Checked ahead of each version. Once the context is cancelled the second version is
      // refused, so the count of versions handed stays at 1.
      MORVAK_TRY(backend::checkContext(ctx, "read-versions", key));
      ++handed_;
      visit.Visit(std::move(collect.all[i]));
    }
    return {};
  }

  std::set<std::thread::id> readers() const {
    std::lock_guard lock(mu_);
    // A copy, so the caller can look through it without the lock.
    return readers_;
  }
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  int handed() const { return handed_; }

 private:
  // The read of waitedKey has begun (handed what it holds, or its first
  // version): the held reads go on.
  void begin() {
    // The flag is set under the mutex the waiters test it with, so a waiter cannot miss the signal
    // between its test and its sleep.
    std::lock_guard lock(mu_);
    begun_ = true;
    changed_.notify_all();
  }

  backend::Backend& target_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::thread::id> readers_;
  // Goes from false to true once and is never reset, so each run needs a DisturbedBackend of its
  // own.
  bool begun_ = false;
  bool stopped_ = false;
  // Atomic because it is raised outside mu_, in the middle of a read.
  std::atomic<int> handed_{0};
};

// Work ahead of the walk never decides its answer: a worker's read that
// fails for want of memory or descriptors, or throws, gives what one thread
// gives; a freeze stops a read ahead inside its key's versions; a slot
// filled between the walk's read of it and of the next one is read again,
// and the chain goes on, while a slot still empty is a gap. Each case on
// 1, 2 and 8 threads.
TEST(ReconstructAhead, WhatTheThreadsMeetIsNotTheAnswer) {
  constexpr int kLength = 6;
  const auto gens = chain(kLength);
  // Works on a copy, so gens stays intact for the expected ids and digests.
  auto badSignatureAt = [&](int at) {
    std::vector<ChainGeneration> g = gens;
    std::string& signature = g[at].attestations[0].spec.signature;
    signature[0] = signature[0] == '0' ? '1' : '0';
    return g;
  };
  const std::string snapshot2 = objectKey("StateSnapshot", gens[2].snapshotId);
  const std::string transition3 = objectKey("StateTransition", gens[3].transitionId);

  struct Case {
    std::string name;
    std::vector<ChainGeneration> stored;  // committed before the walk
    // Sets up the disturbance before the walk starts. It gets the walk's own thread, so reads
    // ahead can be told from the walk's, and the thread count, because holding one key for another
    // would block a lone thread for good.
    std::function<void(DisturbedBackend&, ScriptedBackend&, std::thread::id walker, int threads)> disturb;
    std::int64_t head = -1;  // -1: frozen with message
    std::string message;
  };
  // Reads on any thread but the walk's fail as a backend's do when the
  // process has run out of what a read needs.
  auto workersFail = [](std::string key, std::string why) {
    return [key, why](DisturbedBackend& d, ScriptedBackend&, std::thread::id walker, int) {
      d.before = [key, why, walker](const std::string& k, const Context&) -> Status {
        // Each read of this key by a worker fails, not only the first, so a run succeeds only if
        // the walk reads the key again on its own thread. With one thread the walker is the only
        // reader and nothing fails.
        if (k != key || std::this_thread::get_id() == walker) return {};
        return Fail(backend::Errorf("read-versions", k, Kind::kUnavailable, "reading versions: opendir %s: %s", k,
                                    why));
      };
    };
  };
  // The first read of slot 3, made only once slot 2 has been read, first
  // commits the given generations, as a writer growing the chain would.
  auto grows = [&](std::vector<int> committed) {
    // With {2, 3} the walk finds slot 2 empty, then slot 3 filled, reads slot 2 again, finds it
    // filled too and goes on to head 3. With {3} the second look at slot 2 still finds nothing,
    // and that is a gap at 2.
    return [&, committed](DisturbedBackend& d, ScriptedBackend& b, std::thread::id, int threads) {
      // A lone thread reads slot 2 before slot 3 anyway. With more threads slot 3 may be read
      // first, which would fill slot 2 before anyone had seen it empty.
      if (threads > 1) {
        d.heldKey = slotKey(3);
        d.waitedKey = slotKey(2);
      }
      // Shared through a pointer because std::function copies its target and a once_flag cannot be
      // copied; all copies must agree on whether the commit was made.
      auto once = std::make_shared<std::once_flag>();
      d.before = [&, committed, once](const std::string& k, const Context&) -> Status {
        if (k != slotKey(3)) return {};
        Status st;
        // Slot 3 may be read by a worker and again by the walk. call_once makes the later reader
        // wait until the commit is complete, so no read of slot 3 goes on while the chain is half
        // grown.
        std::call_once(*once, [&] {
          for (int g : committed) {
            // Written straight to the scripted backend, past the disturbed one, so the commit's
            // own reads do not run into this hook.
            auto outcome = fixture::commitGeneration(Store(b), gens[g]);
            if (!outcome) st = Fail(outcome.error());
          }
        });
        return st;
      };
    };
  };
  // The walk's own read of key fails once for why (with none, throws for
  // memory), on two threads or more, while the work ahead still holds
  // reads: as when the threads between them took what a read needs. With deferred, the proof of that key's
  // generation made ahead was refused by the byte budget (as a file's read
  // too large for it is), so the walk proves it in turn beside the work
  // ahead; generation 1 is proven only once that refusal was met, so the
  // walk has not reached it.
  auto walkerFailsOnce = [](std::string key, std::string why, std::string deferred) {
    return [key, why, deferred](DisturbedBackend& d, ScriptedBackend&, std::thread::id walker, int threads) {
      // The case is about reads that fail beside work ahead. One thread has none, so that run
      // stays undisturbed and still has to give the same answer.
      if (threads == 1) return;
      if (!deferred.empty()) {
        // Generation 1 cannot be proven until the deferred key's read has been met, so the walk
        // cannot arrive at generation 2 before its proof ahead was refused.
        d.heldKey = slotKey(1);
        d.waitedKey = deferred;
      }
      auto failed = std::make_shared<std::atomic<bool>>(false);
      d.before = [key, why, deferred, walker, failed](const std::string& k, const Context&) -> Status {
        if (std::this_thread::get_id() != walker) {
          // Asks the byte budget for three values of the largest size, and fails the read as a
          // file read does only if the budget says no. Only workers are charged; the walk's own
          // second proof goes through.
          if (k == deferred && !AdmitRead(3 * backend::kMaxValueBytes)) {
            return Fail(backend::Errorf("read-versions", k, Kind::kUnavailable, "reading versions: read %s: %s", k,
                                        "Cannot allocate memory"));
          }
          return {};
        }
        // exchange gives back the earlier value: false the first time, so that read fails, and
        // true from then on, so later reads pass. The key is compared first, so reads of other
        // keys do not use up the one failure.
        if (k != key || failed->exchange(true)) return {};
        // An exception takes another way out of the read than a failed status, and the walk must
        // treat both as a passing shortage.
        if (why.empty()) throw std::bad_alloc();
        return Fail(backend::Errorf("read-versions", k, Kind::kUnavailable, "reading versions: opendir %s: %s", k,
                                    why));
      };
    };
  };
  const std::string frozenAt4 =
      frozenText(4, "unverifiable",
                 Sprintf("attestation 0: attestation signature for StateTransition/%s does not verify",
                         gens[4].transitionId));
  const std::string frozenAt0 =
      frozenText(0, "unverifiable",
                 Sprintf("attestation 0: attestation signature for StateTransition/%s does not verify",
                         gens[0].transitionId));
  // Where the store itself is sound the expected head is the one an undisturbed walk finds: 5 for
  // the full chain, 3 once the chain has grown, and 1 in the last case, where slots 2 and 3 are
  // both empty. The frozen cases name the chain's own damage and never the failed read.
  const std::vector<Case> cases = {
      {"a worker's snapshot read out of memory", gens, workersFail(snapshot2, "Cannot allocate memory"), kLength - 1},
      {"a worker's slot read out of descriptors", gens, workersFail(slotKey(2), "Too many open files"), kLength - 1},
      {"a worker's read that throws for memory", gens,
       [&](DisturbedBackend& d, ScriptedBackend&, std::thread::id walker, int) {
         d.before = [&, walker](const std::string& k, const Context&) -> Status {
           // Thrown on workers only. The exception must not leave the worker's thread, as that
           // would end the process; the walk has to prove generation 3 itself.
           if (k == transition3 && std::this_thread::get_id() != walker) throw std::bad_alloc();
           return {};
         };
       },
       kLength - 1},
      {"a worker's read out of memory before the chain's first refusal", badSignatureAt(4),
       workersFail(snapshot2, "Cannot allocate memory"), -1, frozenAt4},
      {"a freeze stops a read ahead between its key's versions", badSignatureAt(0),
       [&](DisturbedBackend& d, ScriptedBackend& b, std::thread::id, int threads) {
         for (int v = 0; v < 63; ++v) {
           // The same bytes each time, so with the committed one the key has 64 versions that
           // converge. It is not damaged, just long enough to be interrupted between versions.
           ASSERT_TRUE(b.Append(Context(), snapshot2, EncodeRecord(&gens[2].snapshot).value().bytes));
         }
         d.stoppedKey = snapshot2;
         // Generation 0's proof waits until that read is under way.
         if (threads > 1) {
           d.heldKey = slotKey(0);
           d.waitedKey = snapshot2;
         }
       },
       -1, frozenAt0},
      {"a slot filled between the walk's reads of it and of the next", {gens[0], gens[1]}, grows({2, 3}), 3},
      {"a slot still empty when read again is a gap", {gens[0], gens[1]}, grows({3}), -1,
       frozenText(2, "generation-gap", "generation 2 is absent while 3 exists")},
      {"the walk's snapshot read out of memory once, beside the work ahead", gens,
       walkerFailsOnce(snapshot2, "Cannot allocate memory", snapshot2), kLength - 1},
      {"the walk's snapshot read throwing for memory once, beside the work ahead", gens,
       walkerFailsOnce(snapshot2, "", snapshot2), kLength - 1},
      {"the walk's slot read out of descriptors once, beside the work ahead", gens,
       walkerFailsOnce(slotKey(2), "Too many open files", snapshot2), kLength - 1},
      {"the empty slot's second read out of descriptors once", {gens[0], gens[1], gens[3]},
       walkerFailsOnce(slotKey(2), "Too many open files", ""), -1,
       frozenText(2, "generation-gap", "generation 2 is absent while 3 exists")},
      // Slot 3's proof ahead refused by the budget, so the walk reads it in
      // turn, beside the work ahead, once it found slot 2 empty.
      {"the read after an empty slot out of descriptors once, beside the work ahead", {gens[0], gens[1]},
       walkerFailsOnce(slotKey(3), "Too many open files", slotKey(3)), 1},
  };
  for (const Case& c : cases) {
    // A fresh store for each count, because some disturbances write to it: a chain grown in one
    // run would already be grown in the next.
    for (int threads : {1, 2, 8}) {
      const std::string run = Sprintf("%s, %d threads", c.name, threads);
      ScriptedBackend backend;
      commitAll(Store(backend), c.stored);
      DisturbedBackend disturbed(backend);
      // Reconstruct is called from this thread, so this thread's id is the walker's.
      c.disturb(disturbed, backend, std::this_thread::get_id(), threads);
      if (HasFatalFailure()) return;
      auto got = delivery::Reconstruct(Store(disturbed), Context(), kScope, nullptr, &verifier(), std::nullopt, 0,
                                       threads);
      if (c.head < 0) {
        ASSERT_FALSE(got) << run;
        EXPECT_EQ(got.error().message(), c.message) << run;
      } else {
        ASSERT_TRUE(got) << run << ": " << messageOf(got);
        EXPECT_EQ(got->Generation, c.head) << run;
        // These walks start at generation 0, so the number walked is one more than the head.
        EXPECT_EQ(got->Walked, c.head + 1) << run;
        EXPECT_EQ(got->Chain, chainThrough(gens, static_cast<std::size_t>(c.head))) << run;
      }
      // On one thread the walk freezes at generation 0 and never gets to the key, so there is
      // nothing to stop.
      if (!disturbed.stoppedKey.empty() && threads > 1) {
        EXPECT_TRUE(disturbed.stopped()) << run;
        // One version was handed before the pause, and cancellation came before the second. A
        // higher count would mean that the freeze did not reach the read.
        EXPECT_EQ(disturbed.handed(), 1) << run;
      }
    }
  }
}

// What the work ahead holds is counted until the walk takes it. With the
// walk's next proof held back before its first read, and each proof ahead
// charged 3 MiB for its snapshot (as a read of that size is), the proofs
// two threads finish and leave waiting fill the byte budget before the
// window of proofs fills: room for two more is missing once four wait, and
// the budget holds those four then.
TEST(ReconstructAhead, FinishedProofsWaitingFillTheBudget) {
  // Longer than the window of 4 * 2 = 8 proofs, so the chain's end is not what limits the work
  // ahead.
  constexpr int kLength = 12;
  constexpr int kThreads = 2;
  constexpr std::size_t kSnapshotBytes = std::size_t{3} << 20;
  const auto gens = chain(kLength);
  ScriptedBackend backend;
  commitAll(Store(backend), gens);
  std::set<std::string> snapshots;
  // Reads of these keys are the ones charged to the budget; slots, transitions and attestations
  // here add no charge of their own.
  for (const ChainGeneration& g : gens) snapshots.insert(objectKey("StateSnapshot", g.snapshotId));
  std::mutex mu;
  std::condition_variable changed;
  std::optional<std::size_t> filled;  // what the budget held when it first filled
  bool windowFull = false;            // the last proof of the window began
  SetAheadBudgetFilled([&](std::size_t held) {
    std::lock_guard lock(mu);
    // Keeps the first amount only. Once the walk moves on, proofs are taken and made again, and a
    // later wait may report another figure.
    if (!filled) filled = held;
    changed.notify_all();
  });
  const std::thread::id walker = std::this_thread::get_id();
  DisturbedBackend disturbed(backend);
  disturbed.before = [&](const std::string& k, const Context&) -> Status {
    std::unique_lock lock(mu);
    // The proof the walk needs next is held here until the budget or the window is full, so
    // nothing ahead is taken and finished proofs pile up. Waiting gives up the mutex, which the
    // other threads need to get through this same hook.
    if (k == slotKey(0)) {
      if (!changed.wait_for(lock, kLetDown, [&] { return filled || windowFull; })) {
        return Fail(Errorf("the work ahead never filled its budget or window"));
      }
      return {};
    }
    // With two threads this is slot 7, the last of the window. Its read lets go of slot 0 as well,
    // so if the budget fails to bind the test ends with a clear message and not by running out of
    // time.
    if (k == slotKey(4 * kThreads - 1)) {
      windowFull = true;
      changed.notify_all();
    }
    // The charge is made on the worker's own thread, within its read, so it is held with that
    // proof. The walk's reads are not charged, which leaves the figure to the work ahead.
    if (snapshots.contains(k) && std::this_thread::get_id() != walker && !AdmitRead(kSnapshotBytes)) {
      return Fail(backend::Errorf("read-versions", k, Kind::kUnavailable, "reading versions: read %s: %s", k,
                                  "Cannot allocate memory"));
    }
    return {};
  };
  auto got =
      delivery::Reconstruct(Store(disturbed), Context(), kScope, nullptr, &verifier(), std::nullopt, 0, kThreads);
  // The hook refers to locals of this test, so it is removed before any assertion can return
  // early. The walk has ended by now, as the setter requires.
  SetAheadBudgetFilled({});
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_EQ(got->Generation, kLength - 1);
  EXPECT_EQ(got->Chain, chainThrough(gens, kLength - 1));
  ASSERT_TRUE(filled.has_value()) << "the window of proofs filled first";
  // Four finished proofs of 3 MiB each: 12 MiB, or 12582912 bytes.
  EXPECT_EQ(*filled, 4 * kSnapshotBytes);
}

// One thread proves in turn on the caller's thread and starts none; N
// threads are N at work at once.
TEST(ReconstructAhead, StartsTheThreadsItIsGiven) {
  // At least as many generations as the largest thread count, so each thread has a slot of its own
  // to meet the others at.
  constexpr int kLength = 12;
  const auto gens = chain(kLength);
  for (int threads : {1, 3, 5}) {
    ScriptedBackend backend;
    commitAll(Store(backend), gens);
    // Each of the first `threads` slots is read only once all of them are
    // being read at once.
    std::mutex mu;
    std::condition_variable all;
    std::set<std::string> inside;
    // One thread has nobody to meet, so the condition holds from the start.
    bool met = threads == 1;
    DisturbedBackend counting(backend);
    counting.before = [&](const std::string& k, const Context&) -> Status {
      bool first = false;
      for (int g = 0; g < threads; ++g) first = first || k == slotKey(g);
      if (!first || threads == 1) return {};
      std::unique_lock lock(mu);
      // A set of keys, so a slot read twice does not count as two threads.
      inside.insert(k);
      if (static_cast<int>(inside.size()) == threads) met = true;
      all.notify_all();
      // Acts as a barrier: with 3 threads the reads of slots 0, 1 and 2 all wait here until the
      // third arrives. With fewer threads at work the wait times out, met stays false, and the
      // check after the walk fails.
      all.wait_for(lock, kLetDown, [&] { return met; });
      return {};
    };
    auto got =
        delivery::Reconstruct(Store(counting), Context(), kScope, nullptr, &verifier(), std::nullopt, 0, threads);
    ASSERT_TRUE(got) << threads << ": " << messageOf(got);
    EXPECT_EQ(got->Generation, kLength - 1) << threads;
    EXPECT_TRUE(met) << threads;
    const std::set<std::thread::id> readers = counting.readers();
    if (threads == 1) {
      EXPECT_EQ(readers, std::set<std::thread::id>{std::this_thread::get_id()});
    } else {
      // Exactly as many threads as asked for read the store, and the caller's is not among them:
      // in an undisturbed run the walk only takes proofs the workers made.
      EXPECT_EQ(static_cast<int>(readers.size()), threads);
      EXPECT_FALSE(readers.contains(std::this_thread::get_id()));
    }
  }
}

TEST(FrozenAnomaly, FindsTheFrozenScopeInTheChain) {
  // Without a cause the text ends after the anomaly's name, with no trailing colon.
  const Error frozen = FrozenScope{"prod", 4, Anomaly::kRollback, std::nullopt}.AsError();
  EXPECT_EQ(frozen.message(), "scope \"prod\" frozen at generation 4: rollback");
  // %w keeps the frozen scope inside the outer error, so the anomaly is still found after a caller
  // adds its own words.
  EXPECT_EQ(FrozenAnomaly(Errorf("state verify: %w", frozen)), Anomaly::kRollback);
  EXPECT_EQ(FrozenAnomaly(Errorf("plain")), Anomaly::kNone);
  // An error that is no freeze gives kNone, whose name is empty, so the name can be printed
  // without asking first.
  EXPECT_EQ(AnomalyName(FrozenAnomaly(Errorf("plain"))), "");
  EXPECT_EQ(AnomalyName(Anomaly::kIncompatibleRecord), "incompatible-record");
}

// The generation travels with the frozen scope as a value: a text that
// only reads like one carries none.
TEST(FrozenGeneration, IsTheFrozenScopesOwn) {
  // The cause mentions generation 6 on purpose: the answer must come from the frozen scope's
  // value, 12345, and not from a number in the text.
  const Error frozen = FrozenScope{"prod", 12345, Anomaly::kUnverifiable, Errorf("at generation 6")}.AsError();
  EXPECT_EQ(FrozenGeneration(Errorf("state verify: %w", frozen)), 12345);
  // Generation 0 is a real answer and must stay distinct from the empty result for an error that
  // carries none.
  EXPECT_EQ(FrozenGeneration(FrozenScope{"prod", 0, Anomaly::kCorrupt, std::nullopt}.AsError()), 0);
  EXPECT_EQ(FrozenGeneration(Errorf("scope \"prod\" frozen at generation 7: corrupt")), std::nullopt);
}

// The slot must hold a single converging checkpoint that names the scope and generation it is
// filed under. Each case breaks one of these, and the storage kind tells an empty slot, a bad
// occupant and two differing occupants apart.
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
         // A valid checkpoint of generation 2 filed under generation 1's key. It decodes without
         // fault, so only the comparison with the slot can refuse it.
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
         // Two valid checkpoints in one slot, neither to be preferred, so a conflict and not
         // corruption. The append order fixes which version the text names first.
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
  // Stored without an attestation and still returned: this read proves the slot and its contents
  // only. Whoever attested the checkpoint is judged elsewhere, as the unattested checkpoint in
  // DamagedChainsFreeze shows.
  storeCheckpoint(backend, good, false);
  auto got = ReadCheckpoint(Store(backend), Context(), kScope, 1);
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_EQ(RecordIdentityOf(*got).value(), RecordIdentityOf(good).value());
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
