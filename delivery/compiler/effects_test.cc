/*
 * Checks the compile step that turns a stage's effects into predicates and postconditions, and the
 * rule that a stage may only read outputs of stages it depends on. Small helpers build
 * expressions, checks and planned stages by hand, and `bind` runs them through the compiler under
 * a new budget. Refusals are compared as whole messages, and an empty message stands for success.
 * The reference tests keep their stages and run order in `References`, change them in place and
 * run the validation again. One test chains the real derivation steps, because each of them
 * consumes what the step before it produced.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery/compiler/compiler.h"
#include "testsupport/messages.h"
#include "testsupport/plan_stage_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using namespace fixture;
using testsupport::messageOf;

// The five positions are kind, type, literal value, producing stage and output name. A literal
// leaves the last two empty and an output reference leaves the value empty; expected and actual
// checks are compared whole, so a stray value in an unused position would fail a test.
ValueExpression literal(std::string type, std::string value) {
  return ValueExpression{"literal", std::move(type), std::move(value), "", ""};
}
ValueExpression outputOf(std::string type, std::string stage, std::string output) {
  return ValueExpression{"output", std::move(type), "", std::move(stage), std::move(output)};
}
CheckSpec check(std::string observer, std::string kind, std::string resource, std::string freshness,
                ValueExpression expected) {
  return CheckSpec{std::move(observer), std::move(kind), std::move(resource), std::move(freshness),
                   std::move(expected)};
}

// A deploy stage as coordinate binding leaves it.
PlanStage deployPlanned(std::string id, std::vector<EffectSpec> effects) {
  PlanStage p;
  p.id = std::move(id);
  // The component is the text before the first slash, so "api/deploy" gives "api". Without a
  // slash, find returns npos and substr keeps the whole id.
  p.component = p.id.substr(0, p.id.find('/'));
  p.action = "deploy";
  // A list can be null as well as empty, and one test asserts the difference, so the lists without
  // entries are set to Empty() explicitly.
  p.needs = json::List<std::string>::Empty();
  // The positions matter: Refusals erases or retypes entry 0, the image. The values matter too,
  // since derived checks are expected to carry this digest and "1.1.0".
  p.inputs = json::List<InputBinding>{InputBinding{"image", literal("digest", kImageDigest)},
                                      InputBinding{"version", literal("semver", "1.1.0")}};
  p.outputs = deployAction().outputs;
  p.effects = json::List<EffectSpec>(std::move(effects));
  p.predicates = json::List<CheckSpec>::Empty();
  p.postconditions = json::List<CheckSpec>::Empty();
  return p;
}

Result<json::List<PlanStage>> bind(const Compiler& c, std::vector<PlanStage> stages,
                                   std::int64_t budget = 8388608) {
  // Each call starts with an unspent budget, so work done by an earlier call in the same test
  // cannot cause a refusal in a later one.
  planExpansionBudget b(budget);
  return c.bindEffectChecks(json::List<PlanStage>(std::move(stages)), b);
}

TEST(BindEffectChecks, DerivesPredicatesAndProofsSorted) {
  const Compiler c = stageCompiler();
  PlanStage build = deployPlanned("api/build", {});
  build.action = "build";
  build.inputs = json::List<InputBinding>::Empty();
  build.outputs = buildAction().outputs;
  // This predicate is already on the stage before binding and has to come through unchanged,
  // although the stage has no effects.
  build.predicates = json::List<CheckSpec>{check("forge", "status", "forge:repo/api", "live-read", literal("string", "ok"))};
  const PlanStage deploy =
      deployPlanned("api/deploy", {effect("create", "db/api"), effect("update", "oci:registry.example/api")});
  auto r = bind(c, {build, deploy});
  ASSERT_TRUE(r) << messageOf(r);
  ASSERT_EQ(r->size(), 2u);

  // Without effects: only the stage's own predicates, no postconditions.
  EXPECT_EQ((*r)[0].predicates, build.predicates);
  EXPECT_TRUE((*r)[0].postconditions.empty());
  EXPECT_FALSE((*r)[0].postconditions.is_null());

  // The digest is the value of the stage's image input, not a reference to that input. Only the
  // update effect yields a predicate here; the create effect adds a postcondition alone.
  const auto image = literal("digest", kImageDigest);
  EXPECT_EQ((*r)[1].predicates,
            json::List<CheckSpec>{check("registry", "manifest", "oci:registry.example/api", "immutable", image)});
  EXPECT_EQ((*r)[1].postconditions,
            (json::List<CheckSpec>{check("forge", "status", "db/api", "live-read", literal("string", "success")),
                                   check("registry", "manifest", "oci:registry.example/api", "immutable", image)}));
}

TEST(BindEffectChecks, InputExpectationCopiesTheProposedCoordinate) {
  Compiler c = stageCompiler();
  // The observer has to list a check kind before a proof can select it. The live-read freshness
  // given here is also the one expected on the derived release check.
  c.observers["registry"].checks.push_back(ObserverCheckPolicy{"release", "semver", "live-read"});
  // Two proof templates of one kind, two observers: two postconditions.
  c.actions["deploy"].effectPredicates = json::List<EffectProof>::Empty();
  // The registry template comes first in the policy but the forge check is expected first in the
  // result, which shows that postconditions are ordered by their own content and not by template
  // order.
  c.actions["deploy"].effectProofs =
      json::List<EffectProof>{inputProof("update", "registry", "release", "semver", "version"),
                              literalProof("update", "forge", "status", "string", "done")};
  auto r = bind(c, {deployPlanned("api/deploy", {effect("update", "db")})});
  ASSERT_TRUE(r) << messageOf(r);
  EXPECT_TRUE((*r)[0].predicates.empty());
  EXPECT_EQ((*r)[0].postconditions,
            (json::List<CheckSpec>{check("forge", "status", "db", "live-read", literal("string", "done")),
                                   check("registry", "release", "db", "live-read", literal("semver", "1.1.0"))}));
}

// A resource is within an observer's authority if it equals the granted prefix or goes on with a
// separator, here "/" or ":". In "oci:registry.examples" the extra "s" continues the same segment,
// so plain prefix matching would wrongly accept it.
TEST(BindEffectChecks, ObserverAuthorityAtSegmentBoundaries) {
  const Compiler c = stageCompiler();
  struct Case {
    std::string resource;
    std::string want;
  };
  const Case cases[] = {
      {"oci:registry.example", ""},
      {"oci:registry.example/app", ""},
      {"oci:registry.example:latest", ""},
      {"oci:registry.examples",
       "stage \"api/deploy\" effect update \"oci:registry.examples\" is outside predicate observer \"registry\" "
       "authority"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(messageOf(bind(c, {deployPlanned("api/deploy", {effect("update", k.resource)})})), k.want)
        << k.resource;
  }
}

// Each case breaks one thing in a setup that otherwise binds, so the message shows which rule
// refused it. An erased observer is reported as lacking authority, not as unknown, and an input of
// the wrong type gets the same message as a missing one.
TEST(DeriveEffectChecks, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Compiler&, PlanStage&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"inactive observer has no prefixes",
       [](Compiler& c, PlanStage&) { c.observers.erase("forge"); },
       "stage \"api/deploy\" effect create \"db\" is outside proof observer \"forge\" authority"},
      {"observer lacks the check kind",
       [](Compiler& c, PlanStage&) { c.observers["registry"].checks.pop_back(); },
       "stage \"api/deploy\" predicate selects unsupported observer check registry/manifest"},
      {"expected input missing",
       [](Compiler&, PlanStage& s) { s.inputs.erase(s.inputs.begin()); },
       "stage \"api/deploy\" effect predicate cannot resolve input \"image\""},
      {"expected input of another type",
       [](Compiler&, PlanStage& s) { s.inputs[0].value = literal("string", "x"); },
       "stage \"api/deploy\" effect predicate cannot resolve input \"image\""},
      {"unsupported binding",
       [](Compiler& c, PlanStage&) { c.actions["deploy"].effectProofs[1].expected.binding = "state"; },
       "stage \"api/deploy\" has unsupported proof expectation binding \"state\" (accepted: input, literal)"},
      {"repeated selector",
       [](Compiler& c, PlanStage&) {
         // The new proof expects "again" where the existing one expects another value, yet they
         // collide. A selector is observer, kind and resource, here forge/status/db, so a stage
         // cannot hold two expectations for the same one.
         c.actions["deploy"].effectProofs.push_back(literalProof("create", "forge", "status", "string", "again"));
       },
       "stage \"api/deploy\" repeats derived proof selector forge/status/db"},
      {"proof required for every effect kind",
       [](Compiler& c, PlanStage&) { c.actions["deploy"].effectProofs.pop_back(); },
       "stage \"api/deploy\" effect kind \"create\" has no active-policy proof"},
  };
  for (const auto& k : cases) {
    // Compiler and stage are rebuilt for each case, because setup changes both through references
    // and an earlier change would otherwise leak into the next case.
    Compiler c = stageCompiler();
    // The create needs the forge proof and the update brings in the registry predicate, so this
    // single stage can reach every refusal in the table.
    PlanStage s = deployPlanned("api/deploy", {effect("create", "db"), effect("update", "dbx")});
    k.setup(c, s);
    EXPECT_EQ(messageOf(bind(c, {s})), k.want) << k.name;
  }
}

TEST(BindEffectChecks, CheckCountAndBudget) {
  // Two updates: two derived predicates and two proofs.
  const PlanStage s = deployPlanned("api/deploy", {effect("update", "db"), effect("update", "dbx")});
  Compiler c = stageCompiler();
  // The limit is inclusive and counts predicates and postconditions together: 2 + 2 = 4 passes at
  // 4 and is refused at 3.
  c.policy.spec.limits.maxChecks = 4;
  EXPECT_EQ(messageOf(bind(c, {s})), "");
  c.policy.spec.limits.maxChecks = 3;
  EXPECT_EQ(messageOf(bind(c, {s})), "stage \"api/deploy\" has 4 checks, limit 3");
  // With room for 256 checks the count can no longer be the reason, so the refusal below comes
  // from the 60-byte budget.
  c.policy.spec.limits.maxChecks = 256;
  EXPECT_EQ(messageOf(bind(c, {s}, 60)),
            "delivery plan expansion for proof-bound stage api/deploy exceeds 60-byte work budget");
}

// Stage derivation, coordinates and checks in the order a compile runs them:
// the derived predicate expects the deploy stage's image, an output of the
// build stage, and a proof expects the proposed coordinate.
TEST(BindEffectChecks, AfterStagesAndCoordinates) {
  Compiler c = stageCompiler();
  c.observers["registry"].checks.push_back(ObserverCheckPolicy{"release", "semver", "live-read"});
  c.actions["deploy"].effectProofs.push_back(inputProof("update", "registry", "release", "semver", "version"));
  // Every step can fail, and the macro returns that failure from the lambda, so the last assertion
  // can read a refusal no matter which step raised it.
  auto run = [&](std::vector<std::string> deployNeeds) -> Result<json::List<PlanStage>> {
    StageSpec deploy = deployStage("deploy", {effect("update", "oci:registry.example/api")}, deployNeeds);
    // The image now comes from the build stage, which makes the deploy stage depend on a
    // predecessor's output instead of a fixed digest.
    deploy.inputs[0].value = outputOf("digest", "api/build", "image");
    const ComponentMap head = componentMap({component("api", "service", {buildStage("build"), deploy})});
    const ImpactMap impact = executing({{"api", "minor"}});
    // One budget is shared by stage derivation, input binding and check binding, so what they
    // spend adds up as it would in a single compile.
    planExpansionBudget budget(8388608);
    MORVAK_ASSIGN_OR_RETURN(auto derived, c.deriveStages(subject(), impact, {}, head, {},
                                                          json::List<DependencySpec>::Empty(), budget));
    StateProjection prior;
    prior.spec.coordinates = json::List<CoordinateCursor>::Empty();
    MORVAK_ASSIGN_OR_RETURN(auto proposals, c.deriveCoordinates(impact, {}, head, derived.stages, prior));
    // Coordinates must be bound before the checks are derived. The release proof copies the value
    // of the version input, and that input gets its proposed coordinate only here.
    MORVAK_ASSIGN_OR_RETURN(auto bound, c.bindCoordinateInputs(derived.stages, proposals, head, budget));
    return c.bindEffectChecks(bound, budget);
  };

  auto r = run({"api/build"});
  ASSERT_TRUE(r) << messageOf(r);
  ASSERT_EQ(r->size(), 2u);
  const PlanStage& deploy = (*r)[1];
  // The image expectation stays a reference to the build output, while the version below is a
  // literal.
  const auto image = outputOf("digest", "api/build", "image");
  const std::string resource = "oci:registry.example/api";
  EXPECT_EQ(deploy.predicates, json::List<CheckSpec>{check("registry", "manifest", resource, "immutable", image)});
  // Both checks share the observer and resource, so their order shows that the kind also takes
  // part in sorting: manifest comes before release.
  EXPECT_EQ(deploy.postconditions,
            (json::List<CheckSpec>{check("registry", "manifest", resource, "immutable", image),
                                   check("registry", "release", resource, "live-read", literal("semver", "1.1.0"))}));

  // api/build still runs first, but nothing makes it run before api/deploy.
  EXPECT_EQ(messageOf(run({})), "stage \"api/deploy\" input image references non-predecessor output api/build/image");
}

// Stages for the reference rules: a producer p with outputs, and the stages
// that consume them under the "consume" action.
struct References {
  // Public and mutable, so a test can change the limits or the action's input policy after
  // construction and before run().
  Compiler compiler = stageCompiler();
  std::map<std::string, PlanStage, std::less<>> stages;
  std::vector<std::string> order;

  References() {
    // The consumer action is a copy of the build action with its own id and a single input, "in".
    // Input rules are read from this policy, while output rules are read from the producing stage.
    ActionPolicy consume = buildAction();
    consume.id = "consume";
    consume.inputs = json::List<FieldPolicy>{field("in", "digest", "plan", "artifact", true, true)};
    compiler.actions["consume"] = consume;
  }
  // Records the stage in call order, so producers are added before their consumers and each id is
  // added once. The returned reference points at the map's own entry, and std::map keeps it valid
  // across later insertions, so callers can go on editing the stage.
  PlanStage& add(std::string id, std::vector<std::string> needs) {
    PlanStage p;
    p.id = id;
    p.action = "consume";
    p.needs = json::List<std::string>(std::move(needs));
    p.inputs = json::List<InputBinding>::Empty();
    p.outputs = json::List<FieldPolicy>{field("out", "digest", "provider", "artifact", true, true)};
    p.predicates = json::List<CheckSpec>::Empty();
    p.postconditions = json::List<CheckSpec>::Empty();
    order.push_back(id);
    return stages[id] = p;
  }
  Status run() const { return compiler.validateOutputReferences(stages, order); }
};

// Running earlier is not enough: the producer must be reachable through needs. x/c needs only x/b
// and reaches x/a through it. The stage itself and an unplanned stage get the same message as x/o.
TEST(ValidateOutputReferences, OnlyTransitivePredecessors) {
  struct Case {
    std::string name;
    std::string stage;  // the output's stage, taken by x/c
    std::string want;
  };
  // x/a <- x/b <- x/c, and x/o runs earlier than x/c without being needed.
  const Case cases[] = {
      {"direct need", "x/b", ""},
      {"need of a need", "x/a", ""},
      {"earlier but not needed", "x/o", "stage \"x/c\" input in references non-predecessor output x/o/out"},
      {"itself", "x/c", "stage \"x/c\" input in references non-predecessor output x/c/out"},
      {"unplanned", "x/z", "stage \"x/c\" input in references non-predecessor output x/z/out"},
  };
  for (const auto& k : cases) {
    References r;
    r.add("x/a", {});
    r.add("x/o", {});
    r.add("x/b", {"x/a"});
    r.add("x/c", {"x/b"}).inputs = json::List<InputBinding>{InputBinding{"in", outputOf("digest", k.stage, "out")}};
    EXPECT_EQ(messageOf(r.run()), k.want) << k.name;
  }
}

TEST(ValidateOutputReferences, OutputsAndChecks) {
  References r;
  r.add("x/a", {});
  // Kept as a reference so that the edits between runs below change the stage that run() reads.
  PlanStage& b = r.add("x/b", {"x/a"});
  b.predicates = json::List<CheckSpec>{check("forge", "status", "forge:repo", "live-read", literal("string", "x"))};
  // The output "log" does not exist on x/a, which declares only "out". The postcondition is
  // reported as check 1, which fits one count from zero that takes the predicate first.
  b.postconditions = json::List<CheckSpec>{check("registry", "manifest", "db", "immutable", outputOf("digest", "x/a", "log"))};
  EXPECT_EQ(messageOf(r.run()), "stage \"x/b\" check 1 references missing output x/a/log");
  b.postconditions[0].expected = outputOf("string", "x/a", "out");
  EXPECT_EQ(messageOf(r.run()), "stage \"x/b\" check 1 type \"string\" differs from output x/a/out type \"digest\"");
  b.postconditions[0].expected = outputOf("digest", "x/a", "out");
  EXPECT_EQ(messageOf(r.run()), "");
}

// The rules are one-sided where the input asks for something: a required or immutable input needs
// such an output, but not the other way round. Bounds refuse only an input smaller than its
// output, 4 against 5, and a 0 on either side switches the byte comparison off. Role and type must
// be equal.
TEST(ValidateOutputReferences, InputAgainstOutputPolicy) {
  struct Case {
    std::string name;
    std::function<void(FieldPolicy& in, FieldPolicy& out)> change;
    std::string want;
  };
  const Case cases[] = {
      {"equal policies", [](FieldPolicy&, FieldPolicy&) {}, ""},
      {"optional output", [](FieldPolicy&, FieldPolicy& o) { o.required = false; },
       "stage \"x/b\" input \"in\" requires output x/a/out, but that output is optional"},
      {"optional input takes optional output",
       [](FieldPolicy& i, FieldPolicy& o) { i.required = o.required = false; }, ""},
      {"mutable output", [](FieldPolicy&, FieldPolicy& o) { o.immutable = false; },
       "stage \"x/b\" input \"in\" requires immutable output x/a/out"},
      {"role", [](FieldPolicy&, FieldPolicy& o) { o.role = "evidence"; },
       "stage \"x/b\" input \"in\" role \"artifact\" differs from output x/a/out role \"evidence\""},
      {"items", [](FieldPolicy& i, FieldPolicy& o) { i.maxItems = 4; o.maxItems = 5; },
       "stage \"x/b\" input \"in\" bound 4 is smaller than output x/a/out bound 5"},
      {"bytes", [](FieldPolicy& i, FieldPolicy& o) { i.maxBytes = 64; o.maxBytes = 128; },
       "stage \"x/b\" input \"in\" byte bound 64 is smaller than output x/a/out bound 128"},
      {"unbounded output", [](FieldPolicy& i, FieldPolicy& o) { i.maxBytes = 64; o.maxBytes = 0; }, ""},
      {"unbounded input", [](FieldPolicy& i, FieldPolicy& o) { i.maxBytes = 0; o.maxBytes = 1048576; }, ""},
      {"item bytes", [](FieldPolicy& i, FieldPolicy& o) { i.maxItemBytes = 8; o.maxItemBytes = 9; },
       "stage \"x/b\" input \"in\" item-byte bound 8 is smaller than output x/a/out bound 9"},
      {"type", [](FieldPolicy&, FieldPolicy& o) { o.type = "string"; },
       "stage \"x/b\" input in type \"digest\" differs from output x/a/out type \"string\""},
  };
  for (const auto& k : cases) {
    References r;
    r.add("x/a", {});
    r.add("x/b", {"x/a"}).inputs = json::List<InputBinding>{InputBinding{"in", outputOf("digest", "x/a", "out")}};
    // The two policies live in different places, the input's in the action and the output's in the
    // planned stage, so both are changed there just before the run.
    k.change(r.compiler.actions["consume"].inputs[0], r.stages["x/a"].outputs[0]);
    EXPECT_EQ(messageOf(r.run()), k.want) << k.name;
  }

  // An input the action does not declare meets a policy of empty members.
  References r;
  r.add("x/a", {});
  // Empty members ask for neither a required nor an immutable output, so the first rule to object
  // is the role: "" against "artifact".
  r.add("x/b", {"x/a"}).inputs = json::List<InputBinding>{InputBinding{"other", outputOf("digest", "x/a", "out")}};
  EXPECT_EQ(messageOf(r.run()), "stage \"x/b\" input \"other\" role \"\" differs from output x/a/out role \"artifact\"");
}

TEST(ValidateOutputReferences, ReachabilityIndexBound) {
  struct Case {
    std::int64_t maxPlanBytes;
    int stages;
    bool passes;
  };
  // floor(1048576 / (8 * 2880)) = 45 = ceil(2880 / 64); 2881 stages need 46.
  const Case cases[] = {{1048576, 2880, true}, {1048576, 2881, false}, {8388608, 8192, true}, {8, 1, true}, {7, 1, false}};
  // The index takes stages * ceil(stages / 64) * 8 bytes and may fill the limit exactly: 8192 *
  // 128 * 8 = 8388608 passes, and one stage needs 8 bytes, so 7 is refused.
  for (const auto& k : cases) {
    References r;
    r.compiler.policy.spec.limits.maxPlanBytes = k.maxPlanBytes;
    // The stages have no needs and no inputs, so only their number can cause a refusal.
    for (int i = 0; i < k.stages; ++i) r.add("x/s" + std::to_string(i), {});
    const std::string want =
        k.passes ? "" : "stage reachability index exceeds " + std::to_string(k.maxPlanBytes) + "-byte plan work budget";
    EXPECT_EQ(messageOf(r.run()), want) << k.maxPlanBytes << " " << k.stages;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
