// The live status of a stored advisory check: the check environment document
// that describes the present world, the staleness test that finds the first
// difference between that world and the one the check was made against, and
// the status that combines the plan's presence, staleness and the stored
// status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/compiler/plan.h"
#include "delivery/declarations/policy.h"
#include "delivery/declarations/state.h"
#include "delivery/json/describe.h"
#include "delivery/json/jsonschema.h"
#include "delivery/ledger/check.h"
#include "delivery/ledger/observation.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// Check environment documents are 1 to this many bytes.
inline constexpr std::int64_t kMaxCheckEnvironmentBytes = 1048576;

// The present world: a document, never identified, signed or stored.
struct CheckEnvironment {
  Subject subject;
  StateProjection state;
  // In any order, repeats allowed.
  json::List<Observation> observations;
};

// The document as written; in memory the members of its `spec` object are the
// environment's own.
struct CheckEnvironmentSpec {
  Subject subject;
  StateProjection state;
  json::List<Observation> observations;

  MORVAK_JSON(CheckEnvironmentSpec, subject, state, observations)
};

struct CheckEnvironmentDocument {
  static constexpr std::string_view kKind = "CheckEnvironment";
  std::string apiVersion;
  std::string kind;
  CheckEnvironmentSpec spec;

  MORVAK_JSON(CheckEnvironmentDocument, apiVersion, kind, spec)
};

// Reads the document in any layout the strict reader accepts and runs the
// subject, state and observation rules. Empty on failure.
Result<CheckEnvironment> DecodeCheckEnvironment(std::string_view data);
// DecodeCheckEnvironment's size rule, given only a size.
Status CheckCheckEnvironmentSize(std::int64_t size);

struct Staleness {
  bool stale = false;
  std::string reason;  // empty when not stale
};

// The first difference, in a fixed order, between the world the check was
// made against and the one given. Never fails: a policy whose identity
// cannot be computed is staleness with that reason.
Staleness IsStale(std::string_view engine, const json::List<Observation>& observations, const DeliveryCheck& check,
                  const Subject& subject, const StateProjection& state, const Policy& policy);

// "invalidated" when the plan the check names is absent (a refused check
// that names no plan needs none), else "stale" when IsStale finds a
// difference, else the stored status.
CheckStatus LiveCheckStatus(bool planPresent, std::string_view engine, const json::List<Observation>& observations,
                            const DeliveryCheck& check, const Subject& subject, const StateProjection& state,
                            const Policy& policy);

MORVAK_JSON_EXTERN(CheckEnvironmentSpec, CheckEnvironmentDocument)

}  // namespace morvak::delivery
