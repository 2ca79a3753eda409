// The worked example of examples/, run as examples/run.sh runs it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/morvak/plan.h"
#include "delivery/strict.h"
#include "delivery/trust.h"
#include "testsupport/morvak_program.h"
#include "testsupport/signer_keys.h"
#include "testsupport/trust_files.h"
#include "testsupport/temp_dir.h"

namespace morvak::cli {
namespace {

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

// The example's trust road: a genesis bundle from the published example
// keys, attested by its trust-root key and proven; the docs-only plan
// attested by the planner key, and its proof naming the plan-signer
// attestation that no verb of this build makes.
TEST(WorkedExample, TrustBundleAndPlanAttestations) {
  const std::vector<std::string> env = {"MORVAK_KEY_SIGNER=" + testsupport::KeySignerPath()};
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
  const std::string epoch = bundle->spec.epochs[0].epoch;
  const auto keyOf = [&](const std::string& role) {
    for (const auto& k : bundle->spec.epochs[0].keys) {
      if (k.role == role) return k.keyId;
    }
    return std::string();
  };

  testsupport::TempDir t;
  t.File("bundle.json", draft.out);
  const auto attested = testsupport::RunMorvakWithEnv(
      {"trust", "attest", "--epoch", epoch, "--key-id", keyOf("trust-root"), "--signer",
       at("keys/sign-as-trust-root"), t.at("bundle.json")},
      env);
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
      {"plan", "attest", "--epoch", epoch, "--key-id", keyOf("planner"), "--signer", at("keys/sign-as-planner"),
       "--bundle", t.at("bundle.json"), t.at("plan.json")},
      env);
  ASSERT_EQ(planAttested.exit, 0) << planAttested.err;
  t.File("plan.attestation.json", planAttested.out);
  const auto planProof =
      RunMorvak({"record", "verify", t.at("plan.json"), t.at("bundle.json"), t.at("plan.attestation.json")});
  EXPECT_EQ(planProof.exit, 1);
  EXPECT_EQ(planProof.err, "REFUSING: this record is not attested: record DeliveryPlan/" + answer->identity +
                               " has no verified plan-signer attestation\n");
}

}  // namespace
}  // namespace morvak::cli
