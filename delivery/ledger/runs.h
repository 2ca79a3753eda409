// The records that trace one run of an admitted plan: the run itself, the
// ticket handed to a provider for each attempt at a stage, the provider's
// receipt, the controller's result and acceptance of a stage, the receipt
// that closes the run, and the manifest of the artifacts released for one
// component. Other programs write them; this one reads and proves them, so
// every rule holds on decode as well as on encode.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/json/jsonschema.h"
#include "delivery/records/record.h"
#include "delivery/records/types.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// How a provider's attempt at a stage ended.
inline constexpr std::array<std::string_view, 8> kAttemptOutcomes = {"no-op",     "changed", "repaired", "skipped",
                                                                     "retryable", "blocked", "refused",  "unknown"};
// How a stage ended, as the controller records it.
inline constexpr std::array<std::string_view, 4> kStageResultOutcomes = {"no-op", "changed", "repaired", "skipped"};

struct DeliveryRunSpec {
  std::string scope;
  std::string admission;  // Admission identity
  std::string plan;       // DeliveryPlan identity
  std::string source;     // Git object id
  json::List<std::string> stages;  // stage references, unique and ascending

  MORVAK_JSON(DeliveryRunSpec, scope, admission, plan, source, stages)
};

struct DeliveryRun final : RecordOf<DeliveryRun> {
  static constexpr std::string_view kKind = "DeliveryRun";
  std::string apiVersion;
  std::string kind;
  DeliveryRunSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(DeliveryRun)
};

// The whole authority of one attempt at one stage.
struct StageTicketSpec {
  std::string run;
  std::string plan;
  std::string stage;
  std::string operation;
  std::string controllerTerm;  // a digest, unlike an attestation's integer term
  std::int64_t attempt = 0;
  std::int64_t fence = 0;  // equals attempt
  std::string action;
  std::string provider;
  std::string executor;  // "sha256:" + digest
  RecordRef executorArtifact;  // the TrustedArtifact that pins executor
  std::string credentialClass;
  std::string sourceTree;
  json::List<TypedValue> inputs;  // secret references allowed
  std::string inputDigest;        // InputDigest of inputs, byte for byte
  json::List<PermissionGrant> permissions;
  std::string effectEnvelope;
  json::List<RecordRef> predicates;  // any registered kind
  std::int64_t timeoutSeconds = 0;

  MORVAK_JSON(StageTicketSpec, run, plan, stage, operation, controllerTerm, attempt, fence, action, provider,
              executor, executorArtifact, credentialClass, sourceTree, inputs, inputDigest, permissions,
              effectEnvelope, predicates, timeoutSeconds)
};

struct StageTicket final : RecordOf<StageTicket> {
  static constexpr std::string_view kKind = "StageTicket";
  std::string apiVersion;
  std::string kind;
  StageTicketSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(StageTicket)
};

// A provider's account of one attempt.
struct AttemptReceiptSpec {
  std::string ticket;
  std::string run;
  std::string stage;
  std::int64_t attempt = 0;
  std::string provider;
  std::string inputDigest;
  std::string outcome;
  json::List<TypedValue> outputs;
  json::List<ExternalID> external;
  json::List<RecordRef> evidence;  // Observations
  std::string reason;

  MORVAK_JSON(AttemptReceiptSpec, ticket, run, stage, attempt, provider, inputDigest, outcome, outputs, external,
              evidence, reason)
};

struct AttemptReceipt final : RecordOf<AttemptReceipt> {
  static constexpr std::string_view kKind = "AttemptReceipt";
  std::string apiVersion;
  std::string kind;
  AttemptReceiptSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(AttemptReceipt)
};

// The controller's summary of the attempts at one stage.
struct StageResultSpec {
  std::string run;
  std::string plan;
  std::string stage;
  std::string inputDigest;
  std::string outcome;
  json::List<TypedValue> outputs;  // empty when skipped
  json::List<RecordRef> attempts;  // AttemptReceipts
  json::List<RecordRef> observations;  // Observations, never empty

  MORVAK_JSON(StageResultSpec, run, plan, stage, inputDigest, outcome, outputs, attempts, observations)
};

struct StageResult final : RecordOf<StageResult> {
  static constexpr std::string_view kKind = "StageResult";
  std::string apiVersion;
  std::string kind;
  StageResultSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(StageResult)
};

struct StageAcceptanceSpec {
  std::string run;
  std::string plan;
  std::string stage;
  std::string inputDigest;
  std::string result;  // the accepted StageResult's identity

  MORVAK_JSON(StageAcceptanceSpec, run, plan, stage, inputDigest, result)
};

struct StageAcceptance final : RecordOf<StageAcceptance> {
  static constexpr std::string_view kKind = "StageAcceptance";
  std::string apiVersion;
  std::string kind;
  StageAcceptanceSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(StageAcceptance)
};

struct CompletionReceiptSpec {
  std::string run;
  std::string plan;
  json::List<RecordRef> acceptances;   // StageAcceptances, never empty
  json::List<RecordRef> observations;  // Observations, never empty
  json::List<RecordRef> manifests;     // ReleaseManifests

  MORVAK_JSON(CompletionReceiptSpec, run, plan, acceptances, observations, manifests)
};

struct CompletionReceipt final : RecordOf<CompletionReceipt> {
  static constexpr std::string_view kKind = "CompletionReceipt";
  std::string apiVersion;
  std::string kind;
  CompletionReceiptSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(CompletionReceipt)
};

// One released artifact and the stage output that produced it.
struct ArtifactID {
  OutputSlotRef slot;
  std::string kind;
  std::string digest;  // "sha256:" + digest

  MORVAK_JSON(ArtifactID, slot, kind, digest)
};

struct ReleaseManifestSpec {
  std::string component;
  std::string coordinate;
  std::string admission;
  std::string plan;
  std::string sourceTree;
  json::List<ArtifactID> artifacts;  // never empty
  json::List<RecordRef> evidence;    // Observations and StageAcceptances, never empty

  MORVAK_JSON(ReleaseManifestSpec, component, coordinate, admission, plan, sourceTree, artifacts, evidence)
};

struct ReleaseManifest final : RecordOf<ReleaseManifest> {
  static constexpr std::string_view kKind = "ReleaseManifest";
  std::string apiVersion;
  std::string kind;
  ReleaseManifestSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(ReleaseManifest)
};

// An explicit array of at most 256 artifacts, each valid, strictly ascending
// by slot stage, NUL, slot output (so one output releases one artifact). An
// empty list passes.
Status validateArtifactIDs(std::string_view label, const json::List<ArtifactID>& artifacts);

MORVAK_JSON_EXTERN(DeliveryRunSpec, DeliveryRun, StageTicketSpec, StageTicket, AttemptReceiptSpec, AttemptReceipt,
                   StageResultSpec, StageResult, StageAcceptanceSpec, StageAcceptance, CompletionReceiptSpec,
                   CompletionReceipt, ArtifactID, ReleaseManifestSpec, ReleaseManifest)

}  // namespace morvak::delivery
