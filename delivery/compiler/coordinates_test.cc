/*
 * Drives the coordinate and debt steps with small tables of cases. Coordinates and Binding each
 * hold the inputs of one compiler call, with defaults that succeed; a case changes what it needs
 * through its setup function and then calls run(). Successful results are compared whole and
 * refusals by their exact message, so changing a message in the compiler means changing it here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery/compiler/compiler.h"
#include "delivery/compiler/coordinates.h"
#include "testsupport/messages.h"
#include "testsupport/plan_stage_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using namespace fixture;
using testsupport::messageOf;

// A plan stage with the outputs of its action, as stage derivation leaves it.
PlanStage planned(std::string component, std::string stage, const ActionPolicy& action) {
  PlanStage p;
  // planned("api", "build", ...) gets the id "api/build". The id must be built before component is
  // moved from on the next line.
  p.id = component + "/" + stage;
  p.component = std::move(component);
  p.action = action.id;
  // Left empty because adding the coordinate inputs is the work of the step under test.
  p.inputs = json::List<InputBinding>::Empty();
  p.outputs = action.outputs;
  return p;
}

// Fills just the two lists; deriveCoordinates reads nothing of the prior state but its
// coordinates.
StateProjection priorWith(std::vector<CoordinateCursor> cursors) {
  StateProjection p;
  p.spec.coordinates = json::List<CoordinateCursor>(std::move(cursors));
  p.spec.debt = json::List<DebtItem>::Empty();
  return p;
}

// By default base is empty, so "api" counts as new: it starts from its initial 1.0.0, and the
// minor bump proposes 1.1.0.
struct Coordinates {
  Compiler compiler = stageCompiler();
  ImpactMap impact = executing({{"api", "minor"}});
  ComponentMap base;
  ComponentMap head = componentMap({component("api", "service", {})});
  // Kept as a plain vector so that cases can assign and clear it; run() makes the json::List.
  std::vector<PlanStage> stages{planned("api", "build", buildAction())};
  StateProjection prior = priorWith({});

  Result<json::List<CoordinateProposal>> run() const {
    return compiler.deriveCoordinates(impact, base, head, json::List<PlanStage>(stages), prior);
  }
};

CoordinateProposal proposal(std::string component, std::string policy, std::string bump, std::string from,
                            std::string to, std::vector<std::string> slots) {
  return CoordinateProposal{std::move(component), std::move(policy), std::move(bump), std::move(from),
                            std::move(to),        json::List<std::string>(std::move(slots))};
}

// An empty want means the call must succeed and propose nothing, which is different from a
// refusal.
TEST(DeriveCoordinates, Proposals) {
  struct Case {
    std::string name;
    std::function<void(Coordinates&)> setup;
    std::vector<CoordinateProposal> want;
  };
  const Case cases[] = {
      {"new component starts from its initial", [](Coordinates&) {},
       {proposal("api", "semver", "minor", "1.0.0", "1.1.0", {"api/build/image"})}},
      {"existing component from its cursor",
       [](Coordinates& c) {
         // Copying head into base makes "api" an existing component, which then needs the cursor
         // set below.
         c.base = c.head;
         c.impact["api"].bump = "patch";
         c.prior = priorWith({{"api", "2.3.4"}});
       },
       {proposal("api", "semver", "patch", "2.3.4", "2.3.5", {"api/build/image"})}},
      {"a later cursor replaces an earlier one",
       [](Coordinates& c) {
         // The map first holds 2.3.4 for "api", then 4.0.9, and a major bump of that gives 5.0.0.
         // Using the earlier cursor would give 3.0.0.
         c.base = c.head;
         c.impact["api"].bump = "major";
         c.prior = priorWith({{"api", "2.3.4"}, {"web", "0.1.0"}, {"api", "4.0.9"}});
       },
       {proposal("api", "semver", "major", "4.0.9", "5.0.0", {"api/build/image"})}},
      {"bump none proposes nothing", [](Coordinates& c) { c.impact["api"].bump = "none"; }, {}},
      {"not executing proposes nothing", [](Coordinates& c) { c.impact["api"].execute = false; }, {}},
      {"retired proposes nothing",
       [](Coordinates& c) {
         // Base must be copied before head is cleared. "api" stays in the impact map with its
         // minor bump, so it is the head lookup that skips it, and this comes before the missing
         // cursor could be refused.
         c.base = c.head;
         c.head.clear();
       },
       {}},
      {"slots of two stages, sorted, with the component order kept",
       [](Coordinates& c) {
         ComponentSpec counter = component("job", "job", {});
         // The counter scheme takes only a patch bump, so "job" is marked with one below and goes
         // from 7 to 8.
         counter.versionPolicy = "counter";
         counter.initial = "7";
         c.head.emplace("job", counter);
         c.impact["job"] = impactState{{"path job"}, "patch", true};
         // The stages are listed out of order on purpose: "job" comes first and "z" precedes "a",
         // yet the proposals follow component order and the slots are sorted. The deploy stage
         // adds no slot.
         c.stages = {planned("job", "b", buildAction()), planned("api", "z", buildAction()),
                     planned("api", "deploy", deployAction()), planned("api", "a", buildAction())};
       },
       {proposal("api", "semver", "minor", "1.0.0", "1.1.0", {"api/a/image", "api/z/image"}),
        proposal("job", "counter", "patch", "7", "8", {"job/b/image"})}},
  };
  for (const auto& c : cases) {
    Coordinates k;
    c.setup(k);
    auto r = k.run();
    // ASSERT rather than EXPECT, because the next lines dereference the result.
    ASSERT_TRUE(r) << c.name << ": " << messageOf(r);
    EXPECT_FALSE(r->is_null()) << c.name;
    // The cast picks the vector inside json::List, so that it compares with the plain vector in
    // want.
    EXPECT_EQ(static_cast<const std::vector<CoordinateProposal>&>(*r), c.want) << c.name;
  }
}

// Each case breaks one condition of the default inputs and expects the refusal that belongs to it.
TEST(DeriveCoordinates, Refusals) {
  // The message can name 1.1.0 because the coordinate is proposed before the slots are looked at.
  const std::string noSlot =
      "component \"api\" proposes coordinate \"1.1.0\" without an immutable artifact output slot";
  // One artifact output that misses one of the four marks.
  auto slotWithout = [](std::function<void(FieldPolicy&)> change) {
    // Captures change by value, since the returned function runs after slotWithout has returned.
    return [change](Coordinates& c) {
      ActionPolicy a = buildAction();
      // This one output meets all four conditions and replaces the action's own list, so the
      // single change made next is what costs the component its slot.
      a.outputs = json::List<FieldPolicy>{field("image", "digest", "provider", "artifact", true, true)};
      change(a.outputs[0]);
      c.stages = {planned("api", "build", a)};
    };
  };
  struct Case {
    std::string name;
    std::function<void(Coordinates&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"existing component without cursor",
       [](Coordinates& c) {
         // A cursor for another component must not count for "api".
         c.base = c.head;
         c.prior = priorWith({{"web", "1.0.0"}});
       },
       "existing component \"api\" has no prior coordinate"},
      {"inactive version policy", [](Coordinates& c) { c.head["api"].versionPolicy = "calver"; },
       "component \"api\" version policy \"calver\" is unavailable"},
      {"scheme cannot propose",
       [](Coordinates& c) {
         // The initial value becomes a plain number to suit the counter scheme, leaving the minor
         // bump from the defaults as the reason for the refusal.
         c.head["api"].versionPolicy = "counter";
         c.head["api"].initial = "3";
       },
       "proposing coordinate for \"api\": counter policy accepts only patch bump, got \"minor\""},
      {"no stages", [](Coordinates& c) { c.stages.clear(); }, noSlot},
      {"deploy outputs carry no artifact", [](Coordinates& c) { c.stages = {planned("api", "d", deployAction())}; },
       noSlot},
      {"optional", slotWithout([](FieldPolicy& f) { f.required = false; }), noSlot},
      {"mutable", slotWithout([](FieldPolicy& f) { f.immutable = false; }), noSlot},
      {"not a digest", slotWithout([](FieldPolicy& f) { f.type = "string"; }), noSlot},
      {"not an artifact", slotWithout([](FieldPolicy& f) { f.role = "evidence"; }), noSlot},
      {"another component's slot",
       [](Coordinates& c) { c.stages = {planned("web", "build", buildAction())}; }, noSlot},
  };
  for (const auto& c : cases) {
    Coordinates k;
    c.setup(k);
    // If a case is accepted by mistake, messageOf gives an empty string and the comparison fails.
    EXPECT_EQ(messageOf(k.run()), c.want) << c.name;
  }
}

// Of the two default stages only deploy has a coordinate input, "version" of type semver, so it is
// the one consumer of the proposal.
struct Binding {
  Compiler compiler = stageCompiler();
  ComponentMap head = componentMap({component("api", "service", {})});
  std::vector<PlanStage> stages{planned("api", "build", buildAction()), planned("api", "deploy", deployAction())};
  std::vector<CoordinateProposal> proposals{
      proposal("api", "semver", "minor", "1.0.0", "1.1.0", {"api/build/image"})};
  // 8 MiB, ample for these two stages; the budget case lowers it to 50 bytes.
  std::int64_t budget = 8388608;

  Result<json::List<PlanStage>> run() const {
    // A new budget for every run, so what one call consumed does not count against the next. The
    // first test below calls run() twice on the same Binding.
    planExpansionBudget b(budget);
    return compiler.bindCoordinateInputs(json::List<PlanStage>(stages),
                                         json::List<CoordinateProposal>(proposals), head, b);
  }
};

// A literal carries its value in the third field and leaves the last two blank; an output
// expression instead names a stage and an output there.
ValueExpression semver(std::string value) { return ValueExpression{"literal", "semver", std::move(value), "", ""}; }

TEST(BindCoordinateInputs, BindsEveryCoordinateField) {
  Binding b;
  // "image" stands before "alpha" so that the result shows the whole input list being sorted, not
  // just the new input being put in place.
  b.stages[1].inputs = json::List<InputBinding>{
      InputBinding{"image", ValueExpression{"output", "digest", "", "api/build", "image"}},
      InputBinding{"alpha", ValueExpression{"literal", "string", "x", "", ""}}};
  auto r = b.run();
  ASSERT_TRUE(r) << messageOf(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], b.stages[0]);  // no coordinate field: unchanged
  EXPECT_EQ((*r)[1].inputs,
            (json::List<InputBinding>{InputBinding{"alpha", ValueExpression{"literal", "string", "x", "", ""}},
                                      InputBinding{"image", ValueExpression{"output", "digest", "", "api/build", "image"}},
                                      InputBinding{"version", semver("1.1.0")}}));

  // Two coordinate fields: two inputs with the same coordinate.
  ActionPolicy twice = deployAction();
  // Declared after "version" but expected before it, as inputs are ordered by name and not by
  // declaration.
  twice.inputs.push_back(field("channel", "semver", "coordinate", "coordinate", true, true));
  // Binding reads the input fields from the compiler's action table, not from the stage, so the
  // changed action has to be put there.
  b.compiler.actions["deploy"] = twice;
  // Clears the earlier inputs, leaving only the two bound coordinates to compare.
  b.stages[1].inputs = json::List<InputBinding>::Empty();
  auto two = b.run();
  ASSERT_TRUE(two) << messageOf(two);
  EXPECT_EQ((*two)[1].inputs, (json::List<InputBinding>{InputBinding{"channel", semver("1.1.0")},
                                                        InputBinding{"version", semver("1.1.0")}}));
}

TEST(BindCoordinateInputs, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Binding&)> setup;
    std::string want;
  };
  // "counter" is in the table with another scheme and "calver" is not in it, yet both give the
  // same message, because one condition tests for both. The calver case also shows that the head's
  // policy is the one used: its proposal still names semver.
  const Case cases[] = {
      {"coordinate input without proposal", [](Binding& b) { b.proposals.clear(); },
       "stage \"api/deploy\" requires a coordinate but component \"api\" has no proposal"},
      {"scheme differs from input type",
       [](Binding& b) {
         // Head and proposal both move to counter, so they agree with each other and only the
         // semver type of the deploy input is at odds.
         b.head["api"].versionPolicy = "counter";
         b.proposals[0] = proposal("api", "counter", "patch", "1", "2", {"api/build/image"});
       },
       "stage \"api/deploy\" coordinate input type \"semver\" differs from version policy \"counter\""},
      {"inactive version policy", [](Binding& b) { b.head["api"].versionPolicy = "calver"; },
       "stage \"api/deploy\" coordinate input type \"semver\" differs from version policy \"calver\""},
      {"unconsumed proposal", [](Binding& b) { b.stages.pop_back(); },
       "component \"api\" proposes coordinate \"1.1.0\" but no stage consumes it"},
      // The build stage comes first and is charged even without coordinate inputs.
      {"budget", [](Binding& b) { b.budget = 50; },
       "delivery plan expansion for input-bound stage api/build exceeds 50-byte work budget"},
  };
  for (const auto& c : cases) {
    Binding b;
    c.setup(b);
    EXPECT_EQ(messageOf(b.run()), c.want) << c.name;
  }
}

// Covers the empty list, which must come back empty but not null, then the ordering, then the
// refusal of resolutions.
TEST(DeriveDebt, CarriesEveryItemSortedById) {
  auto none = deriveDebt(json::List<DebtItem>::Empty(), {});
  ASSERT_TRUE(none) << messageOf(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(none->is_null());

  // Given as d3, d1, d2 and expected as d1, d2, d3; d2 and d3 share a component, so the order must
  // come from the id.
  const json::List<DebtItem> debt{DebtItem{"d3", "api", "source", "x"}, DebtItem{"d1", "web", "policy", "y"},
                                  DebtItem{"d2", "api", "postcondition", "z"}};
  auto three = deriveDebt(debt, {});
  ASSERT_TRUE(three) << messageOf(three);
  EXPECT_EQ(*three, (json::List<DebtDisposition>{DebtDisposition{"d1", "web", "carry", ""},
                                                 DebtDisposition{"d2", "api", "carry", ""},
                                                 DebtDisposition{"d3", "api", "carry", ""}}));

  // The resolution names an item that is in the debt, and is refused all the same.
  EXPECT_EQ(messageOf(deriveDebt(debt, {{"d1", {"api/fix"}}})),
            "the initial compiler cannot resolve delivery debt without a typed proof obligation");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
