/*
 * Holds the rules a stored check must meet and assembles a new check from a compile input.
 * buildCheck orders the references, fills in the record and hands it to EncodeRecord, which
 * reports the same errors as validateRecord, so a check that breaks a rule comes back as an error
 * instead of a value. validateRecord stops at the first broken rule, which makes the order of its
 * steps part of the messages callers see.
 */
#include "delivery/ledger/check.h"

#include <string>
#include <utility>
#include <vector>

#include "delivery/json/canonical.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// The NUL keeps kind and identity apart: "a" with "bc" and "ab" with "c" give different keys. As
// the lowest byte it also sorts a kind ahead of a longer kind that starts with it.
std::string refKey(const RecordRef& ref) {
  std::string key = ref.kind;
  key.push_back('\0');
  key += ref.identity;
  return key;
}

}  // namespace

Status DeliveryCheck::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  if (spec.planRef.kind != "DeliveryPlan") {
    return Failf("delivery check planRef names a %s, not a %s", spec.planRef.kind, "DeliveryPlan");
  }
  // The digest rule is waived for one pairing, refused with exactly "none". A blocked check with
  // "none", or a refused one with "None", still fails here.
  if (!(spec.status == kCheckRefused && spec.planRef.identity == kNoPlan)) {
    MORVAK_TRY(validateDigest("delivery check planRef identity", spec.planRef.identity));
  }
  if (auto subject = validateSubject(spec.subject); !subject) {
    return Failf("delivery check subject: %w", subject.error());
  }
  MORVAK_TRY(validateDigest("delivery check engine", spec.engine));
  if (spec.schema != kSchemaVersion) {
    return Failf("delivery check schema %q is not the current APIVersion %q", spec.schema, kSchemaVersion);
  }
  // The kind must first be a registered one and then the policy kind: "Policy" fails here, while
  // "DeliveryPlan" passes and fails below.
  MORVAK_TRY(validateRecordRef("delivery check policyRef", spec.policyRef.kind, spec.policyRef.identity));
  if (spec.policyRef.kind != "DeliveryPolicy") {
    return Failf("delivery check policyRef names a %s, not a %s", spec.policyRef.kind, "DeliveryPolicy");
  }
  MORVAK_TRY(validateGeneration("delivery check stateGeneration", spec.stateGeneration));
  MORVAK_TRY(validateDigest("delivery check transition", spec.transition));
  MORVAK_TRY(validateDigest("delivery check snapshot", spec.snapshot));
  MORVAK_TRY(validateDigest("delivery check activePolicy", spec.activePolicy));
  if (spec.activePolicy != spec.policyRef.identity) {
    return Failf("delivery check activePolicy %s does not match policyRef identity %s", spec.activePolicy,
                 spec.policyRef.identity);
  }
  MORVAK_TRY(validateOptionalDigest("delivery check writebackIdentity", spec.writebackIdentity));
  // Final excludes a writeback and writeback-required demands one; blocked and refused may go
  // either way.
  if (spec.status == kCheckFinal && spec.writebackIdentity != "none") {
    return Failf("delivery check status final cannot carry a writeback identity %s", spec.writebackIdentity);
  }
  if (spec.status == kCheckWritebackRequired && spec.writebackIdentity == "none") {
    return Failf("delivery check status writeback-required requires a writeback identity");
  }
  constexpr std::string_view kRefs = "delivery check observationRefs";
  // The list rule runs first and rejects null, over-long, unsorted or repeated references, so the
  // kind rule works on an ordered list.
  MORVAK_TRY(validateRecordRefs(kRefs, spec.observationRefs, kHardLimits.maxChecks));
  MORVAK_TRY(requireRefKinds(kRefs, spec.observationRefs, {"Observation"}));
  if (!isTerminalCheckStatus(spec.status)) {
    return Failf("delivery check status %q must be one of final, blocked, refused, writeback-required", spec.status);
  }
  return {};
}

Result<DeliveryCheck> buildCheck(std::string_view engine, std::string_view snapshot, std::string_view policyIdentity,
                                 std::string_view status, const CompileInput& input, const RecordRef& planRef,
                                 std::string_view writebackIdentity, const json::List<RecordRef>& observationRefs) {
  // Sorted by the same key the ascending rule reads, so the record always
  // holds an explicit array in its canonical order.
  std::vector<std::pair<std::string, RecordRef>> keyed;
  keyed.reserve(observationRefs.size());
  for (const RecordRef& ref : observationRefs) keyed.emplace_back(refKey(ref), ref);
  // Duplicates are kept, end up side by side and are then rejected by the strictly ascending rule
  // when the record is encoded.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::List<RecordRef> refs = json::List<RecordRef>::Empty();
  refs.reserve(keyed.size());
  for (auto& [key, ref] : keyed) refs.push_back(std::move(ref));

  const StateProjectionSpec& prior = input.spec.prior.spec;
  DeliveryCheck check;
  check.apiVersion = kSchemaVersion;
  check.kind = DeliveryCheck::kKind;
  DeliveryCheckSpec& s = check.spec;
  s.planRef = planRef;
  s.subject = input.spec.subject;
  s.engine = engine;
  s.schema = kSchemaVersion;
  // policyRef comes from the argument and activePolicy from the prior state; if they differ, the
  // encoding below fails.
  s.policyRef = {"DeliveryPolicy", std::string(policyIdentity)};
  s.stateGeneration = prior.generation;
  s.transition = prior.transition;
  s.snapshot = snapshot;
  s.activePolicy = prior.activePolicy;
  s.writebackIdentity = writebackIdentity;
  s.observationRefs = std::move(refs);
  s.status = status;
  if (auto encoded = EncodeRecord(&check); !encoded) {
    return Failf("check construction is invalid: %w", encoded.error());
  }
  return check;
}

MORVAK_JSON_INSTANTIATE(DeliveryCheckSpec, DeliveryCheck)

}  // namespace morvak::delivery
