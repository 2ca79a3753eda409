/*
 * Checks stage ordering alone on hand-built dependency graphs, then the whole stage derivation run
 * through a compiler. A Derivation holds the inputs of one derivation; a test fills in catalogs,
 * impact, retirements or limits and calls run, which builds a work budget and hands everything to
 * deriveStages. Successful results are compared by stage reference or by field. Refusals are
 * compared by their full message, where an empty message stands for success. Many refusals depend
 * on which check comes first, so an input is built to pass the checks ahead of the one under test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery/compiler/compiler.h"
#include "delivery/compiler/stages.h"
#include "testsupport/messages.h"
#include "testsupport/plan_stage_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using namespace fixture;
using testsupport::messageOf;

using StageTable = std::map<std::string, PlanStage, std::less<>>;

// Fills in only the reference and the needs, which is what ordering is tested on. The table is a
// sorted map, so the order the stages are listed in is lost, and emplace keeps the first entry
// when a reference is repeated.
StageTable graph(std::vector<std::pair<std::string, std::vector<std::string>>> needs) {
  StageTable t;
  for (auto& [ref, n] : needs) {
    PlanStage p;
    p.id = ref;
    p.needs = json::List<std::string>(n);
    t.emplace(ref, p);
  }
  return t;
}

// Keeps the list's order, so comparing the result checks execution order as well as membership.
std::vector<std::string> ids(const json::List<PlanStage>& stages) {
  std::vector<std::string> out;
  for (const auto& s : stages) out.push_back(s.id);
  return out;
}

// Depth counts the stages on the longest chain, not the links between them: a lone stage has depth
// 1 and an empty table depth 0.
TEST(TopologicalStages, SmallestReadyReferenceFirstAndLongestChain) {
  struct Case {
    std::string name;
    StageTable stages;
    std::vector<std::string> order;
    std::int64_t depth;
  };
  // The ready set is looked at again after each stage, not level by level. In "dependent sorts
  // first", running a/x frees a/z, which then goes ahead of b/y although b/y was ready from the
  // start; going by level would give a/x, b/y, a/z. In the diamond, a/d sits one below the deeper
  // of a/a (1) and a/c (3), hence 4.
  const Case cases[] = {
      {"no stages", graph({}), {}, 0},
      {"one stage", graph({{"a/x", {}}}), {"a/x"}, 1},
      // After a/x both others are ready and b/y is the smaller.
      {"ready set", graph({{"a/x", {}}, {"b/y", {}}, {"c/z", {"a/x"}}}), {"a/x", "b/y", "c/z"}, 2},
      {"dependent sorts first", graph({{"a/x", {}}, {"b/y", {}}, {"a/z", {"a/x"}}}), {"a/x", "a/z", "b/y"}, 2},
      {"reverse names", graph({{"z/a", {}}, {"a/b", {"z/a"}}}), {"z/a", "a/b"}, 2},
      // The long arm of the diamond decides the depth.
      {"diamond", graph({{"a/a", {}}, {"a/b", {"a/a"}}, {"a/c", {"a/b"}}, {"a/d", {"a/a", "a/c"}}}),
       {"a/a", "a/b", "a/c", "a/d"},
       4},
  };
  for (const auto& c : cases) {
    // The largest fan-out in the table is 2, for a/a in the diamond, so a limit of 8 cannot
    // interfere.
    auto r = topologicalStages(c.stages, 8);
    ASSERT_TRUE(r) << c.name << ": " << messageOf(r);
    EXPECT_EQ(r->order, c.order) << c.name;
    EXPECT_EQ(r->depth, c.depth) << c.name;
  }
}

// Fan-out is the number of stages that need a given stage, and the limit itself is still allowed:
// three dependents pass at 3 and fail at 2.
TEST(TopologicalStages, FanOutAndCycles) {
  // a/root needed by three stages.
  const auto star = graph({{"a/root", {}}, {"a/x", {"a/root"}}, {"a/y", {"a/root"}}, {"a/z", {"a/root"}}});
  EXPECT_EQ(messageOf(topologicalStages(star, 3)), "");
  EXPECT_EQ(messageOf(topologicalStages(star, 2)), "stage \"a/root\" fan-out 3 exceeds limit 2");

  // b/free can be ordered, so the cycle has to be noticed from the stages left over and not from a
  // lack of any starting point.
  const auto cycle = graph({{"a/x", {"a/y"}}, {"a/y", {"a/x"}}, {"b/free", {}}});
  EXPECT_EQ(messageOf(topologicalStages(cycle, 8)), "plan stage graph contains a cycle");
  // Fan-out is judged over every stage before any ordering.
  const auto both = graph({{"a/x", {"a/y"}}, {"a/y", {"a/x"}}, {"b/r", {}}, {"b/s", {"b/r"}}, {"b/t", {"b/r"}}});
  // a/x and a/y have one dependent each and stay within the limit of 1, so b/r is the stage named.
  // Were ordering tried first, the cycle message would appear instead.
  EXPECT_EQ(messageOf(topologicalStages(both, 1)), "stage \"b/r\" fan-out 2 exceeds limit 1");
}

// The inputs of one derivation, all open to change by a test. The maps start empty, so a test sets
// only what its case depends on.
struct Derivation {
  Compiler compiler = stageCompiler();
  ImpactMap impact;
  ComponentMap base;
  ComponentMap head;
  RetirementMap retirements;
  json::List<DependencySpec> dependencies = json::List<DependencySpec>::Empty();
  // In bytes, 8 MiB; ample for the small plans here, and lowered by the tests that aim at the
  // budget.
  std::int64_t budget = 8388608;

  // The budget object is built anew on each call, so a test that runs the same Derivation several
  // times starts from the full figure every time.
  Result<DerivedStages> run() const {
    planExpansionBudget b(budget);
    return compiler.deriveStages(subject(), impact, base, head, retirements, dependencies, b);
  }
};

// Stage `before` of component `to` will need stage `after` of component `from`. The parameters
// pair each component with its stage, while the record takes both components first and both stages
// last, so the order here differs from the initializer.
DependencySpec dependency(std::string from, std::string after, std::string to, std::string before) {
  return DependencySpec{from + "-" + to, from, to, "order-only", "none", after, before};
}

// The build stage is compared as a whole record, so a wrong value in a field the test did not
// think of also shows. The deploy stage is checked only where it adds something: sorting,
// permissions, effects and inputs.
TEST(DeriveStages, BuildsEachStageFromCatalogAndAction) {
  Derivation d;
  StageSpec deploy = deployStage("deploy", {effect("update", "oci:registry.example/api"), effect("create", "db")},
                                 {"api/build"});
  // Given in reverse, as are the effects above, to show that the derived stage holds them sorted
  // whatever order the catalog used.
  deploy.locks = json::List<std::string>{"lock:b", "lock:a"};
  d.head = componentMap({component("api", "service", {buildStage("build"), deploy})});
  d.impact = executing({{"api", "minor"}});
  auto r = d.run();
  ASSERT_TRUE(r) << messageOf(r);
  // Stops the test before the list is indexed below.
  ASSERT_EQ(r->stages.size(), 2u);
  EXPECT_TRUE(r->resolutions.empty());

  PlanStage build;
  build.id = "api/build";
  build.component = "api";
  build.action = "build";
  build.provider = "ci";
  build.executor = kBuildExecutor;
  build.executorArtifact = RecordRef{"TrustedArtifact", kBuildArtifact};
  build.credentialClass = "builder";
  build.needs = json::List<std::string>::Empty();
  build.inputs = json::List<InputBinding>{
      InputBinding{"source", ValueExpression{"literal", "git-object", kHeadCommit, "", ""}}};
  build.outputs = json::List<FieldPolicy>{field("image", "digest", "provider", "artifact", true, true),
                                          field("notes", "string", "provider", "value", false, false)};
  build.locks = json::List<std::string>::Empty();
  build.permissions =
      json::List<PermissionGrant>{PermissionGrant{"ci:cache", json::List<std::string>{"get", "read"}}};
  build.effects = json::List<EffectSpec>::Empty();
  build.predicates = json::List<CheckSpec>::Empty();
  build.postconditions = json::List<CheckSpec>::Empty();
  build.resolvesDebt = json::List<std::string>::Empty();
  build.retryClass = "standard";
  build.timeoutSeconds = 60;
  // Build comes first because deploy needs it.
  EXPECT_EQ(r->stages[0], build);

  const PlanStage& p = r->stages[1];
  EXPECT_EQ(p.id, "api/deploy");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(p.executorArtifact, (RecordRef{"TrustedArtifact", kDeployArtifact}));
  EXPECT_EQ(p.needs, json::List<std::string>{"api/build"});
  EXPECT_EQ(p.locks, (json::List<std::string>{"lock:a", "lock:b"}));
  EXPECT_EQ(p.effects, (json::List<EffectSpec>{effect("create", "db"), effect("update", "oci:registry.example/api")}));
  EXPECT_EQ(p.permissions,
            (json::List<PermissionGrant>{PermissionGrant{"db", json::List<std::string>{"write"}},
                                         PermissionGrant{"kube:prod", json::List<std::string>{"get", "update"}}}));
  // Only the stage's own image: no subject-head field, the coordinate comes later.
  ASSERT_EQ(p.inputs.size(), 1u);
  EXPECT_EQ(p.inputs[0].name, "image");
  EXPECT_TRUE(p.postconditions.empty());
  // An empty list and a null one are told apart, and the plan must carry the empty one.
  EXPECT_FALSE(p.postconditions.is_null());
}

// A dependency between components orders their stages only if both ends are planned. If one end is
// not, the need is dropped without an error, unlike a need written in the stage itself, which is
// refused under "unplanned need" below.
TEST(DeriveStages, DependencyNeedsOnlyBetweenPlannedStages) {
  Derivation d;
  d.base = componentMap({component("api", "service", {buildStage("build")})});
  d.head = componentMap({component("api", "service", {buildStage("build")}),
                         component("web", "service", {buildStage("deploy")})});
  d.dependencies = json::List<DependencySpec>{dependency("api", "build", "web", "deploy")};

  d.impact = executing({{"api", "none"}, {"web", "none"}});
  auto both = d.run();
  ASSERT_TRUE(both) << messageOf(both);
  EXPECT_EQ(ids(both->stages), (std::vector<std::string>{"api/build", "web/deploy"}));
  EXPECT_EQ(both->stages[1].needs, json::List<std::string>{"api/build"});

  // api remains in the catalogs and in the dependency but is no longer impacted, so web/deploy is
  // planned with no needs.
  d.impact = executing({{"web", "none"}});
  auto one = d.run();
  ASSERT_TRUE(one) << messageOf(one);
  ASSERT_EQ(ids(one->stages), std::vector<std::string>{"web/deploy"});
  EXPECT_TRUE(one->stages[0].needs.empty());

  // Impacted but not executing contributes nothing.
  d.impact = executing({{"web", "none"}});
  // The assignment above left only web in the map, so the indexing adds an entry for api and then
  // marks it as not executing.
  d.impact["api"].execute = false;
  auto quiet = d.run();
  ASSERT_TRUE(quiet) << messageOf(quiet);
  EXPECT_EQ(ids(quiet->stages), std::vector<std::string>{"web/deploy"});

  // With nothing impacted the derivation still succeeds, and its stage list is empty but not null.
  d.impact.clear();
  auto none = d.run();
  ASSERT_TRUE(none) << messageOf(none);
  EXPECT_TRUE(none->stages.empty());
  EXPECT_FALSE(none->stages.is_null());
}

// The component is in the base map and missing from the head map. Its stages come from the
// retirement, so old/drain is planned and the base component's own build stage is not.
TEST(DeriveStages, RetiredComponentRunsRetirementUnderBaseType) {
  Derivation d;
  d.base = componentMap({component("old", "job", {buildStage("build")})});
  d.retirements.emplace("old", RetirementSpec{"old", json::List<StageSpec>{buildStage("drain")}});
  d.impact = executing({{"old", "none"}});
  auto r = d.run();
  ASSERT_TRUE(r) << messageOf(r);
  EXPECT_EQ(ids(r->stages), std::vector<std::string>{"old/drain"});

  // The deploy action allows services only; the base type is a job.
  d.retirements["old"].stages = json::List<StageSpec>{deployStage("drain", {effect("update", "db")})};
  // With no head component to take a type from, the job type of the base component is what rules
  // the deploy action out.
  EXPECT_EQ(messageOf(d.run()), "retirement or component stage \"old/drain\" is outside active action authority");
}

// Each case changes only what its refusal needs, starting from the empty maps and the working
// compiler of a new Derivation.
TEST(DeriveStages, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Derivation&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"removed without retirement",
       [](Derivation& d) {
         d.base = componentMap({component("old", "job", {buildStage("build")})});
         d.impact = executing({{"old", "none"}});
       },
       "selected retired component \"old\" has no retirement stages"},
      {"retirement without base",
       [](Derivation& d) {
         d.retirements.emplace("old", RetirementSpec{"old", json::List<StageSpec>{buildStage("drain")}});
         d.impact = executing({{"old", "none"}});
       },
       "retirement \"old\" has no base component"},
      {"repeated stage",
       [](Derivation& d) {
         // References are component plus stage name, so two stages of one name in one component
         // collide as api/build.
         d.head = componentMap({component("api", "service", {buildStage("build"), buildStage("build")})});
         d.impact = executing({{"api", "none"}});
       },
       "plan repeats stage \"api/build\""},
      {"inactive action",
       [](Derivation& d) {
         StageSpec s = buildStage("build");
         s.action = "publish";
         d.head = componentMap({component("api", "service", {s})});
         d.impact = executing({{"api", "none"}});
       },
       "retirement or component stage \"api/build\" is outside active action authority"},
      {"component type outside action",
       [](Derivation& d) {
         d.head = componentMap({component("cron", "job", {deployStage("deploy", {effect("update", "db")})})});
         d.impact = executing({{"cron", "none"}});
       },
       "retirement or component stage \"cron/deploy\" is outside active action authority"},
      {"unplanned need",
       [](Derivation& d) {
         // api/lint exists nowhere in the plan. A stage's own needs must all be planned.
         d.head = componentMap({component("api", "service", {buildStage("build", {"api/lint"})})});
         d.impact = executing({{"api", "none"}});
       },
       "stage \"api/build\" needs unplanned stage \"api/lint\""},
      {"executor not anchored",
       [](Derivation& d) {
         // The stage itself is well formed; only the registry entry that its executor reference is
         // looked up in is gone.
         d.compiler.trustedArtifacts.erase(kBuildExecutor);
         d.head = componentMap({component("api", "service", {buildStage("build")})});
         d.impact = executing({{"api", "none"}});
       },
       "stage \"api/build\" executor: executor reference " + kBuildExecutor +
           " is not anchored by the active policy's trusted artifact registry"},
      {"budget",
       [](Derivation& d) {
         // Less than this single stage costs, so the message can name it as the one being
         // expanded.
         d.budget = 100;
         d.head = componentMap({component("api", "service", {buildStage("build")})});
         d.impact = executing({{"api", "none"}});
       },
       "delivery plan expansion for unbound stage api/build exceeds 100-byte work budget"},
      {"cycle",
       [](Derivation& d) {
         // Both needs name planned stages, so the check for unplanned needs passes and the
         // ordering is reached.
         d.head = componentMap(
             {component("api", "service", {buildStage("a", {"api/b"}), buildStage("b", {"api/a"})})});
         d.impact = executing({{"api", "none"}});
       },
       "plan stage graph contains a cycle"},
  };
  for (const auto& c : cases) {
    // Made inside the loop so that an erased registry entry or a lowered budget does not reach the
    // next case.
    Derivation d;
    c.setup(d);
    EXPECT_EQ(messageOf(d.run()), c.want) << c.name;
  }
}

// n build stages of one component, each needing the one before.
std::vector<StageSpec> chain(int n) {
  std::vector<StageSpec> out;
  for (int i = 0; i < n; ++i) {
    // The needs are spelled with the prefix api/, so the stages must be placed in a component
    // named api. For n = 3: s0 needs nothing, s1 needs api/s0, s2 needs api/s1.
    out.push_back(i == 0 ? buildStage("s0") : buildStage("s" + std::to_string(i), {"api/s" + std::to_string(i - 1)}));
  }
  return out;
}

// Both limits are inclusive: a depth of 3 and a count of 4 pass, one more of either is refused.
TEST(DeriveStages, CountAndDepthAtTheirLimits) {
  Derivation d;
  d.compiler.policy.spec.limits.maxStages = 4;
  d.compiler.policy.spec.limits.maxDepth = 3;
  d.impact = executing({{"api", "none"}});

  d.head = componentMap({component("api", "service", chain(3))});
  auto atDepth = d.run();
  ASSERT_TRUE(atDepth) << messageOf(atDepth);
  EXPECT_EQ(ids(atDepth->stages), (std::vector<std::string>{"api/s0", "api/s1", "api/s2"}));

  // Four stages are within the count limit, which leaves depth as the only reason to refuse.
  d.head = componentMap({component("api", "service", chain(4))});
  EXPECT_EQ(messageOf(d.run()), "plan stage depth 4 exceeds limit 3");

  // Four stages pass the count; a fifth is refused before any is built, so
  // not even a budget of one byte is consulted.
  auto flat = chain(4);
  // Without needs the depth is 1, so the count is the only limit in play.
  for (auto& s : flat) s.needs = json::List<std::string>::Empty();
  d.head = componentMap({component("api", "service", flat)});
  EXPECT_EQ(messageOf(d.run()), "");
  flat.push_back(buildStage("s4"));
  d.head = componentMap({component("api", "service", flat)});
  d.budget = 1;
  EXPECT_EQ(messageOf(d.run()), "plan has 5 stages, limit 4");
}

// No two effects in a plan may touch the same resource or one nested in the other, whichever
// stages hold them and whatever their kinds.
TEST(DeriveStages, ResourceConflictsAndOverlaps) {
  struct Case {
    std::string name;
    std::vector<EffectSpec> first;   // effects of api/a
    std::vector<EffectSpec> second;  // effects of web/b
    std::string want;
  };
  // One resource contains another when it is a prefix that ends at a slash or a colon, so db
  // overlaps db/users and db:users but not dbx. The message gives the containing resource first
  // together with its stage, which is why web/b precedes api/a in "slash boundary". The check also
  // applies within one stage, which is then named twice.
  const Case cases[] = {
      {"disjoint", {effect("update", "db")}, {effect("update", "dbx")}, ""},
      {"same resource, any kinds",
       {effect("create", "db/users")},
       {effect("update", "db/users")},
       "plan stages \"api/a\" and \"web/b\" both mutate resource \"db/users\""},
      {"slash boundary",
       {effect("update", "db/users")},
       {effect("update", "db")},
       "plan stages \"web/b\" and \"api/a\" mutate overlapping resources \"db\" and \"db/users\""},
      {"colon boundary",
       {effect("update", "db")},
       {effect("update", "db:users")},
       "plan stages \"api/a\" and \"web/b\" mutate overlapping resources \"db\" and \"db:users\""},
      {"one stage", {effect("update", "db"), effect("update", "db/users")}, {effect("update", "dbx")},
       "plan stages \"api/a\" and \"api/a\" mutate overlapping resources \"db\" and \"db/users\""},
      {"deeper prefix first", {effect("update", "db/a/b")}, {effect("update", "db/a"), effect("update", "dbx:q")},
       "plan stages \"web/b\" and \"api/a\" mutate overlapping resources \"db/a\" and \"db/a/b\""},
  };
  for (const auto& c : cases) {
    Derivation d;
    d.head = componentMap({component("api", "service", {deployStage("a", c.first)}),
                           component("web", "service", {deployStage("b", c.second)})});
    // Neither stage needs the other; a conflict is refused on the resources alone.
    d.impact = executing({{"api", "none"}, {"web", "none"}});
    EXPECT_EQ(messageOf(d.run()), c.want) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
