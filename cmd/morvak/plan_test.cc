/*
 * Runs plan compile, plan verify and plan render as commands and holds their exit codes and output
 * against values from the delivery library. docsOnlyResult compiles one change in process; its
 * result is the expected answer of compile and also supplies the plan file that verify and render
 * read. asAnswerText turns canonical bytes into the form they take inside a JSON answer. Several
 * refusal causes are obtained by making the library fail in the same way, so those cases check the
 * command's own wording around the cause.
 */
#include "cmd/morvak/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/compiler/compiler.h"
#include "delivery/compiler/plan.h"
#include "delivery/declarations/policy.h"
#include "delivery/json/canonical.h"
#include "delivery/json/strict.h"
#include "delivery/records/record.h"
#include "platform/sha256.h"
#include "testsupport/morvak_program.h"
#include "testsupport/policy_fixture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/trust_fixture.h"

namespace morvak::cli {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::ExpectRuns;
using testsupport::RunMorvak;
using testsupport::VerbCase;

// Canonical record bytes as they stand inside an answer's JSON text: quotes
// and backslashes escaped, and <, > and & as \u003c, \u003e and \u0026
// (canonical bytes hold no control characters).
std::string asAnswerText(const std::string& canonical) {
  std::string out;
  for (char ch : canonical) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

// Must stay above the path constants: within one file, globals of this kind are initialised in
// order of definition, and example reads this one.
const std::string kExamples = MORVAK_EXAMPLES_DIR_VALUE;
// Sixty-four lowercase hex digits, not all zero: the bare digest form the compiler accepts. The
// same digits behind "sha256:" are refused in UsageAndRefusals.
const std::string kEngine = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string example(const std::string& rel) { return kExamples + "/" + rel; }
const std::string kCatalog = example("shop/.morvak/catalog/web.json");
const std::string kPolicy = example("operator/policy.json");
const std::string kDocsOnly = example("changes/docs-only.json");
const std::string kWebPage = example("changes/web-page.json");

// What compiling the docs-only change gives, from the compiler itself: the
// answer must carry it unchanged.
delivery::CompileResult docsOnlyResult() {
  const auto policy = delivery::DecodePolicy(testsupport::ReadFileOrDie(kPolicy)).value();
  const auto input = delivery::DecodeCompileInput(testsupport::ReadFileOrDie(kDocsOnly)).value();
  // The engine, policy and input are the ones the command line gets, because the identities are
  // compared. The catalog plays no part on this side.
  const auto compiler = delivery::NewCompiler(kEngine, {}, policy).value();
  return compiler.Compile(input).value();
}

TEST(PlanCompile, AnswerIsTheCompilersPlanAndRepeats) {
  const auto first = RunMorvak({"plan", "compile", "--engine", kEngine, kCatalog, kPolicy, kDocsOnly});
  ASSERT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // The option is spelled differently from the first run, so equal output shows both that
  // compiling repeats and that the two spellings mean the same.
  const auto again = RunMorvak({"plan", "compile", "-engine=" + kEngine, kCatalog, kPolicy, kDocsOnly});
  EXPECT_EQ(again.out, first.out) << "two compiles of the same files";

  const auto want = docsOnlyResult();
  // Checks the expectation itself first: the identity is the SHA-256 of the canonical bytes, and a
  // mismatch stops the test before the output is compared.
  ASSERT_EQ(Sha256Hex(want.canonical), want.identity);
  // This change yields no writeback and no stages, which is why the expected answer has an empty
  // string and a 0 written out.
  EXPECT_EQ(want.writebackIdentity, "");
  EXPECT_EQ(want.plan.spec.stages.size(), 0u);
  const std::string canonical = asAnswerText(want.canonical);
  EXPECT_EQ(first.out, "{\"identity\":\"" + want.identity + "\",\"writebackIdentity\":\"\",\"stages\":0,\"canonical\":\"" +
                           canonical + "\"}\n");
}

TEST(PlanCompile, UsageAndRefusals) {
  testsupport::TempDir t;
  t.File("empty.json", "{}");
  // Not JSON on purpose. Two cases pass it as the catalog and still expect a refusal about the
  // policy or the engine, so those checks come before its content matters.
  t.File("not-json", "this catalog is not read");
  t.File("anchoring.json", delivery::fixture::kPolicyFixture);
  const std::string badPolicy = delivery::DecodePolicy("{}").error().message();
  const std::string badInput = delivery::DecodeCompileInput("{}").error().message();
  const auto policy = delivery::DecodePolicy(testsupport::ReadFileOrDie(kPolicy)).value();
  const auto input = delivery::DecodeCompileInput(testsupport::ReadFileOrDie(kWebPage)).value();
  // The error is taken without a check, so the web-page change has to remain one that fails to
  // compile under this policy.
  const std::string notCompiled = delivery::NewCompiler(kEngine, {}, policy).value().Compile(input).error().message();
  const std::string usage = "usage: morvak plan compile --engine DIGEST <catalog> <policy> <input>\n";
  const std::string noEngine =
      "REFUSING: --engine names the compiler build this plan is attributed to; a plan that cannot say what compiled "
      "it cannot be reproduced\n";
  const auto compile = [&](const std::string& catalog, const std::string& policyPath, const std::string& inputPath) {
    return std::vector<std::string>{"plan", "compile", "--engine", kEngine, catalog, policyPath, inputPath};
  };
  // Missing files in the other positions pin the order of reading. A bad policy is reported
  // although the catalog and the input are missing, and a bad input although the catalog is
  // missing, so the order is policy, input, catalog. The word count is checked before --engine,
  // and options end at the first plain word, so a trailing --engine and its value make five words
  // instead of three.
  ExpectRuns({
      {"two words: the count before --engine", {"plan", "compile", kCatalog, kPolicy}, 2, "", usage},
      {"an option after the words is a word", {"plan", "compile", kCatalog, kPolicy, kDocsOnly, "--engine", kEngine}, 2,
       "", usage},
      {"no --engine", {"plan", "compile", kCatalog, kPolicy, kDocsOnly}, 2, "", noEngine},
      {"an empty --engine", {"plan", "compile", "--engine=", kCatalog, kPolicy, kDocsOnly}, 2, "", noEngine},
      {"policy not admissible", compile(t.at("missing"), t.at("empty.json"), t.at("missing")), 1, "",
       "REFUSING: the active policy is not admissible: " + badPolicy + "\n"},
      {"input not admissible", compile(t.at("missing"), kPolicy, t.at("empty.json")), 1, "",
       "REFUSING: the compile input is not admissible: " + badInput + "\n"},
      {"the catalog is read last", compile(t.at("missing"), kPolicy, kDocsOnly), 1, "",
       "REFUSING: reading " + t.at("missing") + ": open " + t.at("missing") + ": No such file or directory\n"},
      {"a policy that anchors trusted artifacts", compile(t.at("not-json"), t.at("anchoring.json"), kDocsOnly), 1, "",
       "REFUSING: this command cannot resolve the active policy's trusted artifact registry: trusted artifact "
       "registry needs exactly 2 resolved records, got 0\n"},
      {"an engine in the executor form",
       {"plan", "compile", "--engine", "sha256:" + kEngine, t.at("not-json"), kPolicy, kDocsOnly}, 1, "",
       "REFUSING: --engine \"sha256:" + kEngine +
           "\" is not the engine's bare digest: the compiler cannot be built from this policy: delivery engine "
           "\"sha256:" + kEngine + "\" is not a full nonzero lowercase SHA-256 digest\n"},
      {"a change that does not compile", compile(kCatalog, kPolicy, kWebPage), 1, "",
       "REFUSING: this change does not compile to an admissible plan: " + notCompiled + "\n"},
  });
}

TEST(PlanVerifyAndRender, ThePlanItsIdentityAndItsView) {
  const auto want = docsOnlyResult();
  testsupport::TempDir t;
  t.File("plan.json", want.canonical);
  // One trailing space leaves the JSON valid but no longer canonical, and the record must be
  // refused rather than normalised.
  t.File("spaced.json", want.canonical + " ");
  // A well-formed record of another kind, so that it passes decoding and is stopped by the kind
  // check.
  const delivery::TrustBundle bundle = delivery::fixture::bundleOf(
      {delivery::fixture::epochOf("genesis", "active", {delivery::fixture::keyFromSeed(1, "planner")})});
  t.File("bundle.json", delivery::EncodeRecord(&bundle).value().bytes);
  const std::string notCanonical = delivery::DecodeRecord(want.canonical + " ").error().message();
  const std::string canonical = asAnswerText(want.canonical);
  // verify carries the canonical bytes escaped inside a JSON answer, while render prints the
  // compiler's view as it is, with nothing added.
  std::vector<VerbCase> cases = {
      {"verify", {"plan", "verify", t.at("plan.json")}, 0,
       "{\"kind\":\"DeliveryPlan\",\"identity\":\"" + want.identity + "\",\"canonical\":\"" + canonical + "\"}\n", ""},
      {"render", {"plan", "render", t.at("plan.json")}, 0, want.view, ""},
  };
  // Both verbs must refuse alike. They take no options, so -h is opened as a file and exits 1, not
  // 2.
  for (const std::string verb : {"verify", "render"}) {
    const std::string usage = "usage: morvak plan " + verb + " <plan>\n";
    cases.push_back({"no word", {"plan", verb}, 2, "", usage});
    cases.push_back({"two words", {"plan", verb, t.at("plan.json"), t.at("plan.json")}, 2, "", usage});
    cases.push_back({"-h is a file name", {"plan", verb, "-h"}, 1, "",
                     "REFUSING: reading -h: open -h: No such file or directory\n"});
    cases.push_back({"not canonical", {"plan", verb, t.at("spaced.json")}, 1, "",
                     "REFUSING: this is not an admissible record: " + notCanonical + "\n"});
    cases.push_back({"another kind", {"plan", verb, t.at("bundle.json")}, 1, "",
                     "REFUSING: this is a TrustBundle, not a delivery plan\n"});
  }
  ExpectRuns(cases);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
