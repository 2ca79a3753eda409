/*
 * Runs ImportGenesis against a file-system double held in memory, a backend with scripted answers
 * and a real versioned bucket, and checks both the answer and what was written. A GenesisWorld
 * supplies the candidate, its records, trust and signers, together with the records the import
 * should produce, so expected keys and identities come from the fixture and not from the result
 * under test. LocalWorld places a recorder between the store and the local backend: the recorder
 * shows which keys were appended, while the double's call log shows which file-system calls
 * changed anything. Tests clear those logs after their set-up and before the import they measure.
 * The refusal tests demand an exact message, no write and no signature, which together fix the
 * order slot, checks, signatures, writes.
 */
#include "delivery/ledger/genesis_import.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "delivery/backend/local.h"
#include "delivery/backend/s3.h"
#include "delivery/ledger/reconstruct.h"
#include "delivery/ledger/slots.h"
#include "delivery/ledger/state_chain.h"
#include "delivery/records/digest.h"
#include "delivery/records/key.h"
#include "testsupport/genesis_fixture.h"
#include "testsupport/memory_store_filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/recording_backend.h"
#include "testsupport/s3_peers.h"
#include "testsupport/scripted_backend.h"
#include "testsupport/storage_kind.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using fixture::GenesisWorld;
using fixture::SeedSigner;
using fixture::SeedTrust;
using testsupport::MemoryStoreFileSystem;
using testsupport::messageOf;
using testsupport::RecordingBackend;
using testsupport::ScriptedBackend;
using testsupport::storageKind;

using Op = MemoryStoreFileSystem::Op;

// The expected keys come from the library's own key functions, so these tests hold which keys are
// written, not how a key is spelled. A change of the key layout passes through them unnoticed.
std::string objectKey(std::string_view kind, const std::string& id) {
  return ObjectKey(RecordRef{std::string(kind), id}).value();
}
// The epoch is part of the key: one role's attestations of one record under the active and the
// retained epoch have different keys, so an expected set must name the epoch it means.
std::string attestationKey(std::string_view kind, const std::string& id, std::string_view role,
                           const std::string& epoch) {
  return AttestationKey(RecordRef{std::string(kind), id}, role, epoch).value();
}

// The calls of the crash double that change what it holds.
std::vector<std::string> writeCalls(const MemoryStoreFileSystem& fs) {
  std::vector<std::string> out;
  for (const auto& call : fs.Calls()) {
    // The filter excludes the reading operations instead of listing the writing ones. An operation
    // newly added to the double therefore counts as a write until it is named here, which makes a
    // no-write test fail loudly and not pass by oversight.
    if (call.op != Op::kList && call.op != Op::kRead && call.op != Op::kWorkingDirectory) {
      out.push_back(std::string(MemoryStoreFileSystem::Name(call.op)) + " " + call.path);
    }
  }
  return out;
}

// A local store over the crash double, each write of it recorded.
struct LocalWorld {
  // The order of these members matters. The backend is opened over fs and the recorder is built
  // over the backend; members are destroyed in reverse order, so the recorder goes first and fs
  // last.
  MemoryStoreFileSystem fs;
  std::unique_ptr<backend::Local> local;
  std::unique_ptr<RecordingBackend> recording;

  LocalWorld() {
    fs.PutDir("/store");
    local = backend::OpenLocal(fs, "/store").value();
    recording = std::make_unique<RecordingBackend>(*local);
    // Drops whatever calls opening the backend made, so that call indexes and writeCalls start at
    // the first call a test causes.
    fs.ClearCalls();
  }
  // Every Store made here goes through the same recorder, so appends by several imports in one
  // test gather in one log until it is cleared.
  Store store() const { return Store(*recording); }
};

// Three stages share one store and need their order: the first import fills generation 0, the same
// import repeated must converge on it, and two other candidates must then be refused by it.
TEST(ImportGenesis, StoresExactlyTheListedKeysAndGenerationZeroReconstructs) {
  const GenesisWorld w;
  LocalWorld world;
  SeedSigner signer = w.trust.activeSigner();
  const Store store = world.store();

  auto got = ImportGenesis(Context(), store, w.attestations, w.input(&signer));
  ASSERT_TRUE(got) << messageOf(got);
  // One signature is for the snapshot and one for the transition. The candidate's own attestations
  // arrive ready made in w.attestations and cost this signer nothing.
  EXPECT_EQ(signer.signCalls(), 2);

  const StateSnapshot snapshot = w.expectedSnapshot();
  const std::string snapshotId = RecordIdentityOf(snapshot).value();
  const std::string transitionId = RecordIdentityOf(w.expectedTransition()).value();
  const Checkpoint checkpoint = w.expectedCheckpoint();
  const std::string chain = checkpoint.spec.chain;
  const std::string checkpointId = RecordIdentityOf(checkpoint).value();

  EXPECT_EQ(got->apiVersion, "morvak/v1alpha2");
  EXPECT_EQ(got->kind, "Genesis");
  EXPECT_EQ(got->spec.scope, "prod");
  EXPECT_EQ(got->spec.candidate, w.candidateRef());
  EXPECT_EQ(got->spec.transition, (RecordRef{"StateTransition", transitionId}));
  EXPECT_EQ(got->spec.checkpoint, (RecordRef{"Checkpoint", checkpointId}));

  const std::string& epoch = w.trust.active.epoch;
  // Six records, four attestations and the generation-0 slot make eleven keys; the seeds of the
  // fixture are added below. The comparison is for equality, so an extra key fails the test just
  // as a missing one does.
  std::set<std::string> want = {
      objectKey("GenesisCandidate", w.candidateId),
      objectKey("DeliveryPolicy", RecordIdentityOf(w.policy).value()),
      objectKey("TrustBundle", RecordIdentityOf(w.trust.bundle).value()),
      objectKey("StateSnapshot", snapshotId),
      objectKey("StateTransition", transitionId),
      objectKey("Checkpoint", checkpointId),
      attestationKey("GenesisCandidate", w.candidateId, "planner", epoch),
      attestationKey("GenesisCandidate", w.candidateId, "plan-signer", epoch),
      attestationKey("StateSnapshot", snapshotId, "controller", epoch),
      attestationKey("StateTransition", transitionId, "controller", epoch),
      TransitionSlotKey("prod", 0).value(),
  };
  for (const auto& o : w.observations) want.insert(objectKey("Observation", RecordIdentityOf(o).value()));
  for (const auto& a : w.artifacts) want.insert(objectKey("TrustedArtifact", RecordIdentityOf(a).value()));
  EXPECT_EQ(world.recording->AppendedKeys(), want);
  // A set hides a key appended twice, so the length of the append log is compared as well: with
  // every key present, equal counts leave no room for a repeat.
  EXPECT_EQ(world.recording->Appended().size(), want.size()) << "each key written once";

  auto stored = store.GetRecord(Context(), "StateSnapshot", snapshotId);
  ASSERT_TRUE(stored) << messageOf(stored);
  // The first dereference opens the result, the second the record it points to. The downcast
  // relies on the kind asked for in GetRecord, so that string and this type must change together.
  EXPECT_EQ(static_cast<const StateSnapshot&>(**stored), snapshot);
  auto storedCheckpoint = store.GetRecord(Context(), "Checkpoint", checkpointId);
  ASSERT_TRUE(storedCheckpoint) << messageOf(storedCheckpoint);
  // The import stores the checkpoint as a record only. Reading a checkpoint through generation 0
  // must still answer absent, which agrees with the expected keys above holding no checkpoint
  // slot.
  auto slot = ReadCheckpoint(store, Context(), "prod", 0);
  ASSERT_FALSE(slot);
  EXPECT_EQ(storageKind(slot.error()), "absent") << slot.error().message();

  // Reading the head back with the verifier shows that the stored pieces prove one another under
  // the trust, which the list of keys alone does not.
  auto head = Reconstruct(store, Context(), "prod", nullptr, &w.verifier, std::nullopt, 0);
  ASSERT_TRUE(head) << messageOf(head);
  EXPECT_EQ(head->Generation, 0);
  EXPECT_EQ(head->Transition, transitionId);
  EXPECT_EQ(head->Chain, chain);
  EXPECT_EQ(head->Snapshot, snapshot);

  // The same import again finds its own generation 0: every write
  // converges on what is stored, and the answer is the first one.
  world.fs.ClearCalls();
  world.recording->Clear();
  // A new signer starts its own count. The two calls expected of it below show that a repeated
  // import signs again, although what it then appends is already stored.
  SeedSigner again = w.trust.activeSigner();
  auto second = ImportGenesis(Context(), store, w.attestations, w.input(&again));
  ASSERT_TRUE(second) << messageOf(second);
  EXPECT_EQ(second->spec, got->spec);
  // This looks below the recorder. The repeated import may still ask the backend for appends, but
  // none of them may change the file system.
  EXPECT_EQ(writeCalls(world.fs), std::vector<std::string>{});
  EXPECT_EQ(again.signCalls(), 2);

  // Another candidate's generation 0 is refused before anything is
  // written or signed.
  GenesisWorld other;
  // Another source gives the candidate another identity. Resealing renews its attestations to
  // match, so it is a sound candidate in itself and only the filled slot stands in its way.
  other.candidate.spec.source = std::string(40, 'e');
  other.reseal();
  world.fs.ClearCalls();
  SeedSigner refused = other.trust.activeSigner();
  EXPECT_EQ(messageOf(ImportGenesis(Context(), store, other.attestations, other.input(&refused))),
            "scope \"prod\" generation 0 is already occupied");
  // A candidate whose own head cannot be built committed nothing here
  // either: the same refusal, not its snapshot's.
  GenesisWorld unordered;
  // On an empty store this same swap is refused with the snapshot's ordering message, as a case of
  // EachCheckRefusesBeforeAnyWrite shows. Getting the slot's message here proves that the slot is
  // looked at before the candidate is found unbuildable.
  std::swap(unordered.candidate.spec.cursors[0], unordered.candidate.spec.cursors[1]);
  unordered.reseal();
  EXPECT_EQ(messageOf(ImportGenesis(Context(), store, unordered.attestations, unordered.input(&refused))),
            "scope \"prod\" generation 0 is already occupied");
  // The log was cleared once before both refusals and both used the same signer, so this check and
  // the next cover the two imports together.
  EXPECT_EQ(writeCalls(world.fs), std::vector<std::string>{});
  EXPECT_EQ(refused.signCalls(), 0);
}

// The 1-based index, among the calls of a whole import, of the first call
// that is wanted once after the first call naming key. Zero when none is.
std::size_t callAfter(const std::vector<MemoryStoreFileSystem::Call>& calls, const std::string& key,
                      const std::function<bool(const MemoryStoreFileSystem::Call&)>& wanted) {
  bool seen = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The test comes before seen is updated, so the call that first names the key is never itself
    // the answer. With the calls read K, list X, link K and writes wanted, the first sets seen,
    // the second is not wanted and the third returns 3. The answer counts from 1, and the wanted
    // call need not name the key unless the predicate asks for it.
    if (seen && wanted(calls[i])) return i + 1;
    // The slashes on both sides make the key match as whole path components with something below
    // it, so a longer key that merely begins or ends with this one does not count.
    seen = seen || calls[i].path.find("/" + key + "/") != std::string::npos;
  }
  return 0;
}

// A whole import is run once to learn at which call each step happens; each case then repeats it
// on a fresh double and cuts it at that call. This rests on an import making the same calls in the
// same order every time.
TEST(ImportGenesis, AnImportCutAfterItsCommitIsFinishedByRunningItAgain) {
  const GenesisWorld w;
  const std::string checkpointId = RecordIdentityOf(w.expectedCheckpoint()).value();
  const std::string checkpointKey = objectKey("Checkpoint", checkpointId);
  const std::string slotKey = TransitionSlotKey("prod", 0).value();
  std::vector<MemoryStoreFileSystem::Call> calls;
  Genesis first;
  {
    LocalWorld whole;
    SeedSigner signer = w.trust.activeSigner();
    auto got = ImportGenesis(Context(), whole.store(), w.attestations, w.input(&signer));
    ASSERT_TRUE(got) << messageOf(got);
    first = *got;
    // The log is taken from a world cleared after opening, and the cut runs below clear theirs at
    // the same point, so an index found here names the same call there.
    calls = whole.fs.Calls();
  }
  // The checkpoint's first write follows the read that finds it absent;
  // the slot's read-back follows its append.
  const std::size_t checkpointWrite = callAfter(calls, checkpointKey, [](const MemoryStoreFileSystem::Call& c) {
    return c.op != Op::kList && c.op != Op::kRead && c.op != Op::kWorkingDirectory;
  });
  const auto namesSlot = [&](const MemoryStoreFileSystem::Call& c) {
    return c.path.find("/" + slotKey + "/") != std::string::npos;
  };
  // Finds the first listing of the slot after its version was put in place. If call 40 links a
  // version into the slot and call 43 is the next listing that names it, the result is 43.
  // Listings before the link belong to the read that found the slot empty and are passed over.
  // Both link and rename count, since the local store may place a first version by either.
  std::size_t slotReadBack = 0;
  for (std::size_t i = 0, placed = 0; i < calls.size() && slotReadBack == 0; ++i) {
    if (namesSlot(calls[i]) && (calls[i].op == Op::kLink || calls[i].op == Op::kRename)) placed = 1;
    if (placed != 0 && namesSlot(calls[i]) && calls[i].op == Op::kList) slotReadBack = i + 1;
  }
  // Zero means the step was not found. Without these two checks a cut might never strike, and the
  // failure would point at the import and not at the search.
  ASSERT_GT(checkpointWrite, 0u);
  ASSERT_GT(slotReadBack, 0u);

  struct Case {
    std::string name;
    std::function<void(MemoryStoreFileSystem&)> cut;
    // True where the double must go through Crash before it is opened again, as after a loss of
    // power. In the other two cases a single call fails and the file system stays up.
    bool crash;
  };
  const Case cases[] = {
      {"the read-back of the slot append fails", [&](auto& fs) { fs.FailNth(slotReadBack, EIO); }, false},
      {"the disk is full at the checkpoint", [&](auto& fs) { fs.FailNth(checkpointWrite, ENOSPC); }, false},
      {"power is lost at the checkpoint", [&](auto& fs) { fs.PowerOffAt(checkpointWrite); }, true},
  };
  for (const Case& c : cases) {
    MemoryStoreFileSystem fs;
    fs.PutDir("/store");
    {
      auto local = backend::OpenLocal(fs, "/store");
      ASSERT_TRUE(local) << c.name;
      // Clear first, then arm the cut: the indexes count from the first call of the import, and
      // calls made while opening would shift them.
      fs.ClearCalls();
      c.cut(fs);
      SeedSigner signer = w.trust.activeSigner();
      // Each cut must surface as a failed import, even though generation 0 is already committed by
      // then. The caller learns that the import did not finish, not that nothing was stored.
      ASSERT_FALSE(ImportGenesis(Context(), Store(**local), w.attestations, w.input(&signer))) << c.name;
    }
    if (c.crash) fs.Crash();
    auto local = backend::OpenLocal(fs, "/store");
    ASSERT_TRUE(local) << c.name << ": " << messageOf(local);
    const Store store(**local);
    // Committed, with no checkpoint yet.
    auto slot = ReadTransitionSlot(store, Context(), "prod", 0);
    // This is the premise of the test: the slot reads back and the checkpoint is absent. A cut
    // landing before the commit would stop here instead of passing as an ordinary first import.
    ASSERT_TRUE(slot) << c.name << ": " << messageOf(slot);
    auto missing = store.GetRecord(Context(), "Checkpoint", checkpointId);
    ASSERT_FALSE(missing) << c.name;
    EXPECT_EQ(storageKind(missing.error()), "absent") << c.name << ": " << missing.error().message();

    SeedSigner signer = w.trust.activeSigner();
    auto again = ImportGenesis(Context(), store, w.attestations, w.input(&signer));
    ASSERT_TRUE(again) << c.name << ": " << messageOf(again);
    // The rerun must give the answer of the uncut import, so a caller cannot tell from the result
    // that the import had been interrupted.
    EXPECT_EQ(again->spec, first.spec) << c.name;
    EXPECT_EQ(signer.signCalls(), 2) << c.name;
    auto stored = store.GetRecord(Context(), "Checkpoint", checkpointId);
    ASSERT_TRUE(stored) << c.name << ": " << messageOf(stored);
    EXPECT_EQ(static_cast<const Checkpoint&>(**stored), w.expectedCheckpoint()) << c.name;
    auto head = Reconstruct(store, Context(), "prod", nullptr, &w.verifier, std::nullopt, 0);
    ASSERT_TRUE(head) << c.name << ": " << messageOf(head);
    EXPECT_EQ(head->Generation, 0) << c.name;
  }
}

// Generation 0 holding this import's transition is not enough to go on:
// the transition names neither the candidate nor its trust, so this
// candidate must be stored and the transition attested as controller under
// this import's trust, as only this import's own commit leaves them. A slot
// holding another transition refuses however much of this import is stored.
TEST(ImportGenesis, GoesOnPastGenerationZeroOnlyWhenThisImportCommittedIt) {
  const GenesisWorld w;
  const StateTransition transition = w.expectedTransition();
  const RecordRef transitionRef{"StateTransition", RecordIdentityOf(transition).value()};
  const std::string& epoch = w.trust.active.epoch;
  const char controllerSeed = SeedTrust::activeSeed("controller");
  const Attestation own = fixture::attest(transitionRef, "controller", epoch, controllerSeed, 1);
  Attestation wrongSignature = own;
  // Replaces the first character with one that surely differs from it: 0 becomes 1 and anything
  // else becomes 0. Writing a fixed character could leave the signature as it was and make the
  // case empty.
  wrongSignature.spec.signature[0] = wrongSignature.spec.signature[0] == '0' ? '1' : '0';
  // Signed by a key of no bundle of this import, naming the import's
  // controller key, and naming its own.
  const Attestation otherKey =
      fixture::attest(transitionRef, "controller", epoch, 60, fixture::keyFromSeed(controllerSeed, "controller").keyId, 1);
  const Attestation unknownKey = fixture::attest(transitionRef, "controller", epoch, 60, 1);
  // Another candidate's genesis (another source), committed as its own
  // import would.
  GenesisWorld other;
  other.candidate.spec.source = std::string(40, 'e');
  other.reseal();
  const StateTransition otherTransition = other.expectedTransition();
  // Signed with the same controller seed and epoch as this import's own attestation. What sets the
  // last case apart is therefore the transition in the slot, not the key that attested it.
  const std::vector<Attestation> otherOwn = {fixture::attest(
      {"StateTransition", RecordIdentityOf(otherTransition).value()}, "controller", epoch, controllerSeed, 1)};
  struct Case {
    std::string name;
    // Each field switches one piece of the evidence on or off. The commit is made directly through
    // CommitTransition and not by an import, because an import would leave all the pieces behind
    // at once.
    bool candidateStored;
    std::vector<Attestation> controller;
    bool goesOn;
    // The slot holds the other genesis; this import's transition and its
    // attestation are stored beside it, as an import cut after storing
    // them leaves them.
    bool otherInTheSlot = false;
  };
  const Case cases[] = {
      {"this import's own commit", true, {own}, true},
      {"the candidate is not stored", false, {own}, false},
      {"the transition has no controller attestation", true, {}, false},
      {"its controller attestation's signature is wrong", true, {wrongSignature}, false},
      {"its controller attestation is signed by another key", true, {otherKey}, false},
      {"its controller attestation names a key of no bundle of this import", true, {unknownKey}, false},
      {"another transition, with this candidate and this import's attested transition stored", true, {own}, false,
       true},
  };
  for (const Case& c : cases) {
    LocalWorld world;
    const Store store = world.store();
    if (c.candidateStored) {
      ASSERT_TRUE(store.PutRecord(Context(), &w.candidate).outcome) << c.name;
    }
    if (c.otherInTheSlot) {
      ASSERT_TRUE(store.PutRecord(Context(), &transition).outcome) << c.name;
      for (const Attestation& a : c.controller) ASSERT_TRUE(store.PutAttestation(Context(), a)) << c.name;
    }
    auto committed = c.otherInTheSlot
                         ? CommitTransition(store, Context(), otherTransition, other.expectedSnapshot(), {}, otherOwn)
                         : CommitTransition(store, Context(), transition, w.expectedSnapshot(), {}, c.controller);
    // The cases with a missing or wrong attestation need their commit to go through all the same.
    // Otherwise the slot would be empty and the import would succeed for a reason the case is not
    // about.
    ASSERT_TRUE(committed && committed->Converged) << c.name << ": " << messageOf(committed);
    // The set-up above has written to the double; only writes made by the import itself may count
    // below.
    world.fs.ClearCalls();
    SeedSigner signer = w.trust.activeSigner();
    auto got = ImportGenesis(Context(), store, w.attestations, w.input(&signer));
    if (c.goesOn) {
      ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
      EXPECT_EQ(signer.signCalls(), 2) << c.name;
      continue;
    }
    // All these refusals carry the same message, so it does not tell which piece of evidence was
    // missing. The case name in the output does.
    EXPECT_EQ(messageOf(got), "scope \"prod\" generation 0 is already occupied") << c.name;
    EXPECT_EQ(writeCalls(world.fs), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(signer.signCalls(), 0) << c.name;
  }
}

// A generation-0 slot whose version directory was made and left empty (a
// writer stopped before linking into it, or a hand) holds nothing: reads
// still call it "ambiguous", the import takes it as empty and fills it.
TEST(ImportGenesis, AVacantGenerationZeroSlotIsFilled) {
  const GenesisWorld w;
  LocalWorld world;
  const std::string slotKey = TransitionSlotKey("prod", 0).value();
  // Creates the slot's version directory with no entry in it, which is all that a stopped writer
  // would have left.
  world.fs.PutDir("/store/" + slotKey + "/.morvak-versions");
  const Store store = world.store();
  // Reading first confirms that the set-up is a vacant slot and not an absent one. If the
  // directory were at the wrong path, this would report absent and the test would stop instead of
  // proving nothing.
  auto before = Reconstruct(store, Context(), "prod", nullptr, &w.verifier, std::nullopt, 0);
  ASSERT_FALSE(before);
  EXPECT_EQ(storageKind(before.error()), "ambiguous") << before.error().message();

  SeedSigner signer = w.trust.activeSigner();
  auto got = ImportGenesis(Context(), store, w.attestations, w.input(&signer));
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_TRUE(world.recording->AppendedKeys().contains(slotKey));
  auto head = Reconstruct(store, Context(), "prod", nullptr, &w.verifier, std::nullopt, 0);
  ASSERT_TRUE(head) << messageOf(head);
  EXPECT_EQ(head->Generation, 0);
  EXPECT_EQ(head->Transition, RecordIdentityOf(w.expectedTransition()).value());
}

// The supplied seeds are compared with the candidate's references as a multiset, and the required
// attestations are found by role, so neither list has to follow the candidate's order.
TEST(ImportGenesis, AcceptsSeedsInAnyOrderAndFurtherProvenRoles) {
  GenesisWorld w;
  LocalWorld world;
  SeedSigner signer = w.trust.activeSigner();
  GenesisImport in = w.input(&signer);
  std::swap(in.Observations[0], in.Observations[1]);
  std::swap(in.Artifacts[0], in.Artifacts[1]);
  // The controller attestation is not a required role for a candidate. It is put first to show
  // that a further role neither hides the planner and plan-signer behind it nor is dropped: its
  // key must be among those appended.
  std::vector<Attestation> attestations = {w.attestAs("controller"), w.attestations[1], w.attestations[0]};
  auto got = ImportGenesis(Context(), world.store(), attestations, in);
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_TRUE(world.recording->AppendedKeys().contains(
      attestationKey("GenesisCandidate", w.candidateId, "controller", w.trust.active.epoch)));
}

// --- every check refuses before the first write ---------------------------

struct Inputs {
  // The members are initialised in this order and build on one another: the signers come from w,
  // and in takes the address of signer. For that reason an Inputs must stay where it was made; the
  // pointer inside a copy would still name the first object's signer.
  GenesisWorld w;
  SeedSigner signer = w.trust.activeSigner();
  SeedSigner retained = w.trust.retainedSigner();
  // A copy that a case may change freely, while w keeps the originals for building the expected
  // message.
  GenesisImport in = w.input(&signer);
  std::vector<Attestation> attestations = w.attestations;

  // After a test changed the candidate: its identity and attestations anew.
  void resealCandidate() {
    // The changed candidate goes into w, is resealed there and comes back with attestations that
    // cover its new identity. Without this a case that alters a reference, such as another policy,
    // would be refused for its attestations and never reach the check it is meant for.
    w.candidate = in.Candidate;
    w.reseal();
    in.Candidate = w.candidate;
    attestations = w.attestations;
  }
};

// change breaks a fresh set of inputs; want is called afterwards on the same inputs, so an
// expected message can include identities that the change itself produced.
struct CheckCase {
  std::string name;
  std::function<void(Inputs&)> change;
  std::function<std::string(const Inputs&)> want;
};

// The record's own rule that refuses it.
std::string ruleOf(const Record& record) {
  // Encoding the record makes it state its own refusal, so the expected text follows the record's
  // rules without copying them. If the record turns out valid, the bracketed text is returned,
  // which matches no import failure and so exposes a case that breaks nothing.
  auto encoded = EncodeRecord(&record);
  return encoded ? std::string("(the record is valid)") : encoded.error().message();
}

// Each case is arranged so that the check it names is the first to object, and the exact message
// tells which check that was. A check moved to another place can change the message of a case that
// breaks two rules at once.
TEST(ImportGenesis, EachCheckRefusesBeforeAnyWrite) {
  const std::vector<CheckCase> cases = {
      {"verifier scope", [](Inputs& s) { s.in.Candidate.spec.scope = "staging"; },
       [](const Inputs&) { return std::string("verifier scope \"prod\" does not match candidate scope \"staging\""); }},
      {"candidate rules", [](Inputs& s) { s.in.Candidate.spec.cursors.SetNull(); },
       [](const Inputs&) { return std::string("identifying genesis candidate: genesis cursors must be an explicit array"); }},
      {"attestation of another record",
       [](Inputs& s) {
         // The signature is properly made by the plan-signer, but over the policy's reference. It
         // is refused for what it covers, before any question of a missing role.
         s.attestations[1] = fixture::attest(s.w.candidate.spec.policy, "plan-signer", s.w.trust.active.epoch,
                                             SeedTrust::activeSeed("plan-signer"));
       },
       [](const Inputs& s) {
         return "a supplied candidate attestation covers DeliveryPolicy/" + s.w.candidate.spec.policy.identity +
                ", not GenesisCandidate/" + s.w.candidateId;
       }},
      {"revoked epoch",
       [](Inputs& s) {
         // This one attestation replaces the whole list, so the plan-signer's is missing too. The
         // expected message is about the revoked epoch, which shows that supplied attestations are
         // verified before the required roles are counted.
         s.attestations = {fixture::attest(s.w.candidateRef(), "planner", s.w.trust.revoked.epoch,
                                           SeedTrust::kRevokedSeed)};
       },
       [](const Inputs& s) {
         return "a supplied candidate attestation does not verify: attestation epoch " + s.w.trust.revoked.epoch +
                " is revoked";
       }},
      {"forged signature",
       [](Inputs& s) {
         // The attestation names the planner's real key but is signed from another seed. The key
         // is thus found in the trust bundle, and only the signature itself can fail.
         const std::string keyId = fixture::keyFromSeed(SeedTrust::activeSeed("planner"), "planner").keyId;
         s.attestations[0] = fixture::attest(s.w.candidateRef(), "planner", s.w.trust.active.epoch, 9, keyId);
       },
       [](const Inputs& s) {
         return "a supplied candidate attestation does not verify: attestation signature for GenesisCandidate/" +
                s.w.candidateId + " does not verify";
       }},
      {"no attestation", [](Inputs& s) { s.attestations.clear(); },
       [](const Inputs&) { return std::string("genesis candidate is missing its required planner attestation"); }},
      {"planner only", [](Inputs& s) { s.attestations.pop_back(); },
       [](const Inputs&) { return std::string("genesis candidate is missing its required plan-signer attestation"); }},
      {"plan-signer twice", [](Inputs& s) { s.attestations[0] = s.attestations[1]; },
       [](const Inputs&) { return std::string("genesis candidate is missing its required planner attestation"); }},
      {"policy rules", [](Inputs& s) { s.in.Policy.apiVersion = "morvak/v1"; },
       [](const Inputs& s) { return "identifying genesis policy: " + ruleOf(s.in.Policy); }},
      {"another policy",
       [](Inputs& s) {
         // Has the length of an identity but is not that of the supplied policy. The candidate
         // stays valid and resealed, so the comparison of the two identities is what refuses it.
         s.in.Candidate.spec.policy.identity = std::string(64, '2');
         s.resealCandidate();
       },
       [](const Inputs& s) {
         return "supplied policy " + RecordIdentityOf(s.in.Policy).value() +
                " does not match the candidate's declared policy " + std::string(64, '2');
       }},
      {"trust bundle rules", [](Inputs& s) { s.in.TrustBundle.spec.epochs.SetNull(); },
       [](const Inputs& s) { return "identifying genesis trust bundle: " + ruleOf(s.in.TrustBundle); }},
      {"another trust bundle",
       [](Inputs& s) {
         s.in.Candidate.spec.trustBundle.identity = std::string(64, '3');
         s.resealCandidate();
       },
       [](const Inputs& s) {
         return "supplied trust bundle " + RecordIdentityOf(s.in.TrustBundle).value() +
                " does not match the candidate's declared trust bundle " + std::string(64, '3');
       }},
      {"observation rules", [](Inputs& s) { s.in.Observations[1].spec.observedAt = "yesterday"; },
       [](const Inputs& s) { return "identifying genesis observation: " + ruleOf(s.in.Observations[1]); }},
      {"observation missing", [](Inputs& s) { s.in.Observations.pop_back(); },
       [](const Inputs&) { return std::string("supplied observations do not match the candidate's declared observations"); }},
      {"observation extra", [](Inputs& s) { s.in.Observations.push_back(s.in.Observations[0]); },
       [](const Inputs&) { return std::string("supplied observations do not match the candidate's declared observations"); }},
      {"observation repeated for another",
       [](Inputs& s) { s.in.Observations[1] = s.in.Observations[0]; },
       [](const Inputs&) { return std::string("supplied observations do not match the candidate's declared observations"); }},
      {"artifact rules", [](Inputs& s) { s.in.Artifacts[0].spec.status = "lost"; },
       [](const Inputs& s) { return "identifying genesis artifact: " + ruleOf(s.in.Artifacts[0]); }},
      {"artifact replaced",
       [](Inputs& s) { s.in.Artifacts[0] = fixture::seedArtifact("candidate"); },
       [](const Inputs&) { return std::string("supplied artifacts do not match the candidate's declared artifacts"); }},
      {"a policy out of canonical order",
       [](Inputs& s) {
         // The candidate is pointed at the replacement policy and resealed, so the reference
         // matches. What remains wrong is the order of the policy's lists, which makes its record
         // identity differ from its content identity.
         s.in.Policy = fixture::policyFixture();
         s.in.Candidate.spec.policy = RefTo(s.in.Policy).value();
         s.resealCandidate();
       },
       [](const Inputs& s) {
         return "policy record identity " + RecordIdentityOf(s.in.Policy).value() + " differs from its content "
                "identity " + PolicyIdentity(s.in.Policy).value() + " (its lists are not in canonical order): no "
                "plan can build on a genesis that names it";
       }},
      {"cursors out of order",
       [](Inputs& s) {
         // After the swap the entry at index 1 sorts before the one at index 0, hence the 1 in the
         // message. The candidate itself still encodes; it is the snapshot built from it that is
         // refused.
         std::swap(s.in.Candidate.spec.cursors[0], s.in.Candidate.spec.cursors[1]);
         s.resealCandidate();
       },
       [](const Inputs&) {
         return std::string("identifying genesis snapshot: state snapshot coordinates is not in strictly ascending "
                            "canonical order at 1");
       }},
      {"debt out of order",
       [](Inputs& s) {
         // The new item is appended at index 1, yet its id sorts before that of the item already
         // there, so the refusal names position 1.
         s.in.Candidate.spec.debt.push_back(DebtItem{"a0", "web", "source", "earlier id, later place"});
         s.resealCandidate();
       },
       [](const Inputs&) {
         return std::string("identifying genesis snapshot: state snapshot debt is not in strictly ascending "
                            "canonical order at 1");
       }},
      {"no signer", [](Inputs& s) { s.in.Signer = nullptr; },
       [](const Inputs&) { return std::string("binding a store's writer rule requires a signer"); }},
      {"signer of another epoch", [](Inputs& s) { s.in.Signer = &s.retained; },
       [](const Inputs& s) {
         return "signer epoch " + s.w.trust.retained.epoch + " does not match the verifier's active epoch " +
                s.w.trust.active.epoch;
       }},
  };
  for (const CheckCase& c : cases) {
    // Inputs and store are made anew for each case, so no change or stored key carries over from
    // one to the next.
    Inputs s;
    c.change(s);
    LocalWorld world;
    auto got = ImportGenesis(Context(), world.store(), s.attestations, s.in);
    EXPECT_EQ(messageOf(got), c.want(s)) << c.name;
    EXPECT_EQ(writeCalls(world.fs), std::vector<std::string>{}) << c.name;
    // A refusal must also come before the signer is asked, so that no controller signature exists
    // for a genesis that was turned down.
    EXPECT_EQ(s.signer.signCalls(), 0) << c.name;
  }
}

TEST(ImportGenesis, ASlotReadFailureOtherThanAbsentIsReturnedUnchanged) {
  const GenesisWorld w;
  ScriptedBackend scripted;
  // The first read is the one scripted to fail, and the import's first read is of the generation-0
  // slot, as the key in the expected message confirms.
  scripted.ScriptRead({ScriptedBackend::ReadAnswer::Mode::kFail, backend::Kind::kUnavailable, "service down", {}});
  SeedSigner signer = w.trust.activeSigner();
  auto got = ImportGenesis(Context(), Store(scripted), w.attestations, w.input(&signer));
  ASSERT_FALSE(got);
  EXPECT_EQ(storageKind(got.error()), "unavailable");
  EXPECT_EQ(got.error().message(),
            "read-versions \"" + TransitionSlotKey("prod", 0).value() + "\": unavailable: service down");
  // Only an absent or vacant slot counts as empty. Had the import taken an unavailable service for
  // an empty slot, it would have written to a scope that may already be in use.
  for (const std::string& call : scripted.Calls()) EXPECT_FALSE(call.starts_with("append ")) << call;
}

// --- failures after the first write ------------------------------------

TEST(ImportGenesis, ARetainedCandidateAttestationIsProvenThenRefusedByTheWriterRule) {
  const GenesisWorld w;
  LocalWorld world;
  SeedSigner signer = w.trust.activeSigner();
  // The planner signs in the active epoch and the plan-signer in the retained one. The verifier
  // accepts both, but the store's writer rule takes the active epoch only, so the import passes
  // its checks and fails in the middle of its writes.
  std::vector<Attestation> attestations = {
      w.attestations[0], fixture::attest(w.candidateRef(), "plan-signer", w.trust.retained.epoch,
                                         SeedTrust::retainedSeed("plan-signer"))};
  auto got = ImportGenesis(Context(), world.store(), attestations, w.input(&signer));
  EXPECT_EQ(messageOf(got), "attestation epoch " + w.trust.retained.epoch + " is not the active trust epoch " +
                                w.trust.active.epoch);
  // What was written before the failure stays. The absence of observation, artifact, snapshot and
  // slot keys shows that those are written after the candidate's attestations, so generation 0 is
  // still empty.
  const std::set<std::string> want = {
      objectKey("GenesisCandidate", w.candidateId),
      objectKey("DeliveryPolicy", RecordIdentityOf(w.policy).value()),
      objectKey("TrustBundle", RecordIdentityOf(w.trust.bundle).value()),
      attestationKey("GenesisCandidate", w.candidateId, "planner", w.trust.active.epoch),
  };
  EXPECT_EQ(world.recording->AppendedKeys(), want);
  // Both controller signatures come before the first write.
  EXPECT_EQ(signer.signCalls(), 2);
}

TEST(ImportGenesis, ADivergentRecordKeyIsPassedAndADivergentAttestationKeyStops) {
  const GenesisWorld w;
  {
    ScriptedBackend scripted;
    // Another version already sits under the policy's key. The import is expected to carry on past
    // it, in contrast to the attestation key in the second half.
    scripted.Put(objectKey("DeliveryPolicy", RecordIdentityOf(w.policy).value()), {"v0", "other bytes", false});
    SeedSigner signer = w.trust.activeSigner();
    auto got = ImportGenesis(Context(), Store(scripted), w.attestations, w.input(&signer));
    EXPECT_TRUE(got) << "divergent policy key: " << messageOf(got);
  }
  {
    ScriptedBackend scripted;
    const std::string key = attestationKey("GenesisCandidate", w.candidateId, "plan-signer", w.trust.active.epoch);
    scripted.Put(key, {"v0", "other bytes", false});
    SeedSigner signer = w.trust.activeSigner();
    auto got = ImportGenesis(Context(), Store(scripted), w.attestations, w.input(&signer));
    ASSERT_FALSE(got) << "divergent attestation key";
    EXPECT_EQ(storageKind(got.error()), "conflict") << got.error().message();
    // The conflict shows up only when the attestation is written, by which time both controller
    // signatures have been made.
    EXPECT_EQ(signer.signCalls(), 2);
  }
}

// Signs through the seed signer but fails its nth signature.
class FailingSigner final : public Signer {
 public:
  FailingSigner(SeedSigner inner, int failAt) : inner_(std::move(inner)), failAt_(failAt) {}
  // Reports the inner signer's epoch, so the check of the signer against the verifier passes and
  // the failure falls in the signing itself.
  std::string Epoch() const override { return inner_.Epoch(); }
  Result<Attestation> Sign(const RecordRef& payload, std::string_view role) override {
    // The count rises before it is compared, so failAt 1 fails the first signature and 2 the
    // second. The import signs the snapshot first and the transition next, which is how the two
    // cases below choose their message.
    if (++calls_ == failAt_) return Failf("custody offline");
    return inner_.Sign(payload, role);
  }

 private:
  SeedSigner inner_;
  int failAt_;
  int calls_ = 0;
};

TEST(ImportGenesis, TheControllerSignaturesMustBeMadeAndProven) {
  const GenesisWorld w;
  const std::string& epoch = w.trust.active.epoch;
  struct Case {
    std::string name;
    // A factory and not a signer: the cases sit in a vector filled from a braced list, which
    // copies them, and a unique_ptr member could not be copied.
    std::function<std::unique_ptr<Signer>()> signer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"snapshot signature fails",
       [&] { return std::make_unique<FailingSigner>(w.trust.activeSigner(), 1); },
       "attesting genesis snapshot: custody offline"},
      {"transition signature fails",
       [&] { return std::make_unique<FailingSigner>(w.trust.activeSigner(), 2); },
       "attesting genesis transition: custody offline"},
      // The active epoch, but a key the trust holds for no controller: named
      // as the planner's.
      {"signed with the planner's key",
       [&] { return std::make_unique<SeedSigner>(epoch, SeedTrust::activeSeed("planner")); },
       "the genesis snapshot attestation does not verify: attestation signer \"controller\" is unknown for epoch " +
           epoch + ": key " + fixture::keyFromSeed(SeedTrust::activeSeed("planner"), "planner").keyId +
           " is the epoch's planner key, not its controller key"},
  };
  for (const Case& c : cases) {
    LocalWorld world;
    std::unique_ptr<Signer> signer = c.signer();
    // The import only borrows the signer. The unique_ptr above keeps it alive until the call has
    // returned.
    auto got = ImportGenesis(Context(), world.store(), w.attestations, w.input(signer.get()));
    EXPECT_EQ(messageOf(got), c.want) << c.name;
    // Both signatures come before the first write.
    EXPECT_EQ(world.recording->AppendedKeys(), std::set<std::string>()) << c.name;
  }
}

// --- over a versioned bucket --------------------------------------------

// The real peer. Suites named S3Peer* share one radosgw per process.
TEST(S3PeerGenesisImport, StoresExactlyTheListedKeysAndGenerationZeroReconstructs) {
  std::string why;
  const testsupport::S3Peer* peer = testsupport::Radosgw(&why);
  // With no peer at hand the test is skipped with the reason given, so a missing service does not
  // look like a failing import.
  if (peer == nullptr) GTEST_SKIP() << why;
  // The peer is shared within the process, so this test keeps its keys under a prefix of its own.
  // The listings below can then be compared for equality without seeing the keys of other tests.
  const std::string prefix = testsupport::UniquePrefix("genesis");
  auto s3 = backend::OpenS3(peer->endpoint, peer->region, peer->versioned_bucket, prefix, peer->access_key,
                            peer->secret_key, "");
  ASSERT_TRUE(s3) << messageOf(s3);
  RecordingBackend recording(**s3);
  const Store store(recording);
  const GenesisWorld w;

  // A first import whose signer signs with another key, which stores
  // nothing, then the same import again: it completes, each key written
  // once.
  SeedSigner failing(w.trust.active.epoch, SeedTrust::activeSeed("planner"));
  // This import ends before its first write, so the keys recorded below all come from the second
  // one.
  ASSERT_FALSE(ImportGenesis(Context(), store, w.attestations, w.input(&failing)));
  SeedSigner signer = w.trust.activeSigner();
  auto got = ImportGenesis(Context(), store, w.attestations, w.input(&signer));
  ASSERT_TRUE(got) << messageOf(got);

  const std::set<std::string> keys = recording.AppendedKeys();
  // Six records, four attestations, one slot, two observations and two artifacts make 15. The
  // number is written out because the listing below is compared with the recorder's own keys,
  // which would agree even if both lacked one.
  EXPECT_EQ(keys.size(), 15u);
  // The bucket's listing has an entry for each stored version, so a key written twice appears
  // twice. A multiset keeps that difference, where a set would drop it.
  std::multiset<std::string> want;
  // The recorder sits above the backend and sees keys without the prefix; the bucket lists them
  // with it.
  for (const std::string& key : keys) want.insert(prefix + "/" + key);
  const std::vector<std::string> listed = testsupport::ListedVersions(*peer, peer->versioned_bucket, prefix + "/");
  EXPECT_EQ(std::multiset<std::string>(listed.begin(), listed.end()), want) << "one version of each key";

  auto head = Reconstruct(store, Context(), "prod", nullptr, &w.verifier, std::nullopt, 0);
  ASSERT_TRUE(head) << messageOf(head);
  EXPECT_EQ(head->Generation, 0);
  EXPECT_EQ(head->Transition, got->spec.transition.identity);
  // Run again, it converges and writes no further version.
  SeedSigner again = w.trust.activeSigner();
  auto second = ImportGenesis(Context(), store, w.attestations, w.input(&again));
  ASSERT_TRUE(second) << messageOf(second);
  EXPECT_EQ(second->spec, got->spec);
  const std::vector<std::string> relisted =
      testsupport::ListedVersions(*peer, peer->versioned_bucket, prefix + "/");
  // The same multiset as before the second import: a versioned bucket would show even a rewrite of
  // identical bytes as a further entry.
  EXPECT_EQ(std::multiset<std::string>(relisted.begin(), relisted.end()), want);
}

// --- the multiset rule ----------------------------------------------------

TEST(RecordRefsMatch, CountsEveryReference) {
  const RecordRef a{"Observation", std::string(64, 'a')};
  const RecordRef b{"Observation", std::string(64, 'b')};
  // Shares its identity with a and differs only in kind, so a comparison by identity alone would
  // take the two for equal.
  const RecordRef ka{"TrustedArtifact", std::string(64, 'a')};
  struct Case {
    std::string name;
    std::vector<RecordRef> left, right;
    bool want;
  };
  // The telling case is a, a against a, b: the lengths are equal and everything on the left occurs
  // on the right, so only counting each reference tells them apart.
  const std::vector<Case> cases = {
      {"both empty", {}, {}, true},
      {"same order", {a, b}, {a, b}, true},
      {"other order", {b, a}, {a, b}, true},
      {"one missing", {a}, {a, b}, false},
      {"one extra", {a, b, b}, {a, b}, false},
      {"a repeat for another", {a, a}, {a, b}, false},
      {"repeats on both sides", {b, a, b}, {b, b, a}, true},
      {"same identity, other kind", {ka}, {a}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recordRefsMatch(c.left, c.right), c.want) << c.name;
    // The match must not depend on which side is the supplied list. A test of inclusion alone
    // would accept a against a, b and refuse it the other way round.
    EXPECT_EQ(recordRefsMatch(c.right, c.left), c.want) << c.name << " (swapped)";
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
