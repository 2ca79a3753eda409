/*
 * Runs commits and slot reads against a scripted backend and checks both the returned outcome and
 * the keys left behind. Chains come from the fixture; a test alters its own copy, commits it and
 * looks at what was stored. Which keys a refused commit left shows how far it got, and so pins the
 * write order of snapshot, children, attestations, transition and slot. The two table tests also
 * compare whole error texts, so rewording a message in the code under test means changing it here
 * too.
 */
#include "delivery/ledger/slots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "delivery/records/key.h"
#include "delivery/records/trust.h"
#include "platform/format.h"
#include "testsupport/chain_fixture.h"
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
using testsupport::messageOf;
using testsupport::ScriptedBackend;
using testsupport::storageKind;

const std::string kScope = fixture::kChainScope;

// Built once on first use and shared, so the chains, the bound signer and the verifier in these
// tests agree on the same epochs and keys.
const fixture::SeedTrust& trust() {
  static const fixture::SeedTrust t({"controller"});
  return t;
}

// Returns a new vector on each call, so a test may change its generations without affecting
// another test.
std::vector<ChainGeneration> chain(int n) { return fixture::chainOf(kScope, n, fixture::activeSigning(trust())); }

// value() needs a valid generation. The out-of-range case below therefore passes its generation
// straight to the read and does not build a key here.
std::string slotKey(std::int64_t g) { return TransitionSlotKey(kScope, g).value(); }
std::string objectKey(std::string_view kind, const std::string& id) {
  return ObjectKey(RecordRef{std::string(kind), id}).value();
}

// Counts by the text at the start of each logged call; reads in the log are passed over.
int appendsIn(const std::vector<std::string>& calls) {
  int n = 0;
  for (const std::string& c : calls) n += c.starts_with("append ") ? 1 : 0;
  return n;
}

// Everything generation g's commit names reads back from store as it was
// committed.
void ExpectStored(const Store& store, const ChainGeneration& g, const std::string& name) {
  auto transition = store.GetRecord(Context(), "StateTransition", g.transitionId);
  EXPECT_TRUE(transition) << name << ": " << messageOf(transition);
  auto snapshot = store.GetRecord(Context(), "StateSnapshot", g.snapshotId);
  EXPECT_TRUE(snapshot) << name << ": " << messageOf(snapshot);
  for (const DeliveryRun& child : g.children) {
    auto got = store.GetRecord(Context(), "DeliveryRun", RecordIdentityOf(child).value());
    EXPECT_TRUE(got) << name << ": " << messageOf(got);
  }
  for (const Attestation& a : g.attestations) {
    auto got = store.GetAttestation(Context(), "StateTransition", g.transitionId, a.spec.role, a.spec.epoch);
    // ASSERT because the next line dereferences got. It leaves only this helper, so the calling
    // test carries on after the failure.
    ASSERT_TRUE(got) << name << ": " << messageOf(got);
    // The lookup goes by role and epoch, which do not identify the signature, so the signature is
    // compared as well.
    EXPECT_EQ(got->spec.signature, a.spec.signature) << name;
  }
}

TEST(CommitTransition, FillsTheSlotWithTheTransitionIdentity) {
  ScriptedBackend backend;
  const Store store(backend);
  const auto gens = chain(2);
  for (const ChainGeneration& g : gens) {
    const std::string name = Sprintf("generation %d", g.transition.spec.generation);
    auto outcome = fixture::commitGeneration(store, g);
    ASSERT_TRUE(outcome) << name << ": " << messageOf(outcome);
    // Appended says this call wrote the slot, Converged that the slot names this transition. A
    // first commit gives both, while a repeat gives only the second.
    EXPECT_TRUE(outcome->Appended) << name;
    EXPECT_TRUE(outcome->Converged) << name;
    EXPECT_EQ(outcome->Occupant, g.transitionId) << name;
    EXPECT_FALSE(outcome->Conflict) << name;

    // Exactly the 64 characters, no line end.
    auto slot = backend.ReadVersions(Context(), slotKey(g.transition.spec.generation));
    // Reads the raw bytes from the backend, past the slot-reading code, so a fault shared by
    // writer and reader would still show.
    ASSERT_TRUE(slot) << name << ": " << messageOf(slot);
    ASSERT_EQ(slot->Versions.size(), 1u) << name;
    EXPECT_EQ(slot->Versions[0].Bytes, g.transitionId) << name;
    EXPECT_EQ(slot->Versions[0].Bytes.size(), 64u) << name;

    auto read = ReadTransitionSlot(store, Context(), kScope, g.transition.spec.generation);
    ASSERT_TRUE(read) << name << ": " << messageOf(read);
    EXPECT_EQ(RecordIdentityOf(*read).value(), g.transitionId) << name;
    ExpectStored(store, g, name);
  }
}

TEST(CommitTransition, RepeatingACommitStoresNothingNew) {
  ScriptedBackend backend;
  const Store store(backend);
  // Generation 1 is committed with no generation 0 in the store. That works because the commit
  // does not look at the parent.
  const ChainGeneration g = chain(2)[1];
  ASSERT_TRUE(fixture::commitGeneration(store, g));
  // Marks the end of the first commit's calls, so that the count below covers the second commit
  // alone.
  const std::size_t before = backend.Calls().size();
  auto again = fixture::commitGeneration(store, g);
  ASSERT_TRUE(again) << messageOf(again);
  EXPECT_FALSE(again->Appended);
  EXPECT_TRUE(again->Converged);
  EXPECT_EQ(again->Occupant, g.transitionId);
  const std::vector<std::string> calls = backend.Calls();
  // The repeat may read as much as it needs, but it must not append, neither for the records nor
  // for the slot.
  EXPECT_EQ(appendsIn({calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()}), 0);
}

TEST(CommitTransition, AnotherTransitionForAFilledGenerationForks) {
  ScriptedBackend backend;
  const Store store(backend);
  const auto gens = chain(2);
  ASSERT_TRUE(fixture::commitGeneration(store, gens[1]));

  // Same generation and parent, another child.
  ChainGeneration other = gens[1];
  other.children[0].spec.source = std::string(40, '9');
  // Changing the child changes its identity. Without resealing, the transition would still name
  // the old child, and the commit would stop at the missing reference before it reached the slot.
  fixture::reseal(other, fixture::activeSigning(trust()));
  ASSERT_NE(other.transitionId, gens[1].transitionId);

  auto outcome = fixture::commitGeneration(store, other);
  // The commit returns a value although the slot has forked; the conflict is found only through
  // Refused(). A caller that tests the Result alone would miss it.
  ASSERT_TRUE(outcome) << messageOf(outcome);
  EXPECT_FALSE(outcome->Appended);
  EXPECT_FALSE(outcome->Converged);
  // A forked slot reports this fixed text as its occupant and neither of the two identities, so
  // the outcome favours no side.
  EXPECT_EQ(outcome->Occupant, "divergent version set");
  Status refused = outcome->Refused();
  ASSERT_FALSE(refused);
  EXPECT_EQ(storageKind(refused.error()), "conflict");
  // The slot is appended last, so the transition that forked it has all its records stored by
  // then.
  ExpectStored(store, other, "the second transition");

  // Reading twice shows that the conflict stays: the first read neither repairs the slot nor picks
  // a winner.
  for (int read = 0; read < 2; ++read) {
    auto slot = ReadTransitionSlot(store, Context(), kScope, 1);
    ASSERT_FALSE(slot) << "read " << read;
    EXPECT_EQ(storageKind(slot.error()), "conflict") << "read " << read << ": " << slot.error().message();
  }
}

// An empty signing set gives a generation with no attestations. The commit stores those it is
// given and does not demand a role, so an empty span passes.
TEST(CommitTransition, NoAttestationsIsAccepted) {
  ScriptedBackend backend;
  const Store store(backend);
  const auto gens = fixture::chainOf(kScope, 1, {});
  ASSERT_TRUE(gens[0].attestations.empty());
  auto outcome = fixture::commitGeneration(store, gens[0]);
  ASSERT_TRUE(outcome) << messageOf(outcome);
  EXPECT_TRUE(outcome->Converged);
}

// One refused commit: what it is given, its exact error, and what must and
// must not be stored afterwards.
struct RefusalCase {
  std::string name = {};
  // Runs on a copy of the base generation and on a new backend, before the commit. It can spoil
  // the input, plant stored versions or script failures.
  std::function<void(ChainGeneration&, ScriptedBackend&)> change = {};
  // A function, because the expected text contains identities taken from the generation after
  // change has run.
  std::function<std::string(const ChainGeneration&)> error = {};
  std::string kind = {};  // the error's storage kind, if any
  std::function<std::vector<std::string>(const ChainGeneration&)> kept = {};  // keys now stored
  // Keys whose read must fail afterwards. They mark the first step the commit should not have
  // reached, or the key of the thing it refused.
  std::function<std::vector<std::string>(const ChainGeneration&)> absent = {};
  bool bound = false;  // through a store bound to the active signer
};

TEST(CommitTransition, Refusals) {
  const auto gens = chain(2);
  // Generation 1 is used so that generation 0 can supply a real snapshot that is the wrong one.
  const ChainGeneration base = gens[1];
  const std::string epoch = trust().active.epoch;
  auto snapshotKey = [](const ChainGeneration& g) { return objectKey("StateSnapshot", g.snapshotId); };
  auto transitionKey = [](const ChainGeneration& g) { return objectKey("StateTransition", g.transitionId); };
  auto childKey = [](const DeliveryRun& r) { return objectKey("DeliveryRun", RecordIdentityOf(r).value()); };
  // A run for the same scope and generation that differs in its source, so each character gives a
  // distinct child identity.
  auto extra = [](char c) {
    DeliveryRun r = fixture::chainRun(kScope, 1);
    r.spec.source = std::string(40, c);
    return r;
  };
  const std::vector<RefusalCase> cases = {
      {.name = "transition breaks its rules",
       .change = [](ChainGeneration& g, ScriptedBackend&) { g.transition.spec.generation = -1; },
       .error = [](const ChainGeneration&) { return std::string("state transition generation -1 is outside the safe range"); },
       .kept = [](const ChainGeneration&) { return std::vector<std::string>{}; },
       .absent = [&](const ChainGeneration& g) { return std::vector<std::string>{snapshotKey(g)}; }},
      {.name = "snapshot object key divergent",
       .change =
           [&](ChainGeneration& g, ScriptedBackend& b) {
             // The planted v0 holds other bytes than the snapshot, so the commit's own append
             // lands beside it as v000000000001. The two versions do not converge, and the commit
             // ends before any child is put.
             b.Put(snapshotKey(g), Version{"v0", "{\"other\":1}", false});
           },
       .error =
           [&](const ChainGeneration& g) {
             return Sprintf("read-versions %q: conflict: immutable versions %q and %q do not converge", snapshotKey(g),
                            "v0", "v000000000001");
           },
       .kind = "conflict",
       .kept = [](const ChainGeneration&) { return std::vector<std::string>{}; },
       .absent = [&](const ChainGeneration& g) { return std::vector<std::string>{childKey(g.children[0])}; }},
      {.name = "snapshot is not the one the transition names",
       .change = [&](ChainGeneration& g, ScriptedBackend&) { g.snapshot = gens[0].snapshot; },
       .error =
           [&](const ChainGeneration& g) {
             // The transition still names its own snapshot while generation 0's is supplied. The
             // put comes before the comparison, which is why the wrong snapshot is expected among
             // the kept keys.
             return Sprintf("transition names snapshot %s but was given %s", g.transition.spec.snapshot,
                            gens[0].snapshotId);
           },
       .kept = [&](const ChainGeneration&) { return std::vector<std::string>{snapshotKey(gens[0])}; },
       .absent = [&](const ChainGeneration& g) { return std::vector<std::string>{childKey(g.children[0])}; }},
      {.name = "referenced child not supplied",
       .change = [](ChainGeneration& g, ScriptedBackend&) { g.children.clear(); },
       .error =
           [](const ChainGeneration& g) {
             // No children are given, so the first reference in spec.records is the one reported.
             return Sprintf("referenced child DeliveryRun/%s was not supplied for durable storage",
                            g.transition.spec.records[0].identity);
           },
       .kept = [&](const ChainGeneration& g) { return std::vector<std::string>{snapshotKey(g)}; },
       .absent = [&](const ChainGeneration& g) { return std::vector<std::string>{transitionKey(g)}; }},
      {.name = "two children not referenced, the first given is named",
       .change =
           [&](ChainGeneration& g, ScriptedBackend&) {
             // The referenced child sits between two strangers. The check that every reference was
             // supplied therefore passes, and the reverse check is the one that fails.
             g.children = {extra('8'), g.children[0], extra('7')};
           },
       .error =
           [&](const ChainGeneration&) {
             return Sprintf("child DeliveryRun/%s is not referenced by the record being committed",
                            RecordIdentityOf(extra('8')).value());
           },
       .kept =
           [&](const ChainGeneration& g) {
             // All three children are expected, including the two strangers, because the
             // membership checks start only after the last child is put.
             return std::vector<std::string>{childKey(extra('8')), childKey(g.children[1]), childKey(extra('7'))};
           },
       .absent = [&](const ChainGeneration& g) { return std::vector<std::string>{transitionKey(g)}; }},
      {.name = "attestation of another record",
       .change =
           [](ChainGeneration& g, ScriptedBackend&) {
             // Placed after the transition's own attestation, so the loop stores that one first
             // and then refuses this one. The kept key below shows that the earlier write stays.
             g.attestations.push_back(g.snapshotAttestations[0]);
             g.snapshotAttestations.clear();
           },
       .error =
           [](const ChainGeneration& g) {
             return Sprintf("attestation covers StateSnapshot/%s, not StateTransition/%s", g.snapshotId,
                            g.transitionId);
           },
       .kept =
           [&](const ChainGeneration& g) {
             return std::vector<std::string>{
                 AttestationKey({"StateTransition", g.transitionId}, "controller", trust().active.epoch).value()};
           },
       .absent = [&](const ChainGeneration& g) { return std::vector<std::string>{transitionKey(g)}; }},
      {.name = "attestation from a retained epoch into a bound store",
       .change =
           [&](ChainGeneration& g, ScriptedBackend&) {
             // The attestation covers the right transition, so the commit's payload check passes;
             // the refusal comes from the store, which is bound to the active epoch's signer.
             g.attestations = {fixture::attest({"StateTransition", g.transitionId}, "controller",
                                               trust().retained.epoch,
                                               fixture::SeedTrust::retainedSeed("controller"), 1)};
           },
       .error =
           [&](const ChainGeneration&) {
             return Sprintf("attestation epoch %s is not the active trust epoch %s", trust().retained.epoch, epoch);
           },
       .kept = [&](const ChainGeneration& g) { return std::vector<std::string>{childKey(g.children[0])}; },
       .absent = [&](const ChainGeneration& g) { return std::vector<std::string>{transitionKey(g)}; },
       .bound = true},
      {.name = "backend fails the transition's append",
       .change =
           [](ChainGeneration&, ScriptedBackend& b) {
             // Snapshot, child and attestation go in first.
             for (int i = 0; i < 3; ++i) b.ScriptAppend({});
             // The fourth append must be the transition's. This relies on the generation having
             // one child and one attestation; a fixture with more of either would move the failure
             // to an earlier step.
             b.ScriptAppend({ScriptedBackend::AppendAnswer::Mode::kFail, Kind::kUnavailable, "disk gone"});
           },
       .error =
           [&](const ChainGeneration& g) {
             return Sprintf("append %q: unavailable: disk gone", transitionKey(g));
           },
       .kind = "unavailable",
       .kept = [&](const ChainGeneration& g) { return std::vector<std::string>{childKey(g.children[0])}; },
       .absent = [&](const ChainGeneration& g) { return std::vector<std::string>{transitionKey(g)}; }},
  };
  for (const RefusalCase& c : cases) {
    // A new backend for each case, so keys stored by one refusal cannot satisfy or spoil the
    // checks of the next.
    ScriptedBackend backend;
    Store store(backend);
    // Declared outside the if because the bound store is given its address and is used until the
    // end of the round.
    fixture::SeedSigner signer = trust().activeSigner();
    if (c.bound) store = store.BindSigner(&signer, NewVerifier(trust().bundle).value()).value();
    ChainGeneration g = base;
    c.change(g, backend);
    // Collected after change has run, since a case may clear or replace the children.
    const std::vector<const Record*> children = g.childRecords();
    auto outcome = CommitTransition(store, Context(), g.transition, g.snapshot, children, g.attestations);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().message(), c.error(g)) << c.name;
    // An empty kind stands for an error with no storage kind, such as a failed membership check.
    EXPECT_EQ(storageKind(outcome.error()), c.kind) << c.name;
    for (const std::string& key : c.kept(g)) {
      EXPECT_TRUE(backend.ReadVersions(Context(), key)) << c.name << ": " << key << " is not stored";
    }
    for (const std::string& key : c.absent(g)) {
      auto got = backend.ReadVersions(Context(), key);
      EXPECT_FALSE(got) << c.name << ": " << key << " is stored";
    }
    // Holds for every case in the table: whatever step refused the commit, slot 1 must still have
    // nothing to read.
    auto slot = backend.ReadVersions(Context(), slotKey(1));
    EXPECT_FALSE(slot) << c.name << ": the slot was filled";
  }
}

TEST(ReadTransitionSlot, ProvesTheOccupantBelongsToTheSlot) {
  const auto gens = chain(2);
  // 2^53 is 9007199254740992, one above the largest generation the key accepts.
  const std::int64_t tooLarge = std::int64_t{1} << 53;
  // setup prepares the backend, then the slot for generation is read; kind and error are what that
  // read must report, with kind empty when the failure is not a storage one.
  struct Case {
    std::string name;
    std::function<void(ScriptedBackend&)> setup;
    std::int64_t generation;
    std::string kind;
    std::string error;
  };
  // Appends raw bytes to the slot without a commit, so a slot can name a missing record or hold a
  // malformed occupant. Both values are captured by copy because the returned function runs after
  // this call has ended.
  auto putSlot = [](std::int64_t g, std::string bytes) {
    return [g, bytes](ScriptedBackend& b) { (void)b.Append(Context(), slotKey(g), bytes); };
  };
  const std::vector<Case> cases = {
      {"empty slot", [](ScriptedBackend&) {}, 1, "absent",
       Sprintf("read-versions %q: absent: key has no versions", slotKey(1))},
      {"transition record missing", putSlot(1, gens[1].transitionId), 1, "absent",
       Sprintf("read-versions %q: absent: key has no versions", objectKey("StateTransition", gens[1].transitionId))},
      {"occupant not a digest", putSlot(1, gens[1].transitionId + "\n"), 1, "corrupt",
       Sprintf("get %q: corrupt: slot occupant %q is not a full nonzero lowercase SHA-256 digest", slotKey(1),
               gens[1].transitionId + "\n")},
      {"divergent slot",
       [&](ScriptedBackend& b) {
         (void)b.Append(Context(), slotKey(1), gens[1].transitionId);
         (void)b.Append(Context(), slotKey(1), gens[0].transitionId);
       },
       1, "conflict",
       Sprintf("read-versions %q: conflict: immutable versions %q and %q do not converge", slotKey(1), "v000000000001",
               "v000000000002")},
      {"transition of another generation",
       [&](ScriptedBackend& b) {
         // A full commit stores the record and fills slot 1, and the same identity is then
         // appended to slot 2. The occupant is well formed and its record reads back, so only the
         // comparison of claimed generation 1 with requested generation 2 can fail.
         ASSERT_TRUE(fixture::commitGeneration(Store(b), gens[1]));
         (void)b.Append(Context(), slotKey(2), gens[1].transitionId);
       },
       2, "corrupt", Sprintf("get %q: corrupt: transition claims prod/1", slotKey(2))},
      {"generation past the safe range", [](ScriptedBackend&) {}, tooLarge, "",
       "transition generation 9007199254740992 is outside the safe range"},
  };
  for (const Case& c : cases) {
    ScriptedBackend backend;
    c.setup(backend);
    // Taken after setup, so the appends that prepared the case are not counted as reads.
    const std::size_t before = backend.Calls().size();
    auto got = ReadTransitionSlot(Store(backend), Context(), kScope, c.generation);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(storageKind(got.error()), c.kind) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // The generation is refused while the key is being built, so the backend must see no call at
    // all. The other cases do have to read the slot.
    if (c.generation == tooLarge) {
      EXPECT_EQ(backend.Calls().size(), before) << c.name << ": the store was read";
    }
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
