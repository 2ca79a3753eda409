/*
 * Holds the rules that the records of a run must meet, from the run itself to the manifest of what
 * it released. Each validateRecord tests the envelope first and then the fields one by one, and
 * MORVAK_TRY returns the first failure, so the order of the lines decides which message a caller
 * sees. Shared validators judge the form of a value under a label, while relations between fields
 * of one record are tested here. Nothing is looked up: a reference is judged by its kind and form,
 * not by whether its target exists or agrees.
 */
#include "delivery/ledger/runs.h"

#include <string>
#include <vector>

#include "delivery/declarations/action.h"
#include "delivery/declarations/version.h"
#include "delivery/records/digest.h"
#include "delivery/records/limits.h"
#include "delivery/records/literals.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// A reference list under its ceiling, every reference of one of the kinds.
Status validateRefsOfKinds(std::string_view label, const json::List<RecordRef>& refs, std::int64_t limit,
                           const std::vector<std::string_view>& kinds) {
  // Null, count, form and order are tested before the kinds. A list of 257 references of a wrong
  // kind, under a limit of 256, is thus refused for its length.
  MORVAK_TRY(validateRecordRefs(label, refs, limit));
  return requireRefKinds(label, refs, kinds);
}

Status validateOutputs(std::string_view label, const json::List<TypedValue>& outputs) {
  // The false forbids secret references in outputs; the ticket's inputs pass true in the same
  // place.
  return validateTypedValues(label, outputs, false, kHardLimits.maxOutputs);
}

// For the lists that accept observations alone. The evidence of a release manifest also takes
// acceptances and names its own kinds.
const std::vector<std::string_view> kObservationKind = {"Observation"};

}  // namespace

Status DeliveryRun::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateIdentifier("delivery run scope", spec.scope));
  MORVAK_TRY(validateDigest("delivery run admission", spec.admission));
  MORVAK_TRY(validateDigest("delivery run plan", spec.plan));
  MORVAK_TRY(validateGitObject("delivery run source", spec.source));

  constexpr std::string_view kStages = "delivery run stages";
  const auto& stages = spec.stages;
  // Null, form and repeats are settled in one pass over the list. For web/build, web/build, nope
  // the repeat at index 1 is reported before the bad element at index 2 is reached.
  MORVAK_TRY(requireUnique(kStages, stages, validateStageReference));
  // Unlike the other lists, the count comes after the elements.
  if (static_cast<std::int64_t>(stages.size()) > kHardLimits.maxStages) {
    return Failf("delivery run has %d stages, limit %d", stages.size(), kHardLimits.maxStages);
  }
  // Repeats are already excluded, so this can fail only on a descending pair: web/build, api/build
  // is refused at 1. An empty list of stages passes.
  return requireAscending(kStages, stages.size(), [&](std::size_t i) -> std::string_view { return stages[i]; });
}

Status StageTicket::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateDigest("stage ticket run", spec.run));
  MORVAK_TRY(validateDigest("stage ticket plan", spec.plan));
  MORVAK_TRY(validateStageReference("stage ticket stage", spec.stage));
  MORVAK_TRY(validateDigest("stage ticket operation", spec.operation));
  MORVAK_TRY(validateDigest("stage ticket controllerTerm", spec.controllerTerm));
  // Both numbers are held to 1..9007199254740991 before they are compared, so attempt 0 with fence
  // 3 is reported as out of range and not as unequal.
  MORVAK_TRY(validateAttempt("stage ticket attempt", spec.attempt));
  MORVAK_TRY(validateAttempt("stage ticket fence", spec.fence));
  if (spec.attempt != spec.fence) {
    return Failf("stage ticket attempt %d does not equal fence %d", spec.attempt, spec.fence);
  }

  MORVAK_TRY(validateIdentifier("stage ticket action", spec.action));
  MORVAK_TRY(validateIdentifier("stage ticket provider", spec.provider));
  // Takes the digest with its sha256: prefix, unlike run and plan above, which are bare.
  MORVAK_TRY(validateExecutorDigest("stage ticket executor", spec.executor));
  const RecordRef& artifact = spec.executorArtifact;
  // First any registered kind with a well-formed identity, then the one kind allowed. An
  // unregistered kind such as Artifact is called unsupported here, while DeliveryPlan passes this
  // line and is refused by the next test.
  MORVAK_TRY(validateRecordRef("stage ticket executorArtifact", artifact.kind, artifact.identity));
  if (artifact.kind != "TrustedArtifact") {
    return Failf("stage ticket executorArtifact names a %s, not a TrustedArtifact", artifact.kind);
  }

  MORVAK_TRY(validateIdentifier("stage ticket credentialClass", spec.credentialClass));
  MORVAK_TRY(validateGitObject("stage ticket sourceTree", spec.sourceTree));
  // The true allows secret references. The inputs are validated before they are digested, so a
  // malformed input is reported as such and not as a digest mismatch.
  MORVAK_TRY(validateTypedValues("stage ticket inputs", spec.inputs, true, kHardLimits.maxInputs));
  MORVAK_ASSIGN_OR_RETURN(std::string digest, InputDigest(spec.inputs));
  // No form rule of its own: any text but the computed digest is refused here.
  if (spec.inputDigest != digest) {
    return Failf("stage ticket inputDigest %s does not digest its resolved inputs", spec.inputDigest);
  }

  MORVAK_TRY(validatePermissionGrants("stage ticket permissions", spec.permissions));
  MORVAK_TRY(validateDigest("stage ticket effectEnvelope", spec.effectEnvelope));
  // No test of kinds follows, since a predicate may be a record of any registered kind.
  MORVAK_TRY(validateRecordRefs("stage ticket predicates", spec.predicates, kHardLimits.maxChecks));
  // Both ends are allowed: 1 and 86400 pass, 0 and 86401 do not.
  if (spec.timeoutSeconds < 1 || spec.timeoutSeconds > kMaxTimeoutSeconds) {
    return Failf("stage ticket timeoutSeconds %d is outside 1..%d", spec.timeoutSeconds, kMaxTimeoutSeconds);
  }
  return {};
}

// Outputs, external and evidence may be empty but not null, so an attempt with nothing to show can
// still be recorded. The reason may not be empty.
Status AttemptReceipt::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateDigest("attempt receipt ticket", spec.ticket));
  MORVAK_TRY(validateDigest("attempt receipt run", spec.run));
  MORVAK_TRY(validateStageReference("attempt receipt stage", spec.stage));
  MORVAK_TRY(validateAttempt("attempt receipt attempt", spec.attempt));
  MORVAK_TRY(validateIdentifier("attempt receipt provider", spec.provider));
  MORVAK_TRY(validateDigest("attempt receipt inputDigest", spec.inputDigest));
  MORVAK_TRY(validateEnum("attempt receipt outcome", spec.outcome, kAttemptOutcomes));
  MORVAK_TRY(validateOutputs("attempt receipt outputs", spec.outputs));
  MORVAK_TRY(validateExternalIDs("attempt receipt external", spec.external, kHardLimits.maxEffects));
  MORVAK_TRY(validateRefsOfKinds("attempt receipt evidence", spec.evidence, kHardLimits.maxChecks, kObservationKind));
  return validateHumanText("attempt receipt reason", spec.reason);
}

Status StageResult::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateDigest("stage result run", spec.run));
  MORVAK_TRY(validateDigest("stage result plan", spec.plan));
  MORVAK_TRY(validateStageReference("stage result stage", spec.stage));
  MORVAK_TRY(validateDigest("stage result inputDigest", spec.inputDigest));
  // A narrower set than the receipt's: retryable, blocked, refused and unknown can end an attempt
  // but not a stage.
  MORVAK_TRY(validateEnum("stage result outcome", spec.outcome, kStageResultOutcomes));
  MORVAK_TRY(validateOutputs("stage result outputs", spec.outputs));
  // An empty list of attempts passes, so a result can rest on its observations alone.
  MORVAK_TRY(
      validateRefsOfKinds("stage result attempts", spec.attempts, kHardLimits.maxChecks, {"AttemptReceipt"}));
  MORVAK_TRY(
      validateRefsOfKinds("stage result observations", spec.observations, kHardLimits.maxChecks, kObservationKind));
  // Comes after the list rules, so a null list is reported as null. A skipped stage is not exempt.
  if (spec.observations.empty()) {
    return Failf("stage result %q accepts outcome %q with no independent observation", spec.stage, spec.outcome);
  }
  if (spec.outcome == "skipped" && !spec.outputs.empty()) {
    return Failf("skipped stage result %q cannot publish outputs", spec.stage);
  }
  return {};
}

Status StageAcceptance::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateDigest("stage acceptance run", spec.run));
  MORVAK_TRY(validateDigest("stage acceptance plan", spec.plan));
  MORVAK_TRY(validateStageReference("stage acceptance stage", spec.stage));
  // Judged by form only; that it equals the digest in the accepted result is not tested here.
  MORVAK_TRY(validateDigest("stage acceptance inputDigest", spec.inputDigest));
  return validateDigest("stage acceptance result", spec.result);
}

Status CompletionReceipt::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateDigest("completion receipt run", spec.run));
  MORVAK_TRY(validateDigest("completion receipt plan", spec.plan));
  MORVAK_TRY(validateRefsOfKinds("completion receipt acceptances", spec.acceptances, kHardLimits.maxStages,
                                 {"StageAcceptance"}));
  MORVAK_TRY(validateRefsOfKinds("completion receipt observations", spec.observations, kHardLimits.maxChecks,
                                 kObservationKind));
  MORVAK_TRY(validateRefsOfKinds("completion receipt manifests", spec.manifests, kHardLimits.maxComponents,
                                 {"ReleaseManifest"}));
  // Both lists are needed and share one message. Manifests may be empty, as a run need not release
  // anything.
  if (spec.acceptances.empty() || spec.observations.empty()) {
    return Failf("completion receipt requires accepted terminal results and fresh observations");
  }
  return {};
}

Status validateArtifactIDs(std::string_view label, const json::List<ArtifactID>& artifacts) {
  // A null list is refused while an empty one passes; a caller that needs at least one artifact
  // tests that itself, as ReleaseManifest does.
  if (artifacts.is_null()) return Failf("%s must be an explicit array", label);
  // The count is tested before the elements, so an oversized list is refused without looking at
  // its entries.
  if (static_cast<std::int64_t>(artifacts.size()) > kHardLimits.maxOutputs) {
    return Failf("%s has %d artifacts, limit %d", label, artifacts.size(), kHardLimits.maxOutputs);
  }
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    const ArtifactID& a = artifacts[i];
    // Gives paths such as list[0].slot.stage, which lead straight to the faulty entry.
    const std::string element = Sprintf("%s[%d]", label, i);
    MORVAK_TRY(validateOutputSlotRef(element + ".slot", a.slot.stage, a.slot.output));
    MORVAK_TRY(validateIdentifier(element + ".kind", a.kind));
    if (!validLiteral(kTypeDigest, a.digest)) {
      return Failf("%s.digest is not a canonical sha256: artifact digest", element);
    }
  }
  // Strictly ascending keys also rule out a slot named twice. Kind and digest are not part of the
  // key, so two slots may carry the same digest.
  return requireAscending(label, artifacts.size(), [&](std::size_t i) {
    std::string key = artifacts[i].slot.stage;
    // The NUL sorts below the characters of a stage name, so api/build with output zip comes
    // before api/build-x with output image. Joined without it, the z would be compared with the
    // hyphen and the order would turn round.
    key.push_back('\0');
    key += artifacts[i].slot.output;
    return key;
  });
}

Status ReleaseManifest::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateIdentifier("release manifest component", spec.component));
  MORVAK_TRY(validateCoordinate("release manifest coordinate", spec.coordinate));
  MORVAK_TRY(validateDigest("release manifest admission", spec.admission));
  MORVAK_TRY(validateDigest("release manifest plan", spec.plan));
  MORVAK_TRY(validateGitObject("release manifest sourceTree", spec.sourceTree));
  MORVAK_TRY(validateArtifactIDs("release manifest artifacts", spec.artifacts));
  MORVAK_TRY(validateRefsOfKinds("release manifest evidence", spec.evidence, kHardLimits.maxChecks,
                                 {"Observation", "StageAcceptance"}));
  // Tested last, so a bad reference in the evidence is reported even when there are no artifacts.
  if (spec.artifacts.empty() || spec.evidence.empty()) {
    return Failf("release manifest %q binds no artifact digest or no evidence", spec.component);
  }
  return {};
}

// Names the same fifteen types as MORVAK_JSON_EXTERN in the header; a type added to one list
// belongs in the other too.
MORVAK_JSON_INSTANTIATE(DeliveryRunSpec, DeliveryRun, StageTicketSpec, StageTicket, AttemptReceiptSpec,
                        AttemptReceipt, StageResultSpec, StageResult, StageAcceptanceSpec, StageAcceptance,
                        CompletionReceiptSpec, CompletionReceipt, ArtifactID, ReleaseManifestSpec, ReleaseManifest)

}  // namespace morvak::delivery
