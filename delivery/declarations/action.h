// The actions of a delivery policy: what one kind of stage work may take,
// produce, touch and prove, and the rules of one action, of its typed fields
// and of its effect templates. The field rules also hold the declared outputs
// of plan stages.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/json/describe.h"
#include "delivery/records/limits.h"
#include "delivery/records/literals.h"
#include "delivery/records/types.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

inline constexpr std::int64_t kMaxTimeoutSeconds = 86400;
// Byte bound of a field value, and item bound of a string list.
inline constexpr std::int64_t kMaxFieldBytes = 1048576;
inline constexpr std::int64_t kMaxFieldItems = 1024;

// Where an input's value comes from: the plan, the reviewed head, or the
// component's coordinate.
inline constexpr std::array<std::string_view, 3> kInputBindings = {"plan", "subject-head", "coordinate"};
// What an input is for.
inline constexpr std::array<std::string_view, 5> kInputRoles = {"artifact", "coordinate", "source", "value",
                                                                "secret-reference"};
// Where an output's value comes from: the provider, alone.
inline constexpr std::array<std::string_view, 1> kOutputBindings = {"provider"};
// What an output is for.
inline constexpr std::array<std::string_view, 4> kOutputRoles = {"artifact", "policy-snapshot", "evidence", "value"};
// Where the value an effect template expects comes from.
inline constexpr std::array<std::string_view, 2> kProofBindings = {"input", "literal"};
// The types a proof may expect: those with one literal.
inline constexpr auto kProofTypes =
    valueTypesWhere<[](const ValueType& t) { return t.bounds != ValueBounds::kList; }>();

// One typed input or output of an action, or a declared output of a plan
// stage.
struct FieldPolicy {
  std::string name;
  std::string type;     // one of the nine value types
  std::string binding;  // inputs: "plan", "subject-head", "coordinate"; outputs: "provider"
  std::string role;
  bool required = false;
  bool immutable = false;
  bool sensitive = false;
  std::int64_t maxBytes = 0;
  std::int64_t maxItems = 0;
  std::int64_t maxItemBytes = 0;

  MORVAK_JSON(FieldPolicy, name, type, binding, role, required, immutable, sensitive, maxBytes, maxItems,
              maxItemBytes)
};

// The value an effect template expects: a literal, or one of the action's
// inputs.
struct ProofExpectation {
  std::string binding;  // "input" or "literal"
  std::string type;
  std::string value;  // the literal; empty for "input"
  std::string input;  // the input's name; empty for "literal"

  MORVAK_JSON(ProofExpectation, binding, type, value, input)
};

// An effect template: for effects of effectKind, the observer's check kind
// and the value it must show. (effectKind, observer, kind) is its selector.
struct EffectProof {
  std::string effectKind;
  std::string observer;
  std::string kind;
  ProofExpectation expected;

  MORVAK_JSON(EffectProof, effectKind, observer, kind, expected)
};

struct ActionPolicy {
  std::string id;
  json::List<std::string> componentTypes;
  std::string provider;
  std::string executor;  // "sha256:" and 64 lowercase hexadecimal characters
  std::string credentialClass;
  json::List<FieldPolicy> inputs;
  json::List<FieldPolicy> outputs;
  json::List<PermissionGrant> permissions;
  json::List<std::string> effectKinds;
  json::List<EffectProof> effectPredicates;
  json::List<EffectProof> effectProofs;
  json::List<std::string> resourcePrefixes;
  json::List<std::string> secretPrefixes;
  json::List<std::string> lockPrefixes;
  json::List<std::string> observerIds;
  std::string retryClass;
  std::int64_t timeoutSeconds = 0;
  bool destructiveAllowed = false;

  MORVAK_JSON(ActionPolicy, id, componentTypes, provider, executor, credentialClass, inputs, outputs, permissions,
              effectKinds, effectPredicates, effectProofs, resourcePrefixes, secretPrefixes, lockPrefixes,
              observerIds, retryClass, timeoutSeconds, destructiveAllowed)
};

// Each list of an action that a ceiling bounds, with the limit whose ceiling
// it is, in member order: X(list, limit). The bound refusal
// (validateActionPolicy) and the reference's rows read it. Inputs and
// outputs are bounded by the policy's own limits instead.
#define MORVAK_ACTION_LIST_CEILINGS(X) \
  X(componentTypes, maxComponents)     \
  X(permissions, maxInputs)            \
  X(effectKinds, maxEffects)           \
  X(effectPredicates, maxChecks)       \
  X(effectProofs, maxChecks)           \
  X(resourcePrefixes, maxEffects)      \
  X(secretPrefixes, maxInputs)         \
  X(lockPrefixes, maxLocks)            \
  X(observerIds, maxChecks)

inline constexpr ListCeiling kActionListCeilings[] = {MORVAK_ACTION_LIST_CEILINGS(MORVAK_LIST_CEILING_ROW)};

// The ceiling of an action list, checked at compile time to be a list of the
// table.
consteval std::int64_t actionListCeiling(std::string_view list) { return listCeilingIn(kActionListCeilings, list); }

// The rules of one action under label (such as actions[2]), its own lists
// bounded before any entry is read: inputs and outputs by the policy's
// limits, the others by the ceilings. The id is the caller's to check.
Status validateActionPolicy(std::string_view label, const ActionPolicy& action, const Limits& limits);

// Each field in list order; output selects the rules of outputs. An absent
// list is the caller's to refuse; an empty one passes.
Status validateFieldPolicies(std::string_view label, const json::List<FieldPolicy>& fields, bool output);

// One list of an action's templates; with coverage, every effect kind of the
// action must be the kind of at least one template.
Status validateEffectTemplates(std::string_view label, const json::List<EffectProof>& templates, bool coverage,
                               const ActionPolicy& action);

// One expected value, against the action's inputs.
Status validateProofExpectation(std::string_view label, const json::List<FieldPolicy>& inputs,
                                std::string_view binding, std::string_view type, std::string_view value,
                                std::string_view input);

// "create", "update", "replace" or "destroy".
Status validateEffectKind(std::string_view label, std::string_view kind);

MORVAK_JSON_EXTERN(FieldPolicy, ProofExpectation, EffectProof, ActionPolicy)

}  // namespace morvak::delivery
