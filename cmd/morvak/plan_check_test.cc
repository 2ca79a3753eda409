// `plan check`, run as the built program on a store directory with the
// real-key custody signer.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "delivery/compiler/compiler.h"
#include "delivery/declarations/state.h"
#include "delivery/json/strict.h"
#include "delivery/ledger/check.h"
#include "delivery/ledger/slots.h"
#include "delivery/records/key.h"
#include "delivery/records/verifier.h"
#include "platform/sha256.h"
#include "testsupport/check_road_files.h"
#include "testsupport/morvak_program.h"
#include "testsupport/testdata.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

namespace fixture = delivery::fixture;

// The answer as the verb writes it.
struct answer {
  // For a refused change this is the literal word "none", not an empty string. For the other
  // statuses it is the identity of the compiled plan.
  std::string planIdentity;
  // Present for a refused change too, since the refused check is itself a stored record that can
  // be found by this identity.
  std::string checkIdentity;
  // One of "final", "writeback-required", "blocked" or "refused" in the tests below. Only
  // "refused" goes with exit 1.
  std::string status;
  // Markdown: the status line, then for a compiled plan a blank line and the compiler's own view.
  // A refused change has the status line and one line feed, nothing more.
  std::string humanView;
  // Names and order match planCheckResult. The refusal table below compares the raw line, so
  // reordering the members on the program's side fails there even though decoding would still
  // work.
  MORVAK_JSON(answer, planIdentity, checkIdentity, status, humanView)
};

// Uses EXPECT and not ASSERT, because a gtest ASSERT can only return from a void function. An
// answer that does not decode comes back with empty members, so the caller's own comparisons fail
// as well and carry the case name.
answer answerOf(const std::string& out, const std::string& name) {
  EXPECT_TRUE(out.ends_with("\n")) << name;
  auto decoded = delivery::strictDecode<answer>(out);
  EXPECT_TRUE(decoded.has_value()) << name << ": " << (decoded ? "" : decoded.error().message());
  return decoded ? *decoded : answer{};
}

// The compile the verb must make of the input, done in this process.
delivery::CompileResult compiled(const CheckRoad& road, const delivery::Policy& policy,
                                 const delivery::CompileInput& in) {
  // The registry maps each executor artifact's digest to its reference. It is built from the same
  // artifacts the road holds, so that this compile and the program's can reach the same plan
  // identity.
  delivery::TrustedArtifactRegistry registry;
  for (const auto& a : road.artifacts) registry.emplace(a.spec.digest, fixture::refOf(a));
  auto compiler = delivery::NewCompiler(fixture::kEngine, registry, policy);
  EXPECT_TRUE(compiler.has_value());
  auto result = compiler->Compile(in);
  // A failed compile yields a default result, so the caller's comparison of identity and view
  // reports the difference.
  return result ? *result : delivery::CompileResult{};
}

// The map is taken by value, so the caller's copy from before the run stays as it was. Each added
// key is expected with a count of 1: {a:1} plus {b} gives {a:1, b:1}. A key that was stored twice
// would therefore differ from the expected map.
std::map<std::string, int> plus(std::map<std::string, int> keys, const std::vector<std::string>& added) {
  for (const std::string& k : added) keys[k] = 1;
  return keys;
}

// The storage key of a record, made from its kind and identity. It also serves below as a path
// under the store directory.
std::string objectKey(const std::string& kind, const std::string& id) { return *delivery::ObjectKey({kind, id}); }
// Role and epoch are part of an attestation's key. An attestation made in another role or another
// epoch lands under a different key, and the exact comparison of stored keys shows it.
std::string plannerKey(const CheckRoad& road, const std::string& kind, const std::string& id) {
  return *delivery::AttestationKey({kind, id}, "planner", road.active.epoch);
}

// One row of the status table. The policy function runs first on the road's policy, and its result
// is handed to the change function, so the input is always built for the policy that is written to
// disk.
struct RoadCase {
  std::string name;
  std::function<delivery::Policy(delivery::Policy)> policy;
  std::function<delivery::CompileInput(const delivery::Policy&)> change;
  std::string status;
  // Zero unless a row says otherwise. A blocked change therefore exits 0: the check is advisory,
  // and only a change that does not compile exits 1.
  int exit = 0;
};

// For each status, runs the program on a fresh road and compares its answer with a compile done in
// this process, then the store's keys with an exact expected set, then repeats the run to show
// that it adds nothing.
TEST(PlanCheck, EachStatusAnswersAndStoresExactlyItsKeys) {
  const std::vector<RoadCase> cases = {
      {"admission-ready", [](delivery::Policy p) { return p; }, fixture::roadChange, "final"},
      {"with a writeback", fixture::writebackPolicy, fixture::writebackChange, "writeback-required"},
      {"not admission-ready", [](delivery::Policy p) { return p; }, fixture::blockedChange, "blocked"},
      {"refused by the compiler", [](delivery::Policy p) { return p; }, fixture::refusedChange, "refused", 1},
  };
  for (const RoadCase& c : cases) {
    CheckRoad road;
    // One policy value is used for the policy file, the input and the compile in this process. If
    // they differed, the plan identities could not be compared.
    const delivery::Policy policy = c.policy(road.policy);
    road.writePolicy("policy.json", policy);
    delivery::CompileInput in = c.change(policy);
    const std::string snapshot = road.writeInput("input.json", in);
    // Taken after writeInput, so that records stored during the set-up count as already there and
    // the difference is only what the program wrote.
    const auto before = road.storedKeys();

    const MorvakRun r = RunMorvak(road.planCheckArgs("input.json", snapshot));
    EXPECT_EQ(r.exit, c.exit) << c.name << ": " << r.err;
    // A refusal's reason is on standard error (exactly, in the table below).
    if (c.status == "refused") {
      EXPECT_TRUE(r.err.starts_with("REFUSING: this change does not compile to an admissible plan: ")) << r.err;
    } else {
      EXPECT_EQ(r.err, "") << c.name;
    }
    const answer got = answerOf(r.out, c.name);
    EXPECT_EQ(got.status, c.status) << c.name;
    const std::string statusLine = "**Status:** `" + c.status + "`";
    std::vector<std::string> added;
    // There is no plan to compare for a refused change, and added stays empty here. The run must
    // then add two keys, the check and its attestation, against four for the other statuses.
    if (c.status == "refused") {
      EXPECT_EQ(got.planIdentity, "none") << c.name;
      EXPECT_EQ(got.humanView, statusLine + "\n") << c.name;
      // Looks at the raw text as well as the decoded value, which fixes the member's spelling and
      // the compact form without spaces.
      EXPECT_NE(r.out.find("\"planIdentity\":\"none\""), std::string::npos) << c.name;
    } else {
      // The expected identity and view come from a separate compile of the same input, not from
      // the program's answer, so a program that compiled with another engine, registry or policy
      // would be caught.
      const delivery::CompileResult want = compiled(road, policy, in);
      EXPECT_EQ(got.planIdentity, want.identity) << c.name;
      EXPECT_EQ(got.humanView, statusLine + "\n\n" + want.view) << c.name;
      added = {objectKey("DeliveryPlan", want.identity), plannerKey(road, "DeliveryPlan", want.identity)};
    }
    // The check's identity is taken from the answer here. That it is the right identity for the
    // content is tested only for refused checks, in the next test, where the record is rebuilt by
    // hand.
    added.push_back(objectKey("DeliveryCheck", got.checkIdentity));
    added.push_back(plannerKey(road, "DeliveryCheck", got.checkIdentity));
    const auto after = road.storedKeys();
    // The whole maps are compared, so a missing key, an extra key and a second version under an
    // expected key all fail.
    EXPECT_EQ(after, plus(before, added)) << c.name;

    // The same words again must give the same bytes and leave the store as it is. Anything that
    // varies between runs, such as a time of day, would change the check's identity and break both
    // expectations.
    const MorvakRun again = RunMorvak(road.planCheckArgs("input.json", snapshot));
    EXPECT_EQ(again.exit, c.exit) << c.name;
    EXPECT_EQ(again.out, r.out) << c.name;
    EXPECT_EQ(road.storedKeys(), after) << c.name << ": the second run appended";
  }
}

// The refused check as it is stored, member by member.
delivery::DeliveryCheck refusedCheck(const delivery::Policy& policy, const delivery::CompileInput& in,
                                     const std::string& snapshot) {
  // Generation, transition and active policy are copied from the input's prior state, so the input
  // must be complete before this is called. The test below calls it after writeInput.
  const delivery::StateProjectionSpec& prior = in.spec.prior.spec;
  delivery::DeliveryCheck check;
  check.apiVersion = "morvak/v1alpha2";
  check.kind = "DeliveryCheck";
  // Takes the place of a plan reference, as no plan exists. The answer shows the same word as its
  // planIdentity.
  check.spec.planRef = {"DeliveryPlan", "none"};
  check.spec.subject = in.spec.subject;
  check.spec.engine = fixture::kEngine;
  check.spec.schema = "morvak/v1alpha2";
  // Computed from the policy value, so the check is tied to the policy's content and not to the
  // name of its file.
  check.spec.policyRef = {"DeliveryPolicy", *delivery::PolicyIdentity(policy)};
  check.spec.stateGeneration = prior.generation;
  check.spec.transition = prior.transition;
  check.spec.snapshot = snapshot;
  check.spec.activePolicy = prior.activePolicy;
  check.spec.writebackIdentity = "none";
  // Set explicitly, like the members around it, because the test compares the identity of the
  // whole record and needs this one to match what the program stores.
  check.spec.observationRefs = json::List<delivery::RecordRef>::Empty();
  check.spec.status = "refused";
  return check;
}

// The commonest ways a pull request fails: each is still a stored refused
// check and the same one-line answer, and standard error carries the line
// plan compile writes for the same change.
TEST(PlanCheck, ARefusedChangeSaysWhyOnStandardError) {
  struct Case {
    std::string name;
    // Edits a valid road change in place and makes one fault in it, so that the reported reason
    // can only be that fault.
    std::function<void(delivery::CompileInput&)> change;
    // The compiler's reason alone. The test adds the common prefix and the closing line feed.
    std::string reason;
  };
  // Both are 40 characters, the length of a SHA-1 commit name. The second is the settled source in
  // the fixture's prior state, which the message quotes back.
  const std::string base(40, '5'), admitted(40, '1');
  // In the last row the path is "web/" and 899,996 letters, 4 + 899,996 = 900,000 bytes. The
  // message quotes "web/" and 1,020 letters, 4 + 1,020 = 1,024 bytes, and then gives the full
  // length, so standard error stays short whatever the input holds.
  const std::vector<Case> cases = {
      {"a new file no component owns",
       [](delivery::CompileInput& in) { in.spec.changes.push_back(fixture::change("tools/build.sh")); },
       "changed path \"tools/build.sh\" has no catalog or active-policy classification"},
      {"a typo in a catalog stage's action",
       [](delivery::CompileInput& in) {
         for (auto& component : in.spec.head.spec.components) {
           // Only the first stage of "api" is altered. The message names both the component and
           // the misspelt action, so the row breaks if either fixture name changes.
           if (component.id == "api") component.stages[0].action = "biuld";
         }
       },
       "head catalog authority: component \"api\" selects inactive action \"biuld\""},
      {"a symbolic link",
       [](delivery::CompileInput& in) {
         // Git gives symbolic links the mode 120000. The entry is appended after the fixture's two
         // changes, and as indexes count from 0 the message calls it changes[2]. A third change in
         // the fixture would shift that number here and in the long path row.
         in.spec.changes.push_back({"web/current", "added", "", "120000", "", std::string(40, 'c')});
       },
       "changes[2].afterMode \"120000\" is not a regular file mode"},
      {"a base commit that is not the admitted source",
       [&](delivery::CompileInput& in) { in.spec.subject.baseCommit = base; },
       "subject base " + base + " is not prior admitted source " + admitted},
      // Quoted by its first bytes and its length, not whole.
      {"a path of 900,000 characters",
       [](delivery::CompileInput& in) { in.spec.changes.push_back(fixture::change("web/" + std::string(899996, 'a'))); },
       "changes[2].path \"web/" + std::string(1020, 'a') + "\"\u2026 (900000 bytes) is not a canonical repository path"},
  };
  for (const Case& c : cases) {
    CheckRoad road;
    delivery::CompileInput in = fixture::roadChange(road.policy);
    // The edit must come before writeInput, so that the file the program reads carries the fault.
    c.change(in);
    const std::string snapshot = road.writeInput("input.json", in);
    const delivery::DeliveryCheck check = refusedCheck(road.policy, in, snapshot);
    // Worked out before the program runs and from the hand-built record, so the test also proves
    // the content of the stored check: a different member would give a different identity.
    const std::string checkId = *delivery::RecordIdentityOf(check);
    const auto before = road.storedKeys();

    const MorvakRun r = RunMorvak(road.planCheckArgs("input.json", snapshot));
    EXPECT_EQ(r.exit, 1) << c.name;
    // Inside the raw string the \n is two characters, the JSON escape within humanView. The one
    // appended at the end is a real line feed that closes the answer.
    EXPECT_EQ(r.out, R"({"planIdentity":"none","checkIdentity":")" + checkId +
                         R"(","status":"refused","humanView":"**Status:** `refused`\n"})" + "\n")
        << c.name;
    // Compares the whole of standard error, so a second line or a truncated reason fails.
    EXPECT_EQ(r.err, "REFUSING: this change does not compile to an admissible plan: " + c.reason + "\n") << c.name;
    // The check named in the answer, with its attestation, and nothing else.
    EXPECT_EQ(road.storedKeys(), plus(before, {objectKey("DeliveryCheck", checkId),
                                               plannerKey(road, "DeliveryCheck", checkId)}))
        << c.name;
  }
}

// Two runs with equal words race on one store. Both must succeed with the same answer, and
// whatever each appended must agree.
TEST(PlanCheck, TwoProcessesAtOnceConverge) {
  CheckRoad road;
  delivery::CompileInput in = fixture::roadChange(road.policy);
  const std::string snapshot = road.writeInput("input.json", in);
  const auto args = road.planCheckArgs("input.json", snapshot);
  // Both processes are started before either is waited for, so that their reads and writes can
  // overlap.
  MorvakProcess first(args, {});
  MorvakProcess second(args, {});
  const auto a = first.Wait();
  const auto b = second.Wait();
  EXPECT_EQ(a.exit, 0) << a.err;
  EXPECT_EQ(b.exit, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(answerOf(a.out, "first").status, "final");
  // Both may have appended: every key still holds one value.
  road.withStore([&](const delivery::Store& store) {
    for (const auto& [key, versions] : road.storedKeys()) {
      auto set = store.backend().ReadVersions(Context(), key);
      ASSERT_TRUE(set.has_value()) << key;
      // The bytes are compared and not the number of versions, since the race may leave one or two
      // under a key. With no versions the loop body does not run, so front() is not called on an
      // empty list.
      for (const auto& v : set->Versions) EXPECT_EQ(v.Bytes, set->Versions.front().Bytes) << key;
    }
  });
  // A run after the race reads a store that may hold doubled versions, and must still give the
  // same answer.
  const MorvakRun third = RunMorvak(args);
  EXPECT_EQ(third.exit, 0) << third.err;
  EXPECT_EQ(third.out, a.out);
}

// Every row runs against one shared road. That works because each refusal must leave the store
// untouched, which is checked after each row against the same set of keys.
TEST(PlanCheck, Refusals) {
  CheckRoad road;
  delivery::CompileInput in = fixture::roadChange(road.policy);
  const std::string snapshot = road.writeInput("input.json", in);

  // The same transition, another settled source: the projection and the
  // input's prior state part.
  delivery::CompileInput moved = in;
  // Only the settled source differs, the fixture's 40 ones becoming 40 twos. The transition is
  // kept, so the transition is found and the refusal comes from comparing the projected state.
  moved.spec.prior.spec.settledSource = std::string(40, '2');
  // Written straight to the directory and not through writeInput, so the store and its snapshot
  // keep the original prior while the file tells another story.
  road.dir.File("moved.json", *delivery::canonicalJSON(moved));
  const std::string projected = *delivery::StateProjectionIdentity(in.spec.prior);
  const std::string movedPrior = *delivery::StateProjectionIdentity(moved.spec.prior);

  // The input's prior at a transition the store does not hold, and at one
  // of the next generation that names the same snapshot.
  const std::string absentTransition(64, 'b');
  delivery::CompileInput unstored = in;
  unstored.spec.prior.spec.transition = absentTransition;
  road.dir.File("unstored.json", *delivery::canonicalJSON(unstored));
  // Generation 4 has the input's own transition as its parent, so it is a proper continuation of
  // the chain. Only its generation number sets it apart from the prior the snapshot describes.
  delivery::fixture::ChainGeneration next =
      delivery::fixture::chainGeneration("prod", 4, in.spec.prior.spec.transition, road.activeController());
  next.snapshot = fixture::priorSnapshot(in);
  // Resealing has to follow the change of snapshot, because the transition's identity depends on
  // what it names. next.transitionId is read only after this.
  delivery::fixture::reseal(next, road.activeController());
  road.withStore([&](const delivery::Store& s) { ASSERT_TRUE(delivery::fixture::commitGeneration(s, next)); });
  delivery::CompileInput later = in;
  later.spec.prior.spec.transition = next.transitionId;
  road.dir.File("later.json", *delivery::canonicalJSON(later));
  // The shared ending of two expected lines. It closes with a line feed, so the rows that use it
  // are compared whole.
  const std::string priorFix = "take the prior from `state verify`, as the README's prior-state block does\n";

  // A third executor's artifact, never published; a fourth whose
  // artifact-signer attested it only in the revoked epoch.
  const auto unpublished = fixture::executorArtifact("sha256:" + std::string(64, 'e'));
  const auto revokedOnly = fixture::executorArtifact("sha256:" + std::string(64, 'f'));
  auto active = road.activeSigner();
  auto revoked = road.revokedSigner();
  road.publish(revokedOnly, active, revoked);
  // The first two artifacts are the road's own and resolve. Only the third can fail, so the
  // message must name it, here and in the revoked policy below.
  road.writePolicy("unpublished.json",
                   fixture::anchoringPolicy({road.artifacts[0], road.artifacts[1], unpublished}));
  road.writePolicy("revoked.json", fixture::anchoringPolicy({road.artifacts[0], road.artifacts[1], revokedOnly}));
  // A real key of the active epoch with the wrong role. The refusal therefore tests the role, not
  // whether the key is known.
  const std::string publisherId = delivery::fixture::keyFromSeed(CheckRoad::kPublisher, "publisher").keyId;
  const std::string absentSnapshot(64, 'a');
  // Executor artifacts are named with the "sha256:" prefix, as above, but the engine is given as
  // bare hexadecimal. The digits are right and only the form is wrong.
  const std::string engineForm = std::string("sha256:") + fixture::kEngine;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    // 2 for a fault in the words of the command, 1 for a refusal after they were understood.
    int exit;
    std::string err;  // whole, or up to a cause when it does not end in a line feed
  };
  // Apart from the first row, each starts from words that would succeed and changes one thing: the
  // input file, the snapshot, one flag, or the policy file named last. The row for an unstored
  // snapshot ends without a line feed, so only the text up to the system's cause is compared.
  const std::vector<Case> cases = {
      {"two positional words",
       {"plan", "check", road.path("catalog.json"), road.path("policy.json")},
       2,
       "usage: morvak plan check --engine DIGEST --store DIR --bundle FILE --prior-snapshot DIGEST --epoch DIGEST "
       "--key-id DIGEST --signer CMD <catalog> <policy> <input>\n"},
      {"no store", road.planCheckArgs("input.json", snapshot, {{"store", ""}}), 2, "usage: --store is required\n"},
      {"a signer key that is not a planner", road.planCheckArgs("input.json", snapshot, {{"key-id", publisherId}}), 1,
       "REFUSING: key " + publisherId +
           " is not an active planner in the trust bundle: it is the active epoch's publisher key\n"},
      {"an epoch that is not active", road.planCheckArgs("input.json", snapshot, {{"epoch", road.retained.epoch}}), 1,
       "REFUSING: binding signer to store: signer epoch " + road.retained.epoch +
           " does not match the verifier's active epoch " + road.active.epoch + "\n"},
      {"an anchor never published",
       road.planCheckArgs("input.json", snapshot, {}, "unpublished.json"), 1,
       "REFUSING: cannot resolve the active policy's trusted artifact registry: policy anchors trusted artifact " +
           fixture::refOf(unpublished).identity + ", which was never published\n"},
      {"an attestation only under a revoked epoch", road.planCheckArgs("input.json", snapshot, {}, "revoked.json"), 1,
       "REFUSING: cannot resolve the active policy's trusted artifact registry: no artifact-signer attestation for "
       "TrustedArtifact/" + fixture::refOf(revokedOnly).identity + "\n"},
      {"a prior snapshot not stored", road.planCheckArgs("input.json", absentSnapshot, {}), 1,
       "REFUSING: this store holds no state snapshot " + absentSnapshot + ": reading prior snapshot " +
           absentSnapshot + ": read-versions \"" +
           objectKey("StateSnapshot", absentSnapshot) + "\": absent"},
      {"a prior state that differs from the projection", road.planCheckArgs("moved.json", snapshot), 1,
       "REFUSING: snapshot " + snapshot + " projects to " + projected + " at this transition, not to the input's "
       "prior state " + movedPrior + "\n"},
      {"a prior at a transition the store does not hold", road.planCheckArgs("unstored.json", snapshot), 1,
       "REFUSING: this store holds no state transition " + absentTransition + ", which the input's prior names: " +
           priorFix},
      {"a prior at a transition of another generation", road.planCheckArgs("later.json", snapshot), 1,
       "REFUSING: transition " + next.transitionId + " is generation 4 of scope \"prod\", not generation 3 of " +
           "scope \"prod\" as snapshot " + snapshot + ": " + priorFix},
      {"an engine in the executor form", road.planCheckArgs("input.json", snapshot, {{"engine", engineForm}}), 1,
       "REFUSING: --engine \"" + engineForm + "\" is not the engine's bare digest: the compiler cannot be built "
       "from this policy: delivery engine \"" + engineForm + "\" is not a full nonzero lowercase SHA-256 digest\n"},
  };
  // Taken after the last set-up write, including generation 4 and the published artifact, so the
  // same set holds for every row.
  const auto before = road.storedKeys();
  for (const Case& c : cases) {
    ExpectRefusal(RunMorvak(c.args), c.exit, c.err, c.name);
    EXPECT_EQ(road.storedKeys(), before) << c.name << ": a refusal wrote to the store";
  }
}

// A prior its controller attested in a retained epoch of the bundle is
// state still: it is planned on.
TEST(PlanCheck, APriorAttestedInARetainedEpochProves) {
  CheckRoad road;
  delivery::CompileInput in = fixture::roadChange(road.policy);
  // The third argument picks who attests the prior, here the controller of the retained epoch. The
  // policy, the planner and the words of the command are as in an ordinary run.
  const std::string snapshot = road.writeInput("input.json", in, road.retainedController());
  const MorvakRun r = RunMorvak(road.planCheckArgs("input.json", snapshot));
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(answerOf(r.out, "retained").status, "final");
}

// After a rotation the prior is the chain's `trust` step, attested only by
// the new epoch's controller: with the previous bundle the refusal says
// which bundle the chain moved to, and stores nothing.
TEST(PlanCheck, APriorAfterARotationNamesTheBundleTheChainMovedTo) {
  CheckRoad road;
  delivery::CompileInput in = fixture::roadChange(road.policy);
  // The new epoch follows the active one and has a single controller key, from seed 48. The same
  // seed attests the prior below, and that key is in no epoch of the bundle given to the program.
  const delivery::TrustEpoch next = fixture::epochOf(road.active.epoch, "active", {fixture::keyFromSeed(48, "controller")});
  delivery::TrustEpoch previous = road.active;
  // Demoted in a copy, so the rotated bundle has one active epoch, the new one, while road.active
  // stays as the program's bundle has it.
  previous.status = "retained";
  const delivery::TrustBundle rotated = fixture::bundleOf({road.retained, previous, next});
  const std::string moved = *delivery::RecordIdentityOf(rotated);
  const std::string snapshot = road.writeInput("input.json", in, {next.epoch, 48}, &rotated);
  // The message names the two bundles in different ways: the one the chain moved to by its record
  // identity, the one given by the SHA-256 of its file's bytes.
  const std::string given = Sha256Hex(ReadFileOrDie(road.path("bundle.json")));
  const auto before = road.storedKeys();
  const MorvakRun r = RunMorvak(road.planCheckArgs("input.json", snapshot));
  // Read after writeInput, so that it is the transition the input finally names and the message
  // must quote.
  const std::string& transition = in.spec.prior.spec.transition;
  ExpectRefusal(r, 1,
                "REFUSING: the chain moved to another trust bundle at generation 3, whose trust transition names "
                "TrustBundle/" + moved + ", not the bundle given (" + given + "); verify with the bundle the chain "
                "names: scope \"prod\" is frozen: unverifiable (scope \"prod\" frozen at generation 3: unverifiable: "
                "no controller attestation for StateTransition/" + transition + ")\n",
                "the previous bundle");
  EXPECT_EQ(road.storedKeys(), before);
}

// The generation before the input's prior (3) faulted as the table below
// says, then the prior on it: generations 0 to 3 of "prod", each attested
// by the road's active controller unless a case changes it.
struct FaultedChain {
  // Both members are references: the chain writes to the road's store and edits the caller's
  // input, and must not outlive either.
  CheckRoad& road;
  delivery::CompileInput& in;
  // The index is the generation number, which add() relies on. prior() is fixed at 3, so it fits
  // only after three calls of add().
  std::vector<delivery::fixture::ChainGeneration> gens;
  // The records a generation lists, where they are not its runs.
  std::map<std::size_t, std::vector<const delivery::Record*>> listed;

  // Generation g on the one before it (genesis at 0), attested by signing.
  delivery::fixture::ChainGeneration& add(const delivery::fixture::ChainSigning& signing) {
    const auto g = static_cast<std::int64_t>(gens.size());
    // The parent is read from gens.back() while the new element is still being built, before
    // push_back can move the vector. The reference returned is good only until the next add() or
    // prior().
    gens.push_back(delivery::fixture::chainGeneration("prod", g, g == 0 ? "genesis" : gens.back().transitionId,
                                                      signing));
    return gens.back();
  }
  // The prior, generation 3, on parent: its snapshot the input's.
  delivery::fixture::ChainGeneration& prior(const std::string& parent) {
    // parent may refer to a string inside gens. It is used only to build the argument, before
    // push_back can move the elements, and not after.
    gens.push_back(delivery::fixture::chainGeneration("prod", 3, parent, road.activeController()));
    gens.back().snapshot = fixture::priorSnapshot(in);
    // The snapshot was swapped after the generation was made, so its identities and attestations
    // have to be made again before transitionId or snapshotId is used.
    delivery::fixture::reseal(gens.back(), road.activeController());
    return gens.back();
  }
  // Every generation in its slot; the input, naming the last, written.
  std::string commit() {
    road.withStore([&](const delivery::Store& s) {
      for (std::size_t i = 0; i < gens.size(); ++i) {
        const auto& g = gens[i];
        // Stored on their own, because CommitTransition below is handed only the transition's
        // attestations.
        for (const auto& a : g.snapshotAttestations) ASSERT_TRUE(fixture::putAttestation(s, a));
        // contains() is asked first because indexing a map adds an empty entry for a missing key,
        // which would then pass for a generation that lists no records.
        const auto children = listed.contains(i) ? listed[i] : g.childRecords();
        const auto committed =
            delivery::CommitTransition(s, Context(), g.transition, g.snapshot, children, g.attestations);
        // Converged is required as well as success, so each generation must really hold its slot.
        // A fault in the chain then comes from what the case built, not from a failed commit.
        ASSERT_TRUE(committed && committed->Converged) << i << ": " << (committed ? "" : committed.error().message());
      }
    });
    // The input names the last generation added, so prior() must be the last call before commit().
    // The file is written after this change so that it carries the right transition.
    in.spec.prior.spec.transition = gens.back().transitionId;
    road.dir.File("input.json", *delivery::canonicalJSON(in));
    return gens.back().snapshotId;
  }
};

// Generation g's records and attestations stored, its slot not written.
void storeUnslotted(const CheckRoad& road, const delivery::fixture::ChainGeneration& g) {
  // Stores records one by one and does not call CommitTransition, so everything can be found by
  // identity while the slot of that generation is left as it was.
  road.withStore([&](const delivery::Store& s) {
    for (const delivery::Record* r : g.childRecords()) ASSERT_TRUE(fixture::putRecord(s, *r));
    ASSERT_TRUE(fixture::putRecord(s, g.snapshot));
    ASSERT_TRUE(fixture::putRecord(s, g.transition));
    for (const auto* list : {&g.attestations, &g.snapshotAttestations}) {
      for (const auto& a : *list) ASSERT_TRUE(fixture::putAttestation(s, a));
    }
  });
}

// The prior the `trust` step of the road's rotate(status), and the words
// of plan check with that bundle.
std::vector<std::string> rotateRoad(CheckRoad& road, delivery::CompileInput& in, const std::string& status) {
  // Called without a file name, rotate leaves the bundle in rotated.json, which the words below
  // point to. One case further down passes its own name.
  const delivery::TrustBundle rotated = road.rotate(status);
  const std::string next = delivery::NewVerifier(rotated)->ActiveEpoch();
  const std::string snapshot = road.writeInput("input.json", in, {next, CheckRoad::kRotatedController}, &rotated);
  // Bundle and epoch are replaced together. With the old epoch and the new bundle the program
  // would refuse because the signer's epoch is not the active one, before the prior mattered.
  return road.planCheckArgs("input.json", snapshot, {{"bundle", road.path("rotated.json")}, {"epoch", next}});
}

// plan check plans only on a prior the chain's walk proves, from generation
// 0 with --bundle: each fault below the prior that state verify refuses is
// refused with state verify's own line, before the compile, storing
// nothing; a prior proven after a rotation, by the bundle it moved to,
// plans.
TEST(PlanCheck, ThePriorIsProvenByTheWalkFromGenesis) {
  using delivery::fixture::ChainSigning;
  const std::string frozen = "REFUSING: scope \"prod\" is frozen: ";
  struct Case {
    std::string name;
    // Builds the chain and the input; the words of plan check and the line.
    std::function<std::pair<std::vector<std::string>, std::string>(CheckRoad&, delivery::CompileInput&)> build;
  };
  // Each build function returns the words and the expected line. An empty line means that the run
  // must succeed with status "final".
  const std::vector<Case> cases = {
      {"a prior attested and in its slot whose parent no generation holds",
       [&](CheckRoad& road, delivery::CompileInput& in) {
         FaultedChain c{road, in, {}};
         for (int g = 0; g < 3; ++g) c.add(road.activeController());
         // Copied before prior() adds another element, since it is the head the message must
         // quote: generation 2's transition, while generation 3 names 64 letters c as its parent.
         const std::string head = c.gens.back().transitionId;
         // The comma operator runs prior() to its end before commit(), and the value kept is
         // commit()'s, the snapshot's identity.
         const std::string snapshot = (c.prior(std::string(64, 'c')), c.commit());
         return std::pair{road.planCheckArgs("input.json", snapshot),
                          frozen + "missing-parent (scope \"prod\" frozen at generation 3: missing-parent: transition "
                                   "names parent " + std::string(64, 'c') + ", chain head is " + head + ")\n"};
       }},
      {"an unattested generation under an attested prior",
       [&](CheckRoad& road, delivery::CompileInput& in) {
         FaultedChain c{road, in, {}};
         c.add(road.activeController());
         c.add(road.activeController());
         // A default ChainSigning leaves the generation without an attestation. The prior above it
         // is attested and correctly linked, yet the line must report generation 2: a good prior
         // does not excuse what lies below it.
         const std::string unattested = c.add(ChainSigning{}).transitionId;
         const std::string snapshot = (c.prior(unattested), c.commit());
         return std::pair{road.planCheckArgs("input.json", snapshot),
                          frozen + "unverifiable (scope \"prod\" frozen at generation 2: unverifiable: no controller "
                                   "attestation for StateTransition/" + unattested + ")\n"};
       }},
      {"a prior on the candidate that lost its slot",
       [&](CheckRoad& road, delivery::CompileInput& in) {
         FaultedChain c{road, in, {}};
         c.add(road.activeController());
         c.add(road.activeController());
         const std::string parent = c.gens.back().transitionId;
         const std::string winner = c.add(road.activeController()).transitionId;
         // The losing candidate: another run, attested, stored, never slotted.
         auto loser = delivery::fixture::chainGeneration("prod", 2, parent, road.activeController());
         // Without another plan the loser would equal the winner, with the same identity, and
         // there would be no lost slot to test. Both have generation 1 as their parent.
         loser.children[0].spec.plan = std::string(64, 'd');
         delivery::fixture::reseal(loser, road.activeController());
         storeUnslotted(road, loser);
         // The prior builds on the loser, so the walk reaches generation 3 with the winner as its
         // head and finds a different parent. Generation 2 itself is sound, which is why the line
         // names 3.
         const std::string snapshot = (c.prior(loser.transitionId), c.commit());
         return std::pair{road.planCheckArgs("input.json", snapshot),
                          frozen + "missing-parent (scope \"prod\" frozen at generation 3: missing-parent: transition "
                                   "names parent " + loser.transitionId + ", chain head is " + winner + ")\n"};
       }},
      {"a trust generation naming a bundle the store does not hold",
       [&](CheckRoad& road, delivery::CompileInput& in) {
         FaultedChain c{road, in, {}};
         c.add(road.activeController());
         c.add(road.activeController());
         // A reference into gens, edited in place. It stays good until prior() adds the next
         // element, and by then its last use is the parent handed to prior().
         auto& trust = c.add(road.activeController());
         // A bundle the chain moves to, which the store never holds.
         const delivery::TrustBundle unheld = road.rotate("retained", "unheld.json");
         const delivery::TrustTransition moved = road.rotation(unheld);
         const std::string unheldId = *delivery::RecordIdentityOf(unheld);
         // A trust step lists the bundle and its transition record where an ordinary generation
         // lists runs, so the runs are dropped.
         trust.children.clear();
         trust.transition.spec.operation = "trust";
         trust.transition.spec.commutative = false;
         trust.transition.spec.records = json::List<delivery::RecordRef>(
             {{"TrustBundle", unheldId}, {"TrustTransition", *delivery::RecordIdentityOf(moved)}});
         // The order matters: first the operation and the records, then the identity over them,
         // then the attestation over that identity. An edit after this line would leave both out
         // of date.
         trust.transitionId = *delivery::RecordIdentityOf(trust.transition);
         trust.attestations = {delivery::fixture::attest({"StateTransition", trust.transitionId}, "controller",
                                                         road.active.epoch, CheckRoad::kController, 1)};
         // Gives commit() the two records in place of the runs. Both are locals of this function
         // and still alive when commit() reads them.
         c.listed[2] = {&unheld, &moved};
         const std::string snapshot = (c.prior(trust.transitionId), c.commit());
         // Removed only after the commit, which was handed the bundle as one of its child records.
         // The transition still names it, so the walk finds a reference with nothing behind it.
         std::filesystem::remove_all(road.storeDir() + "/" + objectKey("TrustBundle", unheldId));
         return std::pair{road.planCheckArgs("input.json", snapshot),
                          frozen + "missing-child (scope \"prod\" frozen at generation 2: missing-child: referenced "
                                   "TrustBundle/" + unheldId + " is not stored)\n"};
       }},
      {"the new bundle after a rotation that revoked the old epoch",
       [&](CheckRoad& road, delivery::CompileInput& in) {
         const std::vector<std::string> args = rotateRoad(road, in, "revoked");
         // Built anew and not read from the store. The same scope, length and controller give the
         // same identities, so this is the genesis the road's chain holds.
         const std::string genesis = delivery::fixture::chainOf("prod", 1, road.activeController())[0].transitionId;
         // frozen starts with "REFUSING: ", which is 8 letters, a colon and a space, 10
         // characters. They are cut here because the line already opens with its own.
         return std::pair{args, "REFUSING: no active or retained epoch of the trust bundle holds a key that attested "
                                  "the genesis of \"prod\": " + frozen.substr(10) + "unverifiable (scope \"prod\" "
                                  "frozen at generation 0: unverifiable: no controller attestation for "
                                  "StateTransition/" + genesis + ")\n"};
       }},
      {"an attested genesis prior whose slot is empty",
       [&](CheckRoad& road, delivery::CompileInput& in) {
         // Set before the snapshot is made from the input, so that the snapshot describes
         // generation 0 and not the fixture's 3.
         in.spec.prior.spec.generation = 0;
         auto genesis = delivery::fixture::chainGeneration("prod", 0, "genesis", road.activeController());
         genesis.snapshot = fixture::priorSnapshot(in);
         // A genesis has no transition before it and names the word "genesis" as its parent. This
         // too must come before the reseal.
         genesis.snapshot.spec.parent = "genesis";
         delivery::fixture::reseal(genesis, road.activeController());
         // Everything the prior needs is stored and attested, but generation 0's slot stays empty.
         // The refusal shows that an attestation alone does not make a transition part of the
         // chain.
         storeUnslotted(road, genesis);
         in.spec.prior.spec.transition = genesis.transitionId;
         road.dir.File("input.json", *delivery::canonicalJSON(in));
         return std::pair{road.planCheckArgs("input.json", genesis.snapshotId),
                          "REFUSING: transition " + genesis.transitionId + " does not hold generation 0 of scope "
                          "\"prod\" (its slot holds nothing): take the prior from `state verify`, as the README's "
                          "prior-state block does\n"};
       }},
      {"the new bundle after a rotation that retained the old epoch",
       [&](CheckRoad& road, delivery::CompileInput& in) {
         return std::pair{rotateRoad(road, in, "retained"), std::string()};
       }},
      // The walk stops at the prior: what lies above it is not its state.
      {"a prior under a generation whose parent no generation holds",
       [&](CheckRoad& road, delivery::CompileInput& in) {
         const std::string snapshot = road.writeInput("input.json", in);
         // Generation 4 names a parent that does not exist and would freeze the scope if the walk
         // went that far. The input's prior is generation 3, so the run must succeed.
         const auto above = delivery::fixture::chainGeneration("prod", 4, std::string(64, 'c'), road.activeController());
         road.withStore([&](const delivery::Store& s) { ASSERT_TRUE(delivery::fixture::commitGeneration(s, above)); });
         return std::pair{road.planCheckArgs("input.json", snapshot), std::string()};
       }},
      {"a prior attested in a retained epoch",
       [&](CheckRoad& road, delivery::CompileInput& in) {
         const std::string snapshot = road.writeInput("input.json", in, road.retainedController());
         return std::pair{road.planCheckArgs("input.json", snapshot), std::string()};
       }},
  };
  for (const Case& c : cases) {
    CheckRoad road;
    delivery::CompileInput in = fixture::roadChange(road.policy);
    const auto [args, line] = c.build(road, in);
    // Taken once the case has built its chain, including any file it removed, and before either
    // run.
    const auto before = road.storedKeys();
    const std::string path = std::string("PATH=") + std::getenv("PATH");
    // Each case runs twice on the same store, first with the environment as it is and then with
    // one thread. The expected line is the same, so which fault is reported must not depend on how
    // many threads walk the chain.
    for (const std::vector<std::string>& env : {std::vector<std::string>{}, std::vector<std::string>{"MORVAK_THREADS=1", path}}) {
      const MorvakRun r = env.empty() ? RunMorvak(args) : RunMorvakWithEnv(args, env);
      const std::string name = c.name + (env.empty() ? "" : " (one thread)");
      if (line.empty()) {
        EXPECT_EQ(r.exit, 0) << name << ": " << r.err;
        EXPECT_EQ(answerOf(r.out, name).status, "final") << name;
        // A run that plans does write to the store, so the comparison of keys below is only for
        // refusals. The second run of such a case finds its plan and check already stored.
        continue;
      }
      ExpectRefusal(r, 1, line, name);
      EXPECT_EQ(road.storedKeys(), before) << name << ": a refusal wrote to the store";
    }
  }
}

// The walk's threads are the environment's, as state verify takes them: a
// count out of range is a usage fault, before anything is read.
TEST(PlanCheck, AThreadCountOutOfRangeIsAUsageFault) {
  CheckRoad road;
  delivery::CompileInput in = fixture::roadChange(road.policy);
  const std::string snapshot = road.writeInput("input.json", in);
  const auto before = road.storedKeys();
  // 257 is the first value past the upper bound. The words are otherwise those of a run that
  // succeeds.
  const MorvakRun r = RunMorvakWithEnv(road.planCheckArgs("input.json", snapshot),
                                       {"MORVAK_THREADS=257", std::string("PATH=") + std::getenv("PATH")});
  // The exit is 2, as for a usage fault, although the line opens with REFUSING and not with usage.
  ExpectRefusal(r, 2, "REFUSING: MORVAK_THREADS \"257\" is not a whole number from 1 to 256\n", "257 threads");
  EXPECT_EQ(road.storedKeys(), before);
}

// The epoch is compared only once the store is open; opening an empty
// store directory makes nothing in it, not even its temporaries directory,
// which only a write needs.
TEST(PlanCheck, AnEpochThatIsNotActiveIsRefusedAfterTheStoreOpens) {
  CheckRoad road;
  delivery::CompileInput in = fixture::roadChange(road.policy);
  const std::string snapshot = road.writeInput("input.json", in);
  const std::string fresh = road.path("fresh");
  road.dir.Dir("fresh");
  // The empty store lacks the prior snapshot as well, so two refusals are possible. The line about
  // the epoch must win, which shows that the epoch is compared before the prior is read.
  const MorvakRun r =
      RunMorvak(road.planCheckArgs("input.json", snapshot, {{"store", fresh}, {"epoch", road.retained.epoch}}));
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(r.err.starts_with("REFUSING: binding signer to store: ")) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(fresh));
}

// A store directory that lacks its temporaries directory (made by hand, or
// read-only until now) is checked into: the first write makes it.
TEST(PlanCheck, AStoreWithoutItsTemporariesDirectoryGetsOneAtItsFirstWrite) {
  CheckRoad road;
  delivery::CompileInput in = fixture::roadChange(road.policy);
  const std::string snapshot = road.writeInput("input.json", in);
  // std::filesystem::remove takes a directory only when it is empty and throws otherwise, so the
  // test stops here if the set-up left a temporary file behind.
  std::filesystem::remove(road.path("store/.morvak-tmp"));
  const MorvakRun r = RunMorvak(road.planCheckArgs("input.json", snapshot));
  // Success means that the plan, the check and their attestations were written, so the directory
  // had to be made again by the run itself.
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(road.path("store/.morvak-tmp")));
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
