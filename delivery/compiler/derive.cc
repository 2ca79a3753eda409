#include "delivery/compiler/derive.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include "delivery/compiler/compile_util.h"
#include "delivery/compiler/compiler.h"
#include "delivery/compiler/derive_internal.h"
#include "delivery/compiler/ownership.h"
#include "delivery/json/canonical.h"

namespace morvak::delivery {

ComponentMap catalogComponents(const Catalog& catalog) {
  ComponentMap out;
  for (const auto& c : catalog.spec.components) out.emplace(c.id, c);
  return out;
}

RetirementMap catalogRetirements(const Catalog& catalog) {
  RetirementMap out;
  for (const auto& r : catalog.spec.retirements) out.emplace(r.component, r);
  return out;
}

DependencyMap catalogDependencies(const Catalog& catalog) {
  DependencyMap out;
  for (const auto& d : catalog.spec.dependencies) out.emplace(d.id, d);
  return out;
}

std::set<std::string, std::less<>> catalogProjectionPaths(const Catalog& base, const Catalog& head) {
  std::set<std::string, std::less<>> paths;
  for (const Catalog* c : {&base, &head}) {
    for (const auto& component : c->spec.components) {
      if (component.projection) paths.insert(component.projection->path);
    }
  }
  return paths;
}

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

// The catalogs held to the active policy, base first.
Status checkCatalogAuthority(const Compiler& compiler, const Catalog& base, const Catalog& head) {
  MORVAK_TRY(compiler.validateBaseAuthority(base));
  if (auto s = compiler.validateCatalogPolicy(head); !s) return Failf("head catalog authority: %w", s.error());
  return {};
}

// Each prior coordinate held to the scheme of every distinct version policy
// that base and head give its component.
Status checkPriorCoordinates(const Compiler& compiler, const StateProjection& prior, const ComponentMap& base,
                             const ComponentMap& head) {
  for (const auto& cursor : prior.spec.coordinates) {
    std::string_view tested;
    for (const ComponentMap* map : {&base, &head}) {
      const auto c = map->find(cursor.component);
      if (c == map->end() || c->second.versionPolicy == tested) continue;
      tested = c->second.versionPolicy;
      const auto scheme = compiler.versionPolicies.find(c->second.versionPolicy);
      if (scheme == compiler.versionPolicies.end()) continue;  // the catalog policy check refuses this
      MORVAK_TRY(validatePriorCoordinate(*scheme->second, cursor.component, cursor.value));
    }
  }
  return {};
}

// The union of base and head dependencies, after the component union, the
// dependency union and each source's fan-out are held to their limits.
Result<json::List<DependencySpec>> boundedDependencyUnion(const Limits& limits, const json::List<std::string>& components,
                                                         const Catalog& base, const Catalog& head) {
  if (static_cast<std::int64_t>(components.size()) > limits.maxComponents) {
    return Failf("base/head component union has %d components, limit %d", components.size(), limits.maxComponents);
  }
  MORVAK_ASSIGN_OR_RETURN(json::List<DependencySpec> dependencies,
                          dependencyUnion(base.spec.dependencies, head.spec.dependencies));
  if (static_cast<std::int64_t>(dependencies.size()) > limits.maxDependencies) {
    return Failf("base/head dependency union has %d records, limit %d", dependencies.size(), limits.maxDependencies);
  }
  std::map<std::string_view, std::int64_t, std::less<>> fanOut;
  for (const auto& d : dependencies) {
    if (++fanOut[d.from] > limits.maxFanOut) {
      return Failf("base/head dependency union source %q has fan-out %d, limit %d", d.from, limits.maxFanOut + 1,
                   limits.maxFanOut);
    }
  }
  return dependencies;
}

// Retirements are historical: every base retirement stays unchanged in the
// head, and a new one accompanies the removal of its base component.
Status checkRetirements(const RetirementMap& baseRetirements, const RetirementMap& headRetirements,
                        const ComponentMap& baseComponents) {
  for (const auto& [component, retirement] : baseRetirements) {
    const auto later = headRetirements.find(component);
    if (later == headRetirements.end()) return Failf("historical retirement %q was removed", component);
    MORVAK_TRY(compareRetirements(component, retirement, later->second));
  }
  for (const auto& [component, retirement] : headRetirements) {
    // A retirement in both catalogs has just been compared.
    if (baseRetirements.contains(component)) continue;
    if (!baseComponents.contains(component)) {
      return Failf("new retirement %q does not accompany removal of its base component", component);
    }
  }
  return {};
}

// Each reviewed path marks what it touches: an authority prefix (and the
// policy snapshot), nothing for a no-effect path, its owners, or under
// "all" every head component; an unclassified path is refused otherwise.
Status markChangedPaths(const Compiler& compiler, const CompileInput& input, const Catalog& base, const Catalog& head,
                        impactAnalysis& out, impactRecorder& recorder) {
  const PolicySpec& policy = compiler.policy.spec;
  const componentOwnership ownership = newComponentOwnership({&out.base, &out.head});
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
  return {};
}

// A component updated, retired (only with a head retirement) or added.
Status markComponentChanges(const json::List<std::string>& components, const impactAnalysis& out,
                            impactRecorder& recorder) {
  for (const auto& id : components) {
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
  return {};
}

// A dependency added, removed or changed marks both ends of each side it
// stands on: its source without executing it, its target with its bump.
Status markDependencyChanges(const Catalog& base, const Catalog& head, impactRecorder& recorder) {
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
  return {};
}

// A change to the selected bootstrap groups marks every member of each
// group either catalog selects.
Status markBootstrapChanges(const Compiler& compiler, const Catalog& base, const Catalog& head,
                            const ComponentMap& headComponents, impactRecorder& recorder) {
  if (equalStringSets(base.spec.bootstrapGroups, head.spec.bootstrapGroups)) return {};
  std::vector<std::string> selected(base.spec.bootstrapGroups.begin(), base.spec.bootstrapGroups.end());
  selected.insert(selected.end(), head.spec.bootstrapGroups.begin(), head.spec.bootstrapGroups.end());
  for (const auto& g : uniqueSorted(selected)) {
    const auto group = compiler.bootstrapGroups.find(g);
    if (group == compiler.bootstrapGroups.end()) continue;  // the catalog policy check refuses this
    for (const auto& member : group->second.members) {
      MORVAK_TRY(recorder.mark(member, "bootstrap:" + g, bumpIn(headComponents, member), true));
    }
  }
  return {};
}

// The impact map as the plan lists it, in component order.
json::List<ComponentImpact> impactRows(const impactAnalysis& out) {
  json::List<ComponentImpact> rows = json::List<ComponentImpact>::Empty();
  for (const auto& id : sortedImpactKeys(out.impact)) {
    const impactState& state = out.impact.find(id)->second;
    ComponentImpact row;
    row.component = id;
    row.before = out.base.contains(id);
    row.after = out.head.contains(id);
    row.retired = row.before && !row.after;
    row.reasons = json::List<std::string>(std::vector<std::string>(state.reasons.begin(), state.reasons.end()));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Result<impactAnalysis> analyzeImpact(const Compiler& compiler, const CompileInput& input, const Catalog& base,
                                     const Catalog& head, std::optional<bool> catalogsEqual) {
  const Limits& limits = compiler.policy.spec.limits;
  impactAnalysis out;
  out.budget = newPlanExpansionBudget(limits.maxPlanBytes);
  MORVAK_TRY(out.budget.consume("reviewed changes", input.spec.changes));
  MORVAK_TRY(checkCatalogAuthority(compiler, base, head));

  if (catalogsEqual) {
    out.catalogsEqual = *catalogsEqual;
  } else {
    auto equal = semanticEqual(base, head);
    if (!equal) return Failf("comparing base and head catalogs: %w", equal.error());
    out.catalogsEqual = *equal;
  }
  out.base = catalogComponents(base);
  out.head = catalogComponents(head);
  MORVAK_TRY(checkPriorCoordinates(compiler, input.spec.prior, out.base, out.head));

  const json::List<std::string> componentUnion = unionKeys(out.base, out.head);
  MORVAK_ASSIGN_OR_RETURN(const json::List<DependencySpec> dependencies,
                          boundedDependencyUnion(limits, componentUnion, base, head));
  out.headRetirements = catalogRetirements(head);
  MORVAK_TRY(checkRetirements(catalogRetirements(base), out.headRetirements, out.base));

  impactRecorder recorder(out.impact, out.budget);
  MORVAK_TRY(markChangedPaths(compiler, input, base, head, out, recorder));
  MORVAK_TRY(markComponentChanges(componentUnion, out, recorder));
  MORVAK_TRY(markDependencyChanges(base, head, recorder));
  MORVAK_TRY(markBootstrapChanges(compiler, base, head, out.head, recorder));
  MORVAK_TRY(propagate(dependencies, out.impact, recorder));

  out.impactList = impactRows(out);
  MORVAK_TRY(out.budget.consume("component impact", out.impactList));
  return out;
}

}  // namespace morvak::delivery
