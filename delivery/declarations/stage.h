// Catalog stages and their parts: the inputs, locks, effects and observer
// checks one stage declares, and the rules each must satisfy on its own,
// whatever the active policy allows. Plan stages carry the same inputs,
// effects and checks and reuse these rules.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "delivery/json/jsonschema.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// What a value expression is: a literal, or a stage output's reference.
inline constexpr std::array<std::string_view, 2> kValueExpressionKinds = {"literal", "output"};
// What an effect does to its resource.
inline constexpr std::array<std::string_view, 4> kEffectKinds = {"create", "update", "replace", "destroy"};
// How long an observed fact holds: for good, or as of its reading. Checks,
// observer contracts and observations share the words.
inline constexpr std::array<std::string_view, 2> kFreshnessWords = {"immutable", "live-read"};

// A typed value: a literal, or a reference to a declared output of another
// stage.
struct ValueExpression {
  std::string kind;    // "literal" or "output"
  std::string type;    // one of the nine value types
  std::string value;   // the literal; empty for "output"
  std::string stage;   // "<component>/<stage>" for "output"; empty for "literal"
  std::string output;  // the output's identifier for "output"; empty for "literal"

  MORVAK_JSON(ValueExpression, kind, type, value, stage, output)
};

struct InputBinding {
  std::string name;
  ValueExpression value;

  MORVAK_JSON(InputBinding, name, value)
};

struct EffectSpec {
  std::string kind;  // "create", "update", "replace" or "destroy"
  std::string resource;
  std::string description;

  MORVAK_JSON(EffectSpec, kind, resource, description)
};

// One expected observation. Its selector is (observer, kind, resource).
struct CheckSpec {
  std::string observer;
  std::string kind;
  std::string resource;
  std::string freshness;  // "immutable" or "live-read"
  ValueExpression expected;

  MORVAK_JSON(CheckSpec, observer, kind, resource, freshness, expected)
};

struct StageSpec {
  std::string id;
  std::string action;
  json::List<std::string> needs;  // stage references within the same component
  json::List<InputBinding> inputs;
  json::List<std::string> locks;
  json::List<EffectSpec> effects;
  json::List<CheckSpec> predicates;
  json::List<CheckSpec> postconditions;
  json::List<std::string> resolvesDebt;

  MORVAK_JSON(StageSpec, id, action, needs, inputs, locks, effects, predicates, postconditions, resolvesDebt)
};

// Every stage of one component or retirement, in list order, each stage's
// rules before the next stage's. label is the list's path (such as
// components[0].stages), component the id of the owner. An absent list is
// the caller's to refuse.
Status validateStageSpecs(std::string_view label, std::string_view component, const json::List<StageSpec>& stages);

// Each check, then its selector against the earlier ones. An absent list is
// the caller's to refuse.
Status validateCheckSpecs(std::string_view label, const json::List<CheckSpec>& checks);
Status validateCheckSpec(std::string_view label, const CheckSpec& check);
Status validateValueExpression(std::string_view label, const ValueExpression& expression);
Status validateEffectSpec(std::string_view label, const EffectSpec& effect);
// A lock name is a bounded resource identifier.
Status validateLock(std::string_view label, std::string_view lock);

// The one order of observer checks: by observer, then resource, then kind,
// bytewise. Unlike the selector, resource comes before kind.
bool checkLess(const CheckSpec& a, const CheckSpec& b);

MORVAK_JSON_EXTERN(ValueExpression, InputBinding, EffectSpec, CheckSpec, StageSpec)

}  // namespace morvak::delivery
