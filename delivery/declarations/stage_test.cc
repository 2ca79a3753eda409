/*
 * Fixes the exact refusal texts and the order of the rules for stages, checks, value expressions
 * and locks, along with the sort order of checks. The stage tests start from one valid stage that
 * fills every list, break it in a lambda and compare the whole message, with an empty message
 * meaning success. Where a case breaks two rules, the text shows which is judged first, so
 * reordering the validators fails here even if the same input is still refused. The smaller
 * validators are also called directly with short labels such as "e" or "p", which then open the
 * expected messages.
 */
#include "delivery/declarations/stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// Leaves stage and output empty, as a literal must; the brace order is kind, type, value, stage,
// output.
ValueExpression literal(std::string type, std::string value) {
  return {"literal", std::move(type), std::move(value), "", ""};
}

// Valid whenever its three arguments are, so a test can concentrate on the selector.
CheckSpec check(std::string observer, std::string kind, std::string resource) {
  return {std::move(observer), std::move(kind), std::move(resource), "immutable", literal("string", "ok")};
}

// A stage of the component api that uses every list.
StageSpec sampleStage() {
  StageSpec s;
  s.id = "build";
  s.action = "container-build";
  s.needs = {"api/prep", "api/build"};  // a need on itself is settled later
  // One input of each kind: a literal without a stage, and an output reference whose literal is
  // empty.
  s.inputs = {{"version", literal("semver", "1.2.3")}, {"image", {"output", "digest", "", "api/prep", "image"}}};
  s.locks = {"lock:db", "lock:web"};
  // Two different resources, because a stage may name each effect resource once. Cases below
  // create a repeat by pointing the second at db:main.
  s.effects = {{"create", "db:main", "the main database"}, {"update", "web:site", "the site"}};
  s.predicates = {check("forge", "head", "repo:x")};
  s.postconditions = {check("forge", "head", "repo:x")};  // same selector in the other list
  s.resolvesDebt = {"debt-1", "debt-2"};
  return s;
}

TEST(ValidateStageSpecs, RulesInOrder) {
  const std::string S = "components[0].stages[0]";
  struct Case {
    std::string name;
    // Receives the whole list and not one stage, so that a case can empty it or append a second
    // stage.
    std::function<void(json::List<StageSpec>&)> mutate;
    std::string want;
  };
  // The cases follow the order of the validator: id, repeated id, action, needs, the
  // explicit-array test, inputs, locks, effects, predicates, postconditions and resolved debts.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"empty list", [](auto& l) { l = json::List<StageSpec>::Empty(); }, ""},
      {"id", [](auto& l) { l[0].id = "Build"; }, S + ".id \"Build\" is not a canonical identifier"},
      {"repeated id",
       [](auto& l) {
         l.push_back(l[0]);
         l[1].action = "Bad";  // the repeat is found before the second stage's action
       },
       "component \"api\" repeats stage \"build\""},
      {"action", [](auto& l) { l[0].action = ""; }, S + ".action \"\" is not a canonical identifier"},
      // An absent needs list is refused before the other lists are looked at.
      {"needs absent",
       [](auto& l) {
         // With both lists absent, the message names needs by itself; the other lists share the
         // single "arrays must be explicit" text.
         l[0].needs.SetNull();
         l[0].inputs.SetNull();
       },
       S + ".needs must be an explicit array"},
      {"need not a reference", [](auto& l) { l[0].needs = {"prep"}; },
       S + ".needs[0] \"prep\" is not <component>/<stage>"},
      {"need repeated",
       [](auto& l) {
         l[0].needs = {"api/prep", "api/prep"};
       },
       S + ".needs repeats \"api/prep\""},
      {"need across components",
       [](auto& l) {
         // The first need is fine and the second names another component. The absent locks list
         // would be refused too, so this message shows that needs are settled before the other
         // lists are tested for absence.
         l[0].needs = {"api/prep", "web/build"};
         l[0].locks.SetNull();
       },
       "stage api/build directly needs cross-component stage \"web/build\"; use a dependency record"},
      {"inputs absent", [](auto& l) { l[0].inputs.SetNull(); }, S + " arrays must be explicit"},
      {"resolvesDebt absent", [](auto& l) { l[0].resolvesDebt.SetNull(); }, S + " arrays must be explicit"},
      {"input name", [](auto& l) { l[0].inputs[1].name = "Image"; },
       S + ".inputs[1].name \"Image\" is not a canonical identifier"},
      // The name of an input is judged before its value.
      {"input repeated",
       [](auto& l) {
         // Both inputs are now called "version", and the second also has a bad type that must go
         // unreported.
         l[0].inputs[1].name = "version";
         l[0].inputs[1].value.type = "Digest";
       },
       "stage api.build repeats input \"version\""},
      {"input value", [](auto& l) { l[0].inputs[0].value.type = "Semver"; },
       S + ".inputs[0].value.type \"Semver\" is unsupported (accepted: digest, semver, string, boolean, counter, "
           "integer, git-object, secret-ref, string-list)"},
      {"lock", [](auto& l) { l[0].locks[1] = "lock:"; }, S + ".locks[1] \"lock:\" contains an unsafe segment"},
      {"lock repeated", [](auto& l) { l[0].locks[1] = "lock:db"; }, S + ".locks repeats \"lock:db\""},
      // The stage already declares create and update.
      {"effect kind replace", [](auto& l) { l[0].effects[0].kind = "replace"; }, ""},
      {"effect kind destroy", [](auto& l) { l[0].effects[1].kind = "destroy"; }, ""},
      {"effect kind", [](auto& l) { l[0].effects[1].kind = "delete"; },
       S + ".effects[1].kind \"delete\" is unsupported (accepted: create, update, replace, destroy)"},
      {"effect resource", [](auto& l) { l[0].effects[0].resource = "/db"; },
       S + ".effects[0].resource \"/db\" is not a bounded resource identifier"},
      {"effect description", [](auto& l) { l[0].effects[0].description = ""; },
       S + ".effects[0].description is empty or too long"},
      // Every effect is valid before any resource repeat is looked for.
      {"bad effect after a repeat",
       [](auto& l) {
         // effects[1] now repeats the resource of effects[0], yet the message must name the
         // unknown kind of effects[2].
         l[0].effects[1].resource = "db:main";
         l[0].effects.push_back({"delete", "x", "x"});
       },
       S + ".effects[2].kind \"delete\" is unsupported (accepted: create, update, replace, destroy)"},
      {"effect resource repeated under another kind", [](auto& l) { l[0].effects[1].resource = "db:main"; },
       "stage api.build repeats effect resource db:main"},
      {"predicate", [](auto& l) { l[0].predicates[0].observer = "Forge"; },
       S + ".predicates[0].observer \"Forge\" is not a canonical identifier"},
      {"predicate selector repeated",
       [](auto& l) {
         // The copy differs from the first predicate in freshness and expected value but keeps its
         // observer, kind and resource, so it still counts as a repeat.
         CheckSpec again = l[0].predicates[0];
         again.freshness = "live-read";
         again.expected = literal("boolean", "true");
         l[0].predicates.push_back(again);
       },
       S + ".predicates repeats observer/kind/resource selector forge/head/repo:x"},
      {"postcondition", [](auto& l) { l[0].postconditions[0].freshness = "stale"; },
       S + ".postconditions[0].freshness \"stale\" is unsupported (accepted: immutable, live-read)"},
      {"debt", [](auto& l) { l[0].resolvesDebt[0] = "Debt"; },
       S + ".resolvesDebt[0] \"Debt\" is not a canonical identifier"},
      {"debt repeated", [](auto& l) { l[0].resolvesDebt[1] = "debt-1"; }, S + ".resolvesDebt repeats \"debt-1\""},
      // A later stage is looked at only when the earlier ones pass.
      {"second stage",
       [](auto& l) {
         l.push_back(l[0]);
         // The copied stage needs an id of its own, or the repeated id would be reported before
         // its effects are reached.
         l[1].id = "push";
         l[1].effects[0].kind = "remove";
       },
       "components[0].stages[1].effects[0].kind \"remove\" is unsupported (accepted: create, update, replace, "
       "destroy)"},
  };
  for (const auto& c : cases) {
    // A new list for each case, since mutate changes it in place.
    json::List<StageSpec> stages{sampleStage()};
    c.mutate(stages);
    EXPECT_EQ(messageOf(validateStageSpecs("components[0].stages", "api", stages)), c.want) << c.name;
  }
}

// Runs the same rules under a retirement's label and owner, to show that both the path and the
// component come from the caller.
TEST(ValidateStageSpecs, RetirementLabel) {
  json::List<StageSpec> stages{sampleStage()};
  // The sample's needs name the component api. With owner "old" they would be refused as
  // cross-component before the input under test is reached.
  stages[0].needs = {"old/prep"};
  // A valid reference except for the capital in the output name, so the message carries the full
  // path down to .value.output.
  stages[0].inputs[0].value = {"output", "string", "", "old/prep", "Out"};
  EXPECT_EQ(messageOf(validateStageSpecs("retirements[1].stages", "old", stages)),
            "retirements[1].stages[0].inputs[0].value.output \"Out\" is not a canonical identifier");
}

TEST(ValidateValueExpression, KindsAndTypes) {
  struct Case {
    std::string name;
    ValueExpression e;
    std::string want;
  };
  const std::string kLiteral512(512, 'a');
  // One byte over the limit. Both strings are otherwise plain text of the same letter, so the
  // length alone separates the accepted case from the refused one.
  const std::string kLiteral513(513, 'a');
  // Members are given as kind, type, value, stage, output. The order fixed is type first, then
  // kind, then the members that the kind forbids or requires. For "web/Build" the reference splits
  // correctly and its second half is refused, hence the doubled "e.stage stage" in the text.
  const std::vector<Case> cases = {
      {"literal", literal("string", "hello"), ""},
      {"literal at 512 bytes", literal("string", kLiteral512), ""},
      {"output", {"output", "string-list", "", "web/build", "tags"}, ""},
      // The type is judged before the kind.
      {"type case", {"ref", "Digest", "", "", ""},
       "e.type \"Digest\" is unsupported"
       " (accepted: digest, semver, string, boolean, counter, integer, git-object, secret-ref, string-list)"},
      {"output with a literal", {"output", "string", "x", "web/build", "tag"}, "e output reference carries a literal"},
      {"output stage", {"output", "string", "", "web", "tag"}, "e.stage \"web\" is not <component>/<stage>"},
      {"output stage half",
       {"output", "string", "", "web/Build", "tag"},
       "e.stage stage \"Build\" is not a canonical identifier"},
      {"output name", {"output", "string", "", "web/build", ""}, "e.output \"\" is not a canonical identifier"},
      {"literal with a stage", {"literal", "string", "x", "web/build", ""}, "e literal carries an output reference"},
      {"literal with an output", {"literal", "string", "x", "", "tag"}, "e literal carries an output reference"},
      {"string-list literal", literal("string-list", "a"), "e literal \"a\" is invalid for type \"string-list\""},
      {"literal of 513 bytes", literal("string", kLiteral513),
       "e literal \"" + kLiteral513 + "\" is invalid for type \"string\""},
      {"literal of the wrong type", literal("boolean", "yes"), "e literal \"yes\" is invalid for type \"boolean\""},
      {"kind", {"ref", "string", "", "", ""}, "e.kind \"ref\" is unsupported (accepted: literal, output)"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(validateValueExpression("e", c.e)), c.want) << c.name;
}

TEST(ValidateCheckSpec, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(CheckSpec&)> mutate;
    std::string want;
  };
  // The order is observer, kind, resource, freshness, expected, each broken in turn in an
  // otherwise valid check.
  const std::vector<Case> cases = {
      {"valid", [](CheckSpec&) {}, ""},
      {"live-read", [](CheckSpec& c) { c.freshness = "live-read"; }, ""},
      {"observer", [](CheckSpec& c) { c.observer = "1x"; }, "p.observer \"1x\" is not a canonical identifier"},
      {"kind", [](CheckSpec& c) { c.kind = "a_b"; }, "p.kind \"a_b\" is not a canonical identifier"},
      {"resource", [](CheckSpec& c) { c.resource = "a::b"; }, "p.resource \"a::b\" contains an unsafe segment"},
      {"freshness before expected",
       [](CheckSpec& c) {
         c.freshness = "Immutable";
         // This kind is unsupported as well; it must not be reported while the freshness is wrong.
         c.expected.kind = "x";
       },
       "p.freshness \"Immutable\" is unsupported (accepted: immutable, live-read)"},
      {"expected", [](CheckSpec& c) { c.expected.stage = "a/b"; }, "p.expected literal carries an output reference"},
  };
  for (const auto& c : cases) {
    // The resource has capitals, a colon and a slash, which a resource may hold although an
    // identifier such as the observer may not have capitals.
    CheckSpec spec = check("forge", "head", "Team:Repo/path");
    c.mutate(spec);
    EXPECT_EQ(messageOf(validateCheckSpec("p", spec)), c.want) << c.name;
  }
}

TEST(ValidateCheckSpecs, SelectorIsObserverKindResource) {
  // Same observer and resource, other kind: a different selector.
  const json::List<CheckSpec> distinct{check("o", "a", "r"), check("o", "b", "r"), check("o", "a", "s")};
  // The three checks differ pairwise in kind or resource, and one differing part is enough to make
  // a selector distinct.
  EXPECT_EQ(messageOf(validateCheckSpecs("c", distinct)), "");
  // Each check is validated before its selector is compared.
  json::List<CheckSpec> repeated{check("o", "a", "r"), check("o", "a", "r")};
  repeated[1].resource = "/r";
  EXPECT_EQ(messageOf(validateCheckSpecs("c", repeated)), "c[1].resource \"/r\" is not a bounded resource identifier");
  // Makes the second check valid again and equal to the first, so that the selector comparison is
  // reached.
  repeated[1].resource = "r";
  EXPECT_EQ(messageOf(validateCheckSpecs("c", repeated)), "c repeats observer/kind/resource selector o/a/r");
}

TEST(ValidateLock, IsAResource) {
  // Capitals and the signs : / @ + are allowed in a lock name, while the space in the next line is
  // not.
  EXPECT_EQ(messageOf(validateLock("l", "Team:Repo/path@x+y")), "");
  EXPECT_EQ(messageOf(validateLock("l", "a b")), "l \"a b\" is not a bounded resource identifier");
}

TEST(CheckLess, ObserverThenResourceThenKind) {
  // Sorted by hand: observer first whatever the rest; then resource before kind.
  const std::vector<CheckSpec> want = {
      check("o1", "z", "z"),
      check("o2", "b", "a"),
      check("o2", "a", "b"),
      check("o2", "b", "b"),
  };
  // Starts out of order. The pair o2/b/a and o2/a/b, written as observer/kind/resource, is the
  // telling one: resource "a" goes before "b" although the kinds point the other way. Comparing
  // kind first would swap them.
  std::vector<CheckSpec> got = {want[3], want[1], want[0], want[2]};
  std::sort(got.begin(), got.end(), checkLess);
  EXPECT_EQ(got, want);
  // std::sort needs a strict order, in which no element is less than itself.
  EXPECT_FALSE(checkLess(want[0], want[0]));
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
