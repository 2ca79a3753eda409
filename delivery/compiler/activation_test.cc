/*
 * Checks which sets of stage outputs bindProposedPolicy accepts, and the count quoted when it
 * refuses. The stages are built with only the ids and outputs that the search reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/compiler/activation.h"
#include "delivery/compiler/derive.h"
#include "testsupport/messages.h"
#include "testsupport/plan_stage_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using fixture::field;
using testsupport::messageOf;

PlanStage stageWith(std::string id, std::vector<FieldPolicy> outputs) {
  PlanStage p;
  p.id = std::move(id);
  p.outputs = json::List<FieldPolicy>(std::move(outputs));
  return p;
}

// Differs from artifact() in the role alone, so the role must be what decides whether an output is
// counted.
FieldPolicy snapshot(std::string name) { return field(std::move(name), "digest", "provider", "policy-snapshot", true, true); }
FieldPolicy artifact(std::string name) { return field(std::move(name), "digest", "provider", "artifact", true, true); }

TEST(BindProposedPolicy, ExactlyTheSnapshotOutput) {
  // Shared by the cases in which no output has the snapshot role. The text names the wanted slot
  // as stage id and output name, here c/s and o.
  const std::string want0 = "policy-changing plan selects 0 policy-snapshot outputs; want exactly c/s/o";
  struct Case {
    std::string name;
    std::vector<PlanStage> stages;
    std::string want;  // empty: the activation is c/s, o
  };
  // The first case also has an artifact called "o" on another stage, which must neither count nor
  // be chosen.
  const Case cases[] = {
      {"the one snapshot", {stageWith("a/b", {artifact("o")}), stageWith("c/s", {artifact("x"), snapshot("o")})}, ""},
      {"snapshot stage not planned", {stageWith("a/b", {artifact("o")})}, want0},
      {"no stages", {}, want0},
      {"another output of the wanted stage",
       {stageWith("c/s", {snapshot("p")})},
       "policy-changing plan selects 1 policy-snapshot outputs; want exactly c/s/o"},
      {"the wanted output named on another stage",
       {stageWith("c/t", {snapshot("o")})},
       "policy-changing plan selects 1 policy-snapshot outputs; want exactly c/s/o"},
      {"a second snapshot elsewhere",
       {stageWith("c/s", {snapshot("o")}), stageWith("d/s", {snapshot("o")})},
       "policy-changing plan selects 2 policy-snapshot outputs; want exactly c/s/o"},
  };
  for (const auto& c : cases) {
    auto r = bindProposedPolicy(true, "c", "s", "o", json::List<PlanStage>(c.stages));
    EXPECT_EQ(messageOf(r), c.want) << c.name;
    // Only an accepted case holds a value to look into; the refusals are finished with the message
    // check above.
    if (r && c.want.empty()) {
      ASSERT_TRUE(r->has_value()) << c.name;
      EXPECT_EQ(**r, (OutputSlotRef{"c/s", "o"})) << c.name;
    }
  }
}

TEST(BindProposedPolicy, NoPolicyChangeLooksAtNothing) {
  // Two snapshots would be refused if the policy changed, so an empty success shows that the flag
  // is judged before the stages.
  const json::List<PlanStage> stages{stageWith("c/s", {snapshot("o")}), stageWith("d/s", {snapshot("o")})};
  auto r = bindProposedPolicy(false, "c", "s", "o", stages);
  ASSERT_TRUE(r) << messageOf(r);
  EXPECT_FALSE(r->has_value());
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
