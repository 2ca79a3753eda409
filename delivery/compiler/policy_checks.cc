/*
 * Checks a catalog and its stages against the policy the Compiler holds, returning the first
 * broken rule as a failed Status and an empty Status when the rules hold. Catalog-wide rules run
 * first. Then each component is checked, and each of its stages is paired with the action it names
 * and handed to the stage check. Bootstrap cycles come last. The policy's lookup tables and prefix
 * indexes are only read here, so they must be filled before a call. Since the first failure
 * returns, rule order decides which message a catalog with several faults gets.
 */
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "delivery/compiler/compiler.h"
#include "delivery/records/literals.h"
#include "delivery/records/validate.h"

namespace morvak::delivery {
namespace {

// Leans towards mutation: one declared effect kind is enough, and so is one granted verb that does
// not exactly match the read list. Grants of read and list give false, and adding patch gives
// true. An action with neither effect kinds nor permissions cannot mutate.
bool actionCanMutate(const ActionPolicy& action) {
  static constexpr std::array<std::string_view, 5> kReadVerbs = {"get", "inspect", "list", "read", "verify"};
  if (!action.effectKinds.empty()) return true;
  for (const auto& grant : action.permissions) {
    for (const auto& verb : grant.verbs) {
      if (std::find(kReadVerbs.begin(), kReadVerbs.end(), verb) == kReadVerbs.end()) return true;
    }
  }
  return false;
}

}  // namespace

Status Compiler::validateCatalogPolicy(const Catalog& catalog) const {
  const PolicySpec& p = policy.spec;
  const Limits& limits = p.limits;
  const ComponentMap components = catalogComponents(catalog);

  for (const auto& a : p.authorityPrefixes) {
    if (!components.contains(a.component)) {
      return Failf("authority prefix %q selects missing component %q", a.path, a.component);
    }
  }

  // The snapshot is resolved link by link: component, stage, the stage's action, then that
  // action's output. The message therefore names the first link that fails.
  const PolicySnapshot& snapshot = p.policySnapshot;
  const auto owner = components.find(snapshot.component);
  if (owner == components.end()) return Failf("policy snapshot selects missing component %q", snapshot.component);
  const StageSpec* snapshotStage = nullptr;
  for (const auto& s : owner->second.stages) {
    if (s.id == snapshot.stage) {
      snapshotStage = &s;
      break;
    }
  }
  if (snapshotStage == nullptr) {
    return Failf("policy snapshot selects missing stage %s/%s", snapshot.component, snapshot.stage);
  }
  // A matching name is not enough: the output also needs the role, the digest type and both flags.
  // An unknown action leaves this false too, and the block below tells the two cases apart.
  bool snapshotOutput = false;
  const auto snapshotAction = actions.find(snapshotStage->action);
  if (snapshotAction != actions.end()) {
    for (const auto& out : snapshotAction->second.outputs) {
      if (out.name == snapshot.output && out.role == "policy-snapshot" && out.type == kTypeDigest &&
          out.required && out.immutable) {
        snapshotOutput = true;
        break;
      }
    }
  }
  if (!snapshotOutput) {
    const std::string lacks = Sprintf("policy snapshot %s/%s lacks required immutable policy-snapshot output %q",
                                      snapshot.component, snapshot.stage, snapshot.output);
    // A misspelt action is the fault to fix, not the output it cannot have.
    if (snapshotAction == actions.end()) {
      return Failf("stage %s/%s selects action %q, which the policy does not define: %s", snapshot.component,
                   snapshot.stage, snapshotStage->action, lacks);
    }
    return Failf("%s", lacks);
  }

  // Counts outgoing dependencies per source component. The keys view strings in the catalog, which
  // outlives the map. With a limit of 1, a second dependency from api fails, while api and
  // platform each depending on web pass.
  std::map<std::string_view, std::int64_t, std::less<>> fanOut;
  for (const auto& d : catalog.spec.dependencies) {
    const std::int64_t count = ++fanOut[d.from];
    if (count > limits.maxFanOut) {
      return Failf("component %q dependency fan-out %d exceeds limit %d", d.from, count, limits.maxFanOut);
    }
  }

  for (const auto& c : catalog.spec.components) {
    const auto scheme = versionPolicies.find(c.versionPolicy);
    if (scheme == versionPolicies.end()) {
      return Failf("component %q selects inactive version policy %q", c.id, c.versionPolicy);
    }
    if (auto s = scheme->second->Validate(c.initial); !s) {
      return Failf("component %q initial coordinate violates %s policy: %w", c.id, scheme->second->Scheme(),
                   s.error());
    }
    for (const auto& owned : c.owns) {
      // Overlap works in both directions and by whole path segments. For a catalog path of
      // .morvak/catalog, owning .morvak or .morvak/catalog/x clashes, but owning .morvak/catalogs
      // does not.
      if (pathsOverlap(owned, p.catalogPath)) return Failf("component %q ownership %q overlaps catalog path", c.id, owned);
      if (auto found = authorityIndex.firstOverlap(owned); !found.empty()) {
        return Failf("component %q ownership %q overlaps authority prefix %q", c.id, owned, found);
      }
      if (auto found = noEffectIndex.firstOverlap(owned); !found.empty()) {
        return Failf("component %q ownership %q overlaps no-effect prefix %q", c.id, owned, found);
      }
    }
    // A component without a projection skips this rule.
    if (c.projection && !materializerIndex.contains(c.projection->path)) {
      return Failf("component %q projection %q is outside active materializer paths", c.id, c.projection->path);
    }
    for (const auto& s : c.stages) {
      const auto action = actions.find(s.action);
      if (action == actions.end()) return Failf("component %q selects inactive action %q", c.id, s.action);
      if (!listHolds(action->second.componentTypes, c.type)) {
        return Failf("action %q does not allow component type %q", s.action, c.type);
      }
      // The reference joins component and stage, as in web/build, so that a stage message says
      // where it arose.
      MORVAK_TRY(validateStagePolicy(c.id + "/" + s.id, s, action->second));
    }
  }

  return validateBootstrapCycles(catalog);
}

// Adds no rule of its own. The prefix on the message tells a fault in the base catalog from the
// same fault in another one.
Status Compiler::validateBaseAuthority(const Catalog& canonicalBase) const {
  if (auto s = validateCatalogPolicy(canonicalBase); !s) return Failf("base catalog authority: %w", s.error());
  return {};
}

// Relies on the caller to pass the action that the stage names, since stage.action is not compared
// here. Whole-stage rules come first, then inputs, effects, locks and observer checks.
Status Compiler::validateStagePolicy(std::string_view ref, const StageSpec& stage, const ActionPolicy& action) const {
  const Limits& limits = policy.spec.limits;
  if (!stage.resolvesDebt.empty()) {
    return Failf(
        "stage %q declares debt resolution without an active-policy proof obligation; the initial compiler carries "
        "delivery debt",
        ref);
  }

  // Templates counted per kind once, so the budget costs effects plus
  // templates rather than their product.
  std::map<std::string_view, std::int64_t, std::less<>> templatesByKind;
  for (const auto* list : {&action.effectPredicates, &action.effectProofs}) {
    for (const auto& t : *list) ++templatesByKind[t.effectKind];
  }
  std::int64_t checks = static_cast<std::int64_t>(stage.predicates.size());
  // Each effect costs the number of templates for its kind. With one predicate and one proof
  // template for update, two updates cost 4, which fails a limit of 3 and passes a limit of 4. A
  // kind without templates adds nothing here but still meets the kind rule below.
  for (const auto& e : stage.effects) {
    if (const auto it = templatesByKind.find(e.kind); it != templatesByKind.end()) checks += it->second;
    if (checks > limits.maxChecks) break;
  }
  if (checks > limits.maxChecks) return Failf("stage %q exceeds active policy bounds", ref);

  const bool mutating = actionCanMutate(action);
  // A stage without effects needs an action that cannot mutate, or the action would hold power
  // that the stage never declared.
  if (stage.effects.empty() && mutating) {
    return Failf("no-effect stage %q omits its mutation envelope but action %q retains mutation authority", ref,
                 action.id);
  }
  // Past this point, a stage with predicates has an action that cannot mutate.
  if (!stage.predicates.empty() && mutating) {
    return Failf("stage %q supplies mutation predicates; active action policy owns every effect predicate", ref);
  }
  if (!stage.postconditions.empty()) {
    return Failf("stage %q supplies final postconditions; active action policy owns effect proof", ref);
  }

  // Holds pointers into action.inputs, which must stay unchanged while the map is in use. If two
  // inputs share a name, emplace keeps the first.
  std::map<std::string_view, const FieldPolicy*, std::less<>> fields;
  for (const auto& f : action.inputs) fields.emplace(f.name, &f);
  std::set<std::string_view, std::less<>> supplied;
  for (const auto& in : stage.inputs) {
    const auto it = fields.find(in.name);
    if (it == fields.end()) return Failf("stage %q supplies undeclared input %q", ref, in.name);
    const FieldPolicy& field = *it->second;
    const ValueExpression& v = in.value;
    if (v.type != field.type) {
      return Failf("stage %q input %q type %q does not match active type %q", ref, in.name, v.type, field.type);
    }
    if (field.binding != "plan") return Failf("stage %q supplies compiler-bound input %q", ref, in.name);
    // Only literals are measured, and a maxBytes of zero or less means no bound. The bound is
    // inclusive: with 256, a value of 256 bytes passes and one of 257 fails.
    if (v.kind == "literal" && field.maxBytes > 0 && static_cast<std::int64_t>(v.value.size()) > field.maxBytes) {
      return Failf("stage %q input %q is %d bytes, active bound %d", ref, in.name, v.value.size(), field.maxBytes);
    }
    // A secret reference must be a literal so that its prefix can be checked now. Another stage's
    // output is refused even when its type matches.
    if (field.type == kTypeSecretRef &&
        (v.kind != "literal" || !resourceAllowed(v.value, action.secretPrefixes))) {
      return Failf("stage %q input %q is outside active secret-reference authority", ref, in.name);
    }
    supplied.insert(in.name);
  }
  for (const auto& f : action.inputs) {
    // Compiler-bound inputs are not demanded, because the loop above refuses them when a stage
    // supplies them.
    if (f.binding == "plan" && f.required && !supplied.contains(f.name)) {
      return Failf("stage %q omits required input %q", ref, f.name);
    }
  }

  for (const auto& e : stage.effects) {
    if (!listHolds(action.effectKinds, e.kind)) {
      return Failf("stage %q effect kind %q is outside action policy", ref, e.kind);
    }
    if (!resourceAllowed(e.resource, action.resourcePrefixes)) {
      return Failf("stage %q effect resource %q is outside action policy", ref, e.resource);
    }
    // Listing replace or destroy among the effect kinds is not enough; the action must also set
    // destructiveAllowed.
    if ((e.kind == "replace" || e.kind == "destroy") && !action.destructiveAllowed) {
      return Failf("stage %q requests a destructive effect from a non-destructive action", ref);
    }
  }
  for (const auto& lock : stage.locks) {
    if (!resourceAllowed(lock, action.lockPrefixes)) return Failf("stage %q lock %q is outside action policy", ref, lock);
  }

  const std::set<std::string_view, std::less<>> allowedObservers(action.observerIds.begin(), action.observerIds.end());
  for (const auto* list : {&stage.predicates, &stage.postconditions}) {
    for (const auto& check : *list) {
      const auto observer = observers.find(check.observer);
      // An observer must be known to the policy and also allowed by the action. The first test
      // must stay ahead of the uses of the iterator below.
      if (observer == observers.end() || !allowedObservers.contains(check.observer)) {
        return Failf("stage %q selects observer %q outside action policy", ref, check.observer);
      }
      const ObserverCheckPolicy* policyCheck = findObserverCheck(observer->second, check.kind);
      // Null means the observer has no check of this kind, so this test has to precede the
      // dereference below.
      if (policyCheck == nullptr || !resourceAllowed(check.resource, observer->second.resourcePrefixes)) {
        return Failf("stage %q check %s/%s is outside observer policy", ref, check.kind, check.resource);
      }
      if (check.expected.type != policyCheck->expectedType || check.freshness != policyCheck->freshness) {
        return Failf("stage %q check %s/%s expects %s/%s, active observer requires %s/%s", ref, check.kind,
                     check.resource, check.expected.type, check.freshness, policyCheck->expectedType,
                     policyCheck->freshness);
      }
    }
  }
  return {};
}

}  // namespace morvak::delivery
