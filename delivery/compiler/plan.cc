#include "delivery/compiler/plan.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/project.h"
#include "delivery/json/canonical.h"
#include "delivery/json/strict.h"
#include "delivery/records/validate.h"
#include "platform/format.h"
#include "platform/unicode.h"

namespace morvak::delivery {

Status CheckCompileInputSize(std::int64_t size) {
  return CheckDocumentBound("compile input", size, kMaxCompileInputBytes);
}

// The size is judged before any parsing, so an oversized document costs no decoding. The version
// is compared before the kind, and a document wrong in both is refused for its version.
Result<CompileInput> DecodeCompileInput(std::string_view data) {
  MORVAK_TRY(CheckCompileInputSize(static_cast<std::int64_t>(data.size())));
  CompileInput input;
  if (auto s = strictUnmarshalJSON(data, &input); !s) return Failf("decoding compile input: %w", s.error());
  if (input.apiVersion != kSchemaVersion) {
    return refuseUnsupported("compile input apiVersion", input.apiVersion, kSchemaVersion);
  }
  if (input.kind != CompileInput::kKind) return refuseUnsupported("compile input kind", input.kind, CompileInput::kKind);
  return input;
}

// The order is built over pointers into the caller's list, which must stay unchanged until the
// copies are made. std::sort gives no fixed order to equal paths; validateInput refuses repeated
// paths, so an input that passed it has no such ties.
json::List<Change> canonicalChanges(const json::List<Change>& changes) {
  // Ordered through pointers, so each change is copied once and never
  // swapped by value.
  std::vector<const Change*> order;
  order.reserve(changes.size());
  for (const Change& c : changes) order.push_back(&c);
  const auto byPath = [](const Change* a, const Change* b) { return a->path < b->path; };
  // A list already in order costs one linear pass and no sort.
  if (!std::is_sorted(order.begin(), order.end(), byPath)) std::sort(order.begin(), order.end(), byPath);
  // Starting from Empty keeps the result a present list even if there is nothing to copy.
  json::List<Change> out = json::List<Change>::Empty();
  out.reserve(order.size());
  for (const Change* c : order) out.push_back(*c);
  return out;
}

namespace {

// The base and head catalogs and the prior state are each at most this many
// canonical bytes, whatever the whole input's size.
constexpr std::int64_t kMaxInputPartBytes = 1048576;

// Gives sizes as signed 64-bit numbers, the type of the limits they are compared with, so no
// comparison mixes signed and unsigned values.
template <class L>
std::int64_t countOf(const L& list) {
  return static_cast<std::int64_t>(list.size());
}

// Measures the canonical form of one part against its own bound. Three parts at the full 1048576
// bytes make 3145728, which leaves 5242880 of the 8388608 allowed for the whole input to the
// subject, changes, files and the rest.
template <class T>
Status withinPartBound(std::string_view what, const T& value) {
  if (auto size = canonicalJSONSize(value, kMaxInputPartBytes); !size) {
    return Failf("%s exceeds its semantic record bound: %w", what, size.error());
  }
  return {};
}

// Draws one owner's stages from the catalog's shared stage budget, then holds
// each of them to the per-stage collection bounds.
Status chargeStages(const Limits& limits, std::string_view label, std::string_view owner,
                    const json::List<StageSpec>& stages, std::int64_t& counter) {
  // Compares with what is left of the budget before adding, so the counter never passes the limit.
  // With a limit of 10 and 7 already used, 3 more stages fit, while 4 are refused because 10 - 7
  // is less than 4.
  if (limits.maxStages - counter < countOf(stages)) {
    return Failf("%s catalog stages, limit %d, exceeded at %q", label, limits.maxStages, owner);
  }
  counter += countOf(stages);
  for (const StageSpec& s : stages) {
    // Predicates and postconditions share one bound: with maxChecks at 5, three of each make 6 and
    // are refused. The other lists are held to their bounds singly.
    const bool over = countOf(s.needs) > limits.maxFanOut || countOf(s.inputs) > limits.maxInputs ||
                      countOf(s.locks) > limits.maxLocks || countOf(s.effects) > limits.maxEffects ||
                      countOf(s.predicates) + countOf(s.postconditions) > limits.maxChecks ||
                      countOf(s.resolvesDebt) > limits.maxDebt;
    if (over) return Failf("%s catalog stage %s/%s exceeds an active collection bound", label, owner, s.id);
  }
  return {};
}

bool regularMode(std::string_view mode) { return oneOf(mode, kRegularFileModes); }

// Judges mode, blob and content of one projection file; its path is left to validateInput, which
// also looks for repeats.
Status validateFile(std::string_view label, const FileState& file) {
  if (!oneOf(file.mode, kProjectionModes)) return Failf("%s.mode %q is not regular 100644", label, file.mode);
  MORVAK_TRY(validateGitObject(std::string(label) + ".blob", file.blob));
  // The length is counted in bytes, not characters, and exactly kMaxFileContentBytes still fits.
  // NUL needs its own search because it is valid UTF-8.
  const bool fits = countOf(file.content) <= kMaxFileContentBytes && unicode::ValidUtf8(file.content) &&
                    file.content.find('\0') == std::string::npos;
  if (!fits) return Failf("%s.content is too large, invalid UTF-8, or contains NUL", label);
  return {};
}

}  // namespace

// Checks each member's form first and compares the two trees last, so the mismatch message is only
// built from object ids that have passed validation.
Status validateSubject(const Subject& subject) {
  MORVAK_TRY(validateRepositoryName("subject repository", subject.repository));
  MORVAK_TRY(validateIdentifier("subject scope", subject.scope));
  MORVAK_TRY(validateProtectedRef("subject protectedRef", subject.protectedRef));
  MORVAK_TRY(validatePullRequest("subject pullRequest", subject.pullRequest));
  // Object ids in ascending order of member name.
  MORVAK_TRY(validateGitObject("subject baseCommit", subject.baseCommit));
  MORVAK_TRY(validateGitObject("subject baseTree", subject.baseTree));
  MORVAK_TRY(validateGitObject("subject headCommit", subject.headCommit));
  MORVAK_TRY(validateGitObject("subject headTree", subject.headTree));
  MORVAK_TRY(validateGitObject("subject resultTree", subject.resultTree));
  // The tree that results must be the very tree that was reviewed, so a merge that would produce
  // different content is refused.
  if (subject.resultTree != subject.headTree) {
    return Failf("subject result tree %s differs from reviewed head tree %s", subject.resultTree, subject.headTree);
  }
  return {};
}

// Works from the status: it selects the sides that must exist, and the members are then held to
// that shape before their values are judged.
Status validateChange(std::string_view label, const Change& change) {
  const std::string l(label);
  MORVAK_TRY(validateRepositoryPath(l + ".path", change.path));
  const auto shape = std::find_if(std::begin(kChangeShapes), std::end(kChangeShapes),
                                  [&](const ChangeShape& s) { return s.status == change.status; });
  // Only added, deleted and modified are known, so a rename has to arrive as one deleted path and
  // one added path.
  if (shape == std::end(kChangeShapes)) {
    return Failf("%s status %q is unsupported%s; adapters must disable rename detection", label, change.status,
                 AcceptedWords(kChangeStatuses));
  }
  // Each comparison demands that a member is empty exactly when its side does not exist. For an
  // added file the before flag is false, so an empty beforeMode passes (true differs from false)
  // and a filled one fails.
  const bool shaped = change.beforeMode.empty() != shape->before && change.beforeBlob.empty() != shape->before &&
                      change.afterMode.empty() != shape->after && change.afterBlob.empty() != shape->after;
  if (!shaped) return Failf("%s %s shape is invalid", label, change.status);
  // The after side first, for modes and then for blobs.
  if (!change.afterMode.empty() && !regularMode(change.afterMode)) {
    return Failf("%s.%s %q is not a regular file mode", label, "afterMode", change.afterMode);
  }
  if (!change.beforeMode.empty() && !regularMode(change.beforeMode)) {
    return Failf("%s.%s %q is not a regular file mode", label, "beforeMode", change.beforeMode);
  }
  // After the shape check an empty blob can only belong to a side that does not exist, so skipping
  // it hides no missing value.
  if (!change.afterBlob.empty()) MORVAK_TRY(validateGitObject(l + ".afterBlob", change.afterBlob));
  if (!change.beforeBlob.empty()) MORVAK_TRY(validateGitObject(l + ".beforeBlob", change.beforeBlob));
  return {};
}

// Counts only and leaves the meaning of the entries to validateCatalog. The label tells the base
// catalog from the head catalog in every message.
Status validateCatalogBounds(const Limits& limits, std::string_view label, const Catalog& catalog) {
  const CatalogSpec& spec = catalog.spec;
  if (countOf(spec.components) > limits.maxComponents) {
    return Failf("%s catalog has %d components, limit %d", label, countOf(spec.components), limits.maxComponents);
  }
  if (countOf(spec.dependencies) > limits.maxDependencies) {
    return Failf("%s catalog has %d dependencies, limit %d", label, countOf(spec.dependencies),
                 limits.maxDependencies);
  }
  // Neither collection has a limit of its own; each is held separately to the component limit.
  if (countOf(spec.bootstrapGroups) > limits.maxComponents || countOf(spec.retirements) > limits.maxComponents) {
    return Failf("%s catalog bootstrap or retirement collection exceeds component limit %d", label,
                 limits.maxComponents);
  }
  // Components and retirements share one stage budget per catalog.
  std::int64_t stages = 0;
  // The prefix count of a component is judged before its stages are charged, so a component that
  // breaks both rules is reported for its prefixes.
  for (const ComponentSpec& c : spec.components) {
    if (countOf(c.owns) > limits.maxFanOut) {
      return Failf("%s catalog component %q owns %d prefixes, limit %d", label, c.id, countOf(c.owns),
                   limits.maxFanOut);
    }
    MORVAK_TRY(chargeStages(limits, label, c.id, c.stages, stages));
  }
  // The counter continues from the components. If they used 8 stages of a limit of 10, all
  // retirements together may add 2.
  for (const RetirementSpec& r : spec.retirements) MORVAK_TRY(chargeStages(limits, label, r.component, r.stages, stages));
  return {};
}

// Uses the same labels as validateInput, so a base catalog refused here gets the same message it
// would get there.
Status validateBaseCatalogBounds(const Limits& limits, const Catalog& base) {
  MORVAK_TRY(withinPartBound("base catalog", base));
  return validateCatalogBounds(limits, "base", base);
}

// Runs from cheap to costly: envelope, canonical sizes, collection counts, the full catalog and
// state rules, agreement between the parts, and finally each change and file. Moving a check
// changes which failure is reported for an input with several.
Status validateInput(const Limits& limits, const CompileInput& input) {
  if (input.apiVersion != kSchemaVersion) {
    return refuseUnsupported("compile input apiVersion", input.apiVersion, kSchemaVersion);
  }
  if (input.kind != CompileInput::kKind) return refuseUnsupported("compile input kind", input.kind, CompileInput::kKind);
  // The document's size was judged as read; this measures the canonical form, which can differ in
  // length because of spacing or escapes.
  if (auto size = canonicalJSONSize(input, kMaxCompileInputBytes); !size) {
    return Failf("compile input exceeds its semantic record bound: %w", size.error());
  }
  const CompileInputSpec& spec = input.spec;
  MORVAK_TRY(withinPartBound("base catalog", spec.base));
  MORVAK_TRY(withinPartBound("head catalog", spec.head));
  MORVAK_TRY(withinPartBound("prior state", spec.prior));
  MORVAK_TRY(validateSubject(spec.subject));
  // A null list is not the same as an empty one: a change that touches no files must say so with
  // an empty array.
  if (spec.changes.is_null() || spec.files.is_null()) {
    return Failf("compile input change and file arrays must be explicit");
  }
  if (countOf(spec.changes) > limits.maxChanges) {
    return Failf("compile input has %d changes, limit %d", countOf(spec.changes), limits.maxChanges);
  }
  // The counts come before validateCatalog below, so the full catalog rules only run over
  // collections of bounded size.
  MORVAK_TRY(validateCatalogBounds(limits, "base", spec.base));
  MORVAK_TRY(validateCatalogBounds(limits, "head", spec.head));
  // Files are bounded by the components that can declare a projection.
  if (countOf(spec.files) > limits.maxComponents) {
    return Failf("compile input has %d files, limit %d", countOf(spec.files), limits.maxComponents);
  }
  const StateProjectionSpec& prior = spec.prior.spec;
  if (countOf(prior.coordinates) > limits.maxComponents) {
    return Failf("compile input has %d coordinate cursors, limit %d", countOf(prior.coordinates),
                 limits.maxComponents);
  }
  if (countOf(prior.debt) > limits.maxDebt) {
    return Failf("compile input has %d debt, limit %d", countOf(prior.debt), limits.maxDebt);
  }
  if (auto s = validateCatalog(spec.base); !s) return Failf("base catalog: %w", s.error());
  if (auto s = validateCatalog(spec.head); !s) return Failf("head catalog: %w", s.error());
  if (auto s = validateStateProjection(spec.prior); !s) return Failf("prior state: %w", s.error());
  // The prior state has to describe the same scope as the subject, and the check after this one
  // requires the reviewed base to be exactly the commit that state last admitted. A plan is
  // therefore never judged against the state of another scope or another base.
  if (prior.scope != spec.subject.scope) {
    return Failf("subject scope %q does not match prior state scope %q", spec.subject.scope, prior.scope);
  }
  if (spec.subject.baseCommit != prior.admittedSource) {
    return Failf("subject base %s is not prior admitted source %s", spec.subject.baseCommit, prior.admittedSource);
  }
  // The member is optional, but when it is present both of its digests must be valid.
  if (spec.materialization) {
    MORVAK_TRY(validateDigest("compile input materialization cycle", spec.materialization->cycle));
    MORVAK_TRY(validateDigest("compile input materialization patch", spec.materialization->patch));
  }
  // Holds views into the input's own strings instead of copies; the input is const and outlives
  // the set.
  std::unordered_set<std::string_view> paths;
  paths.reserve(spec.changes.size());
  for (std::size_t i = 0; i < spec.changes.size(); ++i) {
    const Change& change = spec.changes[i];
    // A passing change formats no label; a failing one is judged again under
    // its own.
    MORVAK_TRY(labelOnFailure([&](std::string_view l) { return validateChange(l, change); },
                              [&] { return Sprintf("changes[%d]", i); }));
    if (!paths.insert(change.path).second) return Failf("compile input repeats changed path %q", change.path);
  }
  // Emptied for reuse, so a path may stand in both lists but only once in each.
  paths.clear();
  for (std::size_t i = 0; i < spec.files.size(); ++i) {
    const FileState& file = spec.files[i];
    const std::string label = Sprintf("files[%d]", i);
    MORVAK_TRY(validateRepositoryPath(label + ".path", file.path));
    // Looks for a repeat before judging the content, so a second entry for a path is reported as a
    // repeat even if its content is also invalid.
    if (!paths.insert(file.path).second) return Failf("compile input repeats file %q", file.path);
    MORVAK_TRY(validateFile(label, file));
  }
  return {};
}

// The declared set holds the ids of the whole plan, so a stage may need one that stands later in
// the list.
Status validatePlanStage(const std::set<std::string, std::less<>>& declared, const PlanStage& stage) {
  MORVAK_TRY(validateIdentifier("delivery plan stage component", stage.component));
  MORVAK_TRY(validateIdentifier("delivery plan stage action", stage.action));
  MORVAK_TRY(validateIdentifier("delivery plan stage provider", stage.provider));
  MORVAK_TRY(validateIdentifier("delivery plan stage credentialClass", stage.credentialClass));
  MORVAK_TRY(validateIdentifier("delivery plan stage retryClass", stage.retryClass));
  MORVAK_TRY(validateExecutorDigest("delivery plan stage executor", stage.executor));
  const RecordRef& artifact = stage.executorArtifact;
  MORVAK_TRY(validateRecordRef("delivery plan stage executorArtifact", artifact.kind, artifact.identity));
  // A reference can be well formed and still name another record kind, so the kind is compared
  // separately.
  if (artifact.kind != TrustedArtifact::kKind) {
    return Failf("delivery plan stage %q executorArtifact names a %s, not a TrustedArtifact", stage.id, artifact.kind);
  }
  // Each of the nine lists may be empty but not null, so a stage states outright that it has, for
  // example, no effects.
  const bool explicitLists = !stage.needs.is_null() && !stage.inputs.is_null() && !stage.outputs.is_null() &&
                             !stage.locks.is_null() && !stage.permissions.is_null() && !stage.effects.is_null() &&
                             !stage.predicates.is_null() && !stage.postconditions.is_null() &&
                             !stage.resolvesDebt.is_null();
  if (!explicitLists) return Failf("delivery plan stage %q collections must be explicit arrays", stage.id);
  for (const std::string& need : stage.needs) {
    if (!declared.contains(need)) {
      return Failf("delivery plan stage %q needs %q, which the plan does not declare", stage.id, need);
    }
    // Reached because a stage's own id is in the declared set, so the test above does not catch
    // it.
    if (need == stage.id) return Failf("delivery plan stage %q depends on itself", stage.id);
  }
  // Carries the stage id into the messages of the shared validators, which do not know the stage.
  const std::string prefix = "delivery plan stage " + stage.id;
  MORVAK_TRY(requireUnique(prefix + " locks", stage.locks, validateLock));
  for (const EffectSpec& effect : stage.effects) MORVAK_TRY(validateEffectSpec(prefix + " effect", effect));
  MORVAK_TRY(validateCheckSpecs(prefix + " predicates", stage.predicates));
  MORVAK_TRY(validateCheckSpecs(prefix + " postconditions", stage.postconditions));
  MORVAK_TRY(validatePermissionGrants(prefix + " permissions", stage.permissions));
  MORVAK_TRY(validateFieldPolicies(prefix + " outputs", stage.outputs, true));
  // Both ends of the range are allowed. PlanStage starts with a timeout of 0, so a stage that
  // never had one set is refused.
  if (stage.timeoutSeconds < 1 || stage.timeoutSeconds > kMaxTimeoutSeconds) {
    return Failf("delivery plan stage %q timeoutSeconds %d is outside 1..%d", stage.id, stage.timeoutSeconds,
                 kMaxTimeoutSeconds);
  }
  return {};
}

// Goes from the envelope and digests to the collections, then to the stages and finally to the
// claims made about the plan as a whole.
Status Plan::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateSubject(spec.subject));
  MORVAK_TRY(validateDigest("delivery plan engine", spec.engine));
  MORVAK_TRY(validateDigest("delivery plan baseCatalog", spec.baseCatalog));
  MORVAK_TRY(validateDigest("delivery plan headCatalog", spec.headCatalog));
  MORVAK_TRY(validateDigest("delivery plan activePolicy", spec.activePolicy));
  MORVAK_TRY(validateDigest("delivery plan priorState", spec.priorState));
  MORVAK_TRY(validateGeneration("delivery plan priorGeneration", spec.priorGeneration));
  // The writeback's and the blast radius's lists are taken as written.
  if (spec.changes.is_null() || spec.impact.is_null() || spec.coordinateProposals.is_null() ||
      spec.stages.is_null() || spec.debt.is_null()) {
    return Failf("delivery plan collections must be explicit arrays");
  }
  // The hard ceiling, not the active policy's: a plan read back is judged
  // without its policy.
  if (countOf(spec.stages) > kHardLimits.maxStages) {
    return Failf("delivery plan carries %d stages, limit %d", countOf(spec.stages), kHardLimits.maxStages);
  }
  // The ids are gathered in a first pass, and only then are the stages judged. A single pass would
  // refuse a stage for needing one that is declared further down.
  std::set<std::string, std::less<>> declared;
  for (const PlanStage& stage : spec.stages) {
    MORVAK_TRY(validateStageReference("delivery plan stage", stage.id));
    if (!declared.insert(stage.id).second) return Failf("delivery plan declares stage %q more than once", stage.id);
  }
  for (const PlanStage& stage : spec.stages) MORVAK_TRY(validatePlanStage(declared, stage));
  // The flag is checked in one direction only: a marked plan may have stages, but none with an
  // effect, while an unmarked plan without effects is accepted.
  if (spec.noEffect) {
    for (const PlanStage& stage : spec.stages) {
      if (!stage.effects.empty()) {
        return Failf("delivery plan is marked no-effect but stage %q declares an effect", stage.id);
      }
    }
  }
  if (spec.policyActivation) {
    MORVAK_TRY(validateOutputSlotRef("delivery plan policyActivation", spec.policyActivation->stage,
                                     spec.policyActivation->output));
  }
  return {};
}

// Names the same types in the same order as MORVAK_JSON_EXTERN in plan.h, and the two lists have
// to be changed together.
MORVAK_JSON_INSTANTIATE(Subject, Change, FileState, MaterializationState, CompileInputSpec, CompileInput,
                        StatePrecondition, ComponentImpact, CoordinateProposal, DebtDisposition, PlanStage,
                        WritebackFile, WritebackPatchSpec, WritebackPatch, PermissionUse, BlastRadius, PlanSpec, Plan)

}  // namespace morvak::delivery
