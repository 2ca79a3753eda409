// The observation record (one signed fact an observer read from the outside
// world), the draft form an unsigned observation is handed in as, and the
// observer answer envelope that carries an observation beside its
// attestation. None of the codecs here relates the attestation to the
// observation: callers that rely on the pairing prove it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/json/jsonschema.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/types.h"
#include "platform/error.h"

namespace morvak::delivery {

// Drafts and observer answers are 1 to this many bytes.
inline constexpr std::int64_t kMaxObservationDocumentBytes = 1048576;
// The protocol an observer answer speaks instead of a schema version.
inline constexpr std::string_view kObserverProtocol = "morvak.provider/v1alpha2";

struct ObservationSpec {
  std::string observer;
  std::string resource;
  std::string check;
  TypedValue value;
  std::string freshness;   // "immutable" or "live-read"
  std::string observedAt;  // YYYY-MM-DDTHH:MM:SSZ
  std::string evidence;    // digest of the answer bytes the fact was read from

  MORVAK_JSON(ObservationSpec, observer, resource, check, value, freshness, observedAt, evidence)
};

struct Observation final : RecordOf<Observation> {
  static constexpr std::string_view kKind = "Observation";
  std::string apiVersion;
  std::string kind;
  ObservationSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(Observation)
};

struct ObserverAnswer {
  static constexpr std::string_view kKind = "ObserverAnswer";
  std::string protocol;
  std::string kind;  // "ObserverAnswer"
  Observation observation;
  Attestation attestation;

  MORVAK_JSON(ObserverAnswer, protocol, kind, observation, attestation)
};

// An unsigned observation in any layout the strict reader accepts; its
// rules are run. Empty on failure.
Result<Observation> DecodeObservationDraft(std::string_view data);
// DecodeObservationDraft's size rule, given only a size.
Status CheckObservationDraftSize(std::int64_t size);

// The canonical bytes of the answer carrying both documents, each valid;
// the size is counted before any byte is produced.
Result<std::string> EncodeObserverAnswer(const Observation& observation, const Attestation& attestation);
// An answer in any layout the strict reader accepts, protocol before kind,
// then the observation's and the attestation's own rules. Empty on failure.
Result<ObserverAnswer> DecodeObserverAnswer(std::string_view data);
// DecodeObserverAnswer's size rule, given only a size.
Status CheckObserverAnswerSize(std::int64_t size);

MORVAK_JSON_EXTERN(ObservationSpec, Observation, ObserverAnswer)

}  // namespace morvak::delivery
