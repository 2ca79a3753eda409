// `plan attest`, run as the built program with real keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/compiler/plan.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "platform/sha256.h"
#include "testsupport/morvak_program.h"
#include "testsupport/plan_files.h"
#include "testsupport/signer_keys.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/trust_files.h"
#include "testsupport/trust_fixture.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

// Expected whole when the number of words left after the options is not exactly one, so an option
// written after the plan lands here as well.
constexpr char kUsage[] =
    "usage: morvak plan attest [--bundle FILE] --epoch DIGEST --key-id DIGEST --signer CMD <plan>\n";

// A plan of scope "prod" and a bundle of that scope whose active epoch holds
// a planner and a plan-signer key, after a retained epoch with another
// planner key; a bundle of another scope with the same active keys.
struct PlanAndTrust {
  // Stays the first member: the key files below are written into it by member initializers, which
  // run in declaration order.
  TempDir dir;
  SignerKey planner = WriteSignerKey(dir, "planner");
  SignerKey planSigner = WriteSignerKey(dir, "plan-signer");
  SignerKey oldPlanner = WriteSignerKey(dir, "old-planner");
  // The key id that attestations by this planner carry, taken from the same TrustKey form the
  // bundle holds, so the two cannot differ.
  std::string plannerId = TrustKeyOf(planner, "planner").keyId;
  // Declared before the active epoch, whose initializer reads this one's digest as its
  // predecessor. The chain is thus genesis, retained, active.
  delivery::TrustEpoch retained =
      delivery::fixture::epochOf("genesis", "retained", {TrustKeyOf(oldPlanner, "planner")});
  // Holds both roles a plan needs, so one bundle serves the signing tests and the record verify
  // run.
  delivery::TrustEpoch active = delivery::fixture::epochOf(
      retained.epoch, "active", {TrustKeyOf(planner, "planner"), TrustKeyOf(planSigner, "plan-signer")});
  std::string plan = CompiledPlanBytes();
  // A record's identity is the SHA-256 of its canonical bytes, which lets the tests state the
  // expected payload identity without asking the program.
  std::string planId = Sha256Hex(plan);

  PlanAndTrust() {
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor. The rest of the setup therefore still runs after a failure here.
    EXPECT_NE(plan, "") << "the compiler refuses the fixture's change";
    dir.File("plan.json", plan);
    // Both epochs go in, so that a key can be known to the bundle and yet not be active.
    const auto b = delivery::fixture::bundleOf({retained, active});
    dir.File("bundle.json", delivery::EncodeRecord(&b)->bytes);
    // Same keys, another scope: the epoch identities differ with the scope.
    delivery::TrustBundle other;
    other.apiVersion = "morvak/v1alpha2";
    other.kind = "TrustBundle";
    other.spec.scope = "staging";
    // A copy, so that this bundle admits the same planner key and a test using it gets past the
    // key check to the scope check.
    std::vector<delivery::TrustKey> keys = active.keys;
    std::vector<std::string> ids;
    // The ids are gathered while the keys are still in place: the epoch below takes the key list
    // by move.
    for (const auto& k : keys) ids.push_back(k.keyId);
    other.spec.epochs = json::List<delivery::TrustEpoch>({delivery::TrustEpoch{
        *delivery::EpochIdentity("staging", "genesis", ids), "genesis", "active",
        json::List<delivery::TrustKey>(std::move(keys))}});
    dir.File("staging.json", delivery::EncodeRecord(&other)->bytes);
    // Kept for the caller's --epoch. With the "prod" epoch digest the run would stop at the epoch
    // comparison and not reach the scope one.
    stagingEpoch = other.spec.epochs[0].epoch;
  }
  std::string path(const std::string& rel) const { return dir.at(rel); }
  // Puts the plan last, since options are read only ahead of it. The options are passed as given,
  // so a case can leave one out to provoke its refusal.
  std::vector<std::string> attestArgs(std::vector<std::string> options) const {
    return Words({{"plan", "attest"}, options, {path("plan.json")}});
  }
  // Fixes the active epoch and the planner's key id and leaves the signer and the bundle open. A
  // signer script holding another key is therefore still announced under the planner's id.
  std::vector<std::string> withBundle(const std::string& signer, const std::string& bundle = "bundle.json") const {
    return attestArgs({"--bundle", path(bundle), "--epoch", active.epoch, "--key-id", plannerId, "--signer", signer});
  }

  std::string stagingEpoch;
};

// Follows one plan from attestation to proof: the program's output is decoded, checked field by
// field, saved, and then given to record verify together with a plan-signer attestation.
TEST(PlanAttest, AttestationThatRecordVerifyProves) {
  PlanAndTrust t;
  const MorvakRun r = RunMorvak(t.withBundle(t.planner.signerPath));
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto attestation = delivery::DecodeAttestation(r.out);  // canonical, no line end
  ASSERT_TRUE(attestation.has_value()) << attestation.error().message();
  EXPECT_EQ(attestation->spec.payload.kind, "DeliveryPlan");
  EXPECT_EQ(attestation->spec.payload.identity, t.planId);
  EXPECT_EQ(attestation->spec.role, "planner");
  EXPECT_EQ(attestation->spec.epoch, t.active.epoch);
  EXPECT_EQ(attestation->spec.keyId, t.plannerId);
  // A planner's attestation is minted with term zero.
  EXPECT_EQ(attestation->spec.controllerTerm, 0);
  // Saved byte for byte as printed, so record verify below reads what a user would have redirected
  // to a file.
  t.dir.File("planner.att", r.out);

  // A plan needs its plan-signer too, which no verb mints; the key signer
  // makes it here.
  const auto planSigner = SignThrough(t.planSigner, t.active.epoch, TrustKeyOf(t.planSigner, "plan-signer").keyId,
                                      {"DeliveryPlan", t.planId}, "plan-signer");
  t.dir.File("plan-signer.att", *delivery::EncodeAttestation(planSigner));

  // The words are the record, the bundle, then one file for each attestation.
  const MorvakRun both = RunMorvak(
      {"record", "verify", t.path("plan.json"), t.path("bundle.json"), t.path("planner.att"), t.path("plan-signer.att")});
  EXPECT_EQ(both.exit, 0) << both.err;
  // Two roles are counted, planner and plan-signer, one from each attestation file.
  EXPECT_EQ(both.out, "{\"kind\":\"DeliveryPlan\",\"identity\":\"" + t.planId + "\",\"epoch\":\"" + t.active.epoch +
                          "\",\"roles\":2}\n");

  // The same run without the plan-signer file: a good planner attestation does not suffice for a
  // plan, and the refusal names the role that is missing.
  const MorvakRun plannerOnly =
      RunMorvak({"record", "verify", t.path("plan.json"), t.path("bundle.json"), t.path("planner.att")});
  EXPECT_EQ(plannerOnly.exit, 1);
  EXPECT_EQ(plannerOnly.err, "REFUSING: this record is not attested: record DeliveryPlan/" + t.planId +
                                 " has no verified plan-signer attestation\n");
  EXPECT_EQ(plannerOnly.out, "");
}

// Without --bundle nothing is checked and nothing verified: a signer holding
// a key that matches no bundle is answered all the same.
TEST(PlanAttest, WithoutBundleSignsUnchecked) {
  PlanAndTrust t;
  // Sixty-four hexadecimal digits that are not all zero, so it passes the signer's digest check
  // while belonging to no key of the fixture.
  const std::string unknownKey(64, 'b');
  const MorvakRun r = RunMorvak(
      t.attestArgs({"--epoch", t.retained.epoch, "--key-id", unknownKey, "--signer", t.oldPlanner.signerPath}));
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto attestation = delivery::DecodeAttestation(r.out);
  ASSERT_TRUE(attestation.has_value()) << attestation.error().message();
  // The attestation repeats the key id from the option, although the old planner's key made the
  // signature. Without a bundle this field is a claim and not a proof.
  EXPECT_EQ(attestation->spec.keyId, unknownKey);
  EXPECT_EQ(attestation->spec.epoch, t.retained.epoch);
}

// Covers the refusals that need no bundle, from the command line through the signer's digests to
// the plan file. Exit 2 marks a usage mistake and exit 1 a refusal.
TEST(PlanAttest, RefusalsBeforeThePlanDecodes) {
  PlanAndTrust t;
  const std::string signer = t.planner.signerPath;
  // Valid JSON but no object, so the refusal comes from the record decoder and not from a syntax
  // error.
  t.dir.File("garbage.json", "[]");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string err;  // whole, or up to another part's cause when it does not end in a line feed
  };
  // Where a case is meant to show order, its later inputs are bad too: the malformed epoch goes
  // with an absent plan file, and the epoch is what gets named. The unreadable plan's text stops
  // after the colon, because the cause that follows is the system's. The last case gives a
  // well-formed record of the wrong kind, which decodes and is refused by kind.
  const Case cases[] = {
      {"no plan", {"plan", "attest", "--epoch", t.active.epoch, "--key-id", t.plannerId, "--signer", signer}, 2,
       kUsage},
      {"an option after the plan", Words({t.attestArgs({"--epoch", t.active.epoch, "--key-id", t.plannerId}),
                                          {"--signer", signer}}),
       2, kUsage},
      {"no epoch", t.attestArgs({"--key-id", t.plannerId, "--signer", signer}), 2, "usage: --epoch is required\n"},
      {"no signer", t.attestArgs({"--epoch", t.active.epoch, "--key-id", t.plannerId}), 2,
       "usage: --signer is required\n"},
      {"epoch not a digest, before the plan is read",
       {"plan", "attest", "--epoch", "sha256:x", "--key-id", t.plannerId, "--signer", signer, t.path("absent.json")}, 1,
       "REFUSING: building signer: signer epoch \"sha256:x\" is not a full nonzero lowercase SHA-256 digest\n"},
      {"key id not a digest", t.attestArgs({"--epoch", t.active.epoch, "--key-id", "none", "--signer", signer}), 1,
       "REFUSING: building signer: signer keyId \"none\" is not a full nonzero lowercase SHA-256 digest\n"},
      {"plan unreadable",
       {"plan", "attest", "--epoch", t.active.epoch, "--key-id", t.plannerId, "--signer", signer, t.path("absent.json")},
       1, "REFUSING: reading " + t.path("absent.json") + ": "},
      {"plan not a record",
       {"plan", "attest", "--epoch", t.active.epoch, "--key-id", t.plannerId, "--signer", signer, t.path("garbage.json")},
       1, "REFUSING: decoding plan: ledger record is not a JSON object\n"},
      {"a bundle for a plan",
       {"plan", "attest", "--epoch", t.active.epoch, "--key-id", t.plannerId, "--signer", signer, t.path("bundle.json")},
       1, "REFUSING: this is a TrustBundle, not a delivery plan\n"},
  };
  // Each case runs the program anew over the shared files. The name goes along so that a failure
  // tells which row it belongs to.
  for (const auto& c : cases) {
    ExpectRefusal(RunMorvak(c.args), c.exit, c.err, c.name);
  }
}

// Covers what a named bundle and the custody program can refuse, with a readable plan in each row,
// so the plan itself is not the cause.
TEST(PlanAttest, RefusalsOfTheBundleAndTheSigner) {
  PlanAndTrust t;
  const std::string signer = t.planner.signerPath;
  // Reads its input to the end before failing, so the caller's write is not cut short and the exit
  // status is what gets reported. The line feed that echo adds appears escaped in the expected
  // message.
  const std::string failing = WriteScript(t.dir, "failing-signer", "cat >/dev/null; echo 'custody offline' >&2; exit 5");
  t.dir.File("garbage.json", "[]");
  // Serves as both epoch and key id in one row below. Both are then wrong, and the answer about
  // the key shows that it is tested first.
  const std::string otherKey(64, 'c');

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string err;  // whole, or up to another part's cause when it does not end in a line feed
  };
  // The rows follow the order of the checks: bundle file, key, epoch, scope, then the signature.
  // The retained planner key comes with its own matching epoch and is still refused, since only
  // the active epoch may sign. In the last row the options are all correct but the program behind
  // --signer holds the old planner's key, so nothing fails until the finished attestation is
  // verified against the planner's public key.
  const Case cases[] = {
      {"bundle not a record", t.withBundle(signer, "garbage.json"), 1,
       "REFUSING: decoding trust bundle: ledger record is not a JSON object\n"},
      {"bundle of another kind", t.withBundle(signer, "plan.json"), 1,
       "REFUSING: expected a TrustBundle, got DeliveryPlan\n"},
      {"not a planner key, tested before the epoch",
       t.attestArgs({"--bundle", t.path("bundle.json"), "--epoch", otherKey, "--key-id", otherKey, "--signer", signer}),
       1,
       "REFUSING: key " + otherKey +
           " is not an active planner in the trust bundle: no epoch of the trust bundle for scope \"prod\" holds "
           "it\n"},
      {"the plan-signer's key",
       t.attestArgs({"--bundle", t.path("bundle.json"), "--epoch", t.active.epoch, "--key-id",
                     TrustKeyOf(t.planSigner, "plan-signer").keyId, "--signer", t.planSigner.signerPath}),
       1,
       "REFUSING: key " + TrustKeyOf(t.planSigner, "plan-signer").keyId +
           " is not an active planner in the trust bundle: it is the active epoch's plan-signer key\n"},
      {"the planner key of a retained epoch",
       t.attestArgs({"--bundle", t.path("bundle.json"), "--epoch", t.retained.epoch, "--key-id",
                     TrustKeyOf(t.oldPlanner, "planner").keyId, "--signer", t.oldPlanner.signerPath}),
       1,
       "REFUSING: key " + TrustKeyOf(t.oldPlanner, "planner").keyId +
           " is not an active planner in the trust bundle: it is the planner key of its retained epoch " +
           t.retained.epoch + "\n"},
      {"a retained epoch with the active key",
       t.attestArgs({"--bundle", t.path("bundle.json"), "--epoch", t.retained.epoch, "--key-id", t.plannerId,
                     "--signer", signer}),
       1, "REFUSING: epoch " + t.retained.epoch + " is not the trust bundle's active epoch " + t.active.epoch + "\n"},
      {"a bundle of another scope",
       t.attestArgs({"--bundle", t.path("staging.json"), "--epoch", t.stagingEpoch, "--key-id", t.plannerId,
                     "--signer", signer}),
       1, "REFUSING: the trust bundle is scoped to \"staging\", not the plan subject's scope \"prod\"\n"},
      {"the custody signer fails", t.withBundle(failing), 1,
       "REFUSING: signing plan: custody subprocess: subprocess exited 5: custody offline\\n\n"},
      {"the custody signer holds another key", t.withBundle(t.oldPlanner.signerPath), 1,
       "REFUSING: the minted attestation does not verify: attestation signature for DeliveryPlan/" + t.planId +
           " does not verify\n"},
  };
  for (const auto& c : cases) {
    ExpectRefusal(RunMorvak(c.args), c.exit, c.err, c.name);
  }
}

// A probe in front of the real signer records how often it is started and what environment it
// sees.
TEST(PlanAttest, SignerGetsTheWholeEnvironmentOncePerSignature) {
  PlanAndTrust t;
  const std::string log = t.path("signer.log");
  // Appends a marker line and the environment to the log, then becomes the real signer through
  // exec. Neither echo nor env reads standard input, so the request reaches the signer untouched
  // and the run still verifies against the bundle.
  const std::string probe =
      WriteScript(t.dir, "probe-signer",
                  "echo call >> " + ShellQuote(log) + "; env >> " + ShellQuote(log) + "; exec " +
                      ShellQuote(t.planner.signerPath));
  // One value holds a space, which shows that variables arrive unsplit, and HOME is replaced to
  // show that ordinary variables pass as well.
  const MorvakRun r = RunMorvakWithEnv(t.withBundle(probe), {"MORVAK_PROBE=plan attest", "HOME=/nonexistent"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string seen = ReadFileOrDie(log);
  std::size_t calls = 0;
  // Counts marker lines by searching on from one place past the last hit.
  for (std::size_t at = seen.find("call\n"); at != std::string::npos; at = seen.find("call\n", at + 1)) ++calls;
  // One start for one signature: checking the result against the bundle does not call the custody
  // program again.
  EXPECT_EQ(calls, 1u) << seen;
  EXPECT_NE(seen.find("MORVAK_PROBE=plan attest\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("HOME=/nonexistent\n"), std::string::npos) << seen;
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
