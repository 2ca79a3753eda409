// The advisory check record: the verdict on one reviewed pull request, naming
// the plan compiled for it (or none, when the compiler refused), the world it
// was compiled against and one stored status.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/compiler/plan.h"
#include "delivery/json/jsonschema.h"
#include "delivery/records/record.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// A check's status: one of the four stored ones, or "invalidated" or
// "stale", which only a live status takes.
using CheckStatus = std::string;

inline constexpr std::string_view kCheckFinal = "final";
inline constexpr std::string_view kCheckBlocked = "blocked";
inline constexpr std::string_view kCheckRefused = "refused";
inline constexpr std::string_view kCheckWritebackRequired = "writeback-required";
inline constexpr std::string_view kCheckInvalidated = "invalidated";
inline constexpr std::string_view kCheckStale = "stale";

// The statuses a stored check may carry, in the order messages list them.
inline constexpr std::array<std::string_view, 4> terminalCheckStatuses = {kCheckFinal, kCheckBlocked, kCheckRefused,
                                                                         kCheckWritebackRequired};

constexpr bool isTerminalCheckStatus(std::string_view status) {
  return std::find(terminalCheckStatuses.begin(), terminalCheckStatuses.end(), status) != terminalCheckStatuses.end();
}

// The plan identity of a refused check that names no plan.
inline constexpr std::string_view kNoPlan = "none";

struct DeliveryCheckSpec {
  RecordRef planRef;  // a DeliveryPlan, or identity "none" when refused
  Subject subject;
  std::string engine;
  std::string schema;
  RecordRef policyRef;  // the policy's content identity, never read from a store
  std::int64_t stateGeneration = 0;
  std::string transition;
  std::string snapshot;
  std::string activePolicy;       // equals policyRef.identity
  std::string writebackIdentity;  // a digest or "none"
  json::List<RecordRef> observationRefs;
  CheckStatus status;

  MORVAK_JSON(DeliveryCheckSpec, planRef, subject, engine, schema, policyRef, stateGeneration, transition, snapshot,
              activePolicy, writebackIdentity, observationRefs, status)
};

struct DeliveryCheck final : RecordOf<DeliveryCheck> {
  static constexpr std::string_view kKind = "DeliveryCheck";
  std::string apiVersion;
  std::string kind;
  DeliveryCheckSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(DeliveryCheck)
};

// Assembles a check of the compile input's subject and prior state and
// proves it through the record codec. A null observationRefs stands for
// none; the references are sorted. The encoded bytes are not kept.
Result<DeliveryCheck> buildCheck(std::string_view engine, std::string_view snapshot, std::string_view policyIdentity,
                                 std::string_view status, const CompileInput& input, const RecordRef& planRef,
                                 std::string_view writebackIdentity, const json::List<RecordRef>& observationRefs);

MORVAK_JSON_EXTERN(DeliveryCheckSpec, DeliveryCheck)

}  // namespace morvak::delivery
