// The state projection: the compact view of a delivery scope's signed state
// at one generation that compiles and checks are made against. A document,
// never a record: it is not stored or attested. Two forms matter and must not
// be confused: the identity is taken over the projection as given, while the
// canonical copy, whose lists are sorted, is what a plan names as its prior
// state and builds its writeback from.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "delivery/json/describe.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// The current coordinate of one component.
// What a debt item is owed to: its source, a postcondition or the policy.
inline constexpr std::array<std::string_view, 3> kDebtKinds = {"source", "postcondition", "policy"};

struct CoordinateCursor {
  std::string component;
  std::string value;

  MORVAK_JSON(CoordinateCursor, component, value)
};

// One open item of delivery debt.
struct DebtItem {
  std::string id;
  std::string component;
  std::string kind;  // "source", "postcondition" or "policy"
  std::string description;

  MORVAK_JSON(DebtItem, id, component, kind, description)
};

struct StateProjectionSpec {
  std::string scope;
  std::int64_t generation = 0;
  std::string transition;      // bare digest of the transition at generation
  std::string admittedSource;  // Git object id
  std::string settledSource;   // Git object id
  std::string activePolicy;    // bare digest
  std::string policyBarrier;   // "none" or a bare digest
  json::List<CoordinateCursor> coordinates;  // unique by component, any order
  json::List<DebtItem> debt;                 // unique by id, any order

  MORVAK_JSON(StateProjectionSpec, scope, generation, transition, admittedSource, settledSource, activePolicy,
              policyBarrier, coordinates, debt)
};

struct StateProjection {
  static constexpr std::string_view kKind = "StateProjection";
  std::string apiVersion;
  std::string kind;
  StateProjectionSpec spec;

  MORVAK_JSON(StateProjection, apiVersion, kind, spec)
};

// Every rule of a projection in a fixed order; the first broken one is
// reported. The lists may stand in any order.
Status validateStateProjection(const StateProjection& projection);

// A copy with coordinates sorted by component and debt by id, bytewise, both
// lists present (an absent list becomes empty). Validates nothing; given a
// valid projection, whose keys are unique, the order is fully determined.
StateProjection canonicalStateProjection(const StateProjection& projection);

// Validates, then the lowercase hexadecimal SHA-256 of the canonical JSON of
// the projection itself, lists in their given order: reordering a list
// changes it. The validation or encoding error is returned unchanged.
Result<std::string> StateProjectionIdentity(const StateProjection& projection);

MORVAK_JSON_EXTERN(CoordinateCursor, DebtItem, StateProjectionSpec, StateProjection)

}  // namespace morvak::delivery
