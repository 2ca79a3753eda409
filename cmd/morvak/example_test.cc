// The worked example of examples/, run as examples/run.sh runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/morvak/plan.h"
#include "cmd/morvak/state.h"
#include "delivery/canonical.h"
#include "delivery/strict.h"
#include "delivery/trust.h"
#include "platform/sha256.h"
#include "testsupport/morvak_program.h"
#include "testsupport/signer_keys.h"
#include "testsupport/testdata.h"
#include "testsupport/trust_files.h"
#include "testsupport/temp_dir.h"

namespace morvak::cli {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::RunMorvak;

const std::string kExamples = MORVAK_EXAMPLES_DIR_VALUE;
const std::string kEngine = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string at(const std::string& rel) { return kExamples + "/" + rel; }

TEST(WorkedExample, TheMainJob) {
  const auto inspect = RunMorvak({"project", "inspect", "--root", at("shop")});
  EXPECT_EQ(inspect.exit, 0) << inspect.err;
  const auto verify = RunMorvak({"project", "verify", "--root", at("shop"), "--installation",
                                 at("operator/installation.json"), "--policy", at("operator/policy.json")});
  EXPECT_EQ(verify.exit, 0) << verify.err;

  const std::vector<std::string> compileDocs = {"plan", "compile", "--engine", kEngine,
                                                at("shop/.morvak/catalog/web.json"), at("operator/policy.json"),
                                                at("changes/docs-only.json")};
  const auto first = RunMorvak(compileDocs);
  ASSERT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(RunMorvak(compileDocs).out, first.out) << "two compiles give the same bytes";
  auto answer = delivery::strictDecode<compiled>(first.out);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->stages, 0);

  testsupport::TempDir t;
  t.File("plan.json", answer->canonical);
  const auto verified = RunMorvak({"plan", "verify", t.at("plan.json")});
  ASSERT_EQ(verified.exit, 0) << verified.err;
  auto inspectedPlan = delivery::strictDecode<inspected>(verified.out);
  ASSERT_TRUE(inspectedPlan) << inspectedPlan.error().message();
  EXPECT_EQ(inspectedPlan->identity, answer->identity);
  const auto rendered = RunMorvak({"plan", "render", t.at("plan.json")});
  EXPECT_EQ(rendered.exit, 0) << rendered.err;
  EXPECT_TRUE(rendered.out.starts_with("# Delivery plan `" + answer->identity + "`\n")) << rendered.out;

  // The web page's deploy stage needs its executor pinned, and this command
  // resolves no trusted artifacts.
  const auto refused = RunMorvak({"plan", "compile", "--engine", kEngine, at("shop/.morvak/catalog/web.json"),
                                  at("operator/policy.json"), at("changes/web-page.json")});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "REFUSING: this change does not compile to an admissible plan: stage \"web/deploy\" executor: executor "
            "reference sha256:" +
                std::string(64, 'd') + " is not anchored by the active policy's trusted artifact registry\n");
}

// The example's trust bundle: trust build of the published example public
// keys, written to t/bundle.json, with its active epoch and each role's key.
struct exampleTrust {
  std::string epoch;
  std::map<std::string, std::string> keys;  // role -> key identity
};

void buildBundle(const testsupport::TempDir& t, exampleTrust* trust) {
  std::vector<std::string> build = {"trust", "build", "--scope", "shop.prod"};
  for (const std::string& role : testsupport::AllSignerRoles()) {
    build.push_back("--pubkey");
    build.push_back(role + "=" + at("keys/" + role + ".pub"));
  }
  const auto draft = RunMorvak(build);
  ASSERT_EQ(draft.exit, 0) << draft.err;
  auto bundle = delivery::strictDecode<delivery::TrustBundle>(draft.out);
  ASSERT_TRUE(bundle) << bundle.error().message();
  ASSERT_EQ(bundle->spec.epochs.size(), 1u);
  trust->epoch = bundle->spec.epochs[0].epoch;
  for (const auto& k : bundle->spec.epochs[0].keys) trust->keys[k.role] = k.keyId;
  t.File("bundle.json", draft.out);
}

// The custody signer environment the example's signer scripts need: the
// real-key signer named, or found on PATH by a signer that gets PATH alone.
std::vector<std::string> signerEnv() { return {"MORVAK_KEY_SIGNER=" + testsupport::KeySignerPath()}; }
std::vector<std::string> pathOnlyEnv() {
  return {"PATH=" + std::filesystem::path(testsupport::KeySignerPath()).parent_path().string()};
}

// The docs-only plan attested by the planner key, and its proof naming the
// plan-signer attestation that plan attest does not make.
TEST(WorkedExample, TrustBundleAndPlanAttestations) {
  testsupport::TempDir t;
  exampleTrust trust;
  ASSERT_NO_FATAL_FAILURE(buildBundle(t, &trust));
  const auto attested = testsupport::RunMorvakWithEnv(
      {"trust", "attest", "--epoch", trust.epoch, "--key-id", trust.keys["trust-root"], "--signer",
       at("keys/sign-as-trust-root"), t.at("bundle.json")},
      signerEnv());
  ASSERT_EQ(attested.exit, 0) << attested.err;
  t.File("bundle.attestation.json", attested.out);
  const auto proven =
      RunMorvak({"record", "verify", t.at("bundle.json"), t.at("bundle.json"), t.at("bundle.attestation.json")});
  EXPECT_EQ(proven.exit, 0) << proven.err;
  EXPECT_NE(proven.out.find("\"roles\":1"), std::string::npos) << proven.out;

  const auto compiledDocs = RunMorvak({"plan", "compile", "--engine", kEngine, at("shop/.morvak/catalog/web.json"),
                                       at("operator/policy.json"), at("changes/docs-only.json")});
  ASSERT_EQ(compiledDocs.exit, 0) << compiledDocs.err;
  auto answer = delivery::strictDecode<compiled>(compiledDocs.out);
  ASSERT_TRUE(answer) << answer.error().message();
  t.File("plan.json", answer->canonical);
  const auto planAttested = testsupport::RunMorvakWithEnv(
      {"plan", "attest", "--epoch", trust.epoch, "--key-id", trust.keys["planner"], "--signer",
       at("keys/sign-as-planner"), "--bundle", t.at("bundle.json"), t.at("plan.json")},
      signerEnv());
  ASSERT_EQ(planAttested.exit, 0) << planAttested.err;
  t.File("plan.attestation.json", planAttested.out);
  const auto planProof =
      RunMorvak({"record", "verify", t.at("plan.json"), t.at("bundle.json"), t.at("plan.attestation.json")});
  EXPECT_EQ(planProof.exit, 1);
  EXPECT_EQ(planProof.err, "REFUSING: this record is not attested: record DeliveryPlan/" + answer->identity +
                               " has no verified plan-signer attestation\n");
}

struct genesisAnswer {
  std::string scope;
  std::string candidate;
  std::string transition;
  std::string checkpoint;
  MORVAK_JSON(genesisAnswer, scope, candidate, transition, checkpoint)
};

struct planCheckAnswer {
  std::string planIdentity;
  std::string checkIdentity;
  std::string status;
  std::string humanView;
  MORVAK_JSON(planCheckAnswer, planIdentity, checkIdentity, status, humanView)
};

// Worked out by hand from the example's files: the candidate's canonical
// bytes, the genesis snapshot, transition and checkpoint records an import
// of it builds, and the chain digest of generation 0.
const std::string kCandidate = "3d49b407d3682cae5112ec31739504cd03dfeeb2cf631dc6008fefbccd4273c9";
const std::string kSnapshot = "c7a0d571e5519dcb56838c146234b07fa7e81a1d09146c9f7a0c8e93b9186db2";
const std::string kTransition = "61e79a5f9ceb81305fc10e51904e39264ebb4feb5355286408f687adf20b6ba5";
const std::string kCheckpoint = "9873200246fe8ba98f26194cc650e35990fe693f9848cbb06f8424e467d120e4";
const std::string kChain = "f5eab7ecdde6e9ac368ba3c3a273c652a840db243eebdf91eef4a1cfaf6596ff";
const std::string kPolicy = "df122d2a9aa2b8ce926bdd69f0cf1456e0c72de7de5e831014ed963d66d808e2";

// The example's genesis candidate of shop.prod, planned from its files into
// t/candidate.json and attested as planner and as plan-signer into
// t/candidate.<role>.json; attestations gets those two paths.
void attestedCandidate(const testsupport::TempDir& t, exampleTrust& trust, std::vector<std::string>* attestations) {
  // Genesis inputs are records in their canonical bytes.
  for (const auto& [rel, name] : {std::pair{"shop/.morvak/catalog/web.json", "catalog.json"},
                                  std::pair{"operator/policy.json", "policy.json"}}) {
    auto canonical = delivery::canonicalizeJSON(testsupport::ReadFileOrDie(at(rel)));
    ASSERT_TRUE(canonical) << rel << ": " << canonical.error().message();
    t.File(name, *canonical);
  }
  const auto planned = RunMorvak({"genesis", "plan", "--catalog", t.at("catalog.json"), "--policy",
                                  t.at("policy.json"), "--trust-bundle", t.at("bundle.json"), "--source",
                                  std::string(40, '1'), "--scope", "shop.prod", "--cursors",
                                  at("operator/cursors.json")});
  ASSERT_EQ(planned.exit, 0) << planned.err;
  EXPECT_EQ(Sha256Hex(planned.out), kCandidate) << planned.out;
  t.File("candidate.json", planned.out);
  for (const std::string role : {"planner", "plan-signer"}) {
    const auto attested = testsupport::RunMorvakWithEnv(
        {"genesis", "attest", "--role", role, "--bundle", t.at("bundle.json"), "--epoch", trust.epoch, "--key-id",
         trust.keys[role], "--signer", at("keys/sign-as-" + role), t.at("candidate.json")},
        signerEnv());
    ASSERT_EQ(attested.exit, 0) << role << ": " << attested.err;
    EXPECT_NE(attested.out.find("\"payload\":{\"identity\":\"" + kCandidate + "\",\"kind\":\"GenesisCandidate\"}"),
              std::string::npos)
        << role << ": " << attested.out;
    EXPECT_NE(attested.out.find("\"role\":\"" + role + "\""), std::string::npos) << role << ": " << attested.out;
    t.File("candidate." + role + ".json", attested.out);
    attestations->push_back(t.at("candidate." + role + ".json"));
  }
}

TEST(WorkedExample, GenesisCandidate) {
  testsupport::TempDir t;
  exampleTrust trust;
  ASSERT_NO_FATAL_FAILURE(buildBundle(t, &trust));
  std::vector<std::string> attestations;
  ASSERT_NO_FATAL_FAILURE(attestedCandidate(t, trust, &attestations));
  EXPECT_EQ(attestations.size(), 2u);
}

// The road from the trust bundle to a live check: genesis planned, attested
// as planner and plan-signer and imported into a fresh store, its state
// proven, the docs-only change checked against it and the check judged.
TEST(WorkedExample, TheWholeRoad) {
  testsupport::TempDir t;
  exampleTrust trust;
  ASSERT_NO_FATAL_FAILURE(buildBundle(t, &trust));
  std::vector<std::string> attestations;
  ASSERT_NO_FATAL_FAILURE(attestedCandidate(t, trust, &attestations));

  std::vector<std::string> import = {"genesis", "import", "--store", t.at("store"), "--candidate",
                                     t.at("candidate.json")};
  for (const std::string& a : attestations) import.insert(import.end(), {"--candidate-attestation", a});
  // The import hands its signer PATH alone.
  import.insert(import.end(), {"--policy", t.at("policy.json"), "--trust-bundle", t.at("bundle.json"), "--epoch",
                               trust.epoch, "--key-id", trust.keys["controller"], "--signer",
                               at("keys/sign-as-controller")});
  const auto imported = testsupport::RunMorvakWithEnv(import, pathOnlyEnv());
  ASSERT_EQ(imported.exit, 0) << imported.err;
  auto genesis = delivery::strictDecode<genesisAnswer>(imported.out);
  ASSERT_TRUE(genesis) << imported.out;
  EXPECT_EQ(genesis->scope, "shop.prod");
  EXPECT_EQ(genesis->candidate, kCandidate);
  EXPECT_EQ(genesis->transition, kTransition);
  EXPECT_EQ(genesis->checkpoint, kCheckpoint);

  const auto verified = RunMorvak({"state", "verify", "--store", t.at("store"), "--trust", t.at("bundle.json"),
                                   "shop.prod"});
  ASSERT_EQ(verified.exit, 0) << verified.err;
  auto state = delivery::strictDecode<reconstructed>(verified.out);
  ASSERT_TRUE(state) << verified.out;
  EXPECT_EQ(state->generation, 0);
  EXPECT_TRUE(state->attested);
  EXPECT_EQ(state->transition, kTransition);
  EXPECT_EQ(state->chain, kChain);
  EXPECT_EQ(state->activePolicy, kPolicy);

  const auto checked = testsupport::RunMorvakWithEnv(
      {"plan", "check", "--engine", kEngine, "--store", t.at("store"), "--bundle", t.at("bundle.json"),
       "--prior-snapshot", kSnapshot, "--epoch", trust.epoch, "--key-id", trust.keys["planner"], "--signer",
       at("keys/sign-as-planner"), at("shop/.morvak/catalog/web.json"), at("operator/policy.json"),
       at("changes/docs-only.json")},
      signerEnv());
  ASSERT_EQ(checked.exit, 0) << checked.err;
  auto check = delivery::strictDecode<planCheckAnswer>(checked.out);
  ASSERT_TRUE(check) << checked.out;
  EXPECT_EQ(check->status, "final");
  EXPECT_NE(check->planIdentity, "none");

  const auto status = RunMorvak({"check", "status", "--store", t.at("store"), "--engine", kEngine, "--bundle",
                                 t.at("bundle.json"), check->checkIdentity, at("operator/policy.json"),
                                 at("changes/environment.json")});
  EXPECT_EQ(status.exit, 0) << status.err;
  EXPECT_EQ(status.out, "{\"checkIdentity\":\"" + check->checkIdentity +
                            "\",\"storedStatus\":\"final\",\"liveStatus\":\"final\",\"stale\":false,"
                            "\"reason\":\"\"}\n");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
