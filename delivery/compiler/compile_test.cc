// The whole compile, from a reviewed change to the plan, its identity, its
// writeback and its view.
#include <gtest/gtest.h>

#include "delivery/compiler/compiler.h"
#include "delivery/compiler/render.h"
#include "delivery/records/record.h"
#include "platform/sha256.h"
#include "testsupport/compiler_fixture.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// Literals, so the bump test compares the writeback digests with values that Sha256Hex had no part
// in.
constexpr char kAfter[] = "1575e1af4a95f12f70b4ee6a6adce8160953d93ea17dc2611b90883ccc3ad3b8";
constexpr char kBefore[] = "59854984853104df5c353e2f681a15fc7924742f9a2e468c29af248dce45ce03";

// The limits are edited on the policy before NewCompiler runs, because the compiler keeps its own
// canonical copy and takes its policyID at that point. edit is a plain function pointer, so a
// lambda passed here can capture nothing.
Compiler compilerWithLimits(void (*edit)(Limits&) = nullptr) {
  Policy p = fixture::compilerPolicy();
  if (edit) edit(p.spec.limits);
  auto c = NewCompiler(fixture::kEngine, fixture::trustedRegistry(), p);
  EXPECT_TRUE(c) << messageOf(c);
  return *c;
}

// The change is made for this compiler's own policyID, since Compile refuses a prior state whose
// active policy is another one. A test with a second compiler therefore builds its input again
// instead of reusing the first.
CompileInput reviewedChange(const Compiler& compiler) { return fixture::reviewedChange(compiler.policyID); }

TEST(CompileEndToEnd, PlansTheStagesOfEveryExecutingComponent) {
  const Compiler compiler = compilerWithLimits();
  auto got = compiler.Compile(reviewedChange(compiler));
  ASSERT_TRUE(got) << messageOf(got);
  const PlanSpec& p = got->plan.spec;
  // The sizes are asserted rather than expected, because the indexing that follows would read past
  // the end of a shorter list.
  ASSERT_EQ(p.stages.size(), 2u);
  EXPECT_EQ(p.stages[0].id, "api/build");  // smallest ready reference first
  EXPECT_EQ(p.stages[1].id, "web/build");
  EXPECT_EQ(p.stages[0].executorArtifact.kind, "TrustedArtifact");
  ASSERT_EQ(p.impact.size(), 2u);
  EXPECT_EQ(p.impact[0].component, "api");
  EXPECT_EQ(p.impact[0].reasons, (json::List<std::string>{"path:services/api/a"}));
  EXPECT_TRUE(p.coordinateProposals.empty());
  EXPECT_FALSE(p.writeback);
  EXPECT_TRUE(got->writebackIdentity.empty());
  // Equal catalogs, no proposal, no patch and no policy change are needed as well, so this also
  // rests on the fixture giving a base and a head that agree. Stages alone do not count: two are
  // planned here and the plan still has no effect.
  EXPECT_TRUE(p.noEffect);  // no stage of the build action declares an effect
  EXPECT_EQ(p.blastRadius.stages, 2);
  EXPECT_EQ(p.blastRadius.components, (json::List<std::string>{"api", "web"}));
  EXPECT_EQ(got->identity, Sha256Hex(got->canonical));
}

TEST(CompileEndToEnd, ARemovedComponentRunsItsRetirementStages) {
  const Compiler compiler = compilerWithLimits();
  CompileInput in = reviewedChange(compiler);
  in.spec.changes = json::List<Change>::Empty();  // the removal alone
  // The component is added to the base only, which makes it a removal between base and head. The
  // head's retirement entry then supplies the stages to run, as the head has no component left to
  // declare them.
  in.spec.base.spec.components.push_back(fixture::buildComponent("old", {"old"}));
  in.spec.head.spec.retirements = {{"old", {fixture::buildStage("drain")}}};
  auto got = compiler.Compile(in);
  ASSERT_TRUE(got) << messageOf(got);
  const PlanSpec& p = got->plan.spec;
  ASSERT_EQ(p.stages.size(), 1u);
  EXPECT_EQ(p.stages[0].id, "old/drain");
  EXPECT_EQ(p.stages[0].component, "old");
  // The action comes from the retirement stage itself, so a stage made by buildStage keeps its
  // ordinary action although it runs for a removal.
  EXPECT_EQ(p.stages[0].action, "build");
  ASSERT_EQ(p.impact.size(), 1u);
  EXPECT_EQ(p.impact[0].component, "old");
  EXPECT_TRUE(p.impact[0].before);
  EXPECT_FALSE(p.impact[0].after);
  EXPECT_TRUE(p.impact[0].retired);
  // With the list of changed paths empty, no path reason can appear beside the catalog one.
  EXPECT_EQ(p.impact[0].reasons, (json::List<std::string>{"catalog:retire"}));
  EXPECT_EQ(p.blastRadius.stages, 1);
  EXPECT_EQ(p.blastRadius.components, (json::List<std::string>{"old"}));
}

// The compilers and their inputs are built separately, so the comparison covers the building of
// the policy's lookup tables as well as the compile, and nothing is shared that could hide a
// difference.
TEST(CompileEndToEnd, TwoCompilesGiveTheSameBytes) {
  const Compiler first = compilerWithLimits();
  const Compiler second = compilerWithLimits();
  auto a = first.Compile(reviewedChange(first));
  auto b = second.Compile(reviewedChange(second));
  ASSERT_TRUE(a) << messageOf(a);
  ASSERT_TRUE(b) << messageOf(b);
  EXPECT_EQ(a->canonical, b->canonical);
  EXPECT_EQ(a->identity, b->identity);
  EXPECT_EQ(a->view, b->view);
  // Two empty views would also be equal, so one of them is checked to hold text.
  EXPECT_FALSE(a->view.empty());
}

TEST(CompileEndToEnd, ThePlanReadBackVerifiesAndRendersTheSameView) {
  const Compiler compiler = compilerWithLimits();
  auto got = compiler.Compile(reviewedChange(compiler));
  ASSERT_TRUE(got) << messageOf(got);
  auto decoded = DecodeRecord(got->canonical);
  ASSERT_TRUE(decoded) << messageOf(decoded);
  EXPECT_EQ(decoded->record->recordKind(), "DeliveryPlan");
  EXPECT_EQ(decoded->identity, got->identity);
  // The decoded record is held through its base type; the cast gives null for any other kind of
  // record, which the assertion stops before the plan is used.
  const auto* plan = dynamic_cast<const Plan*>(decoded->record.get());
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(*plan, got->plan);
  // Compile renders through RenderEncodedMarkdown while this goes through RenderMarkdown with the
  // decoded plan, so both ways in are held to the same text. The byte limit is the compile's own.
  auto view = RenderMarkdown(got->identity, compiler.policy.spec.limits.maxViewBytes, *plan);
  ASSERT_TRUE(view) << messageOf(view);
  EXPECT_EQ(*view, got->view);
}

TEST(CompileEndToEnd, AViewThatDoesNotFitFailsTheCompile) {
  const Compiler roomy = compilerWithLimits();
  auto fits = roomy.Compile(reviewedChange(roomy));
  ASSERT_TRUE(fits) << messageOf(fits);
  // Static because the two lambdas below become function pointers and cannot capture a local; they
  // can still name a static one.
  static std::int64_t viewSize;
  viewSize = static_cast<std::int64_t>(fits->view.size());
  // The limit is inclusive: a view of exactly viewSize bytes is accepted, and a limit one byte
  // lower refuses it. This needs the view to keep its length when maxViewBytes changes, since
  // viewSize was measured under a policy with another limit.
  const Compiler exact = compilerWithLimits([](Limits& l) { l.maxViewBytes = viewSize; });
  EXPECT_TRUE(exact.Compile(reviewedChange(exact)));
  const Compiler tight = compilerWithLimits([](Limits& l) { l.maxViewBytes = viewSize - 1; });
  EXPECT_EQ(messageOf(tight.Compile(reviewedChange(tight))),
            "delivery plan view exceeds " + std::to_string(viewSize - 1) + " bytes; refusing to truncate");
}

TEST(CompileEndToEnd, ABumpProposesACoordinateAndWritesItsProjectionBack) {
  // The build action now produces an immutable artifact and takes the
  // proposed coordinate.
  Policy policy = fixture::compilerPolicy();
  for (auto& a : policy.spec.actions) {
    if (a.id != "build") continue;
    a.outputs.push_back({"image", "digest", "provider", "artifact", true, true, false, 0, 0, 0});
    a.inputs.push_back({"version", "semver", "coordinate", "coordinate", true, true, false, 0, 0, 0});
  }
  auto built = NewCompiler(fixture::kEngine, fixture::trustedRegistry(), policy);
  ASSERT_TRUE(built) << messageOf(built);
  const Compiler& compiler = *built;
  CompileInput in = reviewedChange(compiler);
  // The bump is set in both catalogs so that they still agree on it. Set in the head alone, it
  // would itself be a catalog change to api, and the test would no longer show a bump caused by a
  // changed path.
  for (Catalog* c : {&in.spec.base, &in.spec.head}) {
    for (auto& component : c->spec.components) {
      if (component.id == "api") component.bump = "minor";
    }
  }
  in.spec.changes = {fixture::change("services/api/a")};  // web, a counter, stays still
  auto got = compiler.Compile(in);
  ASSERT_TRUE(got) << messageOf(got);
  const PlanSpec& p = got->plan.spec;
  ASSERT_EQ(p.coordinateProposals.size(), 1u);
  EXPECT_EQ(p.coordinateProposals[0].component, "api");
  EXPECT_EQ(p.coordinateProposals[0].from, "1.0.0");
  // A minor bump raises the middle number and leaves the last at zero, so 1.0.0 becomes 1.1.0.
  EXPECT_EQ(p.coordinateProposals[0].to, "1.1.0");
  ASSERT_TRUE(p.writeback);
  ASSERT_EQ(p.writeback->spec.writes.size(), 1u);
  EXPECT_EQ(p.writeback->spec.writes[0].path, "versions/api");
  // The file holds the coordinate and a final newline, and the digests below cover that newline
  // too.
  EXPECT_EQ(p.writeback->spec.writes[0].content, "1.1.0\n");
  // sha256("1.1.0\n") and sha256("1.0.0\n"), worked out with sha256sum.
  EXPECT_EQ(p.writeback->spec.writes[0].afterDigest, kAfter);
  EXPECT_EQ(p.writeback->spec.writes[0].beforeDigest, kBefore);
  // The proposal and the patch each rule out a plan without effect, whatever the stages declare.
  EXPECT_FALSE(p.noEffect);
  EXPECT_FALSE(p.statePrecondition.admissionReady);  // a plan with a patch never is
  EXPECT_FALSE(got->writebackIdentity.empty());
  // The coordinate reached api's stage as its coordinate-bound input.
  ASSERT_EQ(p.stages[0].id, "api/build");
  // Stays false when no input is named version, so a missing input fails the test just as a wrong
  // value does.
  bool bound = false;
  for (const auto& input : p.stages[0].inputs) {
    if (input.name == "version") bound = input.value.kind == "literal" && input.value.value == "1.1.0";
  }
  EXPECT_TRUE(bound);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
