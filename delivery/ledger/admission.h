// The decisions a scope's admission, settlement and recovery steps are made
// of: an admission admits a plan through the merge of its pull request, a
// settlement closes an admission as applied or recovered, and a recovery
// record is one operator-driven recovery of a scope. Other programs write
// them; their rules run on every encode and, since decoding re-encodes, on
// every read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/declarations/state.h"
#include "delivery/json/jsonschema.h"
#include "delivery/records/record.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// How a pull request was merged.
inline constexpr std::array<std::string_view, 3> kMergeStrategies = {"fast-forward", "merge-commit", "squash"};
// How an admission was settled.
inline constexpr std::array<std::string_view, 2> kSettlementOutcomes = {"applied", "recovered"};
// What a recovery does.
inline constexpr std::array<std::string_view, 5> kRecoveryVerbs = {"acknowledge-source", "refuse-effects",
                                                                   "import-effects", "settle-partial", "supersede"};
// Why a recovery was made; the empty reason is one of them.
inline constexpr std::array<std::string_view, 5> kRecoveryReasons = {"", "backend-loss", "signer-loss", "scope-freeze",
                                                                     "other"};

// The merge of the reviewed pull request that an admission commits to.
struct MergeProof {
  std::string repository;
  std::string protectedRef;  // "main" only
  std::int64_t pullRequest = 0;
  std::string strategy;  // "fast-forward", "merge-commit" or "squash"
  std::string baseCommit;
  std::string headCommit;    // the reviewed head
  std::string resultCommit;  // the head itself for a fast-forward
  std::string resultTree;
  std::string plan;  // the plan the merge commits to: the admission's plan
  std::string author;
  std::string merger;

  MORVAK_JSON(MergeProof, repository, protectedRef, pullRequest, strategy, baseCommit, headCommit, resultCommit,
              resultTree, plan, author, merger)
};

// One component moved by an admission from its prior coordinate to another
// under its version policy.
struct CoordinateAllocation {
  std::string component;
  std::string policy;
  std::string from;
  std::string to;

  MORVAK_JSON(CoordinateAllocation, component, policy, from, to)
};

struct AdmissionSpec {
  std::string scope;
  std::string plan;        // identity of the admitted DeliveryPlan
  std::string priorState;
  MergeProof merge;
  json::List<CoordinateAllocation> allocations;
  std::string snapshot;    // identity of the resulting StateSnapshot
  bool effectful = false;  // a no-effect admission neither allocates nor changes policy
  bool policyChange = false;

  MORVAK_JSON(AdmissionSpec, scope, plan, priorState, merge, allocations, snapshot, effectful, policyChange)
};

struct Admission final : RecordOf<Admission> {
  static constexpr std::string_view kKind = "Admission";
  std::string apiVersion;
  std::string kind;
  AdmissionSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(Admission)
};

struct SettlementSpec {
  std::string scope;
  std::string admission;  // identity of the settled Admission
  std::string outcome;    // "applied" or "recovered"
  std::string completion;  // "applied": a CompletionReceipt; "recovered": "none"
  std::string recovery;    // "applied": "none"; "recovered": a RecoveryRecord
  json::List<RecordRef> manifests;     // ReleaseManifest references
  json::List<RecordRef> observations;  // Observation references
  std::string snapshot;                // identity of the resulting StateSnapshot
  std::string settledSource;
  std::string activatesPolicy;  // "none", or for "applied" a policy digest
  json::List<DebtItem> debt;

  MORVAK_JSON(SettlementSpec, scope, admission, outcome, completion, recovery, manifests, observations, snapshot,
              settledSource, activatesPolicy, debt)
};

struct Settlement final : RecordOf<Settlement> {
  static constexpr std::string_view kKind = "Settlement";
  std::string apiVersion;
  std::string kind;
  SettlementSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(Settlement)
};

// Why a scope was recovered: "", "backend-loss", "signer-loss",
// "scope-freeze" or "other" (the empty reason is accepted).
using RecoveryReason = std::string;

struct RecoveryRecordSpec {
  std::string scope;
  // "acknowledge-source", "refuse-effects", "import-effects",
  // "settle-partial" or "supersede", each with its own shape.
  std::string verb;
  std::string priorState;
  std::string admission;  // the admission concerned, or "none"
  RecoveryReason reason;
  std::string incident;  // "none" or a digest
  std::string operator_;  // "operator" in JSON
  std::string source;
  json::List<RecordRef> observations;  // Observation references
  json::List<RecordRef> manifests;     // ReleaseManifest references
  std::string successor;               // "none" or a digest
  json::List<DebtItem> debt;

  MORVAK_JSON(RecoveryRecordSpec, scope, verb, priorState, admission, reason, incident, (operator_, "operator"),
              source, observations, manifests, successor, debt)
};

struct RecoveryRecord final : RecordOf<RecoveryRecord> {
  static constexpr std::string_view kKind = "RecoveryRecord";
  std::string apiVersion;
  std::string kind;
  RecoveryRecordSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(RecoveryRecord)
};

// Repository, protected ref, pull request, strategy, the four Git objects,
// the fast-forward rule, then plan, author and merger; the first rule broken.
// Whether the proof's plan is the admission's is the admission's rule.
Status validateMergeProof(const MergeProof& merge);

// Present, at most 1024, each element's members and a move to another
// coordinate ("label[i]..."), components strictly ascending.
Status validateAllocations(std::string_view label, const json::List<CoordinateAllocation>& allocations);

// The members each recovery verb requires beyond the member rules, in a fixed
// order; the recovery record's last rule.
Status validateRecoveryVerbShape(const RecoveryRecordSpec& spec);

MORVAK_JSON_EXTERN(MergeProof, CoordinateAllocation, AdmissionSpec, Admission, SettlementSpec, Settlement,
                   RecoveryRecordSpec, RecoveryRecord)

}  // namespace morvak::delivery
