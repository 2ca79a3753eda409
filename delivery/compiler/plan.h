// The compile input (the one document that describes a reviewed change to
// the plan compiler) and the delivery plan record a compile produces, with the
// writeback patch and blast radius it carries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "delivery/declarations/action.h"
#include "delivery/declarations/catalog.h"
#include "delivery/declarations/stage.h"
#include "delivery/declarations/state.h"
#include "delivery/json/describe.h"
#include "delivery/records/limits.h"
#include "delivery/records/record.h"
#include "delivery/records/types.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// Compile inputs are 1 to this many bytes, read and canonical.
inline constexpr std::int64_t kMaxCompileInputBytes = 8388608;
// A projection file's content is at most this many bytes.
inline constexpr std::int64_t kMaxFileContentBytes = 1048576;

// Which sides of a reviewed change exist, by its status.
struct ChangeShape {
  std::string_view status;
  bool before;
  bool after;
};

inline constexpr std::array<ChangeShape, 3> kChangeShapes = {{
    {"added", false, true},
    {"deleted", true, false},
    {"modified", true, true},
}};

// The statuses of kChangeShapes, in its order.
inline constexpr auto kChangeStatuses = [] {
  std::array<std::string_view, kChangeShapes.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kChangeShapes[i].status;
  return names;
}();

// The modes of a reviewed change's sides: regular files only.
inline constexpr std::array<std::string_view, 2> kRegularFileModes = {"100644", "100755"};

// The reviewed change.
struct Subject {
  std::string repository;    // "owner/name"
  std::string scope;         // delivery scope
  std::string protectedRef;  // "main"
  std::int64_t pullRequest = 0;
  std::string baseCommit;
  std::string headCommit;
  std::string baseTree;
  std::string headTree;
  std::string resultTree;  // equals headTree

  MORVAK_JSON(Subject, repository, scope, protectedRef, pullRequest, baseCommit, headCommit, baseTree, headTree,
              resultTree)
};

// One reviewed file change; an empty member stands for a side that does not
// exist.
struct Change {
  std::string path;
  std::string status;  // "added", "deleted" or "modified"
  std::string beforeMode;
  std::string afterMode;
  std::string beforeBlob;
  std::string afterBlob;

  MORVAK_JSON(Change, path, status, beforeMode, afterMode, beforeBlob, afterBlob)
};

// The exact head state of one projection file.
struct FileState {
  std::string path;
  std::string mode;  // "100644"
  std::string blob;
  std::string content;

  MORVAK_JSON(FileState, path, mode, blob, content)
};

// The writeback cycle a materializer already applied to the pull request,
// and the identity of the patch it applied.
struct MaterializationState {
  std::string cycle;
  std::string patch;

  MORVAK_JSON(MaterializationState, cycle, patch)
};

struct CompileInputSpec {
  Subject subject;
  Catalog base;
  Catalog head;
  json::List<Change> changes;
  json::List<FileState> files;
  std::optional<MaterializationState> materialization;
  StateProjection prior;

  MORVAK_JSON(CompileInputSpec, subject, base, head, changes, files, materialization, prior)
};

struct CompileInput {
  static constexpr std::string_view kKind = "CompileInput";
  std::string apiVersion;  // "morvak/v1alpha2"
  std::string kind;        // "CompileInput"
  CompileInputSpec spec;

  MORVAK_JSON(CompileInput, apiVersion, kind, spec)
};

// Size, JSON form and envelope only; the rules are validateInput's.
Result<CompileInput> DecodeCompileInput(std::string_view data);
// DecodeCompileInput's size rule, given only a size: what it says of an input of that
// many bytes, so a file too large to read gets the same refusal.
Status CheckCompileInputSize(std::int64_t size);

// Every rule of a compile input in its fixed order, the collection bounds
// taken from limits (the compiler's active policy).
Status validateInput(const Limits& limits, const CompileInput& input);
// The collection bounds of one catalog; label is "base" or "head".
Status validateCatalogBounds(const Limits& limits, std::string_view label, const Catalog& catalog);
// What validateInput holds the base catalog to on its own: an input part's
// size bound, then its collection bounds.
Status validateBaseCatalogBounds(const Limits& limits, const Catalog& base);
Status validateSubject(const Subject& subject);
// label is "changes[<index>]".
Status validateChange(std::string_view label, const Change& change);
// A new list sorted by path; always present, even for an absent input.
json::List<Change> canonicalChanges(const json::List<Change>& changes);

// ---- The plan record and its parts ----

struct StatePrecondition {
  std::string admittedSource;
  std::string settledSource;
  std::string policyBarrier;  // "none" or a digest
  bool admissionReady = false;

  MORVAK_JSON(StatePrecondition, admittedSource, settledSource, policyBarrier, admissionReady)
};

struct ComponentImpact {
  std::string component;
  bool before = false;
  bool after = false;
  bool retired = false;
  json::NullableList<std::string> reasons;  // sorted

  MORVAK_JSON(ComponentImpact, component, before, after, retired, reasons)
};

struct CoordinateProposal {
  std::string component;
  std::string policy;  // version policy id
  std::string bump;
  std::string from;
  std::string to;
  json::NullableList<std::string> artifactSlots;

  MORVAK_JSON(CoordinateProposal, component, policy, bump, from, to, artifactSlots)
};

struct DebtDisposition {
  std::string id;
  std::string component;
  std::string action;  // "carry"
  std::string stage;   // the resolving stage; empty for "carry"

  MORVAK_JSON(DebtDisposition, id, component, action, stage)
};

struct PlanStage {
  std::string id;  // "<component>/<stage>"
  std::string component;
  std::string action;
  std::string provider;
  std::string executor;  // "sha256:<hex>"
  RecordRef executorArtifact;
  std::string credentialClass;
  json::List<std::string> needs;
  json::List<InputBinding> inputs;
  json::List<FieldPolicy> outputs;
  json::List<std::string> locks;
  json::List<PermissionGrant> permissions;
  json::List<EffectSpec> effects;
  json::List<CheckSpec> predicates;
  json::List<CheckSpec> postconditions;
  json::List<std::string> resolvesDebt;
  std::string retryClass;
  std::int64_t timeoutSeconds = 0;

  MORVAK_JSON(PlanStage, id, component, action, provider, executor, executorArtifact, credentialClass, needs, inputs,
              outputs, locks, permissions, effects, predicates, postconditions, resolvesDebt, retryClass,
              timeoutSeconds)
};

// One projection file the writeback rewrites.
struct WritebackFile {
  std::string path;
  std::string mode;
  std::string beforeBlob;
  std::string beforeDigest;  // contentDigest of the head content
  std::string afterDigest;   // contentDigest of content
  std::string content;

  MORVAK_JSON(WritebackFile, path, mode, beforeBlob, beforeDigest, afterDigest, content)
};

struct WritebackPatchSpec {
  std::string cycle;
  std::string expectedHead;
  std::string renderer;  // WritebackPatch::kRenderer
  json::NullableList<WritebackFile> writes;

  MORVAK_JSON(WritebackPatchSpec, cycle, expectedHead, renderer, writes)
};

// The same-PR writeback patch. It has a row in the kind registry, so a
// reference can name it, but it is never decoded on its own: it travels
// nested in the plan.
struct WritebackPatch {
  static constexpr std::string_view kKind = "WritebackPatch";
  // How the writes are rendered.
  static constexpr std::string_view kRenderer = "catalog-projections-v1";
  std::string apiVersion;
  std::string kind;
  WritebackPatchSpec spec;

  MORVAK_JSON(WritebackPatch, apiVersion, kind, spec)
};

struct PermissionUse {
  std::string stage;
  std::string resourcePrefix;
  json::NullableList<std::string> verbs;

  MORVAK_JSON(PermissionUse, stage, resourcePrefix, verbs)
};

struct BlastRadius {
  json::NullableList<std::string> components;
  json::NullableList<std::string> creates;
  json::NullableList<std::string> updates;
  json::NullableList<std::string> replacements;
  json::NullableList<std::string> destroys;
  json::NullableList<PermissionUse> permissions;
  std::int64_t stages = 0;
  std::int64_t allocations = 0;

  MORVAK_JSON(BlastRadius, components, creates, updates, replacements, destroys, permissions, stages, allocations)
};

struct PlanSpec {
  Subject subject;
  std::string engine;
  std::string baseCatalog;
  std::string headCatalog;
  std::string activePolicy;
  std::string priorState;
  std::int64_t priorGeneration = 0;
  StatePrecondition statePrecondition;
  std::optional<MaterializationState> materialization;
  json::List<Change> changes;
  json::List<ComponentImpact> impact;
  json::List<CoordinateProposal> coordinateProposals;
  json::List<PlanStage> stages;
  json::List<DebtDisposition> debt;
  std::optional<OutputSlotRef> policyActivation;
  bool policyChange = false;
  bool noEffect = false;
  std::optional<WritebackPatch> writeback;
  BlastRadius blastRadius;

  MORVAK_JSON(PlanSpec, subject, engine, baseCatalog, headCatalog, activePolicy, priorState, priorGeneration,
              statePrecondition, materialization, changes, impact, coordinateProposals, stages, debt,
              policyActivation, policyChange, noEffect, writeback, blastRadius)
};

// The delivery plan, the record kind "DeliveryPlan".
struct Plan final : RecordOf<Plan> {
  static constexpr std::string_view kKind = "DeliveryPlan";
  std::string apiVersion;
  std::string kind;
  PlanSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(Plan)
};

// The rules of one stage; declared holds every stage id of the plan.
Status validatePlanStage(const std::set<std::string, std::less<>>& declared, const PlanStage& stage);

MORVAK_JSON_EXTERN(Subject, Change, FileState, MaterializationState, CompileInputSpec, CompileInput, StatePrecondition,
                   ComponentImpact, CoordinateProposal, DebtDisposition, PlanStage, WritebackFile, WritebackPatchSpec,
                   WritebackPatch, PermissionUse, BlastRadius, PlanSpec, Plan)

}  // namespace morvak::delivery
