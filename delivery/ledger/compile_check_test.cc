/*
 * Runs CompileAndCheck on a backend that logs its calls and can be scripted to fail, and once on a
 * local store on disk. Expected plans, views and refusal texts come from calling the same compiler
 * directly on the same input, so the tests rely on Compile giving equal results each time. One
 * table covers the statuses, comparing appended keys in order and reading the check back; another
 * covers failures, comparing message, kind and number of appends. Signers, verifier and
 * attestation keys share one trust, so their epochs agree.
 */
#include "delivery/ledger/compile_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "delivery/backend/local.h"
#include "delivery/records/key.h"
#include "delivery/records/trust.h"
#include "platform/store_filesystem.h"
#include "testsupport/check_fixture.h"
#include "testsupport/check_road_fixture.h"
#include "testsupport/messages.h"
#include "testsupport/scripted_backend.h"
#include "testsupport/storage_kind.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;
using testsupport::ScriptedBackend;
using testsupport::storageKind;

// Built on first use and kept for the whole run. The returned reference stays valid, and each test
// signs and verifies against the same keys.
const fixture::SeedTrust& trust() {
  static const fixture::SeedTrust t({"planner"});
  return t;
}
const Verifier& verifier() {
  static const Verifier v = NewVerifier(trust().bundle).value();
  return v;
}

// Sixty-four lowercase hex digits that are not all zero, which is what the snapshot check demands.
const std::string kSnapshot(64, '5');

// Engine and registry are fixed here, so the policy is the one thing that sets two of these
// compilers apart.
Compiler compilerFor(const Policy& policy) {
  auto c = NewCompiler(fixture::kEngine, fixture::trustedRegistry(), policy);
  EXPECT_TRUE(c) << messageOf(c);
  return *c;
}

// The keys of what a check of that status wrote, in writing order.
std::vector<std::string> keysOf(const std::string& planId, const std::string& checkId) {
  // Four keys for a check with a plan and two for a refused one, whose planId is "none". The
  // attestation keys also depend on the trust's active epoch.
  std::vector<std::string> keys;
  const std::string epoch = trust().active.epoch;
  if (planId != "none") {
    keys.push_back(ObjectKey({"DeliveryPlan", planId}).value());
    keys.push_back(AttestationKey({"DeliveryPlan", planId}, "planner", epoch).value());
  }
  keys.push_back(ObjectKey({"DeliveryCheck", checkId}).value());
  keys.push_back(AttestationKey({"DeliveryCheck", checkId}, "planner", epoch).value());
  return keys;
}

// Keeps the append calls in log order and drops the 7 characters of "append ", so "append k" gives
// "k". Appends that fail are logged too, which is why the failure table counts attempts and not
// stored objects.
std::vector<std::string> appendsOf(const ScriptedBackend& backend) {
  std::vector<std::string> keys;
  for (const std::string& call : backend.Calls()) {
    if (call.starts_with("append ")) keys.push_back(call.substr(7));
  }
  return keys;
}

// The change is a function of the policy, so that each case builds its input for the same policy
// its compiler was made with.
struct RoadCase {
  std::string name;
  Policy policy;
  std::function<CompileInput(const Policy&)> change;
  std::string status;
  bool writeback = false;
};

TEST(CompileAndCheck, EachStatusStoresItsRecordsAndAttestations) {
  const Policy plain = fixture::compilerPolicy();
  const Policy writeback = fixture::writebackPolicy(plain);
  // One case for each status a check can get from CompileAndCheck.
  const std::vector<RoadCase> cases = {
      {"admission-ready", plain, fixture::roadChange, "final"},
      {"with a writeback patch", writeback, fixture::writebackChange, "writeback-required", true},
      {"behind a policy barrier", plain, fixture::blockedChange, "blocked"},
      {"refused by the compiler", plain, fixture::refusedChange, "refused"},
  };
  for (const RoadCase& c : cases) {
    const Compiler compiler = compilerFor(c.policy);
    const CompileInput in = c.change(c.policy);
    // This direct compile is the yardstick for the run below. It must fail for the refused case
    // alone, or the case does not exercise the status it names.
    auto expected = compiler.Compile(in);
    ASSERT_EQ(expected.has_value(), c.status != "refused") << c.name << ": " << messageOf(expected);

    // A fresh backend for each case keeps the log free of earlier appends, so the whole key list
    // can be compared.
    ScriptedBackend backend;
    fixture::SeedSigner signer = trust().activeSigner();
    const Store store = Store(backend).BindSigner(&signer, verifier()).value();
    auto got = CompileAndCheck(Context(), kSnapshot, store, signer, in, compiler);
    ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
    EXPECT_EQ(got->status, c.status) << c.name;
    const std::string planId = expected ? expected->identity : "none";
    EXPECT_EQ(got->planIdentity, planId) << c.name;
    const std::string statusLine = "**Status:** `" + c.status + "`";
    EXPECT_EQ(got->humanView, expected ? statusLine + "\n\n" + expected->view : statusLine + "\n") << c.name;
    // The compiler's reason comes back beside a refused check, and only there.
    EXPECT_EQ(got->refusal ? got->refusal->message() : "", expected ? "" : expected.error().message()) << c.name;
    // Equality of the lists proves order and completeness at once: the plan, its attestation, the
    // check, its attestation, with nothing extra. For the refused case just the last two may
    // appear.
    EXPECT_EQ(appendsOf(backend), keysOf(planId, got->checkIdentity)) << c.name;

    // The check is read back from the store, because the returned CheckedChange carries only its
    // identity and not its fields.
    auto stored = store.GetRecord(Context(), "DeliveryCheck", got->checkIdentity);
    ASSERT_TRUE(stored) << c.name << ": " << messageOf(stored);
    const auto& check = dynamic_cast<const DeliveryCheck&>(**stored);
    EXPECT_EQ(check.spec.status, c.status) << c.name;
    EXPECT_EQ(check.spec.planRef, (RecordRef{"DeliveryPlan", planId})) << c.name;
    EXPECT_EQ(check.spec.snapshot, kSnapshot) << c.name;
    EXPECT_EQ(check.spec.engine, fixture::kEngine) << c.name;
    EXPECT_EQ(check.spec.policyRef.identity, PolicyIdentity(c.policy).value()) << c.name;
    // The flag is tested first, so expected is not dereferenced in the refused case, where it
    // holds an error.
    EXPECT_EQ(check.spec.writebackIdentity, c.writeback ? expected->writebackIdentity : "none") << c.name;
    // The list has to be present and empty; a null list would also count as empty, hence the
    // second test.
    EXPECT_TRUE(check.spec.observationRefs.empty() && !check.spec.observationRefs.is_null()) << c.name;
    if (c.writeback) {
      EXPECT_FALSE(expected->writebackIdentity.empty()) << c.name;
    }
    // The attestation verifies under the bound trust.
    auto att = store.GetAttestation(Context(), "DeliveryCheck", got->checkIdentity, "planner", trust().active.epoch);
    ASSERT_TRUE(att) << c.name << ": " << messageOf(att);
    // An empty message stands for success here, and on failure the assertion prints the verifier's
    // own words.
    EXPECT_EQ(messageOf(verifier().VerifyAttestation({"DeliveryCheck", got->checkIdentity}, *att)), "") << c.name;
  }
}

// Running the same change twice must give the same identities and add nothing, which is what makes
// a retry after a partial failure workable.
TEST(CompileAndCheck, ASecondRunConvergesOnALocalStore) {
  // The directory and file system are declared before the backend that uses them, so they are
  // destroyed after it.
  testsupport::TempDir dir;
  PosixStoreFileSystem fs;
  auto local = backend::OpenLocal(fs, dir.at("store"));
  ASSERT_TRUE(local) << messageOf(local);
  fixture::SeedSigner signer = trust().activeSigner();
  const Store store = Store(**local).BindSigner(&signer, verifier()).value();
  const Policy policy = fixture::compilerPolicy();
  const Compiler compiler = compilerFor(policy);
  const CompileInput in = fixture::roadChange(policy);
  auto first = CompileAndCheck(Context(), kSnapshot, store, signer, in, compiler);
  auto second = CompileAndCheck(Context(), kSnapshot, store, signer, in, compiler);
  ASSERT_TRUE(first) << messageOf(first);
  ASSERT_TRUE(second) << messageOf(second);
  EXPECT_EQ(first->checkIdentity, second->checkIdentity);
  EXPECT_EQ(first->planIdentity, second->planIdentity);
  EXPECT_EQ(first->humanView, second->humanView);
  for (const std::string& key : keysOf(first->planIdentity, first->checkIdentity)) {
    auto versions = (*local)->ReadVersions(Context(), key);
    ASSERT_TRUE(versions) << key << ": " << messageOf(versions);
    // One version under each of the four keys shows that the second run appended no duplicate of a
    // record or of an attestation.
    EXPECT_EQ(versions->Versions.size(), 1u) << key;
  }
}

// A failure and what it left written.
struct FailureCase {
  // The defaults describe a run that would succeed: an accepted change, a valid snapshot, a bound
  // store and the planner's own key. Each case therefore states just what it breaks. Designated
  // initializers must follow the order of these fields, so a new field's place matters.
  std::string name;
  std::function<CompileInput(const Policy&)> change = fixture::roadChange;
  std::function<void(ScriptedBackend&, const std::string& planId)> script = {};
  std::string snapshot = kSnapshot;
  bool bound = true;
  char signerSeed = fixture::SeedTrust::activeSeed("planner");
  std::string error;  // the message's beginning; all of it when exact
  bool exact = false;
  // Empty when the failure did not come from storage.
  std::string kind = "";
  // Counts attempted appends, the failing one included.
  int appends = 0;
  bool notBuilt = false;  // a compile refusal whose refused check cannot be built
};

TEST(CompileAndCheck, Failures) {
  const Policy policy = fixture::compilerPolicy();
  const Compiler compiler = compilerFor(policy);
  // Taken from the default change, so it is the plan identity for the cases that keep that change;
  // the keys scripted below depend on it.
  const std::string planId = compiler.Compile(fixture::roadChange(policy)).value().identity;
  const std::string refusal = messageOf(compiler.Compile(fixture::refusedChange(policy)));
  // The compiler refuses this subject, and the refused check would have to hold the same subject,
  // so building it fails for the same reason. This is the case that reaches the "the same fault"
  // shortening.
  auto badSubject = [](const Policy& p) {
    CompileInput in = fixture::roadChange(p);
    in.spec.subject.resultTree = std::string(40, '9');
    return in;
  };
  // Here the compile and the check object in different words, so the expected message carries both
  // in full and nothing is shortened.
  auto otherPolicy = [](const Policy& p) {
    CompileInput in = fixture::roadChange(p);
    in.spec.prior.spec.activePolicy = std::string(64, '6');
    return in;
  };
  // Subject and prior state move to "staging" together, so they still agree with each other and
  // the scope of the bound trust is the only mismatch.
  auto otherScope = [](const Policy& p) {
    CompileInput in = fixture::roadChange(p);
    in.spec.subject.scope = "staging";
    in.spec.prior.spec.scope = "staging";
    return in;
  };
  const std::string badSubjectRefusal = messageOf(compiler.Compile(badSubject(policy)));
  const std::string otherPolicyRefusal = messageOf(compiler.Compile(otherPolicy(policy)));
  // An empty message would mean that the compiler accepted the change, and the expected errors
  // built from it below would be meaningless.
  for (const std::string* m : {&refusal, &badSubjectRefusal, &otherPolicyRefusal}) ASSERT_NE(*m, "");
  const std::string planAttKey = AttestationKey({"DeliveryPlan", planId}, "planner", trust().active.epoch).value();
  // Lets skip appends through and fails the next one. Writes go plan, plan attestation, check,
  // check attestation, so failAppend(2) hits the check and three appends are logged. The inner
  // function copies skip because it runs after this call has returned.
  auto failAppend = [](int skip) {
    return [skip](ScriptedBackend& b, const std::string&) {
      for (int i = 0; i < skip; ++i) b.ScriptAppend({});
      b.ScriptAppend({ScriptedBackend::AppendAnswer::Mode::kFail, backend::Kind::kUnavailable, "disk full"});
    };
  };
  // The cases follow the path through the code: preconditions, a refused check that cannot be
  // built, signing, then each of the four writes, and last the write of a refused check. Where
  // exact is not set, the message goes on with text from the verifier or the storage.
  const std::vector<FailureCase> cases = {
      {.name = "snapshot identity none",
       .snapshot = "none",
       .error = "CompileAndCheck snapshotID \"none\" is not a full nonzero lowercase SHA-256 digest",
       .exact = true},
      {.name = "unbound store",
       .bound = false,
       .error = "CompileAndCheck requires a store bound through BindSigner; an unbound store enforces no writer rule",
       .exact = true},
      {.name = "trust of another scope",
       .change = otherScope,
       .error = "the bound trust is scoped to \"prod\", not the subject's scope \"staging\"",
       .exact = true},
      {.name = "an invalid subject cannot make a refused check either",
       .change = badSubject,
       .error = "compile refused (" + badSubjectRefusal +
                "); also failed to build check: check construction is invalid: delivery check subject: the same fault",
       .exact = true,
       .notBuilt = true},
      {.name = "a prior state of another policy cannot make a refused check either",
       .change = otherPolicy,
       .error = "compile refused (" + otherPolicyRefusal + "); also failed to build check: " +
                "check construction is invalid: delivery check activePolicy " + std::string(64, '6') +
                " does not match policyRef identity " + compiler.PolicyID(),
       .exact = true,
       .notBuilt = true},
      {.name = "a signer key that is no planner of the trust",
       .signerSeed = 99,
       .error = "the minted plan attestation does not verify: "},
      {.name = "the plan cannot be stored",
       .script = failAppend(0),
       .error = "storing plan: append ",
       .kind = "unavailable",
       .appends = 1},
      {.name = "a divergent plan attestation key",
       .script = [planAttKey](ScriptedBackend& b, const std::string&) {
         // Other content already sits under the attestation's key before the run. The plan's
         // append goes through and the attestation's meets the conflict, which makes two appends.
         b.Put(planAttKey, {"v0", "another attestation", false});
       },
       .error = "storing plan attestation: read-versions \"" + planAttKey + "\": conflict: ",
       .kind = "conflict",
       .appends = 2},
      {.name = "the check cannot be stored",
       .script = failAppend(2),
       .error = "storing check: append ",
       .kind = "unavailable",
       .appends = 3},
      {.name = "the check attestation cannot be stored",
       .script = failAppend(3),
       .error = "storing check attestation: append ",
       .kind = "unavailable",
       .appends = 4},
      {.name = "a refused check that cannot be stored",
       .change = fixture::refusedChange,
       .script = failAppend(0),
       .error = "compile refused (" + refusal + "); also failed to store check: storing check: append ",
       .kind = "unavailable",
       .appends = 1},
  };
  for (const FailureCase& c : cases) {
    ScriptedBackend backend;
    if (c.script) c.script(backend, planId);
    // The signer always claims the active epoch, so with seed 99 the key alone is wrong and
    // verification has to catch it.
    fixture::SeedSigner signer(trust().active.epoch, c.signerSeed);
    const Store unbound(backend);
    // Binding returns a new store and leaves unbound as it was, so the unbound case can use the
    // plain one.
    const Store store = c.bound ? unbound.BindSigner(&signer, verifier()).value() : unbound;
    auto got = CompileAndCheck(Context(), c.snapshot, store, signer, c.change(policy), compiler);
    ASSERT_FALSE(got) << c.name;
    const std::string message = messageOf(got);
    // A message that is not exact is cut to the expected length, so only its beginning is
    // compared; the full text is printed on failure.
    EXPECT_EQ(c.exact ? message : message.substr(0, c.error.size()), c.error) << c.name << ": " << message;
    EXPECT_EQ(storageKind(got.error()), c.kind) << c.name;
    EXPECT_EQ(got.error().Is(kCheckDomain, kCheckNotBuilt), c.notBuilt) << c.name;
    EXPECT_EQ(static_cast<int>(appendsOf(backend).size()), c.appends) << c.name;
    if (c.appends == 0) {
      // Where nothing was appended, the signer must not have been called either. The wrong key is
      // the exception: its one signature has to exist before it can fail verification.
      EXPECT_EQ(signer.signCalls(), c.signerSeed == 99 ? 1 : 0) << c.name;
    }
  }
}

// Calls the second entry point directly, since CompileAndCheck stops at its own test and would
// never reach this one. The error still names CompileAndCheck because both share one text.
TEST(AttestAndStoreCheck, RefusesAnUnboundStore) {
  ScriptedBackend backend;
  fixture::SeedSigner signer = trust().activeSigner();
  auto got = attestAndStoreCheck(Context(), "final", "", Store(backend), fixture::checkFixture(), signer);
  EXPECT_EQ(messageOf(got),
            "CompileAndCheck requires a store bound through BindSigner; an unbound store enforces no writer rule");
  EXPECT_EQ(signer.signCalls(), 0);
  // Stricter than counting appends: not even a read may reach the backend.
  EXPECT_TRUE(backend.Calls().empty());
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
