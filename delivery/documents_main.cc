// morvak-documents: writes docs/documents.md, the reference of every
// document morvak reads or writes, to standard output. The member tables
// come from the structure descriptions the decoders read with, the lists of
// accepted words from the tables the validators check with; only the prose
// and the members' notes below are written by hand. A member without a note,
// a note without a member, a record kind without a document, two headings
// with one anchor and a link to no heading each fail the run (exit 1), so
// the reference cannot fall behind the code silently.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/compiler/plan.h"
#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/catalog.h"
#include "delivery/declarations/installation.h"
#include "delivery/declarations/policy.h"
#include "delivery/declarations/project.h"
#include "delivery/declarations/stage.h"
#include "delivery/declarations/state.h"
#include "delivery/declarations/version.h"
#include "delivery/json/jsonschema.h"
#include "delivery/ledger/admission.h"
#include "delivery/ledger/check.h"
#include "delivery/ledger/check_status.h"
#include "delivery/ledger/genesis.h"
#include "delivery/ledger/observation.h"
#include "delivery/ledger/observer_checks.h"
#include "delivery/ledger/runs.h"
#include "delivery/ledger/state_chain.h"
#include "delivery/records/attest.h"
#include "delivery/records/key.h"
#include "delivery/records/limits.h"
#include "delivery/records/literals.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "delivery/records/types.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// ---- The hand-written parts ----

// A member's rules and accepted values, in Markdown; {name} stands for the
// word list of that name (wordList).
struct MemberNote {
  // The name the structure's description reports, which with member forms the key a table row
  // looks its note up by. Both are views, so they must point at text that outlives the writer,
  // such as literals or the names in the limit and list tables.
  std::string_view structure;
  std::string_view member;
  // May be empty, which gives a row with an empty last cell; leaving the note out instead counts
  // as a fault. The text is expanded when its row is written, so an opening brace in it starts a
  // word list name and cannot stand for itself.
  std::string text;
};

// One second-level heading of the reference, with the structure whose tables follow it. The order
// of the entries is the order of the page. It also decides where a structure shared by several
// documents is described: the first table that reaches it claims it, unless it is itself the root
// of an entry.
struct DocumentEntry {
  std::string_view heading;
  // Called to get the root's description. Write does so twice for an entry: first to register the
  // anchor of the root's structure before anything is written, then to write the tables.
  const StructSchemaBase& (*root)();
  // The record kind, or empty for a document that is no record.
  std::string_view kind;
  std::string about;
};

struct Section {
  // The number of # signs before the heading: 2 for a main section, 3 for a rule within one.
  int level;
  std::string_view heading;
  std::string text;
};

using Words = std::span<const std::string_view>;

// The coordinate schemes' names: the reference's one use of the scheme table.
Words coordinateSchemeNames() { return kCoordinateSchemeNames; }

// The accepted words of the members, each list the one its validator checks.
std::optional<std::vector<std::string_view>> wordList(std::string_view name) {
  // Built at the first call and kept. The values are functions rather than lists, so a lookup
  // makes a fresh vector from its source at that moment, and spans over tables can share one map
  // with names computed by the ledger.
  static const std::map<std::string_view, std::function<std::vector<std::string_view>()>> lists = [] {
    std::map<std::string_view, std::function<std::vector<std::string_view>()>> m;
    const auto add = [&](std::string_view n, Words words) {
      // The span is captured by value, which copies a pointer and a length but no words: a table
      // passed to add has to live as long as this static map. As emplace keeps the first entry, a
      // second add under one name would be ignored and the first list would stay in use.
      m.emplace(n, [words] { return std::vector<std::string_view>(words.begin(), words.end()); });
    };
    add("value-types", kValueTypes);
    add("observed-types", kObservedTypes);
    add("proof-types", kProofTypes);
    add("bumps", kBumpWords);
    add("schemes", coordinateSchemeNames());
    add("freshness", kFreshnessWords);
    add("effect-kinds", kEffectKinds);
    add("expression-kinds", kValueExpressionKinds);
    add("input-bindings", kInputBindings);
    add("input-roles", kInputRoles);
    add("output-bindings", kOutputBindings);
    add("output-roles", kOutputRoles);
    add("proof-bindings", kProofBindings);
    add("authority-classes", kAuthorityClasses);
    add("unknown-changes", kUnknownChangesModes);
    add("impacts", kDependencyImpacts);
    add("projection-renderers", kProjectionRenderers);
    add("projection-modes", kProjectionModes);
    add("protected-refs", kProtectedRefs);
    add("backend-kinds", kBackendKinds);
    add("artifact-statuses", kArtifactStatuses);
    add("debt-kinds", kDebtKinds);
    add("change-statuses", kChangeStatuses);
    add("change-modes", kRegularFileModes);
    add("epoch-statuses", kEpochStatuses);
    add("transition-reasons", kTrustTransitionReasons);
    add("signer-roles", signerRoles);
    add("algorithms", kSignatureAlgorithms);
    add("transition-operations", kTransitionOperations);
    add("attempt-outcomes", kAttemptOutcomes);
    add("result-outcomes", kStageResultOutcomes);
    add("merge-strategies", kMergeStrategies);
    add("settlement-outcomes", kSettlementOutcomes);
    add("recovery-verbs", kRecoveryVerbs);
    add("recovery-reasons", kRecoveryReasons);
    add("check-statuses", terminalCheckStatuses);
    // This list and the next come from functions, so the call itself is stored and made again at
    // each lookup, instead of a span over a result that might be gone by then.
    m.emplace("record-kinds", [] {
      const Words w = ledgerKindNames();
      return std::vector<std::string_view>(w.begin(), w.end());
    });
    m.emplace("transition-record-kinds", [] { return transitionRecordKinds(); });
    return m;
  }();
  const auto found = lists.find(name);
  // No value means an unknown name, which expand reports as a fault. A known list that happens to
  // be empty is a value and expands to nothing, so the two cases must not be merged.
  if (found == lists.end()) return std::nullopt;
  return found->second();
}

std::string word(std::string_view w) { return "`" + std::string(w) + "`"; }

// The resource segments of the checks `observation observe` reads, each once,
// in the check table's order: "`a`, `b` or `c`".
std::string observedSegments() {
  std::vector<std::string> quoted;
  for (const ObserverCheck& c : kObserverChecks) {
    // Several checks may share a segment. Searching the words gathered so far keeps the first of
    // them in place, where a set would sort them and lose the table's order: segments b, a, b come
    // out as b, a.
    if (std::ranges::find(quoted, word(c.segment)) == quoted.end()) quoted.push_back(word(c.segment));
  }
  // The views point into the strings of quoted, so they are taken after the last push_back: a
  // growing vector moves its strings, and views of them could dangle. For the same reason quoted
  // has to stay alive until the joined text is made.
  const std::vector<std::string_view> words(quoted.begin(), quoted.end());
  return JoinWordsOr(words, " or ");
}

// Links to the value rules.
const std::string kId = "[identifier](#identifier)";
// This and the fragments around it link to headings that leadingSections writes, and the part
// after # must be what anchorOf makes of the heading: Repository path gives repository-path.
// Renaming a heading without its fragment makes checkLinks report the uses as links to no heading.
const std::string kCoord = "[coordinate](#coordinate)";
const std::string kPath = "[repository path](#repository-path)";
const std::string kRepo = "[repository name](#repository-name)";
const std::string kRes = "[resource](#resource)";
const std::string kRegistryRepo = "[registry repository](#registry-repository)";
const std::string kGit = "[Git object](#git-object)";
const std::string kDigest = "[digest](#digest)";
// Two words are kept apart in the notes: none where nothing is named, genesis where a chain has no
// predecessor.
const std::string kNoneOrDigest = "`none` or a [digest](#digest)";
const std::string kGenesisOrDigest = "`genesis` or a [digest](#digest)";
const std::string kExec = "[executor digest](#executor-digest)";
const std::string kStageRef = "[stage reference](#stage-reference)";
const std::string kText = "[human text](#human-text)";
const std::string kEndpoint = "[endpoint](#endpoint)";
const std::string kObservedAt = "[observed time](#observed-time)";
// Reads on as a phrase: notes add the key after it, as in by component, or let it stand alone for
// plain lists and references. The link leads to the one section that defines the order, so notes
// need not say how keys compare.
const std::string kAscending = "strictly [ascending](#ordered-lists)";
const std::string kUnique = "no two alike";

std::string count(std::int64_t low, std::int64_t high) { return std::to_string(low) + " to " + std::to_string(high); }
std::string atMost(std::int64_t high) { return "at most " + std::to_string(high); }
std::string bytes(std::int64_t n) { return std::to_string(n) + " bytes"; }
// "1 to N bytes", for the byte bound of a value rule.
std::string byteRange(std::size_t high) { return count(1, static_cast<std::int64_t>(high)) + " bytes"; }
// Puts kinds in as given, so callers bring their own backticks, or a {name} placeholder that is
// expanded later. refTo below adds the backticks and takes a single bare kind; giving it a
// placeholder would put two pairs around the words.
std::string refsTo(std::string_view kinds) { return "references to " + std::string(kinds) + " records"; }
std::string refTo(std::string_view kind) { return "a reference to a `" + std::string(kind) + "` record"; }

// The rule of a domain digest, from the form the code computes it by.
std::string domainRule(const DomainForm& form) {
  std::string fields;
  for (std::size_t i = 0; i < form.fields.size(); ++i) {
    // Before the last field the separator is a comma and then, before the others a plain comma:
    // fields a, b, c read a, b, then c, and two fields read a, then b. A form with a single field
    // gets no separator, as one is added only from the second field on.
    if (i > 0) fields += i + 1 == form.fields.size() ? ", then " : ", ";
    fields += form.fields[i];
  }
  // The tag and the fields come from the form and the shared sentence from kDomainDigestRule, so a
  // change of either reaches the notes on epochs, keys and chain steps without an edit here.
  return std::string(kDomainDigestRule) + "; the tag is `" + std::string(form.tag) + "` and the fields are, in order: " +
         fields;
}

// The store key of a scope's slot of the segment.
std::string slotKey(std::string_view segment) {
  // The angle brackets mark the parts a reader fills in, and the backticks keep Markdown from
  // taking them for HTML tags. Sixteen digits is also the width generationDigits pads to, so
  // generation 7 stands as 0000000000000007.
  return "`" + std::string(kKeyRoot) + std::string(kScopesSegment) + "/<scope>/" + std::string(segment) +
         "/<generation as 16 digits>`";
}

// Generations begin at 0, the genesis generation, while attempts in the next line begin at 1. The
// upper end of both is 9007199254740991, which is 2^53 - 1: up to there a double holds integers
// exactly, which matters for JSON readers that parse numbers as doubles.
const std::string kGeneration = "0 to " + std::to_string(kMaxSafeInteger);
const std::string kAttempt = "1 to " + std::to_string(kMaxSafeInteger);

// The envelope of a record or document type T whose kind word is T::kKind.
template <class T>
std::vector<MemberNote> envelope(std::string_view structure) {
  // The structure argument is the name of the description and need not be the kind word: the
  // catalog's structure is Catalog, while its record kind is RepositoryCatalog. The spec note is
  // empty because the type column links to the spec's own table; without the entry the table
  // writer would report a missing note.
  return {
      {structure, "apiVersion", word(kSchemaVersion)},
      {structure, "kind", word(T::kKind)},
      {structure, "spec", ""},
  };
}

// What a structure is, where a sentence helps; shown under its heading.
std::string_view structureNote(std::string_view name) {
  // Sentences for structures whose members depend on one another, which a row per member cannot
  // show well. The map is static, so the views handed out by the lookup below stay valid until the
  // program ends.
  static const std::map<std::string_view, std::string> notes = {
      {"TypedValue",
       "A named typed value. Its shape follows its type: a " + word(kTypeStringList) +
           " holds its items in `items` (`value` empty, `secret` null), a " + word(kTypeSecretRef) +
           " its reference in `secret` (`value` empty, `items` null), every other type a literal in `value` (`items` "
           "and `secret` null)."},
      {"ValueExpression",
       "A typed value: a `literal` (`value` holds the literal, `stage` and `output` empty) or an `output` of another "
       "stage (`stage` and `output` name it, `value` empty)."},
      {"FieldPolicy",
       "One typed input or output of an action. Inputs bound to `subject-head` are required immutable " +
           word(kTypeGitObject) +
           " fields of role `source`; those bound to `coordinate` are required immutable fields of role "
           "`coordinate` whose type is a coordinate scheme's name; a " +
           word(kTypeSecretRef) +
           " input has role `secret-reference` and binding `plan`; an output of role `artifact`, `policy-snapshot` "
           "or `evidence` is a required immutable " +
           word(kTypeDigest) + ". A " + word(kTypeString) + " or " + word(kTypeSecretRef) +
           " field carries `maxBytes` alone, a " + word(kTypeStringList) + " all three bounds, every other type none."},
      {"RecordRef", "The `kind` and `identity` of one record."},
      {"ProofExpectation",
       "The value an effect template expects: a `literal` (`value` holds it, `input` empty) or an `input` of the "
       "action (`input` names a required immutable non-secret input of the same type, `value` empty)."},
  };
  const auto found = notes.find(name);
  // An absent structure is normal and yields an empty view, for which structures writes no
  // sentence. The keys here are not matched against the structures in turn, so a renamed structure
  // needs its key changed by hand.
  return found == notes.end() ? std::string_view() : found->second;
}

// Gathers the members' notes into one list, document by document. Their order has no effect on the
// page: Write indexes them by structure and member, and rows follow the order of the structure's
// own members. The lists of PolicySpec that have a row in kPolicyListCeilings are left to
// policyListNotes; a note here for one of them would be the second under its key, which is a
// fault.
std::vector<MemberNote> buildNotes() {
  std::vector<MemberNote> n;
  const auto add = [&](std::vector<MemberNote> more) { n.insert(n.end(), more.begin(), more.end()); };
  // Holds the ceilings of the limits. Notes on stored records print these numbers, while notes on
  // the catalog name the policy's limit instead, since a policy may set its own value from 1 up to
  // the ceiling.
  const Limits& c = kHardLimits;

  // Project and provider lock.
  add(envelope<Project>("Project"));
  add({
      {"ProjectSpec", "repository", kRepo},
      {"ProjectSpec", "ref", "{protected-refs}"},
      {"ProjectSpec", "scope", kId + ", the delivery scope"},
  });
  add(envelope<ProviderLock>("ProviderLock"));
  // The id rule speaks of observers and actions because both share one name space with the pins: a
  // pin for a name that serves an observer and an action fixes one executor for both. The
  // ActionPolicy note on provider and the ObserverPolicy note on id state the same rule from their
  // side, so a change to it touches three texts.
  add({
      {"ProviderLockSpec", "providers", atMost(c.maxComponents) + ", ids unique, in any order"},
      {"ProviderPin", "id",
       kId + ": an observer's `id` or an action's `provider` in the policy, which share one name space (see "
             "[ActionPolicy](#actionpolicy) `provider`); unique"},
      {"ProviderPin", "artifact", kRegistryRepo},
      {"ProviderPin", "digest", kExec + ", the executor the policy runs for that provider"},
      {"ProviderPin", "protocol", word(kProviderProtocol)},
  });

  // The catalog.
  add(envelope<Catalog>("Catalog"));
  // Stage order is described in two places: needs orders stages within one component, afterStage
  // and beforeStage of a dependency order them across components. With from api, to web,
  // afterStage build and beforeStage deploy, the deploy stage of web waits for the build stage of
  // api.
  add({
      {"CatalogSpec", "components",
       "1 or more in the merged catalog (at most the policy's `maxComponents`), ids unique; one fragment may hold "
       "none, such as a fragment of dependencies alone. Fragments and records hold all four lists as arrays; the "
       "catalogs of a compile input may hold null for an empty `dependencies` or `retirements`"},
      {"CatalogSpec", "dependencies", "at most the policy's `maxDependencies`; ids unique"},
      {"CatalogSpec", "bootstrapGroups", kId + "s of the policy's bootstrap groups this catalog selects; " + kUnique},
      {"CatalogSpec", "retirements", "components no longer in `components` whose stages still run; one per component"},
      {"ComponentSpec", "id", kId + ", unique among the components"},
      {"ComponentSpec", "type", kId + "; every action the component's stages run lists it in its `componentTypes`"},
      {"ComponentSpec", "owns",
       "1 or more (at most the policy's `maxFanOut`) " + kPath + "s, " + kUnique +
           "; no two components own one path or a path below another's, and no owned path is, lies below or holds "
           "the catalog path, an authority prefix or a no-effect prefix of the policy"},
      {"ComponentSpec", "bump", "{bumps}: what a change that impacts the component itself does to its coordinate"},
      {"ComponentSpec", "versionPolicy", kId + " of one of the policy's `versionPolicies`"},
      {"ComponentSpec", "initial",
       kCoord + ", valid under the version policy's [scheme](#coordinate-schemes). A component the scope starts "
                "with starts at its genesis cursor, normally this value. A component a later change adds has no "
                "cursor: that change delivers it at `initial` raised by its `bump` (`1.0.0` with `patch`: "
                "`1.0.1`), and with `bump` `none` proposes no coordinate"},
      {"ComponentSpec", "projection",
       "null, or the file within the component's `owns` and below the policy's `materializerPaths` that holds its "
       "coordinate; no two components share one"},
      {"ComponentSpec", "stages",
       "possibly empty; ids unique within the component; the catalog's stages, retirements' included, at most the "
       "policy's `maxStages`"},
      {"ProjectionSpec", "path", kPath},
      {"ProjectionSpec", "renderer", "{projection-renderers}: the coordinate as one line"},
      {"ProjectionSpec", "mode", "{projection-modes}"},
      {"DependencySpec", "id", kId + ", unique among the dependencies (it may equal a component's)"},
      {"DependencySpec", "from", kId + " of the component depended on"},
      {"DependencySpec", "to", kId + " of the component that depends on `from`, not `from` itself"},
      {"DependencySpec", "impact",
       "{impacts}: `propagate` carries a change that impacts `from` on to `to` with this entry's `bump`; "
       "`order-only` only orders the stages"},
      {"DependencySpec", "bump", "{bumps}; `none` only with `order-only`"},
      {"DependencySpec", "afterStage", kId + " of a stage of `from`"},
      {"DependencySpec", "beforeStage",
       kId + " of a stage of `to`, which waits for `afterStage`; no two entries join the same two stages"},
      {"RetirementSpec", "component", kId + " of a component not in `components`"},
      {"RetirementSpec", "stages", "1 or more"},
      {"StageSpec", "id", kId + ", unique within its component"},
      {"StageSpec", "action", kId + " of one of the policy's `actions`"},
      {"StageSpec", "needs",
       kStageRef + "s of stages of the same component (at most the policy's `maxFanOut`), " + kUnique +
           "; a stage of another component is ordered by a dependency instead"},
      {"StageSpec", "inputs", "at most the policy's `maxInputs`; names unique"},
      {"StageSpec", "locks", kRes + "s (at most the policy's `maxLocks`), " + kUnique},
      {"StageSpec", "effects", "at most the policy's `maxEffects`; resources unique"},
      {"StageSpec", "predicates",
       "checks observed before the stage runs; with `postconditions`, at most the policy's `maxChecks`; no two of "
       "one list share observer, kind and resource"},
      {"StageSpec", "postconditions", "checks observed after the stage ran"},
      {"StageSpec", "resolvesDebt", kId + "s of debt items, " + kUnique + "; at most the policy's `maxDebt`"},
      {"InputBinding", "name", kId + ", an input of the stage's action"},
      {"InputBinding", "value", ""},
      {"ValueExpression", "kind", "{expression-kinds}"},
      {"ValueExpression", "type", "{value-types}"},
      {"ValueExpression", "value",
       "for `literal`: at most " + bytes(kMaxLiteralBytes) +
           ", a literal of `type` (see [value types](#value-types)); for `output`: empty"},
      {"ValueExpression", "stage", "for `output`: a " + kStageRef + "; for `literal`: empty"},
      {"ValueExpression", "output", "for `output`: the " + kId + " of one of that stage's outputs; else empty"},
      {"EffectSpec", "kind", "{effect-kinds}"},
      {"EffectSpec", "resource", kRes + ", under one of the action's `resourcePrefixes`"},
      {"EffectSpec", "description", kText},
      {"CheckSpec", "observer", kId + " of one of the policy's observers"},
      {"CheckSpec", "kind", kId + ", one of that observer's check kinds"},
      {"CheckSpec", "resource", kRes},
      {"CheckSpec", "freshness", "{freshness}"},
      {"CheckSpec", "expected", "the value the observation must show"},
  });

  // The policy.
  add(envelope<Policy>("Policy"));
  // Bounds of an action's lists are read with actionListCeiling under the member's own name, so
  // the name in the call has to match the member of its row: a row copied without changing both
  // would print another list's bound. Lists that may be empty use atMost; componentTypes needs an
  // entry and so uses count from 1.
  add({
      {"PolicySpec", "catalogPath",
       kPath + " of the catalog; no authority prefix, materializer path or no-effect prefix overlaps it"},
      {"PolicySpec", "unknownChanges",
       "{unknown-changes}: a change below no component's paths refuses the compile, or impacts every component"},
      {"PolicySpec", "policySnapshot",
       "the stage output that carries the next policy. A change below an authority prefix changes the policy: its "
       "plan must hold exactly this one `policy-snapshot` output and at least one stage with an effect, so a policy "
       "whose snapshot stage, and whose prefix component's stages, declare no effect can never be changed by a "
       "pull request"},
      {"PolicySpec", "limits", "every limit 1 to its ceiling"},
      {"VersionPolicySpec", "id", kId + ", unique"},
      {"VersionPolicySpec", "scheme", "{schemes} (see [coordinate schemes](#coordinate-schemes))"},
      {"AuthorityPrefix", "path", kPath},
      {"AuthorityPrefix", "class", "{authority-classes}"},
      {"AuthorityPrefix", "component",
       kId + " of a catalog component that a change below `path` impacts (with its `bump`), beside the policy "
             "snapshot's component; the path is no component's: no `owns` path may be, lie below or hold it"},
      {"PolicySnapshot", "component", kId},
      {"PolicySnapshot", "stage",
       kId + "; the catalog holds this stage, whose action declares this output. A policy-changing plan needs an "
             "effect: give this stage's action `effectKinds` and its proofs, and the stage an effect"},
      {"PolicySnapshot", "output", kId + " of a required immutable `policy-snapshot` output"},
      {"ActionPolicy", "id", kId + ", unique among the actions"},
      {"ActionPolicy", "componentTypes",
       count(1, actionListCeiling("componentTypes")) + " component types (" + kId + "s, " + kUnique +
           ") whose stages may run the action"},
      {"ActionPolicy", "provider",
       kId + " of the provider that performs it. Action providers and observer ids share one name space with one "
             "executor each: every action of one provider, and an observer of that id, name the same `executor` "
             "(`project verify` refuses a policy that binds one name to two)"},
      {"ActionPolicy", "executor", kExec + " of the executor artifact, anchored by a trusted artifact"},
      {"ActionPolicy", "credentialClass", kId},
      {"ActionPolicy", "inputs", "at most `limits.maxInputs`; names unique"},
      {"ActionPolicy", "outputs", "at most `limits.maxOutputs`; names unique"},
      {"ActionPolicy", "permissions", atMost(actionListCeiling("permissions")) + "; resource prefixes unique"},
      {"ActionPolicy", "effectKinds",
       "words of {effect-kinds}, " + kUnique + "; " + atMost(actionListCeiling("effectKinds"))},
      {"ActionPolicy", "effectPredicates",
       "templates of the checks observed before an effect; " + atMost(actionListCeiling("effectPredicates"))},
      {"ActionPolicy", "effectProofs",
       "templates of the checks that prove an effect, at least one for each of `effectKinds`; " +
           atMost(actionListCeiling("effectProofs"))},
      {"ActionPolicy", "resourcePrefixes",
       kRes + "s the action's effects lie under, " + kUnique + "; " + atMost(actionListCeiling("resourcePrefixes"))},
      {"ActionPolicy", "secretPrefixes",
       kRes + "s a secret reference may name, " + kUnique + "; present exactly when a " + word(kTypeSecretRef) +
           " input is; " + atMost(actionListCeiling("secretPrefixes"))},
      {"ActionPolicy", "lockPrefixes",
       kRes + "s the stages' locks lie under, " + kUnique + "; " + atMost(actionListCeiling("lockPrefixes"))},
      {"ActionPolicy", "observerIds",
       kId + "s of the policy's observers the action's templates select, " + kUnique + "; " +
           atMost(actionListCeiling("observerIds"))},
      {"ActionPolicy", "retryClass", kId},
      {"ActionPolicy", "timeoutSeconds", count(1, kMaxTimeoutSeconds)},
      {"ActionPolicy", "destructiveAllowed", "whether `destroy` and `replace` effects may run"},
      {"FieldPolicy", "name", kId + ", unique in its list"},
      {"FieldPolicy", "type", "{value-types}"},
      {"FieldPolicy", "binding", "inputs: {input-bindings}; outputs: {output-bindings}"},
      {"FieldPolicy", "role", "inputs: {input-roles}; outputs: {output-roles}"},
      {"FieldPolicy", "required", ""},
      {"FieldPolicy", "immutable", ""},
      {"FieldPolicy", "sensitive", "`false`: no stored field is sensitive"},
      {"FieldPolicy", "maxBytes", count(0, kMaxFieldBytes)},
      {"FieldPolicy", "maxItems", count(0, kMaxFieldItems)},
      {"FieldPolicy", "maxItemBytes", count(0, kMaxFieldBytes) + ", at most `maxBytes`"},
      {"PermissionGrant", "resourcePrefix", kRes},
      {"PermissionGrant", "verbs",
       "1 to " + std::to_string(c.maxInputs) + " " + kId + "s, " + kUnique +
           "; in a plan stage or a stage ticket also " + kAscending},
      {"EffectProof", "effectKind", "one of the action's `effectKinds`"},
      {"EffectProof", "observer", kId + " of one of the action's `observerIds`"},
      {"EffectProof", "kind",
       kId + " of one of that observer's check kinds; no two templates of a list share effect kind, observer and "
             "kind"},
      {"EffectProof", "expected", "its `type` is the observer check's `expectedType`"},
      {"ProofExpectation", "binding", "{proof-bindings}"},
      {"ProofExpectation", "type", "{proof-types}"},
      {"ProofExpectation", "value",
       "for `literal`: at most " + bytes(kMaxLiteralBytes) + ", a literal of `type`; else empty"},
      {"ProofExpectation", "input", "for `input`: the name of one of the action's inputs; else empty"},
      {"ObserverPolicy", "id",
       kId + ", unique among the observers; a provider name too: an action whose `provider` is this id must run this "
             "`executor`"},
      {"ObserverPolicy", "executor", kExec + " of the observer artifact"},
      {"ObserverPolicy", "checks", "1 to `limits.maxChecks`; kinds unique"},
      {"ObserverPolicy", "resourcePrefixes",
       "1 to `limits.maxChecks` " + kRes + "s the observer may report on, " + kUnique},
      {"ObserverCheckPolicy", "kind", kId + ", unique within the observer"},
      {"ObserverCheckPolicy", "expectedType", "{observed-types}"},
      {"ObserverCheckPolicy", "freshness", "{freshness}"},
      {"BootstrapGroupPolicy", "id", kId + ", unique among the groups"},
      {"BootstrapGroupPolicy", "members",
       std::to_string(kMinBootstrapMembers) + " to `limits.maxBootstrapSize` component " + kId + "s, " + kUnique +
           "; a catalog that selects the group must make them one dependency cycle exactly"},
  });
  // The rows of the limits table supply both member name and ceiling, so no limit is named by
  // hand. A limit in the structure but not in the table shows up as a missing note, and a row for
  // which the structure has no member as a note for no member. A ceiling of 64 would give the text
  // 1 to 64.
  for (const LimitRow& row : kLimitRows) n.push_back({"Limits", row.name, count(1, row.ceiling)});

  // The installation.
  add(envelope<Installation>("Installation"));
  // The empty notes belong to members that are structures with a table of their own, where the
  // rules are given. Credentials appear as a SecretRef with provider and path, and locations
  // follow the endpoint rule, so the document says where a secret lies and does not hold it.
  add({
      {"InstallationSpec", "repository", kRepo},
      {"InstallationSpec", "ref", "{protected-refs}"},
      {"InstallationSpec", "scope", kId},
      {"InstallationSpec", "backend", ""},
      {"InstallationSpec", "authority", ""},
      {"InstallationSpec", "trustBundle", kDigest + ": the identity of the scope's trust bundle"},
      {"InstallationSpec", "policy", kDigest + ": the identity of the active policy"},
      {"InstallationSpec", "broker", ""},
      {"BackendLocation", "kind", "{backend-kinds}"},
      {"BackendLocation", "location", kEndpoint},
      {"BackendLocation", "secret", "null, or the reference to the backend's credential"},
      {"AuthorityLocation", "endpoint", kEndpoint},
      {"AuthorityLocation", "mount", kId},
      {"AuthorityLocation", "installation", kId},
      {"AuthorityLocation", "secret", "the reference to the authority's credential"},
      {"BrokerLocation", "endpoint", kEndpoint},
      {"BrokerLocation", "audience", kId},
      {"SecretRef", "provider", kId},
      {"SecretRef", "path", kRes},
  });

  // The state projection, cursors and debt.
  add(envelope<StateProjection>("StateProjection"));
  // The coordinates and debt are described as being in any order, whereas the same lists in
  // StateSnapshotSpec must be strictly ascending: the snapshot is a record and the projection is
  // not. Keep the two wordings apart when editing either.
  add({
      {"StateProjectionSpec", "scope", kId},
      {"StateProjectionSpec", "generation", kGeneration},
      {"StateProjectionSpec", "transition", kDigest + ": the identity of the transition at `generation`"},
      {"StateProjectionSpec", "admittedSource", kGit + ": the last admitted source"},
      {"StateProjectionSpec", "settledSource", kGit + ": the last settled source"},
      {"StateProjectionSpec", "activePolicy", kDigest + ": the identity of the active policy"},
      {"StateProjectionSpec", "policyBarrier", kNoneOrDigest},
      {"StateProjectionSpec", "coordinates", "one per component at most, in any order"},
      {"StateProjectionSpec", "debt", "ids unique, in any order"},
      {"CoordinateCursor", "component", kId},
      {"CoordinateCursor", "value",
       kCoord + "; where a catalog is at hand, valid under the component's [scheme](#coordinate-schemes)"},
      {"DebtItem", "id", kId + ", unique"},
      {"DebtItem", "component", kId},
      {"DebtItem", "kind", "{debt-kinds}"},
      {"DebtItem", "description", kText},
  });

  // The compile input.
  add(envelope<CompileInput>("CompileInput"));
  // An added file has no before side and a deleted one no after side, so mode and blob of the
  // absent side are empty strings rather than null. The notes on Subject have to hold for the plan
  // and the check too, as a structure is described once for the documents that use it.
  add({
      {"CompileInputSpec", "subject", ""},
      {"CompileInputSpec", "base",
       "the catalog of the base commit, at most " + std::to_string(kMaxCatalogFragmentBytes) + " canonical bytes"},
      {"CompileInputSpec", "head", "the catalog of the head commit, likewise bounded"},
      {"CompileInputSpec", "changes", "the reviewed file changes, at most the policy's `maxChanges`; paths unique"},
      {"CompileInputSpec", "files",
       "the head content of the projection files, at most the policy's `maxComponents`; paths unique"},
      {"CompileInputSpec", "materialization", "null, or the writeback the materializer already applied"},
      {"CompileInputSpec", "prior",
       "the scope's state before the change: its `scope` is the subject's, its `admittedSource` the "
       "`baseCommit`; at most " +
           std::to_string(kMaxCatalogFragmentBytes) + " canonical bytes"},
      {"Subject", "repository", kRepo},
      {"Subject", "scope", kId},
      {"Subject", "protectedRef", "{protected-refs}"},
      {"Subject", "pullRequest", count(1, kMaxSafeInteger)},
      {"Subject", "baseCommit", kGit},
      {"Subject", "headCommit", kGit},
      {"Subject", "baseTree", kGit},
      {"Subject", "headTree", kGit},
      {"Subject", "resultTree", kGit + ", equal to `headTree`"},
      {"Change", "path", kPath + ", unique"},
      {"Change", "status", "{change-statuses}; renames are given as a deletion and an addition"},
      {"Change", "beforeMode", "{change-modes}; empty for `added`"},
      {"Change", "afterMode", "{change-modes}; empty for `deleted`"},
      {"Change", "beforeBlob", kGit + "; empty for `added`"},
      {"Change", "afterBlob", kGit + "; empty for `deleted`"},
      {"FileState", "path", kPath + ", unique"},
      {"FileState", "mode", "{projection-modes}"},
      {"FileState", "blob",
       kGit + ": the file's blob at the head. Only its form is checked, not that it is the blob of `content` or "
              "the change's `afterBlob`; the writeback copies it as `beforeBlob`, which the materializer compares with "
              "its checkout"},
      {"FileState", "content", "the file's text: valid UTF-8 without NUL, " + atMost(kMaxFileContentBytes) + " bytes"},
      {"MaterializationState", "cycle", kDigest + ": the writeback cycle applied"},
      {"MaterializationState", "patch", kDigest + ": the identity of the writeback patch applied"},
  });

  // The plan and its writeback.
  add(envelope<Plan>("Plan"));
  // The rule of admissionReady joins three conditions: no writeback, a policyBarrier of none, and
  // either noEffect or a settledSource equal to the base commit. A plan with effects whose base is
  // not settled yet is therefore not ready, while a plan without effects on the same state can be.
  add({
      {"PlanSpec", "subject", "the compile input's subject"},
      {"PlanSpec", "engine", kDigest + ": the engine the plan was compiled by"},
      {"PlanSpec", "baseCatalog", kDigest + ": the base catalog's content identity"},
      {"PlanSpec", "headCatalog", kDigest + ": the head catalog's content identity"},
      {"PlanSpec", "activePolicy", kDigest + ": the active policy's identity"},
      {"PlanSpec", "priorState", kDigest + ": the identity of the prior state projection"},
      {"PlanSpec", "priorGeneration", kGeneration},
      {"PlanSpec", "statePrecondition", "the state the plan may be admitted on"},
      {"PlanSpec", "materialization", "null, or the compile input's materialization"},
      {"PlanSpec", "changes", "the reviewed changes, by path"},
      {"PlanSpec", "impact", "one row per component the change impacts"},
      {"PlanSpec", "coordinateProposals", "the coordinates the plan proposes"},
      {"PlanSpec", "stages", "in execution order; ids unique; " + atMost(c.maxStages)},
      {"PlanSpec", "debt", "what the plan does with each debt item"},
      {"PlanSpec", "policyActivation", "null, or the stage output that carries the next policy"},
      {"PlanSpec", "policyChange", "whether the change touches the policy's authority"},
      {"PlanSpec", "noEffect", "whether no stage declares an effect"},
      {"PlanSpec", "writeback", "null, or the same-PR writeback patch the materializer applies"},
      {"PlanSpec", "blastRadius", ""},
      {"StatePrecondition", "admittedSource", kGit},
      {"StatePrecondition", "settledSource", kGit},
      {"StatePrecondition", "policyBarrier", kNoneOrDigest},
      {"StatePrecondition", "admissionReady",
       "`true` when the plan has no `writeback`, `policyBarrier` is `none`, and either `noEffect` holds or "
       "`settledSource` equals `subject.baseCommit` (the admitted source: an effectful change waits until the "
       "admitted source is settled); `plan check` stores a check `blocked` when it is `false` and there is no "
       "writeback, and the view names each cause among the admission blockers"},
      {"ComponentImpact", "component", kId},
      {"ComponentImpact", "before", "whether the base catalog declares it"},
      {"ComponentImpact", "after", "whether the head catalog declares it"},
      {"ComponentImpact", "retired", ""},
      {"ComponentImpact", "reasons", "why it is impacted, ascending"},
      {"CoordinateProposal", "component", kId},
      {"CoordinateProposal", "policy", kId + " of the version policy"},
      {"CoordinateProposal", "bump", "{bumps}"},
      {"CoordinateProposal", "from", kCoord},
      {"CoordinateProposal", "to", kCoord + ", `from` under `bump`"},
      {"CoordinateProposal", "artifactSlots", "the stage outputs that carry the new coordinate's artifacts"},
      {"DebtDisposition", "id", kId},
      {"DebtDisposition", "component", kId},
      {"DebtDisposition", "action", "`carry`"},
      {"DebtDisposition", "stage", "the resolving stage; empty for `carry`"},
      {"PlanStage", "id", kStageRef + ", `<component>/<stage>`, unique"},
      {"PlanStage", "component", kId},
      {"PlanStage", "action", kId},
      {"PlanStage", "provider", kId},
      {"PlanStage", "executor", kExec},
      {"PlanStage", "executorArtifact", refTo("TrustedArtifact") + " that pins `executor`"},
      {"PlanStage", "credentialClass", kId},
      {"PlanStage", "needs", "ids of other stages of the plan"},
      {"PlanStage", "inputs", "the resolved inputs"},
      {"PlanStage", "outputs", "the action's outputs"},
      {"PlanStage", "locks", kRes + "s, " + kUnique},
      {"PlanStage", "permissions", atMost(c.maxInputs) + ", " + kAscending + " by resource prefix"},
      {"PlanStage", "effects", "none when the plan is `noEffect`"},
      {"PlanStage", "predicates", ""},
      {"PlanStage", "postconditions", ""},
      {"PlanStage", "resolvesDebt", ""},
      {"PlanStage", "retryClass", kId},
      {"PlanStage", "timeoutSeconds", count(1, kMaxTimeoutSeconds)},
      {"OutputSlotRef", "stage", kStageRef},
      {"OutputSlotRef", "output", kId},
      {"BlastRadius", "components", ""},
      {"BlastRadius", "creates", "resources the plan creates"},
      {"BlastRadius", "updates", "resources it updates"},
      {"BlastRadius", "replacements", "resources it replaces"},
      {"BlastRadius", "destroys", "resources it destroys"},
      {"BlastRadius", "permissions", ""},
      {"BlastRadius", "stages", "the number of stages"},
      {"BlastRadius", "allocations", "the number of coordinate proposals"},
      {"PermissionUse", "stage", "a plan stage's id"},
      {"PermissionUse", "resourcePrefix", kRes},
      {"PermissionUse", "verbs", ""},
  });
  add(envelope<WritebackPatch>("WritebackPatch"));
  // The members beforeBlob and beforeDigest both name the head's file, one as a Git object id and
  // one as a content digest, so neither can be compared with the other. The new text has a digest
  // and no blob beside it, as the text itself is given in content.
  add({
      {"WritebackPatchSpec", "cycle", kDigest + ": the writeback cycle"},
      {"WritebackPatchSpec", "expectedHead", kGit + ": the head the patch applies to"},
      {"WritebackPatchSpec", "renderer", word(WritebackPatch::kRenderer)},
      {"WritebackPatchSpec", "writes", "the files to write"},
      {"WritebackFile", "path", kPath},
      {"WritebackFile", "mode", "{projection-modes}"},
      {"WritebackFile", "beforeBlob", kGit + " of the head's file"},
      {"WritebackFile", "beforeDigest", "the content digest of the head's file"},
      {"WritebackFile", "afterDigest", "the content digest of `content`"},
      {"WritebackFile", "content", "the file's new text"},
  });

  // The check and its environment.
  add(envelope<DeliveryCheck>("DeliveryCheck"));
  add({
      {"DeliveryCheckSpec", "planRef",
       refTo("DeliveryPlan") + "; its identity a " + kDigest +
           ", or `none` for the status `refused` (which `plan check` writes for a refused change; a refused check "
           "naming a plan is accepted too)"},
      {"DeliveryCheckSpec", "subject", ""},
      {"DeliveryCheckSpec", "engine", kDigest},
      {"DeliveryCheckSpec", "schema", word(kSchemaVersion)},
      {"DeliveryCheckSpec", "policyRef", refTo("DeliveryPolicy") + ", by its content identity"},
      {"DeliveryCheckSpec", "stateGeneration", kGeneration},
      {"DeliveryCheckSpec", "transition", kDigest},
      {"DeliveryCheckSpec", "snapshot", kDigest},
      {"DeliveryCheckSpec", "activePolicy", kDigest + ", equal to `policyRef.identity`"},
      {"DeliveryCheckSpec", "writebackIdentity",
       kNoneOrDigest + ": a digest for `writeback-required`, `none` for `final`; `blocked` and `refused` may hold "
                       "either (`plan check` writes `none` for both)"},
      {"DeliveryCheckSpec", "observationRefs",
       refsTo("`Observation`") + ", " + kAscending + "; " + atMost(c.maxChecks)},
      {"DeliveryCheckSpec", "status", "{check-statuses}"},
  });
  add(envelope<CheckEnvironmentDocument>("CheckEnvironmentDocument"));
  // Observations may repeat and come in any order here, unlike the check's observationRefs, which
  // are references in ascending order. The environment is compared with a check and has no
  // identity of its own, so its list needs no fixed form.
  add({
      {"CheckEnvironmentSpec", "subject", "the pull request as it is now"},
      {"CheckEnvironmentSpec", "state", "the scope's state as it is now"},
      {"CheckEnvironmentSpec", "observations",
       "`Observation` records, each valid as a record; in any order, repeats allowed"},
  });

  // Attestations and trust.
  add(envelope<Attestation>("Attestation"));
  // Hexadecimal lengths are computed as twice the byte constant, as a byte takes two characters:
  // an Ed25519 signature of 64 bytes reads as 128. RecordRef stands in this group but serves
  // references in other documents too, which is why its kind note defers to the members that use
  // it.
  add({
      {"AttestationSpec", "payload", "the record attested"},
      {"AttestationSpec", "role", "{signer-roles}"},
      {"AttestationSpec", "epoch", kDigest + ": the trust epoch of the key"},
      {"AttestationSpec", "controllerTerm",
       "for the role `controller`: " + kAttempt +
           ", signed with the rest; any term in that range verifies, and morvak's own controller attestations "
           "(those of `genesis import`) carry 1. For every other role: 0"},
      {"AttestationSpec", "keyId", kDigest + ": the identity of the signing key"},
      {"AttestationSpec", "algorithm", "{algorithms}"},
      {"AttestationSpec", "signature",
       "the " + std::to_string(kSignatureBytes) + "-byte signature as " + std::to_string(2 * kSignatureBytes) +
           " lowercase hexadecimal characters"},
      {"RecordRef", "kind", "{record-kinds}; each use names the kinds it takes"},
      {"RecordRef", "identity", kDigest + ": the record's identity"},
  });
  add(envelope<TrustBundle>("TrustBundle"));
  // The rules of epoch and keyId are produced by domainRule from kEpochForm and kKeyForm, so a new
  // tag or field order in a form shows up here by itself. An Ed25519 public key has 32 bytes, so
  // its text is 64 characters long.
  add({
      {"TrustBundleSpec", "scope", kId},
      {"TrustBundleSpec", "epochs",
       "1 to " + std::to_string(kMaxTrustEpochs) + ", " + kAscending + " by `epoch`; exactly one `active`"},
      {"TrustEpoch", "epoch",
       kDigest + ", derived from the scope, `previousEpoch` and the key ids: " + domainRule(kEpochForm)},
      {"TrustEpoch", "previousEpoch", kGenesisOrDigest},
      {"TrustEpoch", "status", "{epoch-statuses}"},
      {"TrustEpoch", "keys",
       "1 to " + std::to_string(kMaxTrustKeys) + ", " + kAscending +
           " by `keyId`; at most one key per role, and a role may have none (no attestation of that role then "
           "verifies in the epoch; `trust build` writes a key for every role)"},
      {"TrustKey", "keyId", kDigest + ", the identity of `publicKey`: " + domainRule(kKeyForm)},
      {"TrustKey", "role", "{signer-roles}"},
      {"TrustKey", "algorithm", "{algorithms}"},
      {"TrustKey", "publicKey",
       "the " + std::to_string(kPublicKeyBytes) + "-byte Ed25519 public key as " +
           std::to_string(2 * kPublicKeyBytes) + " lowercase hexadecimal characters"},
  });
  add(envelope<TrustTransition>("TrustTransition"));
  // The reason genesis ties three members together: previousTransition and previousEpoch hold the
  // word genesis exactly then, and the previous bundle's identity is none. A later rotation names
  // its predecessor's transition and epoch by digest.
  add({
      {"TrustTransitionSpec", "scope", kId},
      {"TrustTransitionSpec", "previousTransition", kGenesisOrDigest + "; `genesis` exactly for the reason `genesis`"},
      {"TrustTransitionSpec", "previousBundle",
       refTo("TrustBundle") + "; for the reason `genesis` its identity is `none`"},
      {"TrustTransitionSpec", "newBundle", refTo("TrustBundle")},
      {"TrustTransitionSpec", "previousEpoch", kGenesisOrDigest + "; `genesis` exactly for the reason `genesis`"},
      {"TrustTransitionSpec", "newEpoch", kDigest + ", not `previousEpoch`"},
      {"TrustTransitionSpec", "reason", "{transition-reasons}"},
      {"TrustTransitionSpec", "incident", kNoneOrDigest},
  });
  add(envelope<TrustedArtifact>("TrustedArtifact"));
  add({
      {"TrustedArtifactSpec", "coordinate", kRegistryRepo + ", without tag or digest"},
      {"TrustedArtifactSpec", "digest", kExec + ": the artifact's content digest"},
      {"TrustedArtifactSpec", "provenance", "how the artifact was built"},
      {"TrustedArtifactSpec", "supportedSchemas",
       "1 to " + std::to_string(kMaxSupportedSchemas) + " schema versions, " + kAscending + "; each " +
           word(kSchemaVersion)},
      {"TrustedArtifactSpec", "status", "{artifact-statuses}"},
      {"ArtifactProvenance", "sourceCommit", kGit + " the artifact was built from"},
      {"ArtifactProvenance", "sourceRepository", kRepo},
      {"ArtifactProvenance", "builder", kExec + " of the builder"},
      {"ArtifactProvenance", "buildConfigDigest", kDigest + " of the build configuration"},
  });

  // Genesis.
  add(envelope<GenesisCandidate>("GenesisCandidate"));
  // The policy is referred to by its record identity here, while a delivery check's policyRef uses
  // the content identity. The two notes have to keep saying which, as both look like plain digests
  // to a reader.
  add({
      {"GenesisCandidateSpec", "scope", kId},
      {"GenesisCandidateSpec", "catalog", refTo("RepositoryCatalog")},
      {"GenesisCandidateSpec", "policy", refTo("DeliveryPolicy") + ", by its record identity"},
      {"GenesisCandidateSpec", "source", kGit + ": the source the scope starts from"},
      {"GenesisCandidateSpec", "trustBundle", refTo("TrustBundle")},
      {"GenesisCandidateSpec", "artifacts",
       refsTo("`TrustedArtifact`") + ", " + kAscending + "; " + atMost(c.maxComponents)},
      {"GenesisCandidateSpec", "observations",
       "references to the seed observations, " + kAscending + "; " + atMost(c.maxComponents)},
      {"GenesisCandidateSpec", "cursors", "the initial coordinates (see [coordinate cursors](#coordinate-cursors))"},
      {"GenesisCandidateSpec", "debt", "the initial debt (see [debt items](#debt-items))"},
  });
  add(envelope<Genesis>("Genesis"));
  add({
      {"GenesisSpec", "scope", kId},
      {"GenesisSpec", "candidate", refTo("GenesisCandidate")},
      {"GenesisSpec", "transition", refTo("StateTransition") + " of generation 0"},
      {"GenesisSpec", "checkpoint", refTo("Checkpoint") + " of generation 0"},
  });

  // The state chain.
  add(envelope<StateSnapshot>("StateSnapshot"));
  // Lists ordered by several parts name them in the order they are compared. For openSlots the
  // component decides first, then coordinate, stage and output, so web at 1.0.0 comes before web
  // at 1.1.0, and both come after api.
  add({
      {"StateSnapshotSpec", "scope", kId},
      {"StateSnapshotSpec", "generation", kGeneration},
      {"StateSnapshotSpec", "parent",
       "`genesis` at generation 0, else a " + kDigest +
           ", checked for its form alone: no verb reads it or compares it with the chain (the walk proves the "
           "transition's `parent`), and a projection does not carry it, so what it names is your controller's rule"},
      {"StateSnapshotSpec", "admittedSource", kGit},
      {"StateSnapshotSpec", "settledSource",
       kGit + ": the source last settled, which the next compile compares with `subject.baseCommit` "
              "(`admissionReady`). A no-effect admission runs no stage, so no settlement follows it: when nothing "
              "admitted before it is unsettled (`settledSource` equal to the previous `admittedSource`), its "
              "snapshot moves `settledSource` to the new `admittedSource` too, or every later effectful change "
              "stays `blocked` until a settlement or a recovery moves it. No verb checks a snapshot's sources "
              "against the admissions and settlements the chain lists"},
      {"StateSnapshotSpec", "activePolicy", kDigest},
      {"StateSnapshotSpec", "policyBarrier", kNoneOrDigest},
      {"StateSnapshotSpec", "coordinates", atMost(c.maxComponents) + ", " + kAscending + " by component"},
      {"StateSnapshotSpec", "debt", atMost(c.maxDebt) + ", " + kAscending + " by id"},
      {"StateSnapshotSpec", "openSlots",
       atMost(c.maxStages) + ", " + kAscending + " by component, coordinate, stage and output"},
      {"StateSnapshotSpec", "bindings", atMost(c.maxStages) + ", " + kAscending + " by component and coordinate"},
      {"ArtifactSlot", "component", kId},
      {"ArtifactSlot", "coordinate", kCoord},
      {"ArtifactSlot", "admission", kDigest + ": the identity of an `Admission`"},
      {"ArtifactSlot", "slot", ""},
      {"ReleaseBinding", "component", kId},
      {"ReleaseBinding", "coordinate", kCoord},
      {"ReleaseBinding", "manifest", kDigest + ": the identity of a `ReleaseManifest`"},
  });
  add(envelope<StateTransition>("StateTransition"));
  // The placeholder {transition-record-kinds} passes through refsTo unchanged and gets its
  // backticks when the row is written. Generation 0 is the special case in several of these rules:
  // parent and operation are genesis and records is empty, while from generation 1 on at least one
  // record is listed.
  add({
      {"StateTransitionSpec", "scope", kId},
      {"StateTransitionSpec", "generation", kGeneration},
      {"StateTransitionSpec", "parent", "`genesis` at generation 0, else the previous transition's " + kDigest},
      {"StateTransitionSpec", "operation",
       "{transition-operations}; `genesis` exactly at generation 0; `trust` exactly when `records` holds trust "
       "material"},
      {"StateTransitionSpec", "commutative", "only for `admission` and `settlement`"},
      {"StateTransitionSpec", "records",
       refsTo("{transition-record-kinds}") + ", " + kAscending + "; none at generation 0, 1 to " +
           std::to_string(c.maxComponents) + " after"},
      {"StateTransitionSpec", "snapshot", kDigest + ": the identity of the resulting `StateSnapshot`"},
      {"StateTransitionSpec", "admittedSource", kGit},
      {"StateTransitionSpec", "settledSource", kGit},
      {"StateTransitionSpec", "activePolicy", kDigest},
  });
  add(envelope<Checkpoint>("Checkpoint"));
  // The chain digest is folded, a step building on the one before, so the note gives the rule of a
  // single step and the range it runs over: a checkpoint of generation 2 takes three steps, for 0,
  // 1 and 2.
  add({
      {"CheckpointSpec", "scope", kId},
      {"CheckpointSpec", "generation", kGeneration},
      {"CheckpointSpec", "transition", kDigest + ": the transition at `generation`"},
      {"CheckpointSpec", "snapshot", kDigest + ": that transition's snapshot"},
      {"CheckpointSpec", "chain",
       kDigest + ": the chain digest folded through `generation`, one step a generation from 0 to `generation`, "
                 "each step " +
           domainRule(kChainForm)},
  });

  // Observations.
  add(envelope<Observation>("Observation"));
  // The segments in the resource note come from the observer's check table through
  // observedSegments, already quoted and joined, so a new check appears in the text by itself. The
  // notes on TypedValue also cover stage tickets: secret is filled there alone, as an observed
  // value holds no secret reference.
  add({
      {"ObservationSpec", "observer", kId + " of the observer"},
      {"ObservationSpec", "resource",
       kRes + "; `observation observe` writes `<kind>/<owner>/<repo>/<segment>/<locator>`, the segment " +
           observedSegments() + " after its check"},
      {"ObservationSpec", "check", kId + ": the check kind"},
      {"ObservationSpec", "value", "the observed value; no secret reference"},
      {"ObservationSpec", "freshness", "{freshness}"},
      {"ObservationSpec", "observedAt", kObservedAt},
      {"ObservationSpec", "evidence", kDigest + " of the answer bytes the fact was read from"},
      {"TypedValue", "name", kId},
      {"TypedValue", "type", "{value-types}"},
      {"TypedValue", "value",
       "a literal of `type` (see [value types](#value-types)); empty for " + word(kTypeSecretRef) + " and " +
           word(kTypeStringList)},
      {"TypedValue", "items",
       "for " + word(kTypeStringList) + ": " + atMost(c.maxInputs) + " " + word(kTypeString) + " literals, " +
           kAscending + "; else null"},
      {"TypedValue", "secret",
       "for " + word(kTypeSecretRef) + " (only among a stage ticket's inputs): the reference; else null"},
      {"ObserverAnswer", "protocol", word(kObserverProtocol)},
      {"ObserverAnswer", "kind", word(ObserverAnswer::kKind)},
      {"ObserverAnswer", "observation", ""},
      {"ObserverAnswer", "attestation", "the observer's attestation of `observation`"},
  });

  // Admission, settlement and recovery.
  add(envelope<Admission>("Admission"));
  // An admission without effects allocates nothing and changes no policy, so the notes on
  // effectful, allocations and policyChange belong together and change together. In the merge
  // proof a fast-forward makes no new commit, which is why resultCommit is then the head itself.
  add({
      {"AdmissionSpec", "scope", kId},
      {"AdmissionSpec", "plan", kDigest + ": the admitted `DeliveryPlan`"},
      {"AdmissionSpec", "priorState", kDigest},
      {"AdmissionSpec", "merge", ""},
      {"AdmissionSpec", "allocations",
       atMost(c.maxComponents) + ", " + kAscending + " by component; none when not `effectful`"},
      {"AdmissionSpec", "snapshot", kDigest + ": the resulting `StateSnapshot`"},
      {"AdmissionSpec", "effectful", ""},
      {"AdmissionSpec", "policyChange", "`false` when not `effectful`"},
      {"MergeProof", "repository", kRepo},
      {"MergeProof", "protectedRef", "{protected-refs}"},
      {"MergeProof", "pullRequest", count(1, kMaxSafeInteger)},
      {"MergeProof", "strategy", "{merge-strategies}"},
      {"MergeProof", "baseCommit", kGit},
      {"MergeProof", "headCommit", kGit + ": the reviewed head"},
      {"MergeProof", "resultCommit", kGit + "; the head itself for `fast-forward`"},
      {"MergeProof", "resultTree", kGit},
      {"MergeProof", "plan", kDigest + ", the admission's `plan`"},
      {"MergeProof", "author", kId},
      {"MergeProof", "merger", kId},
      {"CoordinateAllocation", "component", kId},
      {"CoordinateAllocation", "policy", kId},
      {"CoordinateAllocation", "from", kCoord},
      {"CoordinateAllocation", "to", kCoord + ", not `from`"},
  });
  add(envelope<Settlement>("Settlement"));
  // The outcome selects which proof is present: applied has a completion and no recovery,
  // recovered has a recovery and no completion. The unused member holds the word none, since a
  // document may not leave a member out.
  add({
      {"SettlementSpec", "scope", kId},
      {"SettlementSpec", "admission", kDigest + ": the settled `Admission`"},
      {"SettlementSpec", "outcome", "{settlement-outcomes}"},
      {"SettlementSpec", "completion", "for `applied`: a " + kDigest + " of a `CompletionReceipt`; else `none`"},
      {"SettlementSpec", "recovery", "for `recovered`: a " + kDigest + " of a `RecoveryRecord`; else `none`"},
      {"SettlementSpec", "manifests", refsTo("`ReleaseManifest`") + ", " + kAscending + "; " + atMost(c.maxComponents)},
      {"SettlementSpec", "observations", refsTo("`Observation`") + ", " + kAscending + "; " + atMost(c.maxChecks)},
      {"SettlementSpec", "snapshot", kDigest + ": the resulting `StateSnapshot`"},
      {"SettlementSpec", "settledSource", kGit},
      {"SettlementSpec", "activatesPolicy", kNoneOrDigest + "; `none` for `recovered`"},
      {"SettlementSpec", "debt", atMost(c.maxDebt) + ", " + kAscending + " by id"},
  });
  add(envelope<RecoveryRecord>("RecoveryRecord"));
  add({
      {"RecoveryRecordSpec", "scope", kId},
      {"RecoveryRecordSpec", "verb", "{recovery-verbs}"},
      {"RecoveryRecordSpec", "priorState", kDigest},
      {"RecoveryRecordSpec", "admission", kNoneOrDigest + ": the admission concerned"},
      {"RecoveryRecordSpec", "reason", "{recovery-reasons}"},
      {"RecoveryRecordSpec", "incident", kNoneOrDigest},
      {"RecoveryRecordSpec", "operator", kId},
      {"RecoveryRecordSpec", "source", kGit},
      {"RecoveryRecordSpec", "observations", refsTo("`Observation`") + ", " + kAscending + "; " + atMost(c.maxChecks)},
      {"RecoveryRecordSpec", "manifests",
       refsTo("`ReleaseManifest`") + ", " + kAscending + "; " + atMost(c.maxComponents)},
      {"RecoveryRecordSpec", "successor", kNoneOrDigest + "; a digest exactly for `supersede`"},
      {"RecoveryRecordSpec", "debt", atMost(c.maxDebt) + ", " + kAscending + " by id"},
  });

  // Runs.
  add(envelope<DeliveryRun>("DeliveryRun"));
  add({
      {"DeliveryRunSpec", "scope", kId},
      {"DeliveryRunSpec", "admission", kDigest + ": the `Admission`"},
      {"DeliveryRunSpec", "plan", kDigest + ": the `DeliveryPlan`"},
      {"DeliveryRunSpec", "source", kGit},
      {"DeliveryRunSpec", "stages", kStageRef + "s, " + kAscending + "; " + atMost(c.maxStages)},
  });
  add(envelope<StageTicket>("StageTicket"));
  // Some members repeat or depend on others: fence has the value of attempt, and inputDigest is
  // taken over inputs, so they change together. The digest covers the null members too, so leaving
  // out a null items or secret before hashing gives a different digest.
  add({
      {"StageTicketSpec", "run", kDigest + ": the `DeliveryRun`"},
      {"StageTicketSpec", "plan", kDigest + ": the `DeliveryPlan`"},
      {"StageTicketSpec", "stage", kStageRef},
      {"StageTicketSpec", "operation", kDigest},
      {"StageTicketSpec", "controllerTerm",
       kDigest + " the controller forms, checked for its form only (it is not compared with the integer "
                 "`controllerTerm` of the ticket's attestations)"},
      {"StageTicketSpec", "attempt", kAttempt},
      {"StageTicketSpec", "fence", "equal to `attempt`"},
      {"StageTicketSpec", "action", kId},
      {"StageTicketSpec", "provider", kId},
      {"StageTicketSpec", "executor", kExec},
      {"StageTicketSpec", "executorArtifact", refTo("TrustedArtifact")},
      {"StageTicketSpec", "credentialClass", kId},
      {"StageTicketSpec", "sourceTree", kGit},
      {"StageTicketSpec", "inputs",
       "the resolved inputs, " + atMost(c.maxInputs) + ", " + kAscending + " by name; secret references allowed"},
      {"StageTicketSpec", "inputDigest",
       "a " + kDigest +
           " without prefix: the SHA-256 of the canonical JSON (RFC 8785) of an object whose one member `inputs` "
           "holds this ticket's `inputs` exactly, each entry with all five members (`items` and `secret` too, "
           "null or not); any other text is refused"},
      {"StageTicketSpec", "permissions", atMost(c.maxInputs) + ", " + kAscending + " by resource prefix"},
      {"StageTicketSpec", "effectEnvelope", kDigest},
      {"StageTicketSpec", "predicates", "record references, " + kAscending + "; " + atMost(c.maxChecks)},
      {"StageTicketSpec", "timeoutSeconds", count(1, kMaxTimeoutSeconds)},
  });
  add(envelope<AttemptReceipt>("AttemptReceipt"));
  add({
      {"AttemptReceiptSpec", "ticket", kDigest + ": the `StageTicket`"},
      {"AttemptReceiptSpec", "run", kDigest},
      {"AttemptReceiptSpec", "stage", kStageRef},
      {"AttemptReceiptSpec", "attempt", kAttempt},
      {"AttemptReceiptSpec", "provider", kId},
      {"AttemptReceiptSpec", "inputDigest", kDigest},
      {"AttemptReceiptSpec", "outcome", "{attempt-outcomes}"},
      {"AttemptReceiptSpec", "outputs", atMost(c.maxOutputs) + ", " + kAscending + " by name; no secret reference"},
      {"AttemptReceiptSpec", "external", atMost(c.maxEffects) + ", " + kAscending + " by system and id"},
      {"AttemptReceiptSpec", "evidence", refsTo("`Observation`") + ", " + kAscending + "; " + atMost(c.maxChecks)},
      {"AttemptReceiptSpec", "reason", kText},
      {"ExternalID", "system", kId},
      {"ExternalID", "id", byteRange(kMaxExternalIDBytes) + ", a " + kRes},
  });
  add(envelope<StageResult>("StageResult"));
  // Lower bounds differ from list to list: a result needs at least one observation but may have no
  // attempts, and a completion further down needs acceptances and observations but may have no
  // manifests. Notes with a lower bound spell out 1 to N, the others use atMost.
  add({
      {"StageResultSpec", "run", kDigest},
      {"StageResultSpec", "plan", kDigest},
      {"StageResultSpec", "stage", kStageRef},
      {"StageResultSpec", "inputDigest", kDigest},
      {"StageResultSpec", "outcome", "{result-outcomes}"},
      {"StageResultSpec", "outputs", atMost(c.maxOutputs) + ", " + kAscending + " by name; none for `skipped`"},
      {"StageResultSpec", "attempts", refsTo("`AttemptReceipt`") + ", " + kAscending + "; " + atMost(c.maxChecks)},
      {"StageResultSpec", "observations",
       "1 to " + std::to_string(c.maxChecks) + " " + refsTo("`Observation`") + ", " + kAscending},
  });
  add(envelope<StageAcceptance>("StageAcceptance"));
  add({
      {"StageAcceptanceSpec", "run", kDigest},
      {"StageAcceptanceSpec", "plan", kDigest},
      {"StageAcceptanceSpec", "stage", kStageRef},
      {"StageAcceptanceSpec", "inputDigest", kDigest},
      {"StageAcceptanceSpec", "result", kDigest + ": the accepted `StageResult`"},
  });
  add(envelope<CompletionReceipt>("CompletionReceipt"));
  add({
      {"CompletionReceiptSpec", "run", kDigest},
      {"CompletionReceiptSpec", "plan", kDigest},
      {"CompletionReceiptSpec", "acceptances",
       "1 to " + std::to_string(c.maxStages) + " " + refsTo("`StageAcceptance`") + ", " + kAscending},
      {"CompletionReceiptSpec", "observations",
       "1 to " + std::to_string(c.maxChecks) + " " + refsTo("`Observation`") + ", " + kAscending},
      {"CompletionReceiptSpec", "manifests",
       refsTo("`ReleaseManifest`") + ", " + kAscending + "; " + atMost(c.maxComponents)},
  });
  add(envelope<ReleaseManifest>("ReleaseManifest"));
  // The digest of an ArtifactID is a typed literal with the prefix sha256:, while admission and
  // plan in the same record are bare digests. Whoever compares the two forms has to allow for the
  // 7 characters of the prefix.
  add({
      {"ReleaseManifestSpec", "component", kId},
      {"ReleaseManifestSpec", "coordinate", kCoord},
      {"ReleaseManifestSpec", "admission", kDigest},
      {"ReleaseManifestSpec", "plan", kDigest},
      {"ReleaseManifestSpec", "sourceTree", kGit},
      {"ReleaseManifestSpec", "artifacts",
       "1 to " + std::to_string(c.maxOutputs) + ", " + kAscending + " by stage and output"},
      {"ReleaseManifestSpec", "evidence",
       "1 to " + std::to_string(c.maxChecks) + " " + refsTo("`Observation` and `StageAcceptance`") + ", " + kAscending},
      {"ArtifactID", "slot", ""},
      {"ArtifactID", "kind", kId},
      {"ArtifactID", "digest", "a " + word(kTypeDigest) + " literal: `sha256:` and a " + kDigest},
  });
  return n;
}

// The notes of the policy's lists, one a row of their table: the words
// here, the bound always of the row's ceiling. A row without words, or words
// that state a number of their own, is a fault.
std::vector<MemberNote> policyListNotes(std::vector<std::string>& faults) {
  struct ListWords {
    // The smallest allowed length. 0 makes the note say at most N, a larger value gives a range
    // starting there.
    std::int64_t least;
    std::string words;
  };
  // Keyed by the list's name in kPolicyListCeilings, which is also its member name in PolicySpec.
  // An entry whose list is no longer in that table is not read; if the member still exists, it
  // then lacks a note and is reported when its row is written.
  const std::map<std::string_view, ListWords> words = {
      {"noEffectPrefixes", {0, kPath + "s whose changes carry no effect, " + kUnique}},
      {"authorityPrefixes", {0, "paths unique, none within another"}},
      {"materializerPaths", {0, kPath + "s below which projection files lie, " + kUnique}},
      {"actions", {1, "ids unique"}},
      {"observers", {0, "ids unique"}},
      {"versionPolicies", {1, "ids unique"}},
      {"bootstrapGroups", {0, "ids unique"}},
      {"trustedArtifacts",
       {0, refsTo("`TrustedArtifact`") + " that anchor the executors the actions name, " + kAscending +
               " by kind and identity"}},
  };
  std::vector<MemberNote> notes;
  for (const ListCeiling& row : kPolicyListCeilings) {
    const auto found = words.find(row.list);
    // Skipping the row leaves the member without a note, so the run lists this fault and later the
    // missing note if the structure has the member. Going on to the next row lets one run report
    // every list that lacks words.
    if (found == words.end()) {
      faults.push_back("no words for the policy list " + std::string(row.list));
      continue;
    }
    const auto& [least, text] = found->second;
    // A digit in the words would be a bound written by hand, which could differ from the ceiling
    // once that changes. A text such as ids unique, up to 50 is caught. The note is still added,
    // so the member does not count as missing as well.
    if (std::ranges::any_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
      faults.push_back("the words of the policy list " + std::string(row.list) +
                       " state a number: its bound is its ceiling's");
    }
    // With a ceiling of 20, least 0 and the words ids unique give "ids unique; at most 20", and
    // least 1 gives "ids unique; 1 to 20".
    notes.push_back(
        {"PolicySpec", row.list, text + "; " + (least == 0 ? atMost(row.ceiling) : count(least, row.ceiling))});
  }
  return notes;
}

const std::vector<MemberNote>& memberNotes() {
  // Made once and not changed afterwards. The writer keeps pointers to the entries, which would
  // dangle if the vector grew or were rebuilt.
  static const std::vector<MemberNote> notes = buildNotes();
  return notes;
}

// Printed as it stands, without expand, so braces would have no meaning in it. Its title does not
// go through heading either: documents is not among the recorded anchors, and a link to #documents
// would be reported as leading to no heading.
constexpr char kPreamble[] =
    "# Documents\n"
    "\n"
    "<!-- Written by morvak-documents (delivery/documents_main.cc) from the structure descriptions the decoders "
    "read with and the word tables the validators check with; edit those, then rewrite this file as "
    "delivery/documents_test.cc says. -->\n"
    "\n"
    "Every document morvak reads or writes, member by member. The member tables and the lists of accepted words are "
    "written from the same descriptions and tables the program reads and checks with, so they cannot drift from "
    "it.\n";

// The literal each value type takes, by type name.
const std::map<std::string_view, std::string>& literalRules() {
  // leadingSections walks kValueTypes and looks the types up here, so a new type without an entry
  // fails the run, while an entry for a type that is gone is not printed. The texts go straight
  // into table cells, without the test that table makes on notes, so they must not hold a vertical
  // bar.
  static const std::map<std::string_view, std::string> rules = {
      {kTypeDigest, "`" + std::string(kExecutorDigestPrefix) + "` and a [digest](#digest): " +
                        bytes(kExecutorDigestPrefix.size() + kDigestHexDigits) + "; a bare digest is no " +
                        word(kTypeDigest) + " literal"},
      {kTypeSemver, "`<major>.<minor>.<patch>` (see [coordinate schemes](#coordinate-schemes))"},
      {kTypeString,
       "not empty, no white space at either end, no control or bidirectional formatting character; white space "
       "inside is allowed"},
      {kTypeBoolean, "`true` or `false`"},
      {kTypeCounter, "one decimal counter (see [coordinate schemes](#coordinate-schemes))"},
      {kTypeInteger, "a decimal integer from -" + std::to_string(kMaxSafeInteger) + " to " +
                         std::to_string(kMaxSafeInteger) +
                         ": an optional `-` and digits, no `+`, no leading zero, no `-0`"},
      {kTypeGitObject, "a [Git object](#git-object)"},
      {kTypeSecretRef,
       "`secret-ref:` and more, the whole a [resource](#resource); a typed value holds it in `secret` instead"},
      {kTypeStringList, "none: the value is a list of " + word(kTypeString) + " literals"},
  };
  return rules;
}

// Each coordinate scheme's coordinates and bumps, by scheme name.
struct SchemeForm {
  // Goes into the middle cell of the scheme's row and describes the valid texts; bumps fills the
  // last cell and says what the bump words do to them.
  std::string coordinate;
  std::string bumps;
};

const std::map<std::string_view, SchemeForm>& schemeForms() {
  // Keys are scheme names as kCoordinateSchemeNames has them. The limits come from constants, but
  // the arithmetic is prose and has to be kept in step with the policies: 1.2.3 with minor gives
  // 1.3.0, as the lower part is reset, and neither a part at 2147483647 nor a counter at
  // 9007199254740991 can be raised.
  static const std::map<std::string_view, SchemeForm> forms = {
      {"semver",
       {"`<major>.<minor>.<patch>`: three decimal numbers joined by `.`, each 0 to " + std::to_string(kMaxSemverPart) +
            " without a leading zero; no pre-release or build suffix (`1.4.0`)",
        "`major` gives `(major+1).0.0`, `minor` gives `major.(minor+1).0`, `patch` gives "
        "`major.minor.(patch+1)`; a part at " +
            std::to_string(kMaxSemverPart) + " cannot be raised"}},
      {"counter",
       {"one decimal number, 0 to " + std::to_string(kMaxSafeInteger) + ", without a leading zero (`41`)",
        "`patch` adds one (`41` gives `42`); `minor` and `major` are refused, so the `bump` of a "
        "counter-versioned component, and of every dependency that propagates into it, is `patch` (or, for the "
        "component's own, `none`); " +
            std::to_string(kMaxSafeInteger) + " cannot be raised"}},
  };
  return forms;
}

std::vector<Section> leadingSections(std::vector<std::string>& faults) {
  // Collects the sections that come before the documents. Names in braces stay in the text for
  // Write to expand; the tables of types and schemes are put together here, so what they lack goes
  // to faults directly.
  std::vector<Section> out;
  out.push_back({2, "Reading the tables",
                 "Every document is strict JSON: UTF-8, no duplicate member names, no member the table does not "
                 "list, and every member it lists present; no member may be left out. A member whose presence is "
                 "*nullable* may be `null`; a *required* one may not (an array is then an array, possibly empty, "
                 "unless its rules ask for members). Records and attestations are read only in their exact "
                 "canonical bytes (RFC 8785); the other documents in any layout. Each document's size bound is "
                 "given with it. A structure used by several documents is described once, where it first "
                 "appears, and linked from the others.\n\n"
                 "A list that is *strictly ascending* is in [ascending order](#ordered-lists). Numbers are "
                 "integers."});
  // The level 3 rules that follow belong to this section by their position alone; a rule added
  // after Value types would read as part of that section.
  out.push_back({2, "Value rules", "The rules the tables name, each checked wherever a member follows it."});
  out.push_back({3, "Identifier",
                 byteRange(kMaxIdentifierBytes) +
                     ": a lower-case letter `a`-`z`, then lower-case letters and digits, with single `.` or `-` "
                     "between them (`web`, `api.v2`, `shop-prod`; not `Web`, `a--b`, `a_b` or `a-`)."});
  out.push_back({3, "Coordinate",
                 "A component's version as text: " + byteRange(kMaxCoordinateBytes) +
                     " of UTF-8, no white space at either end, no NUL, CR, LF or TAB. The component's [coordinate "
                     "scheme](#coordinate-schemes) says which coordinates are valid."});
  {
    std::string chars;
    // Builds a list such as "-, ." from the table's characters, with a separator before every one
    // but the first. The std::string in front is needed: two C strings cannot be joined with +,
    // while a string takes both literals and single characters.
    for (const char ch : kPathPunctuation) chars += std::string(chars.empty() ? "" : ", ") + "`" + ch + "`";
    out.push_back({3, "Repository path",
                   "A path relative to the repository root: " + byteRange(kMaxRepositoryPathBytes) +
                       ", not beginning or ending with `/`, no empty, `.` or `..` segment, no backslash and no NUL; "
                       "every character one of `A`-`Z`, `a`-`z`, `0`-`9` and " +
                       chars + " (`web/index.html`, `schema/VERSION`)."});
  }
  out.push_back(
      {3, "Repository name", "`<owner>/<name>`, both [identifiers](#identifier), so lower case (`acme/shop`)."});
  {
    std::string chars;
    // Built as for paths, from the resource table. The colon has two parts to play in a resource,
    // as a character and as a place to split: a:b/c has the segments a, b and c, and a::b is
    // refused for its empty middle segment.
    for (const char ch : kResourcePunctuation) chars += std::string(chars.empty() ? "" : ", ") + "`" + ch + "`";
    out.push_back({3, "Resource",
                   "A resource identifier: " + byteRange(kMaxResourceBytes) +
                       ", not beginning or ending with `/`; every character one of `A`-`Z`, `a`-`z`, `0`-`9` and " +
                       chars +
                       "; split at every `/` and `:`, no segment is empty, `.` or `..` "
                       "(`oci/registry.acme.test/acme/web/tag/1.4.0`). A resource lies *under* a prefix when it "
                       "equals the prefix or continues it after a `/` or a `:`."});
  }
  // A colon is accepted before a port and refused before a tag, and the segment it stands in tells
  // the two apart: registry.acme.test:5000/acme/worker has it in a first segment with a dot,
  // acme/worker:1.0 in a later one.
  out.push_back({3, "Registry repository",
                 "A registry host and repository, without tag or digest (the form of a trusted artifact's "
                 "`coordinate` and a provider pin's `artifact`): " +
                     byteRange(kMaxArtifactReferenceBytes) +
                     " of lower-case letters, digits, `-`, `_`, `.` and `/`, at least two `/`-separated segments, "
                     "none empty, `.` or `..` (`registry.acme.test/acme/worker`). A first segment that names a host "
                     "(it holds a `.` or is `localhost`) may carry a port, `:` and a number from 1 to " +
                     std::to_string(kMaxRegistryPort) +
                     ": `registry.acme.test:5000/acme/worker`, `localhost:5000/acme/worker`. A tag "
                     "(`acme/worker:1.0`) or a digest (`acme/worker@sha256:...`) is refused."});
  out.push_back({3, "Git object",
                 "A full Git object id: " + std::to_string(kGitObjectHexDigits) +
                     " lowercase hexadecimal characters, not all `0`."});
  out.push_back({3, "Digest",
                 "A SHA-256 digest: " + std::to_string(kDigestHexDigits) +
                     " lowercase hexadecimal characters, not all `0`, without prefix. Record identities are digests "
                     "of the record's canonical bytes."});
  // The printed length is the sum of prefix and digits: sha256: has 7 characters and the digest
  // 64, so the text says 71 bytes. A bare digest fails this rule, and a prefixed one fails the
  // digest rule.
  out.push_back({3, "Executor digest",
                 "`" + std::string(kExecutorDigestPrefix) + "` followed by a [digest](#digest), " +
                     bytes(kExecutorDigestPrefix.size() + kDigestHexDigits) +
                     " (the digest of an executor artifact)."});
  out.push_back({3, "Stage reference", "`<component>/<stage>`, both [identifiers](#identifier) (`web/deploy`)."});
  out.push_back({3, "Human text",
                 byteRange(kMaxHumanTextBytes) +
                     " without control characters (TAB, CR and LF included) or bidirectional formatting "
                     "characters."});
  out.push_back({3, "Endpoint",
                 "Free text of " + byteRange(kMaxEndpointBytes) +
                     " in which no byte is a blank or an ASCII control character (U+0000 to U+0020, and U+007F) and "
                     "none is `@` (userinfo), `?` (a query) or `#` (a fragment): a credential is named by reference, "
                     "never in a location. Characters beyond ASCII pass, C1 controls (U+0080 to U+009F) among them; "
                     "nothing else of a URL is checked."});
  out.push_back({3, "Observed time",
                 "A UTC second, exactly `YYYY-MM-DDTHH:MM:SSZ` (`2026-03-01T12:00:00Z`): no fraction, no offset."});
  // kAscending links here from the notes on ordered lists, so this heading and that constant
  // change together. Bytewise order puts upper case before lower case and compares digits as
  // characters: 10 comes before 9.
  out.push_back({3, "Ordered lists",
                 "A strictly ascending list holds its entries in ascending bytewise order of their key (several "
                 "parts are compared in turn), each key greater than the one before, so no key repeats."});
  {
    std::string table = "| type | literal |\n| --- | --- |\n";
    for (const std::string_view type : kValueTypes) {
      const auto rule = literalRules().find(type);
      // A type without a rule loses its row, and the fault makes main withhold the whole text, so
      // the incomplete table is not printed. The loop goes on, and one run names all types that
      // lack a rule.
      if (rule == literalRules().end()) {
        faults.push_back("no literal rule described for the value type " + std::string(type));
        continue;
      }
      table += "| `" + std::string(type) + "` | " + rule->second + " |\n";
    }
    // The table goes last, after the empty line that sets it off from the paragraph in Markdown.
    // It ends in a line break, which Write strips before adding its own empty line.
    out.push_back({2, "Value types",
                   "The types of typed values, value expressions, fields and observer checks: {value-types}. A "
                   "literal is always a JSON string, numbers and booleans too.\n\n" +
                       table});
  }
  {
    std::string table = "| scheme | coordinates | bumps |\n| --- | --- | --- |\n";
    for (const std::string_view scheme : coordinateSchemeNames()) {
      const auto form = schemeForms().find(scheme);
      // The scheme names drive this table as the type names drive the one above: a scheme added to
      // the code without an entry in schemeForms is a fault, while an entry for a scheme that is
      // gone is not printed.
      if (form == schemeForms().end()) {
        faults.push_back("no coordinates described for the scheme " + std::string(scheme));
        continue;
      }
      table += "| `" + std::string(scheme) + "` | " + form->second.coordinate + " | " + form->second.bumps + " |\n";
    }
    // The placeholder {bumps} expands to the words in the order of kBumpWords, and the sentence
    // presents that order as the ranking, so the text relies on that table running in order of
    // strength.
    out.push_back({2, "Coordinate schemes",
                   "A version policy names its scheme: {schemes}. A component's `initial` coordinate and every "
                   "cursor must be valid under its version policy's scheme; a change proposes the next coordinate "
                   "with the strongest bump of its reasons (the component's own `bump` for a change below its "
                   "paths, a propagating dependency's `bump` for a change of the component it depends on), the "
                   "bump words ranked {bumps}; a component whose bump is `none` keeps its coordinate.\n\n" +
                       table});
  }
  return out;
}

const std::vector<DocumentEntry>& documentEntries() {
  const auto within = [](std::string_view what, std::int64_t max) {
    return std::string(what) + " of 1 to " + bytes(max);
  };
  // A local of this call, while the list below is static: the texts copy it when they are built at
  // the first call and keep no reference to it.
  const std::string record = "A record: canonical JSON, 1 to " + bytes(kMaxRecordBytes) + ", named by its identity. ";
  // An empty kind marks a document that is no record, and then no line on kind, roles and store
  // key is written. A kind given here has to be known to findLedgerKind, and each kind of the
  // ledger has to appear in an entry; recordFacts reports the first case, Write the second.
  // Anchors must also differ from those of the value rules and structure names: an entry called
  // Digest would clash with the rule of that name.
  static const std::vector<DocumentEntry> entries = {
      {"Project", &describedSchemaOf<Project>, "",
       "`.morvak/project.json` at the repository root names the repository, its protected ref and the delivery "
       "scope; `project inspect` and `project verify` read it, " +
           within("a document", kMaxProjectBytes) + "."},
      {"Provider lock", &describedSchemaOf<ProviderLock>, "",
       "The optional `.morvak/providers.lock.json` pins the executor each provider runs; `project verify` confirms "
       "each pin against the policy's actions. " +
           within("A document", kMaxProviderLockBytes) + "."},
      {"Repository catalog", &describedSchemaOf<Catalog>, "RepositoryCatalog",
       "The components a repository is made of. A repository keeps it as " +
           count(1, static_cast<std::int64_t>(kMaxCatalogFragments)) + " catalog fragments "
       "`.morvak/catalog/*.json`, each " +
           within("a whole catalog document", kMaxCatalogFragmentBytes) +
           " in any layout; they are merged in name order by joining their lists, and no id may be declared twice "
           "across them (one fragment may hold the dependencies between components of others). The merged catalog "
           "is the `base` and `head` of a compile input and, as a record in its canonical bytes, the `--catalog` of "
           "`genesis plan` (the `<catalog>` file of `plan compile` and `plan check` need only be readable)."},
      {"Delivery policy", &describedSchemaOf<Policy>, "DeliveryPolicy",
       "What the deliveries of a scope may do, attested by the trust root. The `<policy>` of `plan compile`, "
       "`plan check` and `check status` and the `--policy` of `project verify`, " +
           within("a document", kMaxPolicyBytes) +
           " in any layout; the `--policy` of `genesis plan` and `genesis import` is the record, in its canonical "
           "bytes. Its identity is that of its canonical form, its lists in canonical order."},
      {"Installation", &describedSchemaOf<Installation>, "",
       "The operator's binding of a repository, its protected ref and a scope to one active policy and one trust "
       "bundle, both named by identity; `project verify --installation` reads it, " +
           within("a document", kMaxInstallationBytes) + "."},
      {"State projection", &describedSchemaOf<StateProjection>, "",
       "A scope's state at one generation, as a compile input's `prior` and a check environment's `state` hold "
       "it: the projection of the state snapshot at that generation."},
      {"Compile input", &describedSchemaOf<CompileInput>, "",
       "The one document that describes a reviewed change to the compiler: the `<input>` of `plan compile` and "
       "`plan check`, " +
           within("a document", kMaxCompileInputBytes) + ", in any layout."},
      {"Coordinate cursors", &describedSchemaOf<CoordinateCursor>, "",
       "The `--cursors` file of `genesis plan`: a JSON array of these objects, one for every component of the "
       "catalog, in ascending order of `component`, each value valid under the component's scheme. Without the "
       "file the list is empty."},
      {"Debt items", &describedSchemaOf<DebtItem>, "",
       "The `--debt` file of `genesis plan`: a JSON array of these objects, at most " +
           std::to_string(kHardLimits.maxDebt) +
           ", in ascending order of `id`. Without the file the list is empty. Plans carry each item on."},
      {"Delivery plan", &describedSchemaOf<Plan>, "DeliveryPlan",
       record + "`plan compile` answers its identity and canonical bytes, `plan check` stores it attested; `plan "
                "verify`, `plan render`, `plan attest` and `plan compare` read it."},
      {"Writeback patch", &describedSchemaOf<WritebackPatch>, "WritebackPatch",
       "The same-pull-request writeback, carried in its plan's `writeback` and never stored alone: the files the "
       "materializer writes to the pull request before the plan can be final."},
      {"Delivery check", &describedSchemaOf<DeliveryCheck>, "DeliveryCheck",
       record +
           "What `plan check` stores for a compile, refused or not; `check status` proves its planner attestation "
           "and derives its live status."},
      {"Check environment", &describedSchemaOf<CheckEnvironmentDocument>, "",
       "The present world `check status` compares a stored check with (its `<environment>`): never identified, "
       "signed or stored, " +
           within("a document", kMaxCheckEnvironmentBytes) + " in any layout."},
      {"Attestation", &describedSchemaOf<Attestation>, "",
       "One role's Ed25519 signature over one record within one trust epoch, canonical JSON of 1 to " +
           bytes(kMaxAttestationBytes) +
           ". Its store key names the record, the role and the epoch. The attesting verbs answer one."},
      {"Trust bundle", &describedSchemaOf<TrustBundle>, "TrustBundle",
       record + "The public keys of a scope, per epoch and role; `trust build` writes one, `trust attest` attests "
                "it, and the `--trust-bundle` and `--bundle` options read one. `trust build` writes a scope's first "
                "bundle only: a rotated one (the epochs before it `retained` or `revoked`, one new `active` epoch "
                "whose `previousEpoch` is the one it follows) is written by hand, and `trust attest --bundle` has "
                "the previous bundle's active trust-root key attest it."},
      {"Trust transition", &describedSchemaOf<TrustTransition>, "TrustTransition",
       record + "A change of a scope's trust epoch, which the chain records among the `records` of a `trust` "
                "generation beside the new bundle. morvak writes none: it proves the record is stored, and "
                "proves every record against the bundle file it is given, never one a transition names. A scope's "
                "first rotation names as `previousTransition` the scope's genesis trust transition, which the "
                "operator writes and stores once: reason `genesis`, `previousTransition` and `previousEpoch` "
                "`genesis`, `previousBundle` the identity `none`, `newBundle` and `newEpoch` the genesis bundle and "
                "its epoch, `incident` `none`; each later rotation names the one before it. What morvak checks of a "
                "trust transition is the rules below, wherever it reads one (`record inspect`, and `state verify`, "
                "which proves each record a generation lists stored whole under its identity), and its "
                "attestations when `record verify` is given them. It does not check that `previousTransition` "
                "names a stored transition or the scope's last one, that the bundles and epochs named are those "
                "of the generation and of each other, nor the transition's attestations on the chain: those are "
                "the controller's to keep (`trust attest --bundle` checks that the new bundle follows the "
                "previous one)."},
      {"Trusted artifact", &describedSchemaOf<TrustedArtifact>, "TrustedArtifact",
       record + "A pinned executor artifact: the policy's `trustedArtifacts` anchor the executors its actions and "
                "observers name."},
      {"Artifact provenance", &describedSchemaOf<ArtifactProvenance>, "",
       "The provenance document `artifact verify` checks against a trusted artifact's pinned provenance, " +
           within("a document", kMaxProvenanceBytes) + " in any layout."},
      {"Genesis candidate", &describedSchemaOf<GenesisCandidate>, "GenesisCandidate",
       record + "What `genesis plan` answers and `genesis import` imports, attested by planner and plan-signer."},
      {"Genesis", &describedSchemaOf<Genesis>, "Genesis", record + "The outcome of a genesis import."},
      {"State snapshot", &describedSchemaOf<StateSnapshot>, "StateSnapshot",
       record + "A scope's state after one transition; `plan check --prior-snapshot` names one in the store."},
      {"State transition", &describedSchemaOf<StateTransition>, "StateTransition",
       record + "One step of a scope's chain, committed in the slot of its generation: the transition slot " +
           slotKey(kTransitionsSegment) + " holds " + std::string(kTransitionSlotHolds) + "."},
      {"Checkpoint", &describedSchemaOf<Checkpoint>, "Checkpoint",
       record + "The chain digest at one generation, attested by the checkpointer role. The checkpoint slot " +
           slotKey(kCheckpointsSegment) + " holds " + std::string(kCheckpointSlotHolds) +
           "; checkpointer programs write it (`genesis import` stores the `Checkpoint` of generation 0 as a record, not in "
           "the slot), and no verb reads it today."},
      {"Observation", &describedSchemaOf<Observation>, "Observation",
       record + "One observed fact. `observation attest` also reads a draft in any layout of 1 to " +
           bytes(kMaxObservationDocumentBytes) + "."},
      {"Observer answer", &describedSchemaOf<ObserverAnswer>, "",
       "What `observation observe` answers (in canonical JSON) and `plan compare --observation` reads: an "
       "observation with its observer attestation, " +
           within("a document", kMaxObservationDocumentBytes) + " in any layout."},
      {"Admission", &describedSchemaOf<Admission>, "Admission", record + "The admission of a plan and its merge."},
      {"Settlement", &describedSchemaOf<Settlement>, "Settlement", record + "The settlement of an admission."},
      {"Recovery record", &describedSchemaOf<RecoveryRecord>, "RecoveryRecord",
       record + "An operator's recovery of a scope."},
      {"Delivery run", &describedSchemaOf<DeliveryRun>, "DeliveryRun",
       record + "The run of an admitted plan. `run inspect --store DIR RUN` reads this record alone (not its "
                "attestations, tickets, results or acceptances) and answers its `run` (the identity as given), "
                "`plan`, `scope` and `stages`, each with its `stage`, `accepted` `false` and `result` empty: "
                "neither is looked up. No record names the results of a run, and the "
                "store finds a record by its identity only, so a provider whose stage consumes another stage's "
                "output is handed that stage's `StageAcceptance` by the controller (a ticket's `predicates` "
                "carry such references), proves it and the `StageResult` its `result` names with `record verify` "
                "(each attested as controller), and checks that both name the ticket's run and plan and the "
                "producing stage before it takes the output from the result's `outputs`."},
      {"Stage ticket", &describedSchemaOf<StageTicket>, "StageTicket",
       record + "The controller's order to a provider to run one stage attempt; `worker verify-ticket` proves "
                "one."},
      {"Attempt receipt", &describedSchemaOf<AttemptReceipt>, "AttemptReceipt",
       record + "A provider's account of one attempt."},
      {"Stage result", &describedSchemaOf<StageResult>, "StageResult", record + "How a stage ended."},
      {"Stage acceptance", &describedSchemaOf<StageAcceptance>, "StageAcceptance",
       record + "The controller's acceptance of a stage result."},
      {"Completion receipt", &describedSchemaOf<CompletionReceipt>, "CompletionReceipt",
       record + "The completion of a run."},
      {"Release manifest", &describedSchemaOf<ReleaseManifest>, "ReleaseManifest",
       record + "The artifacts released for one coordinate of a component."},
  };
  return entries;
}

// ---- The writer ----

// GitHub's anchor of a heading: lower case, blanks to "-", every character
// but letters, digits, "-" and "_" dropped.
std::string anchorOf(std::string_view heading) {
  // Works byte by byte: Repository path becomes repository-path, while a dot, a slash or a byte
  // beyond ASCII vanishes without leaving a hyphen. The result must match the anchor the renderer
  // makes, or links that checkLinks accepts would still lead nowhere.
  std::string out;
  for (const char c : heading) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('-');
    }
  }
  return out;
}

// Holds the page while it is written, with what the checks at the end need. Write is meant to run
// once per object: it appends to out_ and fills the maps without clearing them, so a second call
// would report its notes and headings as doubles. Problems are gathered in faults_ and writing
// goes on, so one run can show many of them.
class ReferenceWriter {
 public:
  std::string Write();
  // Complete once Write has returned, as links and notes are checked at its end. If this is not
  // empty, the text must not be used.
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  void heading(int level, std::string_view text);
  std::string typeText(const JSONShape& shape);
  std::string presenceText(const StructSchemaBase& s, std::size_t i);
  void table(const StructSchemaBase& s, std::vector<const StructSchemaBase*>& pending);
  void structures(const StructSchemaBase& root);
  void recordFacts(std::string_view kind);
  std::string expand(std::string_view text);
  void checkLinks();
  void checkNotes();

  std::string out_;
  std::vector<std::string> faults_;
  // The anchors of the headings written so far, used to find doubles at once and dead links at the
  // end.
  std::set<std::string> anchors_;
  // The anchor each structure is described under.
  std::map<std::string_view, std::string> described_;
  // Keys of the notes that a table row has used. A note in notes_ whose key is not here at the end
  // describes a member that does not exist, or a structure no document reaches.
  std::set<std::pair<std::string_view, std::string_view>> usedNotes_;
  // Points into the static list of memberNotes and into listNotes_, so neither may change once
  // this is filled. The views in the keys come from the same notes.
  std::map<std::pair<std::string_view, std::string_view>, const MemberNote*> notes_;
  std::vector<MemberNote> listNotes_;  // the policy's lists', made when the reference is written
};

void ReferenceWriter::heading(int level, std::string_view text) {
  const std::string anchor = anchorOf(text);
  // GitHub would tell two equal anchors apart by adding a number to the second, and links meant
  // for it would lead to the first; here the clash is a fault. The test is on anchors and not on
  // texts, so Value types and value-types would clash as well.
  if (!anchors_.insert(anchor).second) faults_.push_back("two headings have the anchor #" + anchor);
  out_ += std::string(static_cast<std::size_t>(level), '#') + " " + std::string(text) + "\n\n";
}

std::string ReferenceWriter::typeText(const JSONShape& shape) {
  switch (shape.kind) {
    case JSONShape::Kind::kString: return "string";
    case JSONShape::Kind::kInteger: return "integer";
    case JSONShape::Kind::kBoolean: return "boolean";
    case JSONShape::Kind::kList: return "array of " + typeText(*shape.inner);
    // The nullable layer leaves no trace in this column, as the presence column shows it: a
    // nullable array of strings reads array of string here and nullable there.
    case JSONShape::Kind::kNullable: return typeText(*shape.inner);
    case JSONShape::Kind::kMap: return "object of " + typeText(*shape.inner);
    case JSONShape::Kind::kObject: {
      const StructSchemaBase& s = shape.object();
      // described_ tells which heading the structure is under. A document's root is described
      // under the document's title, so Catalog links to #repository-catalog and not to #catalog.
      // The fallback serves a structure met for the first time: table registers it right after
      // this call, under the same anchorOf of its name, so the link holds.
      const auto described = described_.find(s.name());
      return "[" + std::string(s.name()) + "](#" +
             (described == described_.end() ? anchorOf(s.name()) : described->second) + ")";
    }
  }
  return "";
}

std::string ReferenceWriter::presenceText(const StructSchemaBase& s, std::size_t i) {
  // Looks at the outermost layer alone: a list whose items may be null is still required itself.
  return s.shape(i).kind == JSONShape::Kind::kNullable ? "nullable" : "required";
}

// The structure a shape names through its lists, maps and nullables; null
// for a plain value.
const StructSchemaBase* objectOf(const JSONShape& shape) {
  // Follows inner down to the innermost shape: a nullable list of objects ends at the object after
  // two steps. The loop relies on inner being null for objects and plain values, and object() is
  // asked only when the end is an object.
  const JSONShape* s = &shape;
  while (s->inner != nullptr) s = s->inner;
  return s->kind == JSONShape::Kind::kObject ? &s->object() : nullptr;
}

void ReferenceWriter::table(const StructSchemaBase& s, std::vector<const StructSchemaBase*>& pending) {
  out_ += "| member | JSON type | presence | rules and accepted values |\n";
  out_ += "| --- | --- | --- | --- |\n";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto key = std::make_pair(s.name(), s.json_name(i));
    std::string note;
    if (const auto found = notes_.find(key); found != notes_.end()) {
      usedNotes_.insert(key);
      note = expand(found->second->text);
      // A vertical bar inside the text would begin a new cell and shift the row. The test is on
      // the expanded text because a word list could bring one in as well.
      if (note.find('|') != std::string::npos) faults_.push_back("a note holds a | : " + note);
    } else {
      // The row is still written, with an empty last cell, so that faults in later rows and
      // structures come out in the same run.
      faults_.push_back("no note for " + std::string(s.name()) + "." + std::string(s.json_name(i)));
    }
    out_ += "| `" + std::string(s.json_name(i)) + "` | " + typeText(s.shape(i)) + " | " + presenceText(s, i) + " | " +
            note + " |\n";
    // A structure is entered in described_ as soon as it is named, not when its table is written.
    // This gives it a single section though several rows may name it before its turn, and it ends
    // the walk for a structure that contains itself. Roots were entered by Write beforehand, so
    // they are linked from here and not described a second time.
    if (const StructSchemaBase* inner = objectOf(s.shape(i)); inner != nullptr && !described_.contains(inner->name())) {
      described_.emplace(inner->name(), anchorOf(inner->name()));
      pending.push_back(inner);
    }
  }
  out_ += "\n";
}

// The root's table, then each structure it reaches that no earlier table
// described, in the order they are first named.
void ReferenceWriter::structures(const StructSchemaBase& root) {
  // Works as a queue, so sections come breadth first: the structures named in the root's table,
  // then those named in theirs.
  std::vector<const StructSchemaBase*> pending;
  table(root, pending);
  // An index and not an iterator, as table appends to pending during the loop and may move its
  // storage. The size is read again at each step, which is how structures found on the way get
  // their turn.
  for (std::size_t next = 0; next < pending.size(); ++next) {
    // The reference is to the structure itself and not to the slot in pending, so it stays valid
    // while table makes the vector grow.
    const StructSchemaBase& s = *pending[next];
    // The anchor made here is the one table stored in described_, as both come from anchorOf of
    // the name; a different heading text would break the links already written.
    heading(3, std::string(s.name()));
    if (const std::string_view about = structureNote(s.name()); !about.empty()) {
      out_ += expand(about) + "\n\n";
    }
    table(s, pending);
  }
}

void ReferenceWriter::recordFacts(std::string_view kind) {
  const ledgerKind* row = findLedgerKind(kind);
  // A kind the ledger does not list ends the facts here with a fault, as without its row there are
  // no roles to name.
  if (row == nullptr) {
    faults_.push_back("no record kind " + std::string(kind));
    return;
  }
  std::string roles;
  for (std::size_t i = 0; i < row->roles.size(); ++i) {
    // Joins the roles as prose: two read a and b, three read a, b and c, and a single role has no
    // joint.
    if (i > 0) roles += i + 1 == row->roles.size() ? " and " : ", ";
    roles += "`" + std::string(row->roles[i]) + "`";
  }
  out_ += "Record kind `" + std::string(kind) + "`, proven by an attestation of " + roles;
  // For a kind that cannot be decoded the sentence ends here and no store key is asked for.
  if (!isDecodableKind(kind)) {
    out_ += "; never read or stored on its own.\n\n";
    return;
  }
  // The key of an example identity, whose parts the layout then names.
  const std::string example = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The layout is learnt by asking for the key of a made-up identity, so the reference shows what
  // ObjectKey answers and not a copy of the rule. The example is 64 lowercase hexadecimal
  // characters, the form the digest rule asks for.
  const auto key = ObjectKey(RecordRef{std::string(kind), example});
  // A failure becomes an empty text, in which the search below finds nothing, so it ends in the
  // same fault as an unexpected layout.
  std::string where = key ? *key : std::string();
  // The part expected in the key: a directory named by the first two characters, then the whole
  // identity, so it begins /01/0123. Putting words in its place leaves what stands before and
  // after it as the code produced it.
  const std::string fanned = "/" + example.substr(0, 2) + "/" + example;
  if (const auto at = where.find(fanned); at != std::string::npos) {
    where.replace(at, fanned.size(), "/<first two characters of the identity>/<identity>");
  } else {
    faults_.push_back("the store key of " + std::string(kind) + " is not laid out as this reference says: " + where);
  }
  out_ += "; stored under `" + where + "`.\n\n";
}

std::string ReferenceWriter::expand(std::string_view text) {
  std::string out;
  // The position of the first character not yet handled. Text before a brace is copied, the name
  // between the braces is replaced, and the search goes on behind the closing brace, so words put
  // in are not expanded themselves. If list x holds a and b, the text {x}; unique becomes a, b;
  // unique, with a and b in backticks.
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) {
      // Without a closing brace the end of the name is unknown, so expansion stops. What was
      // copied so far is returned, and the fault keeps the page from being printed.
      faults_.push_back("an unclosed { in: " + std::string(text));
      break;
    }
    out.append(text.substr(at, open - at));
    // The name lies strictly between the two positions, so its length is close - open - 1: braces
    // at 2 and 8 enclose the five characters from 3 to 7.
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const auto words = wordList(name);
    // An unknown name leaves a gap in the text and a fault, and the rest is still expanded, so
    // further wrong names in it are found too.
    if (!words) {
      faults_.push_back("no word list {" + std::string(name) + "}");
    } else {
      for (std::size_t i = 0; i < words->size(); ++i) {
        if (i > 0) out += ", ";
        // The empty word is shown as the empty JSON string.
        out += (*words)[i].empty() ? std::string("`\"\"`") : "`" + std::string((*words)[i]) + "`";
      }
    }
    at = close + 1;
  }
  return out;
}

void ReferenceWriter::checkLinks() {
  std::size_t at = 0;
  while ((at = out_.find("](#", at)) != std::string::npos) {
    const std::size_t close = out_.find(')', at);
    // Three characters, from the closing bracket to the #, come before the anchor. For a link at
    // the very start of the text whose label and anchor are both digest, at is 7 and the closing
    // parenthesis stands at 16, so 16 - 7 - 3 = 6 characters are taken.
    const std::string anchor = out_.substr(at + 3, close - at - 3);
    if (!anchors_.contains(anchor)) faults_.push_back("a link to no heading: #" + anchor);
    at = close;
  }
}

void ReferenceWriter::checkNotes() {
  for (const auto& [key, note] : notes_) {
    // A member renamed in its structure gives two faults: its old note is left unused and is
    // reported here, and the new name was reported as lacking a note when its row was written.
    if (!usedNotes_.contains(key)) {
      faults_.push_back("a note for no member: " + std::string(key.first) + "." + std::string(key.second));
    }
  }
}

std::string ReferenceWriter::Write() {
  // Has to come before the index is filled, since notes_ takes pointers into listNotes_ and a
  // later assignment could leave them dangling.
  listNotes_ = policyListNotes(faults_);
  // Gives the member a const type, so that both pointers in the braces below have one type; the
  // loop could not deduce its list from two different ones.
  const std::vector<MemberNote>& listNotes = listNotes_;
  for (const auto* notes : {&memberNotes(), &listNotes}) {
    for (const MemberNote& note : *notes) {
      // The first note of a pair is kept and the second reported, wherever the two come from: both
      // from buildNotes, or one from there and one from the policy's list table.
      if (!notes_.emplace(std::make_pair(note.structure, note.member), &note).second) {
        faults_.push_back("two notes for " + std::string(note.structure) + "." + std::string(note.member));
      }
    }
  }
  // The roots are entered in described_ before anything is written, so a table early on the page
  // links to a document's heading further down instead of describing its structure on the spot.
  const std::vector<DocumentEntry>& entries = documentEntries();
  // A document's own structure is described under the document's heading.
  for (const DocumentEntry& d : entries) described_.emplace(d.root().name(), anchorOf(d.heading));

  out_ += kPreamble;
  out_ += "\n";
  for (const Section& section : leadingSections(faults_)) {
    heading(section.level, section.heading);
    std::string text = expand(section.text);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Trailing line breaks were cut just before, so a text that ends in a table and one that ends
    // in a sentence are both followed by exactly one empty line.
    out_ += text + "\n\n";
  }
  for (const DocumentEntry& d : entries) {
    heading(2, d.heading);
    out_ += expand(d.about) + "\n\n";
    if (!d.kind.empty()) recordFacts(d.kind);
    structures(d.root());
  }
  // The counterpart of the check in recordFacts: there an entry names a kind the ledger lacks,
  // here the ledger has a kind that no entry names.
  for (const ledgerKind& row : ledgerKinds()) {
    const bool documented =
        std::any_of(entries.begin(), entries.end(), [&](const DocumentEntry& d) { return d.kind == row.kind; });
    if (!documented) faults_.push_back("no document for the record kind " + std::string(row.kind));
  }
  // Both checks need the whole page: a link may point to a heading further down, and a note counts
  // as unused only once the last table is written.
  checkLinks();
  checkNotes();
  while (out_.ends_with("\n\n")) out_.pop_back();
  // One line break is left at the end, as the loop above removes one for as long as two stand
  // there. The return copies out_, which stays in the writer.
  return out_;
}

}  // namespace
}  // namespace morvak::delivery

int main() {
  morvak::delivery::ReferenceWriter writer;
  // The page is made in memory first and printed only if there are no faults, so a failing run
  // sends nothing to standard output and leaves no half page in a file it is redirected to.
  const std::string text = writer.Write();
  if (!writer.faults().empty()) {
    for (const std::string& fault : writer.faults()) std::fprintf(stderr, "morvak-documents: %s\n", fault.c_str());
    return 1;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output is buffered, so a write error such as a full disk may show up only when the
  // buffer is flushed; the result of the flush therefore decides the exit status.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
