/*
 * Checks the records of a delivery scope's state chain and derives a compact projection from a
 * snapshot. The record rules run in a fixed order and return at the first failure through
 * MORVAK_TRY, so that order decides which message a caller sees. The list validators hand a
 * ceiling, an element check and a sort key to a shared list routine, and the snapshot's rules
 * apply them to its lists. Project runs the full snapshot check before it copies anything and
 * checks its result again. References to other records are tested for form here, not looked up.
 */
#include "delivery/ledger/state_chain.h"

#include <vector>

#include "delivery/ledger/record_list_internal.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {

// Built once on first use and shared by reference afterwards. A refusal names the accepted kinds
// in this order, so reordering the list changes that message.
const std::vector<std::string_view>& transitionRecordKinds() {
  static const std::vector<std::string_view> kinds = {
      "DeliveryPlan",      "Admission",   "Settlement",  "RecoveryRecord", "DeliveryRun", "ReleaseManifest",
      "CompletionReceipt", "Observation", "TrustBundle", "TrustTransition"};
  return kinds;
}

namespace {

// The trust rule in StateTransition::validateRecord rests on this test in both directions: these
// kinds need the trust operation, and that operation needs at least one of them.
bool isTrustMaterial(const RecordRef& ref) { return ref.kind == "TrustBundle" || ref.kind == "TrustTransition"; }

}  // namespace

// The key is the component alone, so a component holds one cursor: api at 1 followed by api at 2
// is refused as out of order at index 1.
Status validateCoordinateCursors(std::string_view label, const json::List<CoordinateCursor>& cursors) {
  return validateList(
      label, cursors, kHardLimits.maxComponents, "%s has %d cursors, limit %d",
      [](std::string_view l, const CoordinateCursor& c) -> Status {
        MORVAK_TRY(validateIdentifier(memberLabel(l, "component"), c.component));
        return validateCoordinate(memberLabel(l, "value"), c.value);
      },
      [](const CoordinateCursor& c) { return std::string_view(c.component); });
}

// Items are keyed by id, so several may name the same component but no id may repeat.
Status validateDebtItems(std::string_view label, const json::List<DebtItem>& items) {
  return validateList(
      label, items, kHardLimits.maxDebt, "%s has %d items, limit %d",
      [](std::string_view l, const DebtItem& d) -> Status {
        MORVAK_TRY(validateIdentifier(memberLabel(l, "id"), d.id));
        MORVAK_TRY(validateIdentifier(memberLabel(l, "component"), d.component));
        MORVAK_TRY(validateEnum(memberLabel(l, "kind"), d.kind, kDebtKinds));
        return validateHumanText(memberLabel(l, "description"), d.description);
      },
      [](const DebtItem& d) { return std::string_view(d.id); });
}

Status validateArtifactSlots(std::string_view label, const json::List<ArtifactSlot>& slots) {
  return validateList(
      label, slots, kHardLimits.maxStages, "%s has %d slots, limit %d",
      [](std::string_view l, const ArtifactSlot& s) -> Status {
        MORVAK_TRY(validateIdentifier(memberLabel(l, "component"), s.component));
        MORVAK_TRY(validateCoordinate(memberLabel(l, "coordinate"), s.coordinate));
        MORVAK_TRY(validateDigest(memberLabel(l, "admission"), s.admission));
        return validateOutputSlotRef(memberLabel(l, "slot"), s.slot.stage, s.slot.output);
      },
      // The admission is not part of the key: one slot per stage output.
      [](const ArtifactSlot& s) {
        // The parts are compared in this order, so a later part counts only when those before it
        // are equal. The key is assembled, hence an owned string where the one-member keys can be
        // views into the element.
        std::string key = s.component;
        appendKeyPart(key, s.coordinate);
        appendKeyPart(key, s.slot.stage);
        appendKeyPart(key, s.slot.output);
        return key;
      });
}

Status validateReleaseBindings(std::string_view label, const json::List<ReleaseBinding>& bindings) {
  return validateList(
      label, bindings, kHardLimits.maxStages, "%s has %d bindings, limit %d",
      [](std::string_view l, const ReleaseBinding& b) -> Status {
        MORVAK_TRY(validateIdentifier(memberLabel(l, "component"), b.component));
        MORVAK_TRY(validateCoordinate(memberLabel(l, "coordinate"), b.coordinate));
        return validateDigest(memberLabel(l, "manifest"), b.manifest);
      },
      [](const ReleaseBinding& b) {
        // The manifest stays out of the key, so a component coordinate binds to one manifest and a
        // second entry for the pair is a repeat even with another manifest.
        std::string key = b.component;
        appendKeyPart(key, b.coordinate);
        return key;
      });
}

Status StateSnapshot::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  const StateSnapshotSpec& s = spec;
  MORVAK_TRY(validateIdentifier("state snapshot scope", s.scope));
  MORVAK_TRY(validateGeneration("state snapshot generation", s.generation));
  // The first generation has no predecessor and takes the literal word as parent. From generation
  // 1 on that same word is refused, as it is not a digest.
  if (s.generation != 0) {
    MORVAK_TRY(validateDigest("state snapshot parent", s.parent));
  } else if (s.parent != "genesis") {
    return Failf("state snapshot generation 0 parent %q must be %q", s.parent, "genesis");
  }
  MORVAK_TRY(validateGitObject("state snapshot admittedSource", s.admittedSource));
  MORVAK_TRY(validateGitObject("state snapshot settledSource", s.settledSource));
  MORVAK_TRY(validateDigest("state snapshot activePolicy", s.activePolicy));
  // The barrier may be absent, written as none; the same word in activePolicy is refused.
  MORVAK_TRY(validateOptionalDigest("state snapshot policyBarrier", s.policyBarrier));
  MORVAK_TRY(validateCoordinateCursors("state snapshot coordinates", s.coordinates));
  MORVAK_TRY(validateDebtItems("state snapshot debt", s.debt));
  MORVAK_TRY(validateArtifactSlots("state snapshot openSlots", s.openSlots));
  return validateReleaseBindings("state snapshot bindings", s.bindings);
}

Result<StateProjection> StateSnapshot::Project(std::string_view transition) const {
  // The lists that are not projected are checked too, so a null bindings list stops the
  // projection. This message wins when the transition is also wrong.
  MORVAK_TRY(validateRecord());
  MORVAK_TRY(validateDigest("state projection transition", transition));
  StateProjection p;
  p.apiVersion = kSchemaVersion;
  p.kind = "StateProjection";
  p.spec.scope = spec.scope;
  p.spec.generation = spec.generation;
  p.spec.transition = std::string(transition);
  p.spec.admittedSource = spec.admittedSource;
  p.spec.settledSource = spec.settledSource;
  p.spec.activePolicy = spec.activePolicy;
  p.spec.policyBarrier = spec.policyBarrier;
  p.spec.coordinates = spec.coordinates;
  // A projected list must be an explicit array, so a genesis snapshot without cursors yields []
  // and not null.
  p.spec.coordinates.SetPresent();
  p.spec.debt = spec.debt;
  p.spec.debt.SetPresent();
  MORVAK_TRY(validateStateProjection(p));
  return p;
}

Status StateTransition::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  const StateTransitionSpec& s = spec;
  MORVAK_TRY(validateIdentifier("state transition scope", s.scope));
  MORVAK_TRY(validateGeneration("state transition generation", s.generation));
  MORVAK_TRY(validateEnum("state transition operation", s.operation, kTransitionOperations));

  constexpr std::string_view kRecords = "state transition records";
  // The general reference rules come before the narrower choice of kinds. Admissions, an unknown
  // kind, fails the first call; StateSnapshot is a known kind, passes it and fails the second.
  MORVAK_TRY(validateRecordRefs(kRecords, s.records, kHardLimits.maxComponents));
  MORVAK_TRY(requireRefKinds(kRecords, s.records, transitionRecordKinds()));

  // Trust material is judged before the generation, so a trust step at
  // generation 0 is told it lacks its trust record, not that it is no genesis.
  bool trustMaterial = false;
  // The first trust reference settles the matter: it contradicts the operation and fails, or it
  // proves that a trust step has its record.
  for (const RecordRef& ref : s.records) {
    if (!isTrustMaterial(ref)) continue;
    if (s.operation != "trust") {
      return Failf("state transition references trust material but declares operation %q, not \"trust\"",
                   s.operation);
    }
    trustMaterial = true;
    break;
  }
  if (s.operation == "trust" && !trustMaterial) {
    return Failf("state transition declares operation \"trust\" but references no trust record");
  }

  if (s.generation > 0) {
    if (s.operation == "genesis") {
      return Failf("state transition generation %d cannot be a genesis operation", s.generation);
    }
    MORVAK_TRY(validateDigest("state transition parent", s.parent));
    // An empty list that is present satisfies the list rules above, so it has to be caught here.
    if (s.records.empty()) return Failf("state transition %d references no immutable record", s.generation);
  } else if (s.operation != "genesis" || s.parent != "genesis" || !s.records.empty()) {
    // Another operation, another parent or a nonempty list each leads here. A null list does not,
    // because the list rules have already refused it.
    return Failf("state transition generation 0 must be a childless genesis operation");
  }

  // The flag is optional for admission and settlement and must be false for the other operations.
  if (s.commutative && s.operation != "admission" && s.operation != "settlement") {
    return Failf("state transition operation %q cannot be commutative", s.operation);
  }

  MORVAK_TRY(validateDigest("state transition snapshot", s.snapshot));
  MORVAK_TRY(validateGitObject("state transition admittedSource", s.admittedSource));
  MORVAK_TRY(validateGitObject("state transition settledSource", s.settledSource));
  return validateDigest("state transition activePolicy", s.activePolicy);
}

// Generation 0 gets no special treatment: even there the transition, snapshot and chain must be
// digests, and the word genesis is refused.
Status Checkpoint::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateIdentifier("checkpoint scope", spec.scope));
  MORVAK_TRY(validateGeneration("checkpoint generation", spec.generation));
  MORVAK_TRY(validateDigest("checkpoint transition", spec.transition));
  MORVAK_TRY(validateDigest("checkpoint snapshot", spec.snapshot));
  return validateDigest("checkpoint chain", spec.chain);
}

// The type list mirrors MORVAK_JSON_EXTERN in the header; the two have to change together.
MORVAK_JSON_INSTANTIATE(ArtifactSlot, ReleaseBinding, StateSnapshotSpec, StateSnapshot, StateTransitionSpec,
                        StateTransition, CheckpointSpec, Checkpoint)

}  // namespace morvak::delivery
