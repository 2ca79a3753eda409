// The worked example of examples/, run as examples/run.sh runs it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/morvak/plan.h"
#include "delivery/strict.h"
#include "testsupport/morvak_program.h"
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

}  // namespace
}  // namespace morvak::cli
