/*
 * Judges observation records and moves drafts and observer answers between bytes and typed
 * records. Both decoders keep one order: the raw length is checked, the strict reader parses the
 * text, and only then do the record rules run on the typed result. The encoder judges its two
 * inputs before it counts or writes anything, so a broken rule is reported ahead of an excessive
 * size.
 */
#include "delivery/ledger/observation.h"

#include "delivery/declarations/stage.h"
#include "delivery/json/canonical.h"
#include "delivery/json/strict.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {

Status Observation::validateRecord() const {
  // The first broken rule is returned and the rest are not run, so the order of these lines
  // decides which message a record with several faults gets; the tests pin some of that order.
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateIdentifier("observation observer", spec.observer));
  MORVAK_TRY(validateResource("observation resource", spec.resource));
  MORVAK_TRY(validateIdentifier("observation check", spec.check));
  MORVAK_TRY(validateTypedValue("observation value", false, spec.value));
  MORVAK_TRY(validateEnum("observation freshness", spec.freshness, kFreshnessWords));
  MORVAK_TRY(validateObservedAt("observation observedAt", spec.observedAt));
  return validateDigest("observation evidence", spec.evidence);
}

Status CheckObservationDraftSize(std::int64_t size) {
  return CheckDocumentBound("observation draft", size, kMaxObservationDocumentBytes);
}

Result<Observation> DecodeObservationDraft(std::string_view data) {
  // Refused on length alone, so the strict reader is handed at most 1048576 bytes.
  MORVAK_TRY(CheckObservationDraftSize(static_cast<std::int64_t>(data.size())));
  auto observation = strictDecode<Observation>(data);
  if (!observation) return Failf("decoding observation: %w", observation.error());
  MORVAK_TRY(observation->validateRecord());
  return observation;
}

Result<std::string> EncodeObserverAnswer(const Observation& observation, const Attestation& attestation) {
  MORVAK_TRY(observation.validateRecord());
  MORVAK_TRY(attestation.validate());
  const ObserverAnswer answer{std::string(kObserverProtocol), std::string(ObserverAnswer::kKind), observation, attestation};
  // The limit is the one DecodeObserverAnswer applies, so an answer encoded here is not too long
  // to be read back.
  if (auto size = canonicalJSONSize(answer, kMaxObservationDocumentBytes); !size) {
    return Failf("observer answer exceeds its semantic record bound: %w", size.error());
  }
  return canonicalJSON(answer);
}

Status CheckObserverAnswerSize(std::int64_t size) {
  return CheckDocumentSize("observer answer", size, kMaxObservationDocumentBytes);
}

Result<ObserverAnswer> DecodeObserverAnswer(std::string_view data) {
  MORVAK_TRY(CheckObserverAnswerSize(static_cast<std::int64_t>(data.size())));
  auto answer = strictDecode<ObserverAnswer>(data);
  if (!answer) return Failf("decoding observer answer: %w", answer.error());
  if (answer->protocol != kObserverProtocol) {
    return Failf("observer answer speaks %q, this build speaks %s", answer->protocol, kObserverProtocol);
  }
  if (answer->kind != ObserverAnswer::kKind) {
    return refuseUnsupported("observer answer kind", answer->kind, ObserverAnswer::kKind);
  }
  MORVAK_TRY(answer->observation.validateRecord());
  MORVAK_TRY(answer->attestation.validate());
  return answer;
}

MORVAK_JSON_INSTANTIATE(ObservationSpec, Observation, ObserverAnswer)

}  // namespace morvak::delivery
