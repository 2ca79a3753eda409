/*
 * Turns the stage specs of the affected components into a checked, ordered list of plan stages.
 * deriveStages gathers the specs, joins their needs with the head dependencies, builds and charges
 * each stage, and refuses overlapping resources; topologicalStages then gives the execution order
 * and depth. A stage is known throughout by its component/stage reference, and the maps keyed by
 * it are walked in ascending order, so equal input gives the same order and the same first error.
 * The limits on stages, fan-out and depth are each checked before the work that follows them.
 */
#include "delivery/compiler/stages.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/compiler/compiler.h"
#include "delivery/compiler/literal_value.h"
#include "delivery/records/literals.h"
#include "delivery/records/prefix_index.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {

namespace {

// One planned stage before it becomes a PlanStage.
struct sourceStage {
  std::string componentType;
  // Not owned: points into the head or retirement map given to deriveStages, which must stay
  // unchanged until the stages are built.
  const StageSpec* spec = nullptr;
};

using SourceMap = std::map<std::string, sourceStage, std::less<>>;
using NeedGraph = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// Joins web and build_1 into web/build_1, the key of every stage map here and the order in which
// ties are settled.
std::string stageRef(std::string_view component, std::string_view stage) {
  std::string ref;
  ref.reserve(component.size() + 1 + stage.size());
  ref.append(component).append("/").append(stage);
  return ref;
}

// The PlanStage of one source, its lists copied and sorted.
PlanStage buildStage(const Subject& subject, const std::string& ref, const StageSpec& s, const ActionPolicy& a,
                     RecordRef artifact, const std::set<std::string, std::less<>>& needs) {
  // The stage spec supplies what is to be done, such as the effects, predicates, locks and debt,
  // while the action policy supplies how it may run: provider, executor, credential class,
  // permissions, retry class and timeout.
  PlanStage p;
  p.id = ref;
  if (auto parts = splitStageReference(ref)) p.component = std::string(parts->component);
  p.action = s.action;
  p.provider = a.provider;
  p.executor = a.executor;
  p.executorArtifact = std::move(artifact);
  p.credentialClass = a.credentialClass;
  // The set is already in order and free of duplicates, so a need that is both declared and
  // implied by a dependency appears once.
  p.needs = json::List<std::string>(std::vector<std::string>(needs.begin(), needs.end()));

  std::vector<InputBinding> inputs(s.inputs.begin(), s.inputs.end());
  // A policy input bound to the subject head is filled here with the head commit; fields with
  // other bindings add nothing. The additions go at the end, and sortStage puts them in their
  // place.
  for (const FieldPolicy& f : a.inputs) {
    if (f.binding == "subject-head") {
      inputs.push_back(InputBinding{f.name, literalValue(kTypeGitObject, subject.headCommit)});
    }
  }
  p.inputs = json::List<InputBinding>(std::move(inputs));
  p.outputs = json::List<FieldPolicy>(std::vector<FieldPolicy>(a.outputs.begin(), a.outputs.end()));
  p.locks = json::List<std::string>(sortedCopy(s.locks));
  std::vector<PermissionGrant> permissions;
  permissions.reserve(a.permissions.size());
  // Sorts the verbs inside each grant; the grants themselves are ordered later by sortStage.
  for (const PermissionGrant& g : a.permissions) permissions.push_back(PermissionGrant{g.resourcePrefix, sortedTexts(g.verbs)});
  p.permissions = json::List<PermissionGrant>(std::move(permissions));
  p.effects = json::List<EffectSpec>(std::vector<EffectSpec>(s.effects.begin(), s.effects.end()));
  p.predicates = json::List<CheckSpec>(std::vector<CheckSpec>(s.predicates.begin(), s.predicates.end()));
  p.postconditions = json::List<CheckSpec>::Empty();
  p.resolvesDebt = sortedTexts(s.resolvesDebt);
  p.retryClass = a.retryClass;
  p.timeoutSeconds = a.timeoutSeconds;
  return p;
}

// Orders the lists that buildStage copied as they came. The sorts are stable, so entries with
// equal keys keep their source order and the result stays repeatable.
void sortStage(PlanStage& p) {
  std::stable_sort(p.inputs.begin(), p.inputs.end(),
                   [](const InputBinding& x, const InputBinding& y) { return x.name < y.name; });
  std::stable_sort(p.outputs.begin(), p.outputs.end(),
                   [](const FieldPolicy& x, const FieldPolicy& y) { return x.name < y.name; });
  std::stable_sort(p.permissions.begin(), p.permissions.end(),
                   [](const PermissionGrant& x, const PermissionGrant& y) { return x.resourcePrefix < y.resourcePrefix; });
  std::stable_sort(p.effects.begin(), p.effects.end(), [](const EffectSpec& x, const EffectSpec& y) {
    if (x.resource != y.resource) return x.resource < y.resource;
    return x.kind < y.kind;
  });
  std::stable_sort(p.predicates.begin(), p.predicates.end(), checkLess);
  std::stable_sort(p.postconditions.begin(), p.postconditions.end(), checkLess);
}

// One owned resource under another, at a "/" or ":" boundary.
Status validateResourceOverlaps(const std::map<std::string, std::string, std::less<>>& owners) {
  // Each resource is cut at every boundary and the part before the cut is looked up. For
  // dns:shop/www that means dns and dns:shop; dns:shop2 does not clash with dns:shop, because no
  // boundary follows the shared part. Owners are not compared, so nested resources of one stage
  // are refused too.
  for (const auto& [resource, owner] : owners) {
    for (std::size_t i = 0; i < resource.size(); ++i) {
      if (resource[i] != '/' && resource[i] != ':') continue;
      auto prefix = owners.find(std::string_view(resource).substr(0, i));
      if (prefix != owners.end()) {
        return Failf("plan stages %q and %q mutate overlapping resources %q and %q", prefix->second, owner,
                     prefix->first, resource);
      }
    }
  }
  return {};
}

}  // namespace

Result<DerivedStages> Compiler::deriveStages(const Subject& subject, const ImpactMap& impact,
                                             const ComponentMap& base, const ComponentMap& head,
                                             const RetirementMap& headRetirements,
                                             const json::List<DependencySpec>& headDependencies,
                                             planExpansionBudget& budget) const {
  const Limits& limits = policy.spec.limits;

  // 1. Stage sources, in ascending component order.
  SourceMap sources;
  for (const auto& [component, state] : impact) {
    // A component that is not to be executed adds no stages, and a dependency on one of its stages
    // is dropped in step 3.
    if (!state.execute) continue;
    const json::List<StageSpec>* stages = nullptr;
    std::string_view type;
    // A component present in head uses its head stages, and its retirement is not consulted.
    if (auto h = head.find(component); h != head.end()) {
      stages = &h->second.stages;
      type = h->second.type;
    } else {
      // A component gone from head needs two sources: the retirement gives the stages, and base
      // gives the type, which the authority check below depends on.
      auto r = headRetirements.find(component);
      if (r == headRetirements.end()) return Failf("selected retired component %q has no retirement stages", component);
      auto b = base.find(component);
      if (b == base.end()) return Failf("retirement %q has no base component", component);
      stages = &r->second.stages;
      type = b->second.type;
    }
    for (const StageSpec& s : *stages) {
      std::string ref = stageRef(component, s.id);
      if (sources.contains(ref)) return Failf("plan repeats stage %q", ref);
      // Authority comes first: the stage rules presume an action that may run here.
      auto a = actions.find(s.action);
      if (a == actions.end() || !listHolds(a->second.componentTypes, type)) {
        return Failf("retirement or component stage %q is outside active action authority", ref);
      }
      MORVAK_TRY(validateStagePolicy(ref, s, a->second));
      sources.emplace(std::move(ref), sourceStage{std::string(type), &s});
    }
  }

  // 2. The count bounds the work before any stage is built.
  const auto count = static_cast<std::int64_t>(sources.size());
  // Exactly maxStages stages are still accepted.
  if (count > limits.maxStages) return Failf("plan has %d stages, limit %d", count, limits.maxStages);

  // 3. Declared needs, plus head dependencies whose two ends are planned.
  NeedGraph needs;
  // Every source gets an entry even when it declares no needs, which lets step 4 use the result of
  // its lookup without a test.
  for (const auto& [ref, source] : sources) {
    needs[ref].insert(source.spec->needs.begin(), source.spec->needs.end());
  }
  for (const DependencySpec& d : headDependencies) {
    std::string from = stageRef(d.from, d.afterStage);
    auto to = needs.find(stageRef(d.to, d.beforeStage));
    // A dependency from api after setup to web before build_1 makes web/build_1 need api/setup. If
    // either end is not planned it is skipped, whereas a declared need for an unplanned stage is
    // an error in step 4.
    if (to != needs.end() && sources.contains(from)) to->second.insert(std::move(from));
  }

  // 4. Stages in ascending reference order, each charged as soon as it is built.
  std::map<std::string, PlanStage, std::less<>> built;
  std::map<std::string, std::string, std::less<>> owners;  // resource -> first stage that mutates it
  DebtResolutionMap resolutions;
  for (const auto& [ref, source] : sources) {
    const StageSpec& s = *source.spec;
    // The lookup cannot miss: step 1 admitted a source only after finding its action.
    const ActionPolicy& a = actions.find(s.action)->second;
    const auto& stageNeeds = needs.find(ref)->second;
    for (const std::string& need : stageNeeds) {
      if (!sources.contains(need)) return Failf("stage %q needs unplanned stage %q", ref, need);
    }
    auto artifact = VerifyExecutorPin(trustedArtifacts, a.executor);
    if (!artifact) return Failf("stage %q executor: %w", ref, artifact.error());
    PlanStage p = buildStage(subject, ref, s, a, std::move(*artifact), stageNeeds);
    for (const EffectSpec& e : s.effects) {
      // emplace leaves an existing entry in place, so on a clash the error names the stage that
      // claimed the resource first.
      auto [owner, fresh] = owners.emplace(e.resource, ref);
      if (!fresh) return Failf("plan stages %q and %q both mutate resource %q", owner->second, ref, e.resource);
    }
    sortStage(p);
    // Charging inside the loop stops a plan that expands too far before its remaining stages are
    // built.
    MORVAK_TRY(budget.consume("unbound stage " + ref, p));
    // The loop runs in reference order, so the stages listed for each debt are ascending. This
    // must come before p is moved away.
    for (const std::string& debt : p.resolvesDebt) resolutions[debt].push_back(ref);
    built.emplace(ref, std::move(p));
  }

  // 5. Overlapping resources.
  MORVAK_TRY(validateResourceOverlaps(owners));

  // 6, 7. Execution order and depth.
  MORVAK_ASSIGN_OR_RETURN(StageOrder order, topologicalStages(built, limits.maxFanOut));
  // Depth counts stages, not edges: a chain of three has depth 3 and passes a limit of 3.
  if (order.depth > limits.maxDepth) {
    return Failf("plan stage depth %d exceeds limit %d", order.depth, limits.maxDepth);
  }

  DerivedStages out;
  out.stages.reserve(order.order.size());
  // Each reference occurs once in the order, so no stage is moved from twice; built is not read
  // afterwards.
  for (const std::string& ref : order.order) out.stages.push_back(std::move(built.find(ref)->second));
  out.resolutions = std::move(resolutions);
  return out;
}

// Orders the stages so that each follows its needs and records the length of the longest chain.
// Stages are handled by position to spare string lookups. An empty map gives an empty order and no
// error.
Result<StageOrder> topologicalStages(const std::map<std::string, PlanStage, std::less<>>& stages,
                                     std::int64_t maxFanOut) {
  // Positions follow the map, so a smaller position is a smaller reference.
  const std::size_t n = stages.size();
  // These view the map's keys, so the map must not change while they are in use.
  std::vector<std::string_view> refs;
  std::vector<const PlanStage*> byPosition;
  refs.reserve(n);
  byPosition.reserve(n);
  for (const auto& [ref, stage] : stages) {
    refs.push_back(ref);
    byPosition.push_back(&stage);
  }
  // Binary search works because refs was filled in key order; n means the reference is not in the
  // map.
  auto positionOf = [&](std::string_view ref) -> std::size_t {
    auto it = std::lower_bound(refs.begin(), refs.end(), ref);
    return it != refs.end() && *it == ref ? static_cast<std::size_t>(it - refs.begin()) : n;
  };

  // 1. In-degrees and dependents. A need outside the map keeps its stage
  // from ever becoming ready, which the cycle check then reports.
  std::vector<std::int64_t> inDegree(n, 0);
  std::vector<std::int64_t> depth(n, 1);
  std::vector<std::vector<std::size_t>> dependents(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& needs = byPosition[i]->needs;
    // Counts every need, even one outside the map. A need listed twice counts twice here and
    // enters dependents twice, so the count still comes down to zero.
    inDegree[i] = static_cast<std::int64_t>(needs.size());
    for (const std::string& need : needs) {
      if (const std::size_t j = positionOf(need); j < n) dependents[j].push_back(i);
    }
  }

  // 2. Fan-out over every stage before any ordering work.
  for (std::size_t j = 0; j < n; ++j) {
    auto& d = dependents[j];
    if (d.empty()) continue;
    std::sort(d.begin(), d.end());
    const auto fanOut = static_cast<std::int64_t>(d.size());
    if (fanOut > maxFanOut) return Failf("stage %q fan-out %d exceeds limit %d", refs[j], fanOut, maxFanOut);
  }

  // 3, 4. Kahn's algorithm; the ready set yields the smallest reference first.
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  // Stages without needs start the order. If each of the others needs something, as in a cycle of
  // two, nothing is ready and the order stays empty.
  for (std::size_t i = 0; i < n; ++i) {
    if (inDegree[i] == 0) ready.push(i);
  }
  StageOrder out;
  out.order.reserve(n);
  while (!ready.empty()) {
    const std::size_t c = ready.top();
    ready.pop();
    out.order.emplace_back(refs[c]);
    out.depth = std::max(out.depth, depth[c]);
    for (const std::size_t d : dependents[c]) {
      // Takes the longest way in. If b needs a, and c needs both, the depths are 1 for a, 2 for b
      // and 3 for c.
      depth[d] = std::max(depth[d], depth[c] + 1);
      // A stage is pushed only when its last need has been placed, so it is pushed once and its
      // depth is final by then.
      if (--inDegree[d] == 0) ready.push(d);
    }
  }
  // 5.
  if (out.order.size() < n) return Failf("plan stage graph contains a cycle");
  return out;
}

}  // namespace morvak::delivery
