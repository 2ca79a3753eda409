/*
 * Turns the impact map into version proposals and feeds the proposed values into the plan's
 * stages. deriveCoordinates runs first: it finds each component's current coordinate, asks its
 * version policy for the next one and records which stage outputs carry the artifact.
 * bindCoordinateInputs then looks those proposals up by component and adds them as literal inputs
 * to the stages whose actions ask for a coordinate. Between them they hold each proposal to having
 * both an artifact slot and a consuming stage. Debt is handled apart from this, and is only
 * carried forward.
 */
#include "delivery/compiler/coordinates.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "delivery/compiler/compile_util.h"
#include "delivery/compiler/compiler.h"
#include "delivery/compiler/literal_value.h"
#include "delivery/records/literals.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {

namespace {

// A required immutable digest output of role "artifact" carries a built
// artifact, and so the coordinate it was built for.
bool artifactSlot(const FieldPolicy& output) {
  return output.role == "artifact" && output.type == kTypeDigest && output.required && output.immutable;
}

}  // namespace

// Follows the impact map's key order, so proposals come out by component id, and stops at the
// first refusal. An existing "api" at 2.3.4 with a patch bump and a build stage yields 2.3.5 with
// the slot "api/build/image".
Result<json::List<CoordinateProposal>> Compiler::deriveCoordinates(const ImpactMap& impact, const ComponentMap& base,
                                                                   const ComponentMap& head,
                                                                   const json::List<PlanStage>& stages,
                                                                   const StateProjection& prior) const {
  // A later cursor of the same component replaces an earlier one.
  std::map<std::string_view, std::string_view, std::less<>> cursors;
  // The map holds views into prior, so prior must stay unchanged while the map is in use.
  for (const CoordinateCursor& c : prior.spec.coordinates) cursors[c.component] = c.value;

  std::map<std::string_view, std::vector<std::string>, std::less<>> slots;
  for (const PlanStage& stage : stages) {
    for (const FieldPolicy& output : stage.outputs) {
      // Stage "api/build" with output "image" gives the slot "api/build/image".
      if (artifactSlot(output)) slots[stage.component].push_back(stage.id + "/" + output.name);
    }
  }

  // An empty list rather than a null one, so a plan that proposes nothing still returns a real
  // list.
  auto proposals = json::List<CoordinateProposal>::Empty();
  for (const auto& [id, state] : impact) {
    // A component may execute without getting a new coordinate: bump "none" leaves its version
    // alone.
    if (!state.execute || state.bump == "none") continue;
    auto h = head.find(id);
    if (h == head.end()) continue;  // retired: nothing to propose
    const ComponentSpec& component = h->second;

    std::string from;
    // A prior cursor wins even for a component absent from base. One that is in base but has no
    // cursor is refused, because restarting it from its initial value would ignore the versions it
    // already had.
    if (auto c = cursors.find(id); c != cursors.end()) {
      from = std::string(c->second);
    } else if (base.contains(id)) {
      return Failf("existing component %q has no prior coordinate", id);
    } else {
      from = component.initial;
    }
    auto v = versionPolicies.find(component.versionPolicy);
    // The table may hold a null policy, so the pointer is tested before Propose is called through
    // it.
    if (v == versionPolicies.end() || !v->second) {
      return Failf("component %q version policy %q is unavailable", id, component.versionPolicy);
    }
    auto to = v->second->Propose(from, state.bump);
    if (!to) return Failf("proposing coordinate for %q: %w", id, to.error());
    // The scheme's own result is held to the coordinate rules too, before it can enter the plan.
    MORVAK_TRY(validateCoordinate("proposed coordinate for " + id, *to));
    auto s = slots.find(id);
    // Sorted and without duplicates, so the order of the stages does not show in the proposal.
    auto artifactSlots = uniqueSorted(s == slots.end() ? std::vector<std::string>() : s->second);
    if (artifactSlots.empty()) {
      return Failf("component %q proposes coordinate %q without an immutable artifact output slot", id, *to);
    }
    proposals.push_back(CoordinateProposal{id, component.versionPolicy, state.bump, std::move(from), std::move(*to),
                                           std::move(artifactSlots)});
  }
  return proposals;
}

// Takes the stages by value and returns them with the coordinate inputs added, or the first
// refusal. Proposals should name each component once.
Result<json::List<PlanStage>> Compiler::bindCoordinateInputs(json::List<PlanStage> stages,
                                                             const json::List<CoordinateProposal>& proposals,
                                                             const ComponentMap& head,
                                                             planExpansionBudget& budget) const {
  std::map<std::string_view, std::size_t, std::less<>> byComponent;
  // emplace keeps the first index for a component. A second proposal for it would never be counted
  // as consumed and would fail the check at the end.
  for (std::size_t i = 0; i < proposals.size(); ++i) byComponent.emplace(proposals[i].component, i);
  std::vector<std::int64_t> consumers(proposals.size(), 0);

  for (PlanStage& stage : stages) {
    // A stage whose action is not in the table gets no coordinate, but is still sorted and charged
    // below.
    if (auto a = actions.find(stage.action); a != actions.end()) {
      for (const FieldPolicy& f : a->second.inputs) {
        if (f.binding != "coordinate") continue;
        auto p = byComponent.find(stage.component);
        if (p == byComponent.end()) {
          return Failf("stage %q requires a coordinate but component %q has no proposal", stage.id, stage.component);
        }
        const CoordinateProposal& proposal = proposals[p->second];
        auto h = head.find(stage.component);
        // The head's version policy decides; the one in the proposal serves only when the
        // component is not in the head.
        const std::string& policyId = h != head.end() ? h->second.versionPolicy : proposal.policy;
        auto v = versionPolicies.find(policyId);
        // The literal is written under the field's declared type, so that type must equal the
        // scheme that produced the value.
        if (v == versionPolicies.end() || !v->second || v->second->Scheme() != f.type) {
          return Failf("stage %q coordinate input type %q differs from version policy %q", stage.id, f.type,
                       policyId);
        }
        stage.inputs.push_back(InputBinding{f.name, literalValue(f.type, proposal.to)});
        ++consumers[p->second];
      }
    }
    // New inputs were appended, so "version" added after "image" and "alpha" ends as alpha, image,
    // version. Inputs of equal name keep their order.
    std::stable_sort(stage.inputs.begin(), stage.inputs.end(),
                     [](const InputBinding& x, const InputBinding& y) { return x.name < y.name; });
    // Charged after binding, so the size counts the inputs just added.
    MORVAK_TRY(budget.consume("input-bound stage " + stage.id, stage));
  }

  // Can only be judged once all stages are bound, since the last stage may be the one consumer.
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    if (consumers[i] == 0) {
      return Failf("component %q proposes coordinate %q but no stage consumes it", proposals[i].component,
                   proposals[i].to);
    }
  }
  return stages;
}

Result<json::List<DebtDisposition>> deriveDebt(const json::List<DebtItem>& debt, const DebtResolutionMap& resolutions) {
  // Tested before the debt is looked at, so any resolution is refused even when there is no debt.
  if (!resolutions.empty()) {
    return Failf("the initial compiler cannot resolve delivery debt without a typed proof obligation");
  }
  // Sorting pointers leaves the caller's list in its order and copies no item; they hold because
  // debt is not changed here.
  std::vector<const DebtItem*> sorted;
  sorted.reserve(debt.size());
  for (const DebtItem& d : debt) sorted.push_back(&d);
  std::stable_sort(sorted.begin(), sorted.end(), [](const DebtItem* a, const DebtItem* b) { return a->id < b->id; });
  auto out = json::List<DebtDisposition>::Empty();
  out.reserve(sorted.size());
  for (const DebtItem* d : sorted) out.push_back(DebtDisposition{d->id, d->component, "carry", ""});
  return out;
}

}  // namespace morvak::delivery
