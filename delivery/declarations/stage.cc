/*
 * Judges declared stages on their own terms and returns the first broken rule as a Status. The
 * label grows on the way down, so a message names the exact place, such as
 * components[0].stages[1].effects[0].kind. validateStageSpecs settles a stage's id, its uniqueness
 * and its action, then validateStageSpec walks the stage's lists through the smaller validators.
 * MORVAK_TRY leaves at the first failure, so the order of calls decides which fault is reported,
 * and some steps rely on what earlier ones have established.
 */
#include "delivery/declarations/stage.h"

#include <string>
#include <unordered_set>

#include "delivery/declarations/version.h"
#include "delivery/records/literals.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// The key of a check selector, its parts joined by NUL bytes.
std::string selectorKey(const CheckSpec& c) {
  std::string key;
  key.reserve(c.observer.size() + c.kind.size() + c.resource.size() + 2);
  // Without a separator, observer "ab" with kind "c" and observer "a" with kind "bc" would both
  // start the key with "abc" and could pass for one selector.
  key.append(c.observer).push_back('\0');
  key.append(c.kind).push_back('\0');
  key.append(c.resource);
  return key;
}

Status validateStageSpec(const std::string& s, std::string_view component, const StageSpec& stage) {
  // Has to run before the loop below, which dereferences the split result unchecked. It also
  // refuses an absent list, which is why needs is missing from the null test further down.
  MORVAK_TRY(requireUnique(s + ".needs", stage.needs, validateStageReference));
  for (const std::string& need : stage.needs) {
    // Already a stage reference, so the split cannot fail.
    const auto parts = splitStageReference(need);
    // Compares the component half alone. A need on the stage itself, or on a stage that does not
    // exist, passes here.
    if (parts->component != component) {
      return Failf("stage %s/%s directly needs cross-component stage %q; use a dependency record", component, stage.id,
                   need);
    }
  }
  if (stage.inputs.is_null() || stage.locks.is_null() || stage.effects.is_null() || stage.predicates.is_null() ||
      stage.postconditions.is_null() || stage.resolvesDebt.is_null()) {
    return Failf("%s arrays must be explicit", s);
  }
  // Holds views into stage.inputs, which stays unchanged while the set is in use.
  std::unordered_set<std::string_view> names;
  for (std::size_t j = 0; j < stage.inputs.size(); ++j) {
    const InputBinding& input = stage.inputs[j];
    MORVAK_TRY(validateIdentifier(Sprintf("%s.inputs[%d].name", s, j), input.name));
    if (!names.insert(input.name).second) {
      return Failf("stage %s.%s repeats input %q", component, stage.id, input.name);
    }
    MORVAK_TRY(validateValueExpression(Sprintf("%s.inputs[%d].value", s, j), input.value));
  }
  MORVAK_TRY(requireUnique(s + ".locks", stage.locks, validateLock));
  for (std::size_t j = 0; j < stage.effects.size(); ++j) {
    MORVAK_TRY(validateEffectSpec(Sprintf("%s.effects[%d]", s, j), stage.effects[j]));
  }
  std::unordered_set<std::string_view> resources;
  // A separate pass, so a malformed effect is reported ahead of any repeat. The resource alone is
  // the key: "create" and "update" of db:main in one stage are refused.
  for (const EffectSpec& effect : stage.effects) {
    if (!resources.insert(effect.resource).second) {
      return Failf("stage %s.%s repeats effect resource %s", component, stage.id, effect.resource);
    }
  }
  // Each call keeps its own set of selectors, so a predicate and a postcondition may share one.
  MORVAK_TRY(validateCheckSpecs(s + ".predicates", stage.predicates));
  MORVAK_TRY(validateCheckSpecs(s + ".postconditions", stage.postconditions));
  return requireUnique(s + ".resolvesDebt", stage.resolvesDebt, validateIdentifier);
}

}  // namespace

Status validateStageSpecs(std::string_view label, std::string_view component, const json::List<StageSpec>& stages) {
  // Ids are unique within one call's list, so two components may each have a stage "build".
  std::unordered_set<std::string_view> ids;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const StageSpec& stage = stages[i];
    const std::string s = Sprintf("%s[%d]", label, i);
    MORVAK_TRY(validateIdentifier(s + ".id", stage.id));
    if (!ids.insert(stage.id).second) return Failf("component %q repeats stage %q", component, stage.id);
    MORVAK_TRY(validateIdentifier(s + ".action", stage.action));
    MORVAK_TRY(validateStageSpec(s, component, stage));
  }
  return {};
}

Status validateCheckSpecs(std::string_view label, const json::List<CheckSpec>& checks) {
  std::unordered_set<std::string> selectors;
  for (std::size_t j = 0; j < checks.size(); ++j) {
    const CheckSpec& check = checks[j];
    MORVAK_TRY(validateCheckSpec(Sprintf("%s[%d]", label, j), check));
    // Freshness and expected value are not part of the key: two checks that differ only there
    // count as a repeat.
    if (!selectors.insert(selectorKey(check)).second) {
      return Failf("%s repeats observer/kind/resource selector %s/%s/%s", label, check.observer, check.kind,
                   check.resource);
    }
  }
  return {};
}

Status validateCheckSpec(std::string_view label, const CheckSpec& check) {
  const std::string l(label);
  MORVAK_TRY(validateIdentifier(l + ".observer", check.observer));
  MORVAK_TRY(validateIdentifier(l + ".kind", check.kind));
  MORVAK_TRY(validateResource(l + ".resource", check.resource));
  if (!oneOf(check.freshness, kFreshnessWords)) {
    return refuseUnsupported(l + ".freshness", check.freshness, kFreshnessWords);
  }
  return validateValueExpression(l + ".expected", check.expected);
}

Status validateValueExpression(std::string_view label, const ValueExpression& e) {
  const std::string l(label);
  // The type is judged first and for both kinds, since an output reference declares one too.
  if (!validValueType(e.type)) return refuseUnsupported(l + ".type", e.type, kValueTypes);
  if (e.kind == "output") {
    if (!e.value.empty()) return Failf("%s output reference carries a literal", label);
    MORVAK_TRY(validateStageReference(l + ".stage", e.stage));
    return validateIdentifier(l + ".output", e.output);
  }
  if (e.kind == "literal") {
    if (!e.stage.empty() || !e.output.empty()) return Failf("%s literal carries an output reference", label);
    // The length is tested first, so validLiteral never sees an oversized value. Both failures
    // give the same message.
    if (e.value.size() > kMaxLiteralBytes || !validLiteral(e.type, e.value)) {
      return Failf("%s literal %q is invalid for type %q", label, e.value, e.type);
    }
    return {};
  }
  return refuseUnsupported(l + ".kind", e.kind, kValueExpressionKinds);
}

Status validateEffectSpec(std::string_view label, const EffectSpec& e) {
  const std::string l(label);
  if (!oneOf(e.kind, kEffectKinds)) return refuseUnsupported(l + ".kind", e.kind, kEffectKinds);
  MORVAK_TRY(validateResource(l + ".resource", e.resource));
  return validateHumanText(l + ".description", e.description);
}

Status validateLock(std::string_view label, std::string_view lock) { return validateResource(label, lock); }

// Ignores freshness and expected, so checks that differ only there are equivalent in this order.
bool checkLess(const CheckSpec& a, const CheckSpec& b) {
  if (a.observer != b.observer) return a.observer < b.observer;
  if (a.resource != b.resource) return a.resource < b.resource;
  return a.kind < b.kind;
}

MORVAK_JSON_INSTANTIATE(ValueExpression, InputBinding, EffectSpec, CheckSpec, StageSpec)

}  // namespace morvak::delivery
