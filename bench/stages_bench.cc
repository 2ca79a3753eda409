// Stage derivation and the output-reference proof at the ceilings: 1024
// components (/1024) or half that (/512), eight stages each chained by their
// needs, and eight head dependencies between each component and the next in
// groups of 128, so the longest chain is exactly maxDepth (1024) stages deep
// and the plan holds 8192 (or 4096) stages and 8128 (or 4064) dependencies.
// Every stage but the first of a group takes the output of its group's first
// stage, a predecessor up to 1023 needs away.
//
//   DeriveStages      Compiler::deriveStages: sources, need graph, building
//                     and charging each stage, resource and order checks.
//   BindEffectChecks  Compiler::bindEffectChecks over the derived stages:
//                     templates (none here), the charge, and the
//                     reachability index with one bit test per reference.
//
// Stage derivation should grow about linearly with the plan; the index is
// quadratic in bits (n rows of n/64 words), so doubling the plan may cost up
// to four times its share. Before anything is timed the stages must derive
// and bind, else the program aborts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "delivery/compiler/compiler.h"
#include "platform/allocator.h"
#include "testsupport/plan_stage_fixture.h"

namespace morvak {
namespace {

using namespace delivery;
using namespace delivery::fixture;

constexpr int kStagesPerComponent = 8;
constexpr int kGroup = 128;  // components per chain of dependencies

std::string componentId(int n) {
  std::string digits = std::to_string(n);
  return "c" + std::string(4 - digits.size(), '0') + digits;
}

struct Scenario {
  Compiler compiler = stageCompiler();
  ImpactMap impact;
  ComponentMap head;
  json::List<DependencySpec> dependencies = json::List<DependencySpec>::Empty();
};

Scenario scenario(int components) {
  Scenario s;
  // An action that cannot mutate, taking one artifact and yielding one.
  ActionPolicy ship = buildAction();
  ship.id = "ship";
  ship.inputs = json::List<FieldPolicy>{field("prior", "digest", "plan", "artifact", true, true)};
  ship.outputs = json::List<FieldPolicy>{field("image", "digest", "provider", "artifact", true, true)};
  s.compiler.actions["ship"] = ship;
  for (int c = 0; c < components; ++c) {
    const std::string id = componentId(c);
    const std::string first = componentId(c - c % kGroup) + "/s0";
    std::vector<StageSpec> stages;
    for (int k = 0; k < kStagesPerComponent; ++k) {
      StageSpec st = buildStage("s" + std::to_string(k));
      st.action = "ship";
      if (k > 0) st.needs = json::List<std::string>{id + "/s" + std::to_string(k - 1)};
      const std::string self = id + "/" + st.id;
      st.inputs = json::List<InputBinding>{InputBinding{
          "prior", self == first ? ValueExpression{"literal", "digest", kImageDigest, "", ""}
                                 : ValueExpression{"output", "digest", "", first, "image"}}};
      stages.push_back(st);
    }
    s.head.emplace(id, component(id, "service", stages));
    s.impact[id] = impactState{{"path " + id}, "none", true};
    if (c % kGroup != kGroup - 1 && c + 1 < components) {
      const std::string next = componentId(c + 1);
      for (int k = 0; k < kStagesPerComponent; ++k) {
        const std::string stage = "s" + std::to_string(k);
        s.dependencies.push_back(DependencySpec{id + "-" + next + "-" + stage, id, next, "order-only", "none",
                                                k == 0 ? "s7" : stage, stage});
      }
    }
  }
  return s;
}

Result<DerivedStages> derive(const Scenario& s) {
  planExpansionBudget budget(s.compiler.policy.spec.limits.maxPlanBytes);
  return s.compiler.deriveStages(subject(), s.impact, {}, s.head, {}, s.dependencies, budget);
}

void DeriveStages(benchmark::State& state) {
  const Scenario s = scenario(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = derive(s);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * kStagesPerComponent);
}

void BindEffectChecks(benchmark::State& state) {
  const Scenario s = scenario(static_cast<int>(state.range(0)));
  const auto derived = derive(s);
  for (auto _ : state) {
    state.PauseTiming();
    json::List<PlanStage> stages = derived->stages;
    planExpansionBudget budget(s.compiler.policy.spec.limits.maxPlanBytes);
    state.ResumeTiming();
    auto r = s.compiler.bindEffectChecks(std::move(stages), budget);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * kStagesPerComponent);
}

BENCHMARK(DeriveStages)->Arg(1024)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BindEffectChecks)->Arg(1024)->Arg(512)->Unit(benchmark::kMillisecond);

// The scenarios must pass, and the deepest chain must be exactly 1024.
void checkScenarios() {
  for (int components : {1024, 512}) {
    const Scenario s = scenario(components);
    auto derived = derive(s);
    if (!derived) {
      std::fprintf(stderr, "stages of %d components: %s\n", components, derived.error().message().c_str());
      std::abort();
    }
    planExpansionBudget budget(s.compiler.policy.spec.limits.maxPlanBytes);
    auto bound = s.compiler.bindEffectChecks(derived->stages, budget);
    if (!bound) {
      std::fprintf(stderr, "checks of %d components: %s\n", components, bound.error().message().c_str());
      std::abort();
    }
  }
  Scenario deeper = scenario(1024);
  deeper.compiler.policy.spec.limits.maxDepth = 1023;
  if (auto r = derive(deeper); r || r.error().message() != "plan stage depth 1024 exceeds limit 1023") {
    std::fprintf(stderr, "the longest chain is not 1024 stages deep\n");
    std::abort();
  }
}

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) {
  morvak::RetainFreedMemory();
  morvak::checkScenarios();
  return morvak::bench::Main(argc, argv);
}
