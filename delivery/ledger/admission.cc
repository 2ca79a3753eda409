/*
 * Checks admission, settlement and recovery records against their rules and returns the first rule
 * broken as a Status. A record's validateRecord starts with the envelope, then judges members one
 * by one, and only then compares members with each other, so a comparison works on values already
 * known to be well formed. Shared pieces, such as the reference lists, the merge proof and the
 * recovery shape, are split out and called at fixed points. No state is kept between calls.
 * Reordering checks changes which message a record with several faults gets.
 */
#include "delivery/ledger/admission.h"

#include <vector>

#include "delivery/declarations/project.h"
#include "delivery/ledger/record_list_internal.h"
#include "delivery/ledger/state_chain.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// The vector is built on first use and lives to the end of the program, so the reference returned
// stays valid for callers.
const std::vector<std::string_view>& manifestKinds() {
  static const std::vector<std::string_view> kinds = {"ReleaseManifest"};
  return kinds;
}

const std::vector<std::string_view>& observationKinds() {
  static const std::vector<std::string_view> kinds = {"Observation"};
  return kinds;
}

// Count, identities and order are judged before the kinds, so a misordered list that also holds
// another kind reports its order. The limit is the component limit, 1024, since manifests go by
// component.
Status validateManifestRefs(std::string_view label, const json::List<RecordRef>& refs) {
  MORVAK_TRY(validateRecordRefs(label, refs, kHardLimits.maxComponents));
  return requireRefKinds(label, refs, manifestKinds());
}

// Works like the manifest check but under the check limit: 256 observations pass and 257 are
// refused.
Status validateObservationRefs(std::string_view label, const json::List<RecordRef>& refs) {
  MORVAK_TRY(validateRecordRefs(label, refs, kHardLimits.maxChecks));
  return requireRefKinds(label, refs, observationKinds());
}

}  // namespace

Status validateMergeProof(const MergeProof& m) {
  MORVAK_TRY(validateRepositoryName("admission merge repository", m.repository));
  // Tested apart from validateEnum because the refusal reads differently: "is unsupported
  // (accepted: main)" instead of "is not one of".
  if (!oneOf(m.protectedRef, kProtectedRefs)) {
    return refuseUnsupported("admission merge protectedRef", m.protectedRef, kProtectedRefs);
  }
  MORVAK_TRY(validatePullRequest("admission merge pullRequest", m.pullRequest));
  MORVAK_TRY(validateEnum("admission merge strategy", m.strategy, kMergeStrategies));
  MORVAK_TRY(validateGitObject("admission merge baseCommit", m.baseCommit));
  MORVAK_TRY(validateGitObject("admission merge headCommit", m.headCommit));
  MORVAK_TRY(validateGitObject("admission merge resultCommit", m.resultCommit));
  MORVAK_TRY(validateGitObject("admission merge resultTree", m.resultTree));
  // Runs after all four object IDs have passed, so both sides are well formed. Only a fast-forward
  // is bound this way; a merge-commit whose result equals the head still passes.
  if (m.strategy == "fast-forward" && m.resultCommit != m.headCommit) {
    return Failf("fast-forward merge result %s is not reviewed head %s", m.resultCommit, m.headCommit);
  }
  MORVAK_TRY(validateDigest("admission merge plan", m.plan));
  MORVAK_TRY(validateIdentifier("admission merge author", m.author));
  return validateIdentifier("admission merge merger", m.merger);
}

Status validateAllocations(std::string_view label, const json::List<CoordinateAllocation>& allocations) {
  // The first lambda judges one element under its own label, such as "label[1]"; the second gives
  // the key that must strictly ascend, which also refuses two allocations of one component.
  return validateList(
      label, allocations, kHardLimits.maxComponents, "%s has %d allocations, limit %d",
      [](std::string_view l, const CoordinateAllocation& a) -> Status {
        MORVAK_TRY(validateIdentifier(memberLabel(l, "component"), a.component));
        MORVAK_TRY(validateIdentifier(memberLabel(l, "policy"), a.policy));
        MORVAK_TRY(validateCoordinate(memberLabel(l, "from"), a.from));
        MORVAK_TRY(validateCoordinate(memberLabel(l, "to"), a.to));
        if (a.from == a.to) return Failf("%s allocates %q to its own prior coordinate", l, a.to);
        return {};
      },
      [](const CoordinateAllocation& a) { return std::string_view(a.component); });
}

Status Admission::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  const AdmissionSpec& s = spec;
  MORVAK_TRY(validateIdentifier("admission scope", s.scope));
  MORVAK_TRY(validateDigest("admission plan", s.plan));
  MORVAK_TRY(validateDigest("admission priorState", s.priorState));
  MORVAK_TRY(validateDigest("admission snapshot", s.snapshot));
  MORVAK_TRY(validateMergeProof(s.merge));
  // Both plans are valid digests by now, so a mismatch means two different plans rather than one
  // malformed value.
  if (s.merge.plan != s.plan) {
    return Failf("admission merge commitment %s is not admitted plan %s", s.merge.plan, s.plan);
  }
  MORVAK_TRY(validateAllocations("admission allocations", s.allocations));
  // The rule runs one way: an effectful admission may have no allocations and no policy change. A
  // malformed allocation is reported before this.
  if (!s.effectful && (!s.allocations.empty() || s.policyChange)) {
    return Failf("admission is no-effect but allocates coordinates or changes policy");
  }
  return {};
}

Status Settlement::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  const SettlementSpec& s = spec;
  MORVAK_TRY(validateIdentifier("settlement scope", s.scope));
  MORVAK_TRY(validateDigest("settlement admission", s.admission));
  // Must come before the branch on "applied" below: with only two outcomes admitted, everything
  // that falls past that branch is "recovered".
  MORVAK_TRY(validateEnum("settlement outcome", s.outcome, kSettlementOutcomes));
  MORVAK_TRY(validateDigest("settlement snapshot", s.snapshot));
  MORVAK_TRY(validateGitObject("settlement settledSource", s.settledSource));
  MORVAK_TRY(validateManifestRefs("settlement manifests", s.manifests));
  MORVAK_TRY(validateObservationRefs("settlement observations", s.observations));
  MORVAK_TRY(validateDebtItems("settlement debt", s.debt));
  if (s.outcome == "applied") {
    MORVAK_TRY(validateDigest("settlement completion", s.completion));
    // Only the literal "none" counts as absent, so an empty recovery is refused too.
    if (s.recovery != "none") return Failf("applied settlement carries recovery %q", s.recovery);
    return validateOptionalDigest("settlement activatesPolicy", s.activatesPolicy);
  }
  // The recovered half mirrors the applied one: recovery must now be a digest, while completion
  // and activatesPolicy must be exactly "none".
  MORVAK_TRY(validateDigest("settlement recovery", s.recovery));
  if (s.completion != "none") return Failf("recovered settlement carries completion %q", s.completion);
  if (s.activatesPolicy != "none") return Failf("recovered settlement cannot activate policy %q", s.activatesPolicy);
  return {};
}

Status validateRecoveryVerbShape(const RecoveryRecordSpec& s) {
  // Judged before any verb's own rule, so acknowledge-source with both a successor and an
  // admission reports the successor.
  if (s.successor != "none" && s.verb != "supersede") {
    return Failf("recovery verb %q cannot name successor %s", s.verb, s.successor);
  }
  if (s.verb == "supersede") {
    // The member check allowed "none" here; superseding needs a real digest.
    MORVAK_TRY(validateDigest("recovery successor", s.successor));
    if (!s.manifests.empty()) return Failf("supersede cannot bind a release manifest");
  } else if (s.verb == "import-effects") {
    if (s.manifests.empty() || s.observations.empty()) {
      return Failf("import-effects requires observed manifests and observations");
    }
  } else if (s.verb == "refuse-effects") {
    if (!s.manifests.empty()) return Failf("refuse-effects cannot bind a release manifest");
  } else if (s.verb == "settle-partial") {
    // Comparing with "none" is enough because validateRecord has already limited admission to
    // "none" or a digest.
    if (s.admission == "none") return Failf("settle-partial requires the admitted run it terminates");
  } else if (s.verb == "acknowledge-source") {
    if (s.admission != "none" || !s.manifests.empty() || !s.debt.empty()) {
      return Failf("acknowledge-source must prove no admission, manifest, or debt");
    }
  }
  return {};
}

Status RecoveryRecord::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  const RecoveryRecordSpec& s = spec;
  MORVAK_TRY(validateIdentifier("recovery scope", s.scope));
  MORVAK_TRY(validateEnum("recovery verb", s.verb, kRecoveryVerbs));
  MORVAK_TRY(validateDigest("recovery priorState", s.priorState));
  MORVAK_TRY(validateOptionalDigest("recovery admission", s.admission));
  // The empty reason is one of the five, so the listed values begin ", ".
  MORVAK_TRY(validateEnum("recovery reason", s.reason, kRecoveryReasons));
  MORVAK_TRY(validateOptionalDigest("recovery incident", s.incident));
  MORVAK_TRY(validateIdentifier("recovery operator", s.operator_));
  MORVAK_TRY(validateGitObject("recovery source", s.source));
  // Observations are judged before manifests, the reverse of a settlement, so a record with both
  // lists null reports observations.
  MORVAK_TRY(validateObservationRefs("recovery observations", s.observations));
  MORVAK_TRY(validateManifestRefs("recovery manifests", s.manifests));
  MORVAK_TRY(validateOptionalDigest("recovery successor", s.successor));
  MORVAK_TRY(validateDebtItems("recovery debt", s.debt));
  return validateRecoveryVerbShape(s);
}

// Names the same eight types as MORVAK_JSON_EXTERN in the header; keep the two lists in step.
MORVAK_JSON_INSTANTIATE(MergeProof, CoordinateAllocation, AdmissionSpec, Admission, SettlementSpec, Settlement,
                        RecoveryRecordSpec, RecoveryRecord)

}  // namespace morvak::delivery
