/*
 * Tests the catalog and stage policy rules with tables of small edits to valid fixtures. Each row
 * changes a fresh copy, runs one validator and compares the whole message, where an empty string
 * stands for success. Exact messages matter because they show which rule fired, and so pin the
 * order of the rules as well as their outcome. Limits are set per compiler, since they are part of
 * the policy it is built from.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "delivery/compiler/compiler.h"
#include "testsupport/compiler_fixture.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// Edits the limits on a local copy of the fixture policy before NewCompiler reads it, so one
// test's limits do not reach another. An empty function leaves the limits as the fixture has them.
Compiler compilerWith(const std::function<void(Limits&)>& limits = {}) {
  Policy p = fixture::compilerPolicy();
  if (limits) limits(p.spec.limits);
  auto c = NewCompiler(fixture::kEngine, {}, p);
  // EXPECT is used because ASSERT macros need a function that returns void. A failed build is
  // therefore recorded, and the test goes on with a default Compiler.
  EXPECT_TRUE(c) << messageOf(c);
  return c ? *c : Compiler{};
}

TEST(ValidateCatalogPolicy, RulesInOrder) {
  // A limit of 1 lets two edges trigger the fan-out rule, and the valid row shows that the
  // unedited fixture stays within it.
  const Compiler compiler = compilerWith([](Limits& l) { l.maxFanOut = 1; });
  struct Case {
    std::string name;
    std::function<void(Catalog&)> edit;
    std::string want;
  };
  auto comp = [](Catalog& c, std::string_view id) -> ComponentSpec& {
    for (auto& x : c.spec.components) {
      if (x.id == id) return x;
    }
    // An unknown id falls back to the first component, so the ids used in the rows must exist in
    // the fixture for an edit to land where the row says. The component list must not be empty.
    return c.spec.components[0];
  };
  // Rows come in the order in which the validator applies its rules. Rows on both sides of a
  // boundary, such as .morvak/catalog/x and .morvak/catalogs, pin that paths are compared by whole
  // segments and not as raw text. Two rows change the action of the snapshot stage: deploy exists
  // but has no fitting output, while gone does not exist, and only the second message names the
  // action. The row for the stage policy checks that the reference web/build is put together and
  // that a stage failure comes back through the catalog check.
  const Case cases[] = {
      {"valid", [](Catalog&) {}, ""},
      {"authority component missing",
       [](Catalog& c) { c.spec.components.erase(c.spec.components.begin() + 1); },
       "authority prefix \"executors\" selects missing component \"platform\""},
      {"snapshot stage missing", [&](Catalog& c) { comp(c, "platform").stages = {fixture::buildStage("build")}; },
       "policy snapshot selects missing stage platform/publish"},
      {"snapshot output missing", [&](Catalog& c) { comp(c, "platform").stages[0].action = "deploy"; },
       "policy snapshot platform/publish lacks required immutable policy-snapshot output \"policy\""},
      {"snapshot action missing", [&](Catalog& c) { comp(c, "platform").stages[0].action = "gone"; },
       "stage platform/publish selects action \"gone\", which the policy does not define: policy snapshot "
       "platform/publish lacks required immutable policy-snapshot output \"policy\""},
      {"fan-out", [](Catalog& c) {
         // Both edges start at api, so the second brings its count to 2 against the limit of 1.
         c.spec.dependencies = {fixture::dependency("a1", "api", "web"), fixture::dependency("a2", "api", "platform")};
       },
       "component \"api\" dependency fan-out 2 exceeds limit 1"},
      {"fan-in is free", [](Catalog& c) {
         // Both edges end at web but start at different components, so each count stays at 1 and
         // the catalog passes.
         c.spec.dependencies = {fixture::dependency("a1", "api", "web"), fixture::dependency("a2", "platform", "web")};
       },
       ""},
      {"inactive version policy", [&](Catalog& c) { comp(c, "api").versionPolicy = "calver"; },
       "component \"api\" selects inactive version policy \"calver\""},
      {"counter initial", [&](Catalog& c) { comp(c, "web").initial = "01"; },
       "component \"web\" initial coordinate violates counter policy: current counter \"01\" is not canonical"},
      {"semver initial", [&](Catalog& c) { comp(c, "api").initial = "7"; },
       "component \"api\" initial coordinate violates semver policy: current coordinate \"7\" is not "
       "<major>.<minor>.<patch>"},
      {"owns the catalog path", [&](Catalog& c) { comp(c, "api").owns = {".morvak/catalog"}; },
       "component \"api\" ownership \".morvak/catalog\" overlaps catalog path"},
      {"owns above the catalog path", [&](Catalog& c) { comp(c, "api").owns = {".morvak"}; },
       "component \"api\" ownership \".morvak\" overlaps catalog path"},
      {"owns below the catalog path", [&](Catalog& c) { comp(c, "api").owns = {".morvak/catalog/x"}; },
       "component \"api\" ownership \".morvak/catalog/x\" overlaps catalog path"},
      {"owns beside the catalog path", [&](Catalog& c) { comp(c, "api").owns = {".morvak/catalogs"}; }, ""},
      {"owns below an authority prefix", [&](Catalog& c) { comp(c, "api").owns = {"policy/rules"}; },
       "component \"api\" ownership \"policy/rules\" overlaps authority prefix \"policy\""},
      {"owns above authority prefixes", [&](Catalog& c) { comp(c, "api").owns = {"services/api", "executors"}; },
       "component \"api\" ownership \"executors\" overlaps authority prefix \"executors\""},
      {"owns below a no-effect prefix", [&](Catalog& c) { comp(c, "web").owns = {"docs/web"}; },
       "component \"web\" ownership \"docs/web\" overlaps no-effect prefix \"docs\""},
      {"projection at a materializer path", [&](Catalog& c) { comp(c, "api").projection->path = "versions"; }, ""},
      {"projection beside materializer paths", [&](Catalog& c) { comp(c, "api").projection->path = "versionsx/api"; },
       "component \"api\" projection \"versionsx/api\" is outside active materializer paths"},
      {"inactive action", [&](Catalog& c) { comp(c, "web").stages[0].action = "ship"; },
       "component \"web\" selects inactive action \"ship\""},
      {"component type", [&](Catalog& c) { comp(c, "web").type = "site"; },
       "action \"build\" does not allow component type \"site\""},
      {"stage policy", [&](Catalog& c) { comp(c, "web").stages[0].resolvesDebt = {"d1"}; },
       "stage \"web/build\" declares debt resolution without an active-policy proof obligation; the initial compiler "
       "carries delivery debt"},
      {"bootstrap cycles last", [](Catalog& c) {
         // The edges form a loop between api and web. Each component has one outgoing edge, which
         // the limit of 1 allows, so the fan-out rule stays quiet and the cycle check gets to run.
         c.spec.dependencies = {fixture::dependency("a", "api", "web"), fixture::dependency("b", "web", "api")};
       },
       "component dependency cycle [api web] has no exact active bootstrap group"},
  };
  for (const auto& c : cases) {
    // Fetching the catalog anew for each row keeps one edit from leaking into the next.
    Catalog catalog = fixture::compilerCatalog();
    c.edit(catalog);
    // The edit comes before canonicalCatalog, so the validator sees the edited catalog in its
    // canonical form. The row name is added to a failure, as the messages alone may not show which
    // row broke.
    EXPECT_EQ(messageOf(compiler.validateCatalogPolicy(canonicalCatalog(catalog))), c.want) << c.name;
  }
}

// Calls the stage check directly instead of going through a catalog, so a row can pair a stage
// with an action that the fixture policy does not contain.
TEST(ValidateStagePolicy, RulesInOrder) {
  const Compiler compiler = compilerWith();
  // Two neighbouring budgets for the same stage: its cost of 4 is one over the first and exactly
  // meets the second, which pins the limit as inclusive.
  const Compiler three = compilerWith([](Limits& l) { l.maxChecks = 3; });
  const Compiler four = compilerWith([](Limits& l) { l.maxChecks = 4; });
  // Has the usual shape of a SHA-256 digest, with 64 hex digits after the prefix. The stage check
  // looks at its type and length, not at its digits.
  const std::string digest = "sha256:" + std::string(64, 'd');

  // A baseline that passes unedited, with inputs, an effect and a lock that the deploy action
  // accepts. The order of the inputs matters, since rows reach image as index 0 and token as index
  // 1.
  StageSpec mutating = fixture::stage("s");
  mutating.action = "deploy";
  mutating.inputs = {{"image", fixture::literal("digest", digest)},
                     {"token", fixture::literal("secret-ref", "vault:deploy/token")}};
  mutating.effects = {{"update", "kube:prod/app", "roll out"}};
  mutating.locks = {"lock:prod/app"};

  // The read-only action with one observer allowed.
  StageSpec observing = fixture::stage("s");
  observing.action = "build";
  // Matches the registry observer in kind, resource, expected type and freshness. Rows then change
  // the kind, the resource or the freshness alone, so the failure can be traced to that one field.
  observing.predicates = {{"registry", "manifest", "oci:registry.example/app", "immutable",
                           fixture::literal("digest", digest)}};

  struct Case {
    std::string name;
    // Points at one of the compilers above, which outlive the table. It supplies the limits and
    // also the action that the row starts from.
    const Compiler* compiler;
    bool readOnly;  // the build action, allowed the registry observer
    // Receives the action as well as the stage, because some rules are reached only after the
    // action has been widened.
    std::function<void(StageSpec&, ActionPolicy&)> edit;
    std::string want;
  };
  const auto none = [](StageSpec&, ActionPolicy&) {};
  // The token rows count bytes: vault:deploy/ has 13, so 244 more make 257 and break the bound of
  // 256, while 243 more meet it exactly. The resource rows test where a prefix match may end:
  // kube:prod:latest passes and kube:production fails, so a colon ends a match but a further
  // letter does not. The postconditions row starts from the observing stage because that one has
  // predicates to copy; the mutating stage has none, and an empty list would not trigger the rule.
  const Case cases[] = {
      {"mutating stage", &compiler, false, none, ""},
      {"observing stage", &compiler, true, none, ""},
      {"debt resolution", &compiler, false, [](StageSpec& s, ActionPolicy&) { s.resolvesDebt = {"x"}; },
       "stage \"c/s\" declares debt resolution without an active-policy proof obligation; the initial compiler "
       "carries delivery debt"},
      // Two updates, each with one predicate and one proof template: 4.
      {"check budget exceeded", &three, false,
       [](StageSpec& s, ActionPolicy&) { s.effects.push_back({"update", "kube:dev/app", "dev"}); },
       "stage \"c/s\" exceeds active policy bounds"},
      {"check budget exact", &four, false,
       [](StageSpec& s, ActionPolicy&) { s.effects.push_back({"update", "kube:dev/app", "dev"}); }, ""},
      {"mutating action without effects", &compiler, false, [](StageSpec& s, ActionPolicy&) { s.effects = {}; },
       "no-effect stage \"c/s\" omits its mutation envelope but action \"deploy\" retains mutation authority"},
      {"read verbs only", &compiler, true,
       [](StageSpec&, ActionPolicy& a) { a.permissions = {{"kube:prod", {"read", "list"}}}; }, ""},
      {"a writing verb", &compiler, true,
       [](StageSpec&, ActionPolicy& a) { a.permissions = {{"kube:prod", {"read", "list", "patch"}}}; },
       "no-effect stage \"c/s\" omits its mutation envelope but action \"build\" retains mutation authority"},
      {"predicates under a mutating action", &compiler, false,
       [&](StageSpec& s, ActionPolicy&) { s.predicates = observing.predicates; },
       "stage \"c/s\" supplies mutation predicates; active action policy owns every effect predicate"},
      {"postconditions", &compiler, true, [&](StageSpec& s, ActionPolicy&) { s.postconditions = s.predicates; },
       "stage \"c/s\" supplies final postconditions; active action policy owns effect proof"},
      {"undeclared input", &compiler, false,
       [](StageSpec& s, ActionPolicy&) { s.inputs.push_back({"color", fixture::literal("string", "red")}); },
       "stage \"c/s\" supplies undeclared input \"color\""},
      {"input type", &compiler, false,
       [](StageSpec& s, ActionPolicy&) { s.inputs[0].value.type = "string"; },
       "stage \"c/s\" input \"image\" type \"string\" does not match active type \"digest\""},
      {"compiler-bound input", &compiler, false,
       [](StageSpec& s, ActionPolicy&) { s.inputs.push_back({"source", fixture::literal("git-object", "abc")}); },
       "stage \"c/s\" supplies compiler-bound input \"source\""},
      {"literal over maxBytes", &compiler, false,
       [](StageSpec& s, ActionPolicy&) { s.inputs[1].value.value = "vault:deploy/" + std::string(244, 't'); },
       "stage \"c/s\" input \"token\" is 257 bytes, active bound 256"},
      {"literal at maxBytes", &compiler, false,
       [](StageSpec& s, ActionPolicy&) { s.inputs[1].value.value = "vault:deploy/" + std::string(243, 't'); }, ""},
      {"secret as output", &compiler, false,
       [](StageSpec& s, ActionPolicy&) { s.inputs[1].value = {"output", "secret-ref", "", "c/t", "token"}; },
       "stage \"c/s\" input \"token\" is outside active secret-reference authority"},
      {"secret beside its prefix", &compiler, false,
       [](StageSpec& s, ActionPolicy&) { s.inputs[1].value.value = "vault:deployment"; },
       "stage \"c/s\" input \"token\" is outside active secret-reference authority"},
      {"required input omitted", &compiler, false,
       [](StageSpec& s, ActionPolicy&) { s.inputs.erase(s.inputs.begin()); },
       "stage \"c/s\" omits required input \"image\""},
      {"effect kind", &compiler, false, [](StageSpec& s, ActionPolicy&) { s.effects[0].kind = "destroy"; },
       "stage \"c/s\" effect kind \"destroy\" is outside action policy"},
      {"effect resource beside prefix", &compiler, false,
       [](StageSpec& s, ActionPolicy&) { s.effects[0].resource = "kube:production"; },
       "stage \"c/s\" effect resource \"kube:production\" is outside action policy"},
      {"effect resource after colon", &compiler, false,
       [](StageSpec& s, ActionPolicy&) { s.effects[0].resource = "kube:prod:latest"; }, ""},
      {"destructive effect", &compiler, false,
       [](StageSpec& s, ActionPolicy& a) {
         // Without replace among the action's kinds, the kind rule would refuse the effect before
         // the destructive rule is reached. The destroy row above leaves the kinds alone and so
         // stops at the kind rule.
         a.effectKinds.push_back("replace");
         s.effects[0].kind = "replace";
       },
       "stage \"c/s\" requests a destructive effect from a non-destructive action"},
      {"lock", &compiler, false, [](StageSpec& s, ActionPolicy&) { s.locks.push_back("lock:stage"); },
       "stage \"c/s\" lock \"lock:stage\" is outside action policy"},
      {"observer not allowed by action", &compiler, true,
       [](StageSpec& s, ActionPolicy&) { s.predicates[0].observer = "forge"; },
       "stage \"c/s\" selects observer \"forge\" outside action policy"},
      {"observer not in policy", &compiler, true,
       [](StageSpec& s, ActionPolicy& a) {
         // Allowing nobody in the action leaves the lookup in the policy's observers as the
         // condition that fails.
         a.observerIds.push_back("nobody");
         s.predicates[0].observer = "nobody";
       },
       "stage \"c/s\" selects observer \"nobody\" outside action policy"},
      {"check kind", &compiler, true, [](StageSpec& s, ActionPolicy&) { s.predicates[0].kind = "blob"; },
       "stage \"c/s\" check blob/oci:registry.example/app is outside observer policy"},
      {"check resource", &compiler, true,
       [](StageSpec& s, ActionPolicy&) { s.predicates[0].resource = "oci:elsewhere/app"; },
       "stage \"c/s\" check manifest/oci:elsewhere/app is outside observer policy"},
      {"check freshness", &compiler, true,
       [](StageSpec& s, ActionPolicy&) { s.predicates[0].freshness = "live-read"; },
       "stage \"c/s\" check manifest/oci:registry.example/app expects digest/live-read, active observer requires "
       "digest/immutable"},
  };
  for (const auto& c : cases) {
    // The stage and the action are both copies, so an edit changes neither the baselines nor the
    // compiler's own table of actions.
    StageSpec stage = c.readOnly ? observing : mutating;
    ActionPolicy action = c.compiler->actions.at(c.readOnly ? "build" : "deploy");
    // Must run before the edit. Assigned afterwards, it would wipe out the observer that a row
    // appends.
    if (c.readOnly) action.observerIds = {"registry"};
    c.edit(stage, action);
    // The reference c/s is passed by hand, in the form the catalog check builds for component c
    // and stage s.
    EXPECT_EQ(messageOf(c.compiler->validateStagePolicy("c/s", stage, action)), c.want) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
