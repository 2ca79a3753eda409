// The records of a delivery scope's chain of state: a transition is one link
// (its generation, its parent, the records the step consists of and the
// snapshot that results), a snapshot the whole state after one generation,
// and a checkpoint a retained head of the chain. Their rules run on every
// encode and, since decoding re-encodes, on every read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/declarations/state.h"
#include "delivery/json/jsonschema.h"
#include "delivery/records/record.h"
#include "delivery/records/types.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// The kinds of record a state transition may reference.
const std::vector<std::string_view>& transitionRecordKinds();

// What a state transition does.
inline constexpr std::array<std::string_view, 5> kTransitionOperations = {"genesis", "admission", "settlement",
                                                                          "recovery", "trust"};

// An artifact slot still open: the stage output that will fill it for one
// component at one coordinate, opened by an admission.
struct ArtifactSlot {
  std::string component;
  std::string coordinate;
  std::string admission;  // identity of an Admission
  OutputSlotRef slot;

  MORVAK_JSON(ArtifactSlot, component, coordinate, admission, slot)
};

// A component coordinate bound to a release manifest.
struct ReleaseBinding {
  std::string component;
  std::string coordinate;
  std::string manifest;  // identity of a ReleaseManifest

  MORVAK_JSON(ReleaseBinding, component, coordinate, manifest)
};

struct StateSnapshotSpec {
  std::string scope;
  std::int64_t generation = 0;
  std::string parent;  // "genesis" at generation 0, else a digest
  std::string admittedSource;
  std::string settledSource;
  std::string activePolicy;
  std::string policyBarrier;  // "none" or a digest
  json::List<CoordinateCursor> coordinates;
  json::List<DebtItem> debt;
  json::List<ArtifactSlot> openSlots;
  json::List<ReleaseBinding> bindings;

  MORVAK_JSON(StateSnapshotSpec, scope, generation, parent, admittedSource, settledSource, activePolicy,
              policyBarrier, coordinates, debt, openSlots, bindings)
};

struct StateSnapshot final : RecordOf<StateSnapshot> {
  static constexpr std::string_view kKind = "StateSnapshot";
  std::string apiVersion;
  std::string kind;
  StateSnapshotSpec spec;

  Status validateRecord() const override;

  // The compact view of this snapshot at the given transition (a digest):
  // scope, generation, sources, policy, barrier and copies of the
  // coordinates and debt; parent, open slots and bindings stay behind. A
  // snapshot that breaks its rules, or a transition that is not a digest, is
  // refused.
  Result<StateProjection> Project(std::string_view transition) const;

  MORVAK_JSON_RECORD(StateSnapshot)
};

struct StateTransitionSpec {
  std::string scope;
  std::int64_t generation = 0;
  std::string parent;  // "genesis" at generation 0, else the previous transition
  std::string operation;
  bool commutative = false;
  json::List<RecordRef> records;
  std::string snapshot;  // identity of the resulting StateSnapshot
  std::string admittedSource;
  std::string settledSource;
  std::string activePolicy;

  MORVAK_JSON(StateTransitionSpec, scope, generation, parent, operation, commutative, records, snapshot,
              admittedSource, settledSource, activePolicy)
};

struct StateTransition final : RecordOf<StateTransition> {
  static constexpr std::string_view kKind = "StateTransition";
  std::string apiVersion;
  std::string kind;
  StateTransitionSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(StateTransition)
};

struct CheckpointSpec {
  std::string scope;
  std::int64_t generation = 0;
  std::string transition;  // the transition identity at generation
  std::string snapshot;    // that transition's snapshot identity
  std::string chain;       // the chain digest folded through generation

  MORVAK_JSON(CheckpointSpec, scope, generation, transition, snapshot, chain)
};

struct Checkpoint final : RecordOf<Checkpoint> {
  static constexpr std::string_view kKind = "Checkpoint";
  std::string apiVersion;
  std::string kind;
  CheckpointSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(Checkpoint)
};

// The list rules a snapshot's lists meet, under the caller's label: present
// (an empty list passes), within the ceiling, every element valid
// ("label[i].member"), strictly ascending by the list's key. Debt items are
// also carried by settlement and recovery records.
Status validateCoordinateCursors(std::string_view label, const json::List<CoordinateCursor>& cursors);
Status validateDebtItems(std::string_view label, const json::List<DebtItem>& items);
Status validateArtifactSlots(std::string_view label, const json::List<ArtifactSlot>& slots);
Status validateReleaseBindings(std::string_view label, const json::List<ReleaseBinding>& bindings);

MORVAK_JSON_EXTERN(ArtifactSlot, ReleaseBinding, StateSnapshotSpec, StateSnapshot, StateTransitionSpec,
                   StateTransition, CheckpointSpec, Checkpoint)

}  // namespace morvak::delivery
