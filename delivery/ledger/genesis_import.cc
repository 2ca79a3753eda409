#include "delivery/ledger/genesis_import.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "delivery/backend/backend.h"
#include "delivery/compiler/compiler.h"
#include "delivery/compiler/plan.h"
#include "delivery/declarations/project.h"
#include "delivery/json/canonical.h"
#include "delivery/ledger/slots.h"
#include "delivery/ledger/state_chain.h"
#include "delivery/records/digest.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

constexpr std::string_view kApiVersion = "morvak/v1alpha2";

bool sameRef(const RecordRef& a, const RecordRef& b) { return a.kind == b.kind && a.identity == b.identity; }

bool refLess(const RecordRef& a, const RecordRef& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.identity < b.identity;
}

// The references of the supplied records, in order.
template <class T>
Result<std::vector<RecordRef>> refsOf(const std::vector<T>& records, std::string_view what) {
  std::vector<RecordRef> out;
  out.reserve(records.size());
  for (const T& r : records) {
    Result<RecordRef> ref = RefTo(r);
    if (!ref) return Failf("identifying genesis %s: %w", what, ref.error());
    out.push_back(*std::move(ref));
  }
  return out;
}

// The supplied record's reference must be the one the candidate declares.
Status matchDeclared(const Record& record, const RecordRef& declared, std::string_view what) {
  Result<RecordRef> ref = RefTo(record);
  if (!ref) return Failf("identifying genesis %s: %w", what, ref.error());
  if (!sameRef(*ref, declared)) {
    return Failf("supplied %s %s does not match the candidate's declared %s %s", what, ref->identity, what,
                 declared.identity);
  }
  return {};
}

StateSnapshot genesisSnapshotOf(const GenesisCandidateSpec& c) {
  StateSnapshot s;
  s.apiVersion = std::string(kApiVersion);
  s.kind = std::string(StateSnapshot::kKind);
  s.spec.scope = c.scope;
  s.spec.generation = 0;
  s.spec.parent = "genesis";
  s.spec.admittedSource = c.source;
  s.spec.settledSource = c.source;
  s.spec.activePolicy = c.policy.identity;
  s.spec.policyBarrier = "none";
  s.spec.coordinates = c.cursors;
  s.spec.debt = c.debt;
  s.spec.openSlots = json::List<ArtifactSlot>::Empty();
  s.spec.bindings = json::List<ReleaseBinding>::Empty();
  return s;
}

StateTransition genesisTransitionOf(const GenesisCandidateSpec& c, const std::string& snapshot) {
  StateTransition t;
  t.apiVersion = std::string(kApiVersion);
  t.kind = std::string(StateTransition::kKind);
  t.spec.scope = c.scope;
  t.spec.generation = 0;
  t.spec.parent = "genesis";
  t.spec.operation = "genesis";
  t.spec.commutative = false;
  t.spec.records = json::List<RecordRef>::Empty();
  t.spec.snapshot = snapshot;
  t.spec.admittedSource = c.source;
  t.spec.settledSource = c.source;
  t.spec.activePolicy = c.policy.identity;
  return t;
}

// The genesis snapshot, its identity and the transition naming it, with
// its identity, as this candidate produces them; no attestation yet.
Result<PreparedGenesis> genesisHeadOf(const GenesisCandidateSpec& c) {
  PreparedGenesis head;
  head.snapshot = genesisSnapshotOf(c);
  Result<std::string> snapshotId = RecordIdentityOf(head.snapshot);
  if (!snapshotId) return Failf("identifying genesis snapshot: %w", snapshotId.error());
  head.snapshotId = *std::move(snapshotId);
  head.transition = genesisTransitionOf(c, head.snapshotId);
  Result<std::string> transitionId = RecordIdentityOf(head.transition);
  if (!transitionId) return Failf("identifying genesis transition: %w", transitionId.error());
  head.transitionId = *std::move(transitionId);
  return head;
}

// A generation 0 that holds what this import commits is one an earlier run
// of it committed before it failed (at the checkpoint, say): the import
// goes on and converges what is left. The transition names neither the
// candidate nor its trust bundle, so its identity alone cannot tell this
// import from another that yields the same transition: this candidate must
// be stored already, and the transition must carry a controller attestation
// that this import's trust proves, as this import's commit leaves them.
// Anything else there is another scope's start. A vacant slot (a version
// directory a writer stopped before linking into it) holds nothing, so it
// is empty here, as the commit's append treats it; else a stopped import
// would wedge the scope for good. Other read failures keep their kind.
Status checkSlotZero(const Context& ctx, const Store& store, const GenesisImport& in) {
  const GenesisCandidateSpec& c = in.Candidate.spec;
  Result<StateTransition> occupant = ReadTransitionSlot(store, ctx, c.scope, 0);
  if (!occupant) {
    if (backend::IsAbsent(occupant.error()) || backend::IsVacant(occupant.error())) return {};
    return Fail(std::move(occupant).error());
  }
  const auto occupied = [&] { return Failf("scope %q generation 0 is already occupied", c.scope); };
  // A candidate whose head cannot even be built committed nothing.
  Result<PreparedGenesis> ours = genesisHeadOf(c);
  if (!ours) return occupied();
  const std::string& oursId = ours->transitionId;
  Result<std::string> theirsId = RecordIdentityOf(*occupant);
  if (!theirsId || oursId != *theirsId) return occupied();

  Result<std::string> candidateId = RecordIdentityOf(in.Candidate);
  if (!candidateId) return occupied();
  if (Result<std::unique_ptr<Record>> stored = store.GetRecord(ctx, GenesisCandidate::kKind, *candidateId);
      !stored) {
    if (backend::IsAbsent(stored.error())) return occupied();
    return Fail(std::move(stored).error());
  }
  // This import's signer attests in the verifier's active epoch.
  const RecordRef transition{std::string(StateTransition::kKind), oursId};
  Result<Attestation> controller =
      store.GetAttestation(ctx, transition.kind, transition.identity, "controller", in.Verifier.ActiveEpoch());
  if (!controller) {
    if (backend::IsAbsent(controller.error())) return occupied();
    return Fail(std::move(controller).error());
  }
  if (!in.Verifier.VerifyAttestation(transition, *controller)) return occupied();
  return {};
}

Status checkVerifierScope(const GenesisImport& in) {
  if (in.Verifier.Scope() != in.Candidate.spec.scope) {
    return Failf("verifier scope %q does not match candidate scope %q", in.Verifier.Scope(),
                 in.Candidate.spec.scope);
  }
  return {};
}

// The supplied values must be the ones the candidate names.
Status checkSupplied(std::span<const Attestation> attestations, const GenesisImport& in) {
  const GenesisCandidateSpec& c = in.Candidate.spec;
  Result<std::string> identity = RecordIdentityOf(in.Candidate);
  if (!identity) return Failf("identifying genesis candidate: %w", identity.error());
  const RecordRef candidate{std::string(GenesisCandidate::kKind), *identity};

  std::set<std::string, std::less<>> roles;
  for (const Attestation& a : attestations) {
    const RecordRef& payload = a.spec.payload;
    if (!sameRef(payload, candidate)) {
      return Failf("a supplied candidate attestation covers %s/%s, not %s/%s", payload.kind, payload.identity,
                   candidate.kind, candidate.identity);
    }
    if (Status proven = in.Verifier.VerifyAttestation(candidate, a); !proven) {
      return Failf("a supplied candidate attestation does not verify: %w", proven.error());
    }
    roles.insert(a.spec.role);
  }
  for (const std::string& role : RequiredSignerRoles(GenesisCandidate::kKind)) {
    if (!roles.contains(role)) return Failf("genesis candidate is missing its required %s attestation", role);
  }

  MORVAK_TRY(matchDeclared(in.Policy, c.policy, "policy"));
  MORVAK_TRY(matchDeclared(in.TrustBundle, c.trustBundle, "trust bundle"));

  MORVAK_ASSIGN_OR_RETURN(const std::vector<RecordRef> observations, refsOf(in.Observations, "observation"));
  if (!recordRefsMatch(observations, c.observations)) {
    return Failf("supplied observations do not match the candidate's declared observations");
  }
  MORVAK_ASSIGN_OR_RETURN(const std::vector<RecordRef> artifacts, refsOf(in.Artifacts, "artifact"));
  if (!recordRefsMatch(artifacts, c.artifacts)) {
    return Failf("supplied artifacts do not match the candidate's declared artifacts");
  }
  return {};
}

// Every check after the slot's that needs no store, in the import's order.
Status checkStoreless(std::span<const Attestation> attestations, const GenesisImport& in) {
  MORVAK_TRY(checkSupplied(attestations, in));
  // A genesis that no plan can build on would leave the scope dead.
  MORVAK_TRY(CheckGenesisBuildable(in.Candidate, in.Policy));
  return CheckSignerBinding(in.Signer, in.Verifier);
}

// A record write stops the import only on an error: a record key is named by
// its content, so what it holds besides the written bytes is left to the
// readers, which refuse a divergent object key.
Result<RecordRef> persist(const Context& ctx, const Store& store, const Record& record, std::string_view what) {
  PutRecordResult put = store.PutRecord(ctx, &record);
  if (!put.outcome) return Failf("persisting genesis %s: %w", what, put.outcome.error());
  return RecordRef{std::move(put.kind), std::move(put.identity)};
}

// An attestation write stops the import on a divergent key as well.
Status persistAttestation(const Context& ctx, const Store& store, const Attestation& attestation) {
  MORVAK_ASSIGN_OR_RETURN(const SlotOutcome outcome, store.PutAttestation(ctx, attestation));
  return outcome.Refused();
}

// One controller attestation from the signer, proven before it is used.
Result<Attestation> attestAsController(const GenesisImport& in, const RecordRef& payload, std::string_view what) {
  Result<Attestation> made = in.Signer->Sign(payload, "controller");
  if (!made) return Failf("attesting genesis %s: %w", what, made.error());
  if (Status proven = in.Verifier.VerifyAttestation(payload, *made); !proven) {
    return Failf("the genesis %s attestation does not verify: %w", what, proven.error());
  }
  return made;
}

}  // namespace

Status CheckGenesisBuildable(const GenesisCandidate& candidate, const delivery::Policy& policy) {
  MORVAK_TRY(validateGenesisPolicy(policy));
  MORVAK_TRY(genesisHeadOf(candidate.spec));
  return {};
}

namespace {

// A genesis has no engine, repository or pull request yet. Each is a value
// of fixed form in a plan (the engine a digest) or one no rule of a compile
// reads, so these stand-ins give the refusals the scope's own would.
constexpr std::string_view kGenesisEngine = "0000000000000000000000000000000000000000000000000000000000000001";
constexpr std::string_view kGenesisRepository = "genesis/genesis";

// The empty change on the genesis state: nothing changed between the
// source commit and itself, every projection file as its cursor renders it.
Result<CompileInput> emptyGenesisChange(const GenesisCandidate& candidate, const Catalog& catalog) {
  const GenesisCandidateSpec& c = candidate.spec;
  MORVAK_ASSIGN_OR_RETURN(const PreparedGenesis head, genesisHeadOf(c));
  Result<StateProjection> prior = head.snapshot.Project(head.transitionId);
  if (!prior) return Failf("projecting genesis snapshot: %w", prior.error());
  CompileInput input;
  input.apiVersion = std::string(kSchemaVersion);
  input.kind = std::string(CompileInput::kKind);
  CompileInputSpec& spec = input.spec;
  spec.subject = {std::string(kGenesisRepository), c.scope, "main", 1, c.source, c.source, c.source, c.source,
                  c.source};
  spec.base = catalog;
  spec.head = catalog;
  spec.changes = json::List<Change>::Empty();
  spec.files = json::List<FileState>::Empty();
  for (const ComponentSpec& component : catalog.spec.components) {
    if (!component.projection) continue;
    const auto cursor = std::find_if(c.cursors.begin(), c.cursors.end(),
                                     [&](const CoordinateCursor& x) { return x.component == component.id; });
    const std::string value = cursor == c.cursors.end() ? component.initial : cursor->value;
    spec.files.push_back({component.projection->path, component.projection->mode, c.source, value + "\n"});
  }
  spec.prior = *std::move(prior);
  return input;
}

}  // namespace

Status CheckGenesisCompiles(const GenesisCandidate& candidate, const Catalog& catalog, const delivery::Policy& policy) {
  MORVAK_ASSIGN_OR_RETURN(const CompileInput input, emptyGenesisChange(candidate, catalog));
  // An empty change runs no stage, so no trusted artifact is looked up.
  MORVAK_ASSIGN_OR_RETURN(const Compiler compiler, NewCompiler(kGenesisEngine, {}, policy));
  MORVAK_TRY(compiler.Compile(input));
  return {};
}

namespace {

// The largest changed-file entry of a path: of every shape the longest
// status with the longest mode and a full object id on each side it has.
std::vector<Change> changeShapesOf(const std::string& path) {
  const auto longestOf = [](const auto& words) {
    return *std::max_element(words.begin(), words.end(),
                             [](std::string_view a, std::string_view b) { return a.size() < b.size(); });
  };
  const std::string mode(longestOf(kRegularFileModes));
  const std::string blob(kGitObjectHexDigits, 'a');
  std::vector<Change> out;
  for (const ChangeShape& shape : kChangeShapes) {
    out.push_back({path, std::string(shape.status), shape.before ? mode : "", shape.after ? mode : "",
                   shape.before ? blob : "", shape.after ? blob : ""});
  }
  return out;
}

// policy with its two byte limits set, and a compiler of it that anchors
// every executor of its actions by a stand-in of an artifact identity's
// length; input's prior names that policy.
Result<Compiler> roomCompiler(const delivery::Policy& policy, std::int64_t planBytes, std::int64_t viewBytes,
                              CompileInput& input) {
  delivery::Policy roomy = policy;
  roomy.spec.limits.maxPlanBytes = planBytes;
  roomy.spec.limits.maxViewBytes = viewBytes;
  MORVAK_ASSIGN_OR_RETURN(input.spec.prior.spec.activePolicy, PolicyIdentity(roomy));
  TrustedArtifactRegistry anchors;
  for (const ActionPolicy& a : roomy.spec.actions) {
    anchors.emplace(a.executor, RecordRef{std::string(TrustedArtifact::kKind), std::string(kDigestHexDigits, 'a')});
  }
  return NewCompiler(kGenesisEngine, std::move(anchors), roomy);
}

// What the policy change takes, when it compiles at the ceilings: its
// largest plan and view, of every change shape, and the least maxPlanBytes
// its compile's work budget passes with, at least the plan's size.
std::optional<GenesisRoom> policyChangeRoom(const CompileInput& empty, const delivery::Policy& policy) {
  if (policy.spec.authorityPrefixes.empty()) return std::nullopt;
  const std::string prefix = canonicalPolicy(policy).spec.authorityPrefixes[0].path;
  if (prefix.size() + 2 > kMaxRepositoryPathBytes) return std::nullopt;
  const std::string path = prefix + "/" + std::string(kMaxRepositoryPathBytes - prefix.size() - 1, 'a');
  std::optional<GenesisRoom> room;
  const auto compiles = [&](const Change& change, std::int64_t planBytes) -> Result<CompileResult> {
    CompileInput input = empty;
    input.spec.changes = {change};
    MORVAK_ASSIGN_OR_RETURN(const Compiler compiler,
                            roomCompiler(policy, planBytes, kHardLimits.maxViewBytes, input));
    return compiler.Compile(input);
  };
  for (const Change& change : changeShapesOf(path)) {
    const Result<CompileResult> compiled = compiles(change, kHardLimits.maxPlanBytes);
    if (!compiled) continue;
    // The work budget may take more than the plan it gives: the least
    // limit it passes with, from the plan's size up, unless the room of a
    // shape before holds it already.
    std::int64_t low = static_cast<std::int64_t>(compiled->canonical.size());
    std::int64_t high = kHardLimits.maxPlanBytes;
    if (room && room->planBytes >= low && compiles(change, room->planBytes)) high = low = room->planBytes;
    while (low < high) {
      const std::int64_t mid = low + (high - low) / 2;
      if (compiles(change, mid)) {
        high = mid;
      } else {
        low = mid + 1;
      }
    }
    if (!room) room = GenesisRoom{};
    room->planBytes = std::max(room->planBytes, low);
    room->viewBytes = std::max(room->viewBytes, static_cast<std::int64_t>(compiled->view.size()));
  }
  return room;
}

}  // namespace

Result<GenesisRoom> LeastGenesisRoom(const GenesisCandidate& candidate, const Catalog& catalog,
                                     const delivery::Policy& policy) {
  MORVAK_ASSIGN_OR_RETURN(CompileInput input, emptyGenesisChange(candidate, catalog));
  // The longest subject: owner and name each the longest identifier, the
  // largest pull request number.
  const std::string longest(kMaxIdentifierBytes, 'a');
  input.spec.subject.repository = longest + "/" + longest;
  input.spec.subject.pullRequest = kMaxSafeInteger;
  // Both limits at their ceilings, so that the sizes are measured rather
  // than refused; the prior names that policy, of an identity as long.
  MORVAK_ASSIGN_OR_RETURN(const Compiler compiler,
                          roomCompiler(policy, kHardLimits.maxPlanBytes, kHardLimits.maxViewBytes, input));
  MORVAK_ASSIGN_OR_RETURN(const CompileResult empty, compiler.Compile(input));

  std::int64_t entry = 0;
  for (const Change& change : changeShapesOf(std::string(kMaxRepositoryPathBytes, 'a'))) {
    MORVAK_ASSIGN_OR_RETURN(const std::int64_t size, canonicalJSONSize(change, kHardLimits.maxPlanBytes));
    entry = std::max(entry, size);
  }
  GenesisRoom room{static_cast<std::int64_t>(empty.canonical.size()) + entry,
                   static_cast<std::int64_t>(empty.view.size())};
  if (const std::optional<GenesisRoom> change = policyChangeRoom(input, policy)) {
    room.planBytes = std::max(room.planBytes, change->planBytes);
    room.viewBytes = std::max(room.viewBytes, change->viewBytes);
  }
  return room;
}

Status CheckGenesisCandidate(const GenesisCandidate& candidate, const Catalog& catalog,
                             const delivery::Policy& policy) {
  const GenesisCandidateSpec& c = candidate.spec;
  MORVAK_TRY(matchDeclared(catalog, c.catalog, "catalog"));
  MORVAK_TRY(matchDeclared(policy, c.policy, "policy"));
  // A scope has one genesis: one that no plan can build on leaves it dead.
  MORVAK_TRY(validateGenesisPolicy(policy));
  if (Status fits = validateGenesisCursors(catalog, policy, c.cursors); !fits) {
    return Failf("the cursors do not fit the catalog: %w", fits.error());
  }
  if (Status fits = validateGenesisDebt(c.debt); !fits) {
    return Failf("the debt does not fit the genesis snapshot: %w", fits.error());
  }
  // The catalog is the base of the scope's first compile: the compiler's own
  // rules decide whether it can be one.
  if (Status fits = ValidateBaseCatalog(policy, catalog); !fits) {
    return Failf("the catalog does not fit the policy: %w", fits.error());
  }
  MORVAK_TRY(CheckGenesisBuildable(candidate, policy));
  // A policy every project verify refuses, whatever the repository.
  MORVAK_TRY(ProviderExecutors(policy));
  // Whatever else a compile holds its prior state, policy and catalogs to:
  // the scope's first plan check, of a change that changes nothing, must
  // compile.
  if (Status compiles = CheckGenesisCompiles(candidate, catalog, policy); !compiles) {
    return Failf("the genesis cannot be built on: %w", compiles.error());
  }
  // Byte limits the empty change meets may still refuse every change of a
  // file, the one that would raise them included.
  Result<GenesisRoom> room = LeastGenesisRoom(candidate, catalog, policy);
  if (!room) return Failf("the genesis cannot be built on: %w", room.error());
  const std::pair<std::int64_t Limits::*, std::int64_t> least[] = {{&Limits::maxPlanBytes, room->planBytes},
                                                                   {&Limits::maxViewBytes, room->viewBytes}};
  for (const auto& [member, bytes] : least) {
    const std::int64_t limit = policy.spec.limits.*member;
    if (limit >= bytes) continue;
    const auto row = std::ranges::find(kLimitRows, member, &LimitRow::member);
    return Failf("%s %d leaves no room for a change of one file: at least %d", row->name, limit, bytes);
  }
  return {};
}

bool recordRefsMatch(std::span<const RecordRef> a, std::span<const RecordRef> b) {
  if (a.size() != b.size()) return false;
  std::vector<RecordRef> left(a.begin(), a.end());
  std::vector<RecordRef> right(b.begin(), b.end());
  std::sort(left.begin(), left.end(), refLess);
  std::sort(right.begin(), right.end(), refLess);
  return std::equal(left.begin(), left.end(), right.begin(), sameRef);
}

Status CheckGenesisInputs(std::span<const Attestation> attestations, const GenesisImport& in) {
  MORVAK_TRY(checkVerifierScope(in));
  return checkStoreless(attestations, in);
}

Result<PreparedGenesis> SignGenesis(const GenesisImport& in) {
  MORVAK_ASSIGN_OR_RETURN(PreparedGenesis prepared, genesisHeadOf(in.Candidate.spec));
  // Signed again on a re-run: Ed25519 is deterministic, so the same key
  // gives the same bytes and the stored attestations converge.
  MORVAK_ASSIGN_OR_RETURN(
      prepared.snapshotAttestation,
      attestAsController(in, {std::string(StateSnapshot::kKind), prepared.snapshotId}, "snapshot"));
  MORVAK_ASSIGN_OR_RETURN(
      prepared.transitionAttestation,
      attestAsController(in, {std::string(StateTransition::kKind), prepared.transitionId}, "transition"));
  return prepared;
}

Status CheckGenesisSlot(const Context& ctx, const Store& store, const GenesisImport& in) {
  return checkSlotZero(ctx, store, in);
}

namespace {

// The writes, in the import's order, of what SignGenesis gave.
Result<Genesis> writeGenesis(const Context& ctx, const Store& store, std::span<const Attestation> attestations,
                             const GenesisImport& in, const PreparedGenesis& prepared) {
  MORVAK_ASSIGN_OR_RETURN(const Store bound, store.BindSigner(in.Signer, in.Verifier));
  const GenesisCandidateSpec& c = in.Candidate.spec;

  MORVAK_ASSIGN_OR_RETURN(const RecordRef candidate, persist(ctx, bound, in.Candidate, "candidate"));
  MORVAK_TRY(persist(ctx, bound, in.Policy, "policy"));
  MORVAK_TRY(persist(ctx, bound, in.TrustBundle, "trust bundle"));
  for (const Attestation& a : attestations) MORVAK_TRY(persistAttestation(ctx, bound, a));
  for (const Observation& o : in.Observations) MORVAK_TRY(persist(ctx, bound, o, "observation"));
  for (const TrustedArtifact& a : in.Artifacts) MORVAK_TRY(persist(ctx, bound, a, "artifact"));

  const StateTransition& transition = prepared.transition;
  MORVAK_ASSIGN_OR_RETURN(const RecordRef transitionRef, persist(ctx, bound, transition, "transition"));
  MORVAK_TRY(persistAttestation(ctx, bound, prepared.snapshotAttestation));
  MORVAK_ASSIGN_OR_RETURN(const SlotOutcome committed,
                          CommitTransition(bound, ctx, transition, prepared.snapshot, {},
                                           std::span<const Attestation>(&prepared.transitionAttestation, 1)));
  if (Status refused = committed.Refused(); !refused) {
    return Failf("genesis transition refused: %v", refused.error());
  }

  Result<std::string> chain = ChainDigest("genesis", c.scope, 0, transitionRef.identity);
  if (!chain) return Failf("folding genesis chain digest: %w", chain.error());
  Checkpoint checkpoint;
  checkpoint.apiVersion = std::string(kApiVersion);
  checkpoint.kind = std::string(Checkpoint::kKind);
  checkpoint.spec = {c.scope, 0, transitionRef.identity, prepared.snapshotId, *chain};
  MORVAK_ASSIGN_OR_RETURN(const RecordRef checkpointRef, persist(ctx, bound, checkpoint, "checkpoint"));

  Genesis out;
  out.apiVersion = std::string(kApiVersion);
  out.kind = std::string(Genesis::kKind);
  out.spec = {c.scope, candidate, transitionRef, checkpointRef};
  return out;
}

}  // namespace

Result<Genesis> ImportGenesis(const Context& ctx, const Store& store, std::span<const Attestation> attestations,
                              const GenesisImport& in) {
  // Nothing is written until every supplied value is proven to be the one
  // the candidate names and both signatures are made; no signature is asked
  // for a scope that is taken.
  MORVAK_TRY(checkVerifierScope(in));
  MORVAK_TRY(checkSlotZero(ctx, store, in));
  MORVAK_TRY(checkStoreless(attestations, in));
  MORVAK_ASSIGN_OR_RETURN(const PreparedGenesis prepared, SignGenesis(in));
  return writeGenesis(ctx, store, attestations, in, prepared);
}

Result<Genesis> ImportPreparedGenesis(const Context& ctx, const Store& store, std::span<const Attestation> attestations,
                                      const GenesisImport& in, const PreparedGenesis& prepared) {
  // The slot again: another import may have committed since it was read.
  MORVAK_TRY(checkSlotZero(ctx, store, in));
  return writeGenesis(ctx, store, attestations, in, prepared);
}

}  // namespace morvak::delivery
