// Mistakes a new user makes, run through the built program: each refusal
// names what to fix (the misspelt name and the member that holds it, the
// roles whose keys repeat, the kind of a file given in the wrong place, the
// range, the missing effect, what --token-env takes) before the words the
// check itself gives.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery/compiler/plan.h"
#include "testsupport/check_road_files.h"
#include "testsupport/morvak_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/trust_files.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

namespace fixture = delivery::fixture;

const std::string kExamples = MORVAK_EXAMPLES_DIR_VALUE;
const std::string kPolicy = kExamples + "/operator/policy.json";
const std::string kCatalog = kExamples + "/shop/.morvak/catalog/web.json";
const std::string kDocsOnly = kExamples + "/changes/docs-only.json";
const std::string kEngine = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kZeros(64, '0');

// text with its one occurrence of from replaced; empty when from is not
// there once, which the case then reports.
std::string once(const std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return "";
  return text.substr(0, at) + to + text.substr(at + from.size());
}

std::vector<std::string> compile(const std::string& policy, const std::string& input,
                                 const std::string& engine = kEngine) {
  return {"plan", "compile", "--engine", engine, kCatalog, policy, input};
}

TEST(Refusals, EachNamesWhatToFix) {
  TempDir dir;
  const std::string docsOnly = ReadFileOrDie(kDocsOnly);

  // The head catalog's dependency to a component misspelt.
  const std::string misspelt =
      R"("dependencies": [{"id": "web-wbe", "from": "web", "to": "wbe", "impact": "order-only", "bump": "none", )"
      R"("afterStage": "deploy", "beforeStage": "deploy"}],)";
  const auto headAt = docsOnly.find("\"head\"");
  ASSERT_NE(headAt, std::string::npos);
  std::string endpoint = docsOnly;
  const auto headDependencies = endpoint.find("\"dependencies\": [],", headAt);
  ASSERT_NE(headDependencies, std::string::npos);
  endpoint.replace(headDependencies, std::string("\"dependencies\": [],").size(), misspelt);
  dir.File("endpoint.json", endpoint);

  const std::string pullZero = once(docsOnly, "\"pullRequest\": 42", "\"pullRequest\": 0");
  ASSERT_NE(pullZero, "");
  dir.File("pull-zero.json", pullZero);

  // What plan check answers, kept as a file and then given as a plan.
  dir.File("answer.json", R"({"planIdentity":")" + std::string(64, 'a') + R"(","checkIdentity":")" +
                              std::string(64, 'b') + R"(","status":"final","humanView":"**Status:** `final`\n"})" +
                              "\n");

  const RoleKeys keys(dir, /*seeded=*/true);
  std::vector<std::string> oneKeyTwice = keys.pubkeyWords();
  oneKeyTwice[3] = "controller=" + keys.of("planner").publicKeyPath;
  const std::vector<std::string> trustBuild = Words({{"trust", "build"}, oneKeyTwice, {"--scope", "prod"}});

  const std::vector<std::string> pastedToken = {
      "observation", "observe", "--kind", "forgejo", "--observer", "forge", "--api-base", "http://127.0.0.1:9/api/v1",
      "--token-env", "s3cr3t-value", "--epoch", std::string(64, 'e'), "--key-id", std::string(64, 'f'), "--signer",
      "/bin/false", "branch-head", "acme/shop", "main"};

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // whole, or up to another part's cause when it does not end in a line feed
  };
  const std::vector<Case> cases = {
      {"a dependency to a misspelt component", compile(kPolicy, dir.at("endpoint.json")),
       "REFUSING: this change does not compile to an admissible plan: head catalog: dependencies[0].to \"wbe\" is not "
       "an active component of this catalog: dependency \"web-wbe\" names an unknown endpoint\n"},
      {"a pull request numbered 0", compile(kPolicy, dir.at("pull-zero.json")),
       "REFUSING: this change does not compile to an admissible plan: subject pullRequest 0 is outside the safe range "
       "(1 to 9007199254740991)\n"},
      {"the all-zero engine digest", compile(kPolicy, kDocsOnly, kZeros),
       "REFUSING: --engine \"" + kZeros +
           "\" is the all-zero digest, which names no engine and is refused; give the engine's own bare digest: the "
           "compiler cannot be built from this policy: delivery engine \"" + kZeros +
           "\" is not a full nonzero lowercase SHA-256 digest\n"},
      {"the policy given as the compile input", compile(kPolicy, kPolicy),
       "REFUSING: this is a delivery policy, not a compile input: the compile input is not admissible: "},
      {"the compile input given as the policy", compile(kDocsOnly, kDocsOnly),
       "REFUSING: this is a compile input, not a delivery policy: the active policy is not admissible: "},
      {"plan check's answer given as a plan", {"plan", "verify", dir.at("answer.json")},
       "REFUSING: this is the answer of plan check, not a delivery plan: this is not an admissible record: ledger "
       "record apiVersion \"\" is unsupported (accepted: morvak/v1alpha2)\n"},
      {"one public key for two roles", trustBuild,
       "REFUSING: roles \"planner\" (" + keys.of("planner").publicKeyPath + ") and \"controller\" (" +
           keys.of("planner").publicKeyPath +
           ") are given one public key, and each role needs a key of its own: deriving the epoch identity: epoch "
           "keyIds repeats " + kSeededPlannerKeyId + "\n"},
      {"a token pasted where its variable's name belongs", pastedToken,
       "REFUSING: --token-env takes the name of an environment variable (a letter or _, then letters, digits and _), "
       "not its value; the word given is no such name and is not repeated here, as it may be a secret\n"},
  };
  for (const Case& c : cases) {
    const MorvakRun r = RunMorvakWithEnv(c.args, {"PATH=/usr/bin:/bin", "s3cr3t-value=x"});
    ExpectRefusal(r, 1, c.err, c.name);
  }
  EXPECT_EQ(RunMorvakWithEnv(pastedToken, {}).err.find("s3cr3t"), std::string::npos);
}

// plan check: a prior coordinate that is no whole number and a change of
// the policy's authority with no effect on the policy snapshot's stage are
// refused checks like any refusal of the compiler; a subject the check
// itself cannot hold stores nothing, and the refusal says so, naming its
// fault once.
TEST(Refusals, PlanCheckSaysWhetherACheckWasStored) {
  const std::string resultTree(40, '9');
  struct Case {
    std::string name;
    std::function<void(delivery::CompileInput&)> edit;
    bool stored;  // the refused check and its attestation
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a counter with a decimal point",
       [](delivery::CompileInput& in) { in.spec.prior.spec.coordinates = {{"api", "1.0.0"}, {"web", "1.0"}}; }, true,
       "REFUSING: this change does not compile to an admissible plan: prior coordinate for component \"web\" violates "
       "counter policy: counter \"1.0\" is not a whole number (digits 0 to 9 alone): current counter \"1.0\" is "
       "outside the safe coordinate range\n"},
      {"an executor change with no effect on the policy snapshot's stage",
       [](delivery::CompileInput& in) { in.spec.changes = {fixture::change("executors/run.sh")}; }, true,
       "REFUSING: this change does not compile to an admissible plan: a plan that changes the policy needs an effect, "
       "and the policy snapshot's stage platform/publish declares none: add the policy's mutation to that stage's "
       "effects in the catalog: authority-changing plan has no active-policy mutation effect\n"},
      {"a result tree other than the head tree",
       [&](delivery::CompileInput& in) { in.spec.subject.resultTree = resultTree; }, false,
       "REFUSING: this change does not compile, and no check was stored: a refused check cannot be built from this "
       "compile input either: plan-check assembly failed: compile refused (subject result tree " + resultTree +
           " differs from reviewed head tree " + std::string(40, '4') +
           "); also failed to build check: check construction is invalid: delivery check subject: the same fault\n"},
  };
  for (const Case& c : cases) {
    CheckRoad road;
    delivery::CompileInput in = fixture::roadChange(road.policy);
    c.edit(in);
    const std::string snapshot = road.writeInput("input.json", in);
    const auto before = road.storedKeys();
    const MorvakRun r = RunMorvak(road.planCheckArgs("input.json", snapshot));
    EXPECT_EQ(r.exit, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // A stored check is answered as plan check answers every check.
    EXPECT_EQ(r.out.empty(), !c.stored) << c.name << ": " << r.out;
    EXPECT_EQ(road.storedKeys().size(), before.size() + (c.stored ? 2 : 0)) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
