/*
 * Completes each plan stage with the checks that its effects call for and then judges the
 * references from one stage to the outputs of another. bindEffectChecks drives both: it derives
 * predicates and postconditions from the templates of the stage's action, and hands the finished
 * stages to validateOutputReferences. That order matters, because a derived check may itself carry
 * an output reference. The stages must come in execution order, and the first violation ends the
 * work with an error.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "delivery/compiler/compiler.h"
#include "delivery/compiler/literal_value.h"
#include "delivery/declarations/action.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {

namespace {

using FieldTable = std::map<std::string_view, const FieldPolicy*, std::less<>>;

// The policy a referenced output must meet: the consuming action's input
// of the same name, or one with every member false, empty or 0.
const FieldPolicy& inputPolicy(const FieldTable& fields, std::string_view name) {
  // Static, so the reference returned stays valid after the call. An input that the action does
  // not declare thus makes no demands on bounds, but its empty role must still equal the role of
  // the output.
  static const FieldPolicy kNone;
  auto it = fields.find(name);
  return it == fields.end() ? kNone : *it->second;
}

// The input states what it needs and the output what it promises. Required and immutable work in
// one direction: an optional input may read a required output, but not the reverse. Roles must be
// equal.
Status validateInputAgainstOutput(const std::string& stage, const std::string& name, const ValueExpression& x,
                                  const FieldPolicy& in, const FieldPolicy& out) {
  if (in.required && !out.required) {
    return Failf("stage %q input %q requires output %s/%s, but that output is optional", stage, name, x.stage,
                 x.output);
  }
  if (in.immutable && !out.immutable) {
    return Failf("stage %q input %q requires immutable output %s/%s", stage, name, x.stage, x.output);
  }
  if (in.role != out.role) {
    return Failf("stage %q input %q role %q differs from output %s/%s role %q", stage, name, in.role, x.stage,
                 x.output, out.role);
  }
  // An input bound of 0 sets no bound; an output bound of 0 exceeds none.
  if (in.maxItems > 0 && in.maxItems < out.maxItems) {
    // An input bound of 10 refuses an output bound of 20 and accepts one of 10, since the output
    // could otherwise deliver more than the action takes.
    return Failf("stage %q input %q bound %d is smaller than output %s/%s bound %d", stage, name, in.maxItems,
                 x.stage, x.output, out.maxItems);
  }
  if (in.maxBytes > 0 && in.maxBytes < out.maxBytes) {
    return Failf("stage %q input %q byte bound %d is smaller than output %s/%s bound %d", stage, name, in.maxBytes,
                 x.stage, x.output, out.maxBytes);
  }
  if (in.maxItemBytes > 0 && in.maxItemBytes < out.maxItemBytes) {
    return Failf("stage %q input %q item-byte bound %d is smaller than output %s/%s bound %d", stage, name,
                 in.maxItemBytes, x.stage, x.output, out.maxItemBytes);
  }
  return {};
}

}  // namespace

// Takes the stages by value and returns them completed. Every stage gets its checks first, and
// references are judged afterwards over the whole list.
Result<json::List<PlanStage>> Compiler::bindEffectChecks(json::List<PlanStage> stages,
                                                         planExpansionBudget& budget) const {
  const std::int64_t maxChecks = policy.spec.limits.maxChecks;
  static const ActionPolicy kNoAction;
  for (PlanStage& stage : stages) {
    auto a = actions.find(stage.action);
    // An action that the policy does not have reads as one without templates. A stage of such an
    // action that declares an effect is then refused by the proof derivation below.
    const ActionPolicy& action = a == actions.end() ? kNoAction : a->second;
    // Predicates are optional for an effect, proofs are not: the flag makes the second call refuse
    // an effect kind that no template covers.
    MORVAK_ASSIGN_OR_RETURN(auto derived, deriveEffectChecks(action.effectPredicates, false, "predicate", stage));
    MORVAK_ASSIGN_OR_RETURN(auto proofs, deriveEffectChecks(action.effectProofs, true, "proof", stage));
    // The stage's own predicates stay and the derived ones are appended. The list is marked
    // present even when both are empty.
    stage.predicates.SetPresent();
    stage.predicates.insert(stage.predicates.end(), std::make_move_iterator(derived.begin()),
                            std::make_move_iterator(derived.end()));
    // Counts own predicates, derived predicates and proofs together: 3 own, 2 derived and 2 proofs
    // make 7, which a limit of 6 refuses.
    const auto total = static_cast<std::int64_t>(stage.predicates.size() + proofs.size());
    if (total > maxChecks) return Failf("stage %q has %d checks, limit %d", stage.id, total, maxChecks);
    // The sort is stable, so checks that compare equal keep their order, with the stage's own
    // ahead of the derived ones.
    std::stable_sort(stage.predicates.begin(), stage.predicates.end(), checkLess);
    std::stable_sort(proofs.begin(), proofs.end(), checkLess);
    // Postconditions are replaced by the proofs and not merged with what the stage held before,
    // unlike the predicates.
    stage.postconditions = std::move(proofs);
    stage.postconditions.SetPresent();
    // Charged after the checks are in place, so the budget sees the stage at its full size.
    MORVAK_TRY(budget.consume("proof-bound stage " + stage.id, stage));
  }

  // The references are judged over the completed stages, moved out and back
  // so that a large plan is not copied.
  std::vector<std::string> order;
  order.reserve(stages.size());
  std::vector<bool> moved(stages.size(), false);
  std::map<std::string, PlanStage, std::less<>> byReference;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    // The id is copied before the stage is moved away, because the list is needed to find the
    // stage again afterwards.
    order.push_back(stages[i].id);
    // A repeated reference stays in place rather than being lost.
    moved[i] = byReference.try_emplace(stages[i].id, std::move(stages[i])).second;
  }
  // The verdict is held until the stages are back in their places; testing it here would be too
  // early only for the success path, which returns the list.
  Status references = validateOutputReferences(byReference, order);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (moved[i]) stages[i] = std::move(byReference.find(order[i])->second);
  }
  MORVAK_TRY(references);
  return stages;
}

// Makes one check for each pair of an effect and a template of the same kind, so two effects of
// one kind with two templates give four checks. The label serves the messages alone.
Result<json::List<CheckSpec>> Compiler::deriveEffectChecks(const json::List<EffectProof>& templates, bool required,
                                                           std::string_view label, const PlanStage& stage) const {
  // Names and values point into the stage, which must not change while the map is in use. For a
  // repeated input name the first binding counts.
  std::map<std::string_view, const ValueExpression*, std::less<>> inputs;
  for (const InputBinding& in : stage.inputs) inputs.emplace(in.name, &in.value);
  static const ObserverPolicy kNoObserver;

  auto checks = json::List<CheckSpec>::Empty();
  std::set<std::string, std::less<>> selectors;
  for (const EffectSpec& e : stage.effects) {
    bool covered = false;
    for (const EffectProof& t : templates) {
      if (t.effectKind != e.kind) continue;
      covered = true;
      auto o = observers.find(t.observer);
      const ObserverPolicy& observer = o == observers.end() ? kNoObserver : o->second;
      if (!resourceAllowed(e.resource, observer.resourcePrefixes)) {
        return Failf("stage %q effect %s %q is outside %s observer %q authority", stage.id, e.kind, e.resource,
                     label, t.observer);
      }
      const ObserverCheckPolicy* policyCheck = findObserverCheck(observer, t.kind);
      if (policyCheck == nullptr) {
        return Failf("stage %q %s selects unsupported observer check %s/%s", stage.id, label, t.observer, t.kind);
      }
      ValueExpression expected;
      if (t.expected.binding == "input") {
        auto in = inputs.find(t.expected.input);
        if (in == inputs.end() || in->second->type != t.expected.type) {
          return Failf("stage %q effect %s cannot resolve input %q", stage.id, label, t.expected.input);
        }
        // Copies the stage's own binding, which may be a reference to another stage's output.
        // validateOutputReferences later judges it as part of the check.
        expected = *in->second;
      } else if (t.expected.binding == "literal") {
        expected = literalValue(t.expected.type, t.expected.value);
      } else {
        return Failf("stage %q has unsupported %s expectation binding %q%s", stage.id, label, t.expected.binding,
                     AcceptedWords(kProofBindings));
      }
      // The zero bytes keep the three parts apart; without them "ab" and "c" would give the same
      // key as "a" and "bc".
      std::string selector = t.observer + '\0' + t.kind + '\0' + e.resource;
      // Repeats are looked for within one call, so a predicate and a proof of a stage may share a
      // selector while two predicates may not.
      if (!selectors.insert(std::move(selector)).second) {
        return Failf("stage %q repeats derived %s selector %s/%s/%s", stage.id, label, t.observer, t.kind,
                     e.resource);
      }
      // Freshness comes from the observer's policy for this check, not from the template.
      checks.push_back(CheckSpec{t.observer, t.kind, e.resource, policyCheck->freshness, std::move(expected)});
    }
    if (required && !covered) {
      return Failf("stage %q effect kind %q has no active-policy %s", stage.id, e.kind, label);
    }
  }
  return checks;
}

// A reference is valid when the named stage is a direct or indirect need of the referring one. Ids
// in the order that have no stage in the map are skipped.
Status Compiler::validateOutputReferences(const std::map<std::string, PlanStage, std::less<>>& stages,
                                          const std::vector<std::string>& order) const {
  const std::int64_t maxPlanBytes = policy.spec.limits.maxPlanBytes;
  const auto n = static_cast<std::int64_t>(order.size());
  // One bit per stage, rounded up to whole 64-bit words: 65 stages need 2 words a row. For 100
  // stages the index takes 100 rows of 2 words, 1600 bytes, so a limit of 1599 gives 1599 / 800 =
  // 1 and is refused.
  const std::int64_t words = (n + 63) / 64;
  // Bounded against the policy limit itself before anything is allocated.
  if (n > 0 && maxPlanBytes / (8 * n) < words) {
    return Failf("stage reachability index exceeds %d-byte plan work budget", maxPlanBytes);
  }

  // Lookups only; nothing walks this map.
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(order.size());
  std::vector<const PlanStage*> at(order.size(), nullptr);
  for (std::size_t i = 0; i < order.size(); ++i) {
    // The keys are views into the order list, and a repeated id keeps its first position.
    position.emplace(order[i], i);
    if (auto it = stages.find(order[i]); it != stages.end()) at[i] = &it->second;
  }

  // Row i holds the transitive needs of stage i. In execution order every
  // need's row is complete before it is read, so one pass suffices.
  const auto w = static_cast<std::size_t>(words);
  std::vector<std::uint64_t> index(order.size() * w, 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (at[i] == nullptr) continue;
    std::uint64_t* row = index.data() + i * w;
    for (const std::string& need : at[i]->needs) {
      auto p = position.find(need);
      if (p == position.end()) continue;
      const std::size_t j = p->second;
      // Stage 70, for example, is bit 6 of word 1. Merging the row of the need then adds
      // everything that the need itself depends on.
      row[j / 64] |= std::uint64_t{1} << (j % 64);
      const std::uint64_t* from = index.data() + j * w;
      for (std::size_t k = 0; k < w; ++k) row[k] |= from[k];
    }
  }

  // Output tables and action input tables, built for the stages and actions
  // that are referenced.
  std::vector<FieldTable> outputs(order.size());
  // Kept apart from the tables so that a stage without outputs is not taken for one whose table is
  // still to be built.
  std::vector<bool> outputsBuilt(order.size(), false);
  auto outputOf = [&](std::size_t j, std::string_view name) -> const FieldPolicy* {
    if (!outputsBuilt[j]) {
      for (const FieldPolicy& f : at[j]->outputs) outputs[j].emplace(f.name, &f);
      outputsBuilt[j] = true;
    }
    auto it = outputs[j].find(name);
    return it == outputs[j].end() ? nullptr : it->second;
  };
  std::map<std::string_view, FieldTable, std::less<>> actionInputs;
  auto inputsOf = [&](std::string_view actionId) -> const FieldTable& {
    // An unknown action leaves an empty table behind, so it is looked up once. References into the
    // map stay valid as later actions are added.
    auto [it, fresh] = actionInputs.try_emplace(actionId);
    if (fresh) {
      if (auto a = actions.find(actionId); a != actions.end()) {
        for (const FieldPolicy& f : a->second.inputs) it->second.emplace(f.name, &f);
      }
    }
    return it->second;
  };

  for (std::size_t i = 0; i < order.size(); ++i) {
    const PlanStage* s = at[i];
    if (s == nullptr) continue;
    const std::uint64_t* row = index.data() + i * w;

    // The referenced output, once it is known to run before and to exist.
    auto resolve = [&](const std::string& label, const ValueExpression& x) -> Result<const FieldPolicy*> {
      auto p = position.find(x.stage);
      // The tests go from known id to present stage to set bit, and outputOf relies on the second,
      // since it dereferences the stage.
      const bool before = p != position.end() && at[p->second] != nullptr &&
                          (row[p->second / 64] >> (p->second % 64) & 1) != 0;
      if (!before) {
        return Failf("stage %q %s references non-predecessor output %s/%s", s->id, label, x.stage, x.output);
      }
      const FieldPolicy* out = outputOf(p->second, x.output);
      if (out == nullptr) {
        return Failf("stage %q %s references missing output %s/%s", s->id, label, x.stage, x.output);
      }
      if (x.type != out->type) {
        return Failf("stage %q %s type %q differs from output %s/%s type %q", s->id, label, x.type, x.stage,
                     x.output, out->type);
      }
      return out;
    };

    for (const InputBinding& in : s->inputs) {
      if (in.value.kind != "output") continue;
      MORVAK_ASSIGN_OR_RETURN(const FieldPolicy* out, resolve("input " + in.name, in.value));
      MORVAK_TRY(validateInputAgainstOutput(s->id, in.name, in.value, inputPolicy(inputsOf(s->action), in.name), *out));
    }
    // Numbers the checks through both lists in their sorted order: after two predicates, the first
    // postcondition is check 2.
    std::size_t k = 0;
    for (const auto* checks : {&s->predicates, &s->postconditions}) {
      for (const CheckSpec& c : *checks) {
        // A check has no input policy to compare with, so predecessor, existence and type are what
        // is judged here.
        if (c.expected.kind == "output") MORVAK_TRY(resolve(Sprintf("check %d", k), c.expected));
        ++k;
      }
    }
  }
  return {};
}

}  // namespace morvak::delivery
