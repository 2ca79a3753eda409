/*
 * Checks how deriveBlastRadius gathers, orders and counts what a plan reaches. Small builders fill
 * in only the fields a test needs, and the tests then look at the encoded text, the effect lists,
 * the permissions and the counters in turn. Empty lists get special attention, since they must
 * come out as explicit arrays.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/compiler/blast_radius.h"
#include "delivery/compiler/derive.h"
#include "delivery/json/canonical.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using Texts = std::vector<std::string>;

ComponentImpact impactOf(std::string component) {
  ComponentImpact i;
  i.component = std::move(component);
  i.reasons = json::List<std::string>::Empty();
  return i;
}

PlanStage stageOf(std::string id, std::vector<EffectSpec> effects, std::vector<PermissionGrant> grants) {
  PlanStage s;
  s.id = std::move(id);
  s.effects = json::List<EffectSpec>(std::move(effects));
  s.permissions = json::List<PermissionGrant>(std::move(grants));
  return s;
}

CoordinateProposal proposalOf(std::string component) {
  CoordinateProposal p;
  p.component = std::move(component);
  return p;
}

// Gives the list as the vector it holds, so that it can be compared with a Texts value. It returns
// a reference, so the list has to outlive the comparison.
const Texts& texts(const json::List<std::string>& l) { return l; }

TEST(DeriveBlastRadius, NoStagesStillListsEveryComponentAndWritesEmptyArrays) {
  // "lib" stands for the source end of a changed dependency: impacted, no stage.
  const BlastRadius b = deriveBlastRadius(json::List<ComponentImpact>{impactOf("web"), impactOf("lib")},
                                          json::List<PlanStage>::Empty(), json::List<CoordinateProposal>::Empty());
  // Comparing the encoded text checks all the fields at once and tells [] from null. The
  // components went in as web, lib and must come out sorted.
  auto bytes = canonicalJSON(b);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            R"({"allocations":0,"components":["lib","web"],"creates":[],"destroys":[],"permissions":[],)"
            R"("replacements":[],"stages":0,"updates":[]})");
}

TEST(DeriveBlastRadius, EffectsGoToTheListOfTheirKindSortedWithoutRepeats) {
  const auto stages = json::List<PlanStage>{
      stageOf("web/deploy",
              {{"replace", "dns:zone/b", "x"}, {"create", "bucket:z", "x"}, {"observe", "bucket:other", "x"}}, {}),
      stageOf("api/deploy", {{"create", "bucket:a", "x"}, {"create", "bucket:z", "y"}}, {}),
  };
  const BlastRadius b = deriveBlastRadius(json::List<ComponentImpact>::Empty(), stages,
                                          json::List<CoordinateProposal>::Empty());
  // bucket:z is created by both stages and is listed once. The "observe" effect names
  // bucket:other, which must not appear in any of the lists.
  EXPECT_EQ(texts(b.creates), (Texts{"bucket:a", "bucket:z"}));
  EXPECT_EQ(texts(b.replacements), (Texts{"dns:zone/b"}));
  // Checks is_null as well as empty, because an absent list would be encoded differently from one
  // without entries.
  EXPECT_TRUE(b.updates.empty() && !b.updates.is_null());
  EXPECT_TRUE(b.destroys.empty() && !b.destroys.is_null());
  EXPECT_TRUE(b.components.empty() && !b.components.is_null());
  EXPECT_EQ(b.stages, 2);
  EXPECT_TRUE(b.permissions.empty() && !b.permissions.is_null());
}

TEST(DeriveBlastRadius, PermissionsOnePerGrantOrderedByStageThenPrefixWithSortedVerbs) {
  // Execution order puts "web/a" before "api/b"; the summary orders by reference.
  const auto stages = json::List<PlanStage>{
      stageOf("web/a", {}, {{"repo:x", {"write", "read"}}, {"bucket:", {"list"}}}),
      stageOf("api/b", {}, {{"repo:x", {"read"}}}),
      stageOf("api/c", {}, {{"vault:", json::List<std::string>::Empty()}}),
  };
  const BlastRadius b = deriveBlastRadius(json::List<ComponentImpact>::Empty(), stages,
                                          json::List<CoordinateProposal>::Empty());
  struct Want {
    std::string stage, prefix;
    Texts verbs;
  };
  // The grants of web/a were given with repo:x first and its verbs as write, read, so both the
  // prefixes and the verbs have to be reordered. A grant without verbs still gets its entry.
  const std::vector<Want> want = {
      {"api/b", "repo:x", {"read"}},
      {"api/c", "vault:", {}},
      {"web/a", "bucket:", {"list"}},
      {"web/a", "repo:x", {"read", "write"}},
  };
  // ASSERT stops the test on a length mismatch, because the loop below uses the indexes of want on
  // both lists.
  ASSERT_EQ(b.permissions.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(b.permissions[i].stage, want[i].stage) << i;
    EXPECT_EQ(b.permissions[i].resourcePrefix, want[i].prefix) << i;
    EXPECT_EQ(texts(b.permissions[i].verbs), want[i].verbs) << i;
    EXPECT_FALSE(b.permissions[i].verbs.is_null()) << i;
  }
  EXPECT_EQ(b.stages, 3);
}

TEST(DeriveBlastRadius, AllocationsCountEveryProposal) {
  // Proposals of components without stages or effects count too.
  const BlastRadius b =
      deriveBlastRadius(json::List<ComponentImpact>{impactOf("a"), impactOf("b")},
                        json::List<PlanStage>{stageOf("a/build", {}, {})},
                        json::List<CoordinateProposal>{proposalOf("a"), proposalOf("b"), proposalOf("c")});
  // Three proposals, one stage and two components give each figure a different value, so counting
  // the wrong list would show.
  EXPECT_EQ(b.allocations, 3);
  EXPECT_EQ(b.stages, 1);
  EXPECT_EQ(texts(b.components), (Texts{"a", "b"}));
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
