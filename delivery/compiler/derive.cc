#include "delivery/compiler/derive.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "delivery/compiler/compile_util.h"
#include "delivery/compiler/compiler.h"
#include "delivery/compiler/derive_internal.h"
#include "delivery/compiler/ownership.h"
#include "delivery/compiler/render.h"
#include "delivery/json/canonical.h"

namespace morvak::delivery {
namespace {

// The one way a component enters the impact map: each new reason is charged
// once, a bump is replaced only by a strictly stronger one, and execution
// once asked for stays.
class impactRecorder {
 public:
  impactRecorder(ImpactMap& impact, planExpansionBudget& budget) : impact_(impact), budget_(budget) {}

  Result<impactState*> mark(std::string_view component, std::string reason, std::string_view bump, bool execute) {
    auto it = impact_.find(component);
    if (it == impact_.end()) it = impact_.emplace(std::string(component), impactState{}).first;
    impactState& state = it->second;
    if (!state.reasons.contains(reason)) {
      MORVAK_TRY(budget_.consumeReason(reason));
      state.reasons.insert(std::move(reason));
    }
    if (bumpRank(bump) > bumpRank(state.bump)) state.bump = std::string(bump);
    state.execute = state.execute || execute;
    return &state;
  }

 private:
  ImpactMap& impact_;
  planExpansionBudget& budget_;
};

std::string_view bumpIn(const ComponentMap& components, std::string_view id) {
  const auto it = components.find(id);
  return it == components.end() ? std::string_view("none") : std::string_view(it->second.bump);
}

Status compareRetirements(const std::string& component, const RetirementSpec& a, const RetirementSpec& b) {
  auto equal = semanticEqual(a, b);
  if (!equal) return Failf("comparing retirement %q: %w", component, equal.error());
  if (!*equal) return Failf("historical retirement %q changed after its source component was removed", component);
  return {};
}

// Passes over the dependency union until none enters a component or raises
// its bump. Once a record's mark has been applied it can never change
// anything again (its reason is recorded, its target executes, and the
// target's bump only rises), so later passes skip it.
Status propagate(const json::List<DependencySpec>& unionRecords, ImpactMap& impact, impactRecorder& recorder) {
  struct edge {
    const DependencySpec* record;
    std::size_t from;
    std::size_t to;
    std::string reason;
    bool applied = false;
  };
  std::map<std::string_view, std::size_t, std::less<>> number;
  std::vector<edge> edges;
  for (const auto& d : unionRecords) {
    if (d.impact != "propagate") continue;
    const std::size_t from = number.try_emplace(d.from, number.size()).first->second;
    const std::size_t to = number.try_emplace(d.to, number.size()).first->second;
    edges.push_back({&d, from, to, "dependency:" + d.id});
  }
  // Entries of a std::map stay where they are, so pointers into it hold.
  std::vector<impactState*> state(number.size(), nullptr);
  for (const auto& [id, n] : number) {
    if (auto it = impact.find(id); it != impact.end()) state[n] = &it->second;
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& e : edges) {
      if (e.applied || state[e.from] == nullptr || !state[e.from]->execute) continue;
      const impactState* before = state[e.to];
      const std::string oldBump = before == nullptr ? std::string() : before->bump;
      MORVAK_ASSIGN_OR_RETURN(impactState * after, recorder.mark(e.record->to, e.reason, e.record->bump, true));
      state[e.to] = after;
      e.applied = true;
      if (before == nullptr || after->bump != oldBump) changed = true;
    }
  }
  return {};
}

}  // namespace

std::set<std::string, std::less<>> catalogProjectionPaths(const Catalog& base, const Catalog& head) {
  std::set<std::string, std::less<>> paths;
  for (const Catalog* c : {&base, &head}) {
    for (const auto& component : c->spec.components) {
      if (component.projection) paths.insert(component.projection->path);
    }
  }
  return paths;
}

Result<impactAnalysis> analyzeImpact(const Compiler& compiler, const CompileInput& input, const Catalog& base,
                                     const Catalog& head, std::optional<bool> catalogsEqual) {
  const PolicySpec& policy = compiler.policy.spec;
  const Limits& limits = policy.limits;
  impactAnalysis out;
  out.budget = newPlanExpansionBudget(limits.maxPlanBytes);
  MORVAK_TRY(out.budget.consume("reviewed changes", input.spec.changes));

  MORVAK_TRY(compiler.validateBaseAuthority(base));
  if (auto s = compiler.validateCatalogPolicy(head); !s) return Failf("head catalog authority: %w", s.error());

  if (catalogsEqual) {
    out.catalogsEqual = *catalogsEqual;
  } else {
    auto equal = semanticEqual(base, head);
    if (!equal) return Failf("comparing base and head catalogs: %w", equal.error());
    out.catalogsEqual = *equal;
  }

  out.base = catalogComponents(base);
  out.head = catalogComponents(head);
  const componentOwnership ownership = newComponentOwnership({&out.base, &out.head});

  for (const auto& cursor : input.spec.prior.spec.coordinates) {
    std::string_view tested;
    for (const ComponentMap* map : {&out.base, &out.head}) {
      const auto c = map->find(cursor.component);
      if (c == map->end() || c->second.versionPolicy == tested) continue;
      tested = c->second.versionPolicy;
      const auto scheme = compiler.versionPolicies.find(c->second.versionPolicy);
      if (scheme == compiler.versionPolicies.end()) continue;  // the catalog policy check refuses this
      MORVAK_TRY(validatePriorCoordinate(*scheme->second, cursor.component, cursor.value));
    }
  }

  const json::List<std::string> componentUnion = unionKeys(out.base, out.head);
  if (static_cast<std::int64_t>(componentUnion.size()) > limits.maxComponents) {
    return Failf("base/head component union has %d components, limit %d", componentUnion.size(),
                 limits.maxComponents);
  }
  MORVAK_ASSIGN_OR_RETURN(const json::List<DependencySpec> dependencies,
                          dependencyUnion(base.spec.dependencies, head.spec.dependencies));
  if (static_cast<std::int64_t>(dependencies.size()) > limits.maxDependencies) {
    return Failf("base/head dependency union has %d records, limit %d", dependencies.size(), limits.maxDependencies);
  }
  {
    std::map<std::string_view, std::int64_t, std::less<>> fanOut;
    for (const auto& d : dependencies) {
      if (++fanOut[d.from] > limits.maxFanOut) {
        return Failf("base/head dependency union source %q has fan-out %d, limit %d", d.from, limits.maxFanOut + 1,
                     limits.maxFanOut);
      }
    }
  }

  const RetirementMap baseRetirements = catalogRetirements(base);
  out.headRetirements = catalogRetirements(head);
  for (const auto& [component, retirement] : baseRetirements) {
    const auto later = out.headRetirements.find(component);
    if (later == out.headRetirements.end()) return Failf("historical retirement %q was removed", component);
    MORVAK_TRY(compareRetirements(component, retirement, later->second));
  }
  for (const auto& [component, retirement] : out.headRetirements) {
    // A retirement in both catalogs has just been compared.
    if (baseRetirements.contains(component)) continue;
    if (!out.base.contains(component)) {
      return Failf("new retirement %q does not accompany removal of its base component", component);
    }
  }

  impactRecorder recorder(out.impact, out.budget);
  const auto projections = catalogProjectionPaths(base, head);

  for (const auto& change : input.spec.changes) {
    const std::string& p = change.path;
    // Catalog and projection files show up in the catalog diff and the
    // writeback.
    if (pathWithin(p, policy.catalogPath) || projections.contains(p)) continue;
    if (const AuthorityMatch authority = compiler.authorityForPath(p); authority.found) {
      MORVAK_TRY(recorder.mark(authority.component, "authority:" + authority.class_ + ":" + p,
                               bumpIn(out.head, authority.component), true));
      const std::string& snapshot = policy.policySnapshot.component;
      MORVAK_TRY(recorder.mark(snapshot, "policy-snapshot:" + p, bumpIn(out.head, snapshot), true));
      out.policyChange = true;
      continue;
    }
    if (compiler.noEffectPath(p)) continue;
    if (const auto owners = ownership.owners(p); !owners.empty()) {
      for (const auto& owner : owners) MORVAK_TRY(recorder.mark(owner, "path:" + p, bumpIn(out.head, owner), true));
      continue;
    }
    if (policy.unknownChanges != "all") {
      return Failf("changed path %q has no catalog or active-policy classification", p);
    }
    for (const auto& c : head.spec.components) MORVAK_TRY(recorder.mark(c.id, "unknown-scope:" + p, c.bump, true));
  }

  for (const auto& id : componentUnion) {
    const auto before = out.base.find(id);
    const auto after = out.head.find(id);
    if (before != out.base.end() && after != out.head.end()) {
      auto same = semanticEqual(before->second, after->second);
      if (!same) return Failf("comparing component %q: %w", id, same.error());
      if (!*same) MORVAK_TRY(recorder.mark(id, "catalog:update", after->second.bump, true));
    } else if (before != out.base.end()) {
      if (!out.headRetirements.contains(id)) {
        return Failf("base component %q was removed without an explicit head retirement", id);
      }
      MORVAK_TRY(recorder.mark(id, "catalog:retire", "none", true));
    } else {
      MORVAK_TRY(recorder.mark(id, "catalog:add", after->second.bump, true));
    }
  }

  const DependencyMap baseDependencies = catalogDependencies(base);
  const DependencyMap headDependencies = catalogDependencies(head);
  for (const auto& id : unionKeys(baseDependencies, headDependencies)) {
    const auto before = baseDependencies.find(id);
    const auto after = headDependencies.find(id);
    const bool inBase = before != baseDependencies.end();
    const bool inHead = after != headDependencies.end();
    if (inBase && inHead) {
      auto same = semanticEqual(before->second, after->second);
      if (!same) return Failf("comparing dependency %q: %w", id, same.error());
      if (*same) continue;
    }
    const auto markEnds = [&](const DependencySpec& d, std::string_view side) -> Status {
      const std::string reason = "dependency:" + id + std::string(side);
      MORVAK_TRY(recorder.mark(d.from, reason, "none", false));
      MORVAK_TRY(recorder.mark(d.to, reason, d.bump, true));
      return {};
    };
    if (inBase) MORVAK_TRY(markEnds(before->second, ":before"));
    if (inHead) MORVAK_TRY(markEnds(after->second, ":after"));
  }

  if (!equalStringSets(base.spec.bootstrapGroups, head.spec.bootstrapGroups)) {
    std::vector<std::string> selected(base.spec.bootstrapGroups.begin(), base.spec.bootstrapGroups.end());
    selected.insert(selected.end(), head.spec.bootstrapGroups.begin(), head.spec.bootstrapGroups.end());
    for (const auto& g : uniqueSorted(selected)) {
      const auto group = compiler.bootstrapGroups.find(g);
      if (group == compiler.bootstrapGroups.end()) continue;  // the catalog policy check refuses this
      for (const auto& member : group->second.members) {
        MORVAK_TRY(recorder.mark(member, "bootstrap:" + g, bumpIn(out.head, member), true));
      }
    }
  }

  MORVAK_TRY(propagate(dependencies, out.impact, recorder));

  for (const auto& id : sortedImpactKeys(out.impact)) {
    const impactState& state = out.impact.find(id)->second;
    ComponentImpact row;
    row.component = id;
    row.before = out.base.contains(id);
    row.after = out.head.contains(id);
    row.retired = row.before && !row.after;
    row.reasons = json::List<std::string>(std::vector<std::string>(state.reasons.begin(), state.reasons.end()));
    out.impactList.push_back(std::move(row));
  }
  MORVAK_TRY(out.budget.consume("component impact", out.impactList));
  return out;
}

Result<derivation> Compiler::derive(const CompileInput& input, const Catalog& base, const Catalog& head,
                                    std::optional<bool> catalogsEqual) const {
  MORVAK_ASSIGN_OR_RETURN(impactAnalysis a, analyzeImpact(*this, input, base, head, catalogsEqual));
  planExpansionBudget& budget = a.budget;
  const PolicySnapshot& snapshot = policy.spec.policySnapshot;

  MORVAK_ASSIGN_OR_RETURN(DerivedStages derived, deriveStages(input.spec.subject, a.impact, a.base, a.head,
                                                              a.headRetirements, head.spec.dependencies, budget));
  MORVAK_ASSIGN_OR_RETURN(std::optional<OutputSlotRef> activation,
                          bindProposedPolicy(a.policyChange, snapshot.component, snapshot.stage, snapshot.output,
                                             derived.stages));
  MORVAK_ASSIGN_OR_RETURN(json::List<CoordinateProposal> proposals,
                          deriveCoordinates(a.impact, a.base, a.head, derived.stages, input.spec.prior));
  MORVAK_TRY(budget.consume("coordinate proposals", proposals));
  MORVAK_ASSIGN_OR_RETURN(json::List<PlanStage> stages,
                          bindCoordinateInputs(std::move(derived.stages), proposals, a.head, budget));
  MORVAK_ASSIGN_OR_RETURN(stages, bindEffectChecks(std::move(stages), budget));
  MORVAK_ASSIGN_OR_RETURN(json::List<DebtDisposition> debt, deriveDebt(input.spec.prior.spec.debt, derived.resolutions));
  MORVAK_TRY(budget.consume("debt dispositions", debt));
  MORVAK_ASSIGN_OR_RETURN(DerivedWriteback writeback, deriveWriteback(input, base, head, proposals));
  if (writeback.patch) MORVAK_TRY(budget.consume("writeback record", *writeback.patch));

  const bool hasEffects =
      std::any_of(stages.begin(), stages.end(), [](const PlanStage& s) { return !s.effects.empty(); });
  if (a.policyChange && !hasEffects) return Failf("authority-changing plan has no active-policy mutation effect");

  derivation d;
  d.noEffect = a.catalogsEqual && proposals.empty() && !hasEffects && !writeback.patch && !a.policyChange;
  d.blastRadius = deriveBlastRadius(a.impactList, stages, proposals);
  MORVAK_TRY(budget.consume("blast radius", d.blastRadius));
  d.impact = std::move(a.impactList);
  d.coordinateProposals = std::move(proposals);
  d.stages = std::move(stages);
  d.debt = std::move(debt);
  d.policyActivation = std::move(activation);
  d.policyChange = a.policyChange;
  d.writeback = std::move(writeback.patch);
  d.writebackIdentity = std::move(writeback.identity);
  return d;
}

Result<CompileResult> Compiler::Compile(const CompileInput& input) const {
  const Limits& limits = policy.spec.limits;
  MORVAK_TRY(validateInput(input));
  const Catalog base = canonicalCatalog(input.spec.base);
  const Catalog head = canonicalCatalog(input.spec.head);
  const StateProjection prior = canonicalStateProjection(input.spec.prior);
  // base and head are already canonical copies, so their digests are the
  // catalog identities without sorting each catalog a second time.
  auto baseID = canonicalDigest(base);
  if (!baseID) return Failf("identifying base catalog: %w", baseID.error());
  auto headID = canonicalDigest(head);
  if (!headID) return Failf("identifying head catalog: %w", headID.error());
  // The sorted copy, so the order of the input's lists cannot show.
  auto priorID = canonicalDigest(prior);
  if (!priorID) return Failf("identifying prior state: %w", priorID.error());
  const StateProjectionSpec& state = prior.spec;
  if (state.activePolicy != policyID) {
    return Failf("prior state active policy %s does not match compiler policy %s", state.activePolicy, policyID);
  }

  // The two encodings just made settle whether the catalogs are equal.
  MORVAK_ASSIGN_OR_RETURN(derivation d, derive(input, base, head, baseID->bytes == headID->bytes));

  const bool admissionReady = !d.writeback && state.policyBarrier == "none" &&
                              (d.noEffect || state.settledSource == input.spec.subject.baseCommit);

  Plan plan;
  plan.apiVersion = kSchemaVersion;
  plan.kind = std::string(Plan::kKind);
  PlanSpec& spec = plan.spec;
  spec.subject = input.spec.subject;
  spec.engine = engine;
  spec.baseCatalog = std::move(baseID->identity);
  spec.headCatalog = std::move(headID->identity);
  spec.activePolicy = policyID;
  spec.priorState = std::move(priorID->identity);
  spec.priorGeneration = state.generation;
  spec.statePrecondition = {state.admittedSource, state.settledSource, state.policyBarrier, admissionReady};
  spec.materialization = input.spec.materialization;
  spec.changes = canonicalChanges(input.spec.changes);
  spec.impact = std::move(d.impact);
  spec.coordinateProposals = std::move(d.coordinateProposals);
  spec.stages = std::move(d.stages);
  spec.debt = std::move(d.debt);
  spec.policyActivation = std::move(d.policyActivation);
  spec.policyChange = d.policyChange;
  spec.noEffect = d.noEffect;
  spec.writeback = std::move(d.writeback);
  spec.blastRadius = std::move(d.blastRadius);

  // Counted before anything is encoded.
  if (auto size = canonicalJSONSize(plan, limits.maxPlanBytes); !size) {
    return Failf("delivery plan exceeds its canonical byte bound: %w", size.error());
  }
  auto encoded = EncodeCountedRecord(&plan, limits.maxPlanBytes);
  if (!encoded) return Failf("identifying delivery plan: %w", encoded.error());
  if (static_cast<std::int64_t>(encoded->bytes.size()) > limits.maxPlanBytes) {
    return Failf("delivery plan is %d bytes, limit %d", encoded->bytes.size(), limits.maxPlanBytes);
  }
  MORVAK_ASSIGN_OR_RETURN(std::string view, RenderEncodedMarkdown(*encoded, limits.maxViewBytes, plan));

  CompileResult result;
  result.plan = std::move(plan);
  result.identity = std::move(encoded->identity);
  result.writebackIdentity = std::move(d.writebackIdentity);
  result.canonical = std::move(encoded->bytes);
  result.view = std::move(view);
  return result;
}

}  // namespace morvak::delivery
