/*
 * Reads, merges, validates and orders repository catalogs. Fragments pass through CatalogMerger:
 * Start checks their number, Add decodes one and appends its elements, and Finish validates the
 * merged whole and hands it out. Validation takes the components first, because they fill the
 * ComponentFacts that the ownership, dependency and retirement checks read; those facts are views,
 * so the catalog must stay unchanged meanwhile. A catalog's identity is the digest of a sorted
 * copy, so the order in which its lists were written does not affect it.
 */
#include "delivery/declarations/catalog.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "delivery/declarations/version.h"
#include "delivery/json/canonical.h"
#include "delivery/json/strict.h"
#include "delivery/records/limits.h"
#include "delivery/records/prefix_index.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// NUL-joined composite key.
std::string joinKey(std::initializer_list<std::string_view> parts) {
  // Without the separator {"ab", "c"} and {"a", "bc"} would both give "abc". The keys stay
  // distinct as long as no part but the last can hold a NUL itself.
  std::string key;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) key.push_back('\0');
    key.append(p);
    first = false;
  }
  return key;
}

struct OwnedPath {
  std::string_view component;
  std::string_view path;
};

// What the component rules remember for the later rules; views into the
// catalog being validated.
struct ComponentFacts {
  // One entry for each prefix of each component. validateCatalogAt moves this list into the
  // ownership check, so nothing after that may read it.
  std::vector<OwnedPath> owned;
  // Has an entry for each component that passed its rules, even one with no stages, so the
  // presence of a key means "active component" to the later checks.
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> stagesOf;
};

// The caller has already checked the id and that it is new. c is the label for messages, such as
// "components[0]". The facts are filled along the way, so after a refusal they are incomplete and
// must not be used.
Status validateComponent(const std::string& c, const ComponentSpec& component,
                         std::unordered_map<std::string_view, std::string_view>& projectionOwners,
                         ComponentFacts& facts) {
  MORVAK_TRY(validateIdentifier(c + ".type", component.type));
  MORVAK_TRY(validateIdentifier(c + ".versionPolicy", component.versionPolicy));
  MORVAK_TRY(validateCoordinate(c + ".initial", component.initial));
  if (!validBump(component.bump)) return refuseUnsupported(c + ".bump", component.bump, kBumpWords);
  if (component.owns.empty()) return Failf("%s.owns has no repository prefixes", c);
  MORVAK_TRY(requireUnique(c + ".owns", component.owns, validateRepositoryPath));
  for (const std::string& path : component.owns) facts.owned.push_back({component.id, path});
  if (component.stages.is_null()) return Failf("%s.stages must be an explicit array", c);
  MORVAK_TRY(validateStageSpecs(c + ".stages", component.id, component.stages));
  // The subscript creates the entry even when the loop adds nothing. Without it a component with
  // no stages would look unknown to dependencies, and a repeat of its id would go unnoticed.
  auto& stageIds = facts.stagesOf[component.id];
  for (const StageSpec& stage : component.stages) stageIds.insert(stage.id);
  if (!component.projection) return {};
  const ProjectionSpec& p = *component.projection;
  MORVAK_TRY(validateRepositoryPath(c + ".projection.path", p.path));
  if (!oneOf(p.renderer, kProjectionRenderers)) {
    return refuseUnsupported(c + ".projection.renderer", p.renderer, kProjectionRenderers);
  }
  if (!oneOf(p.mode, kProjectionModes)) return refuseUnsupported(c + ".projection.mode", p.mode, kProjectionModes);
  // One owned prefix that contains the path is enough.
  const bool within = std::any_of(component.owns.begin(), component.owns.end(),
                                  [&](const std::string& owned) { return pathWithin(p.path, owned); });
  if (!within) return Failf("%s.projection.path %q is outside component ownership", c, p.path);
  // The map is shared by the whole component loop. emplace leaves an existing entry alone, so on a
  // repeat it->second is still the component that claimed the path first.
  const auto [it, fresh] = projectionOwners.emplace(p.path, component.id);
  if (!fresh) return Failf("components %q and %q repeat projection path %q", it->second, component.id, p.path);
  return {};
}

// Sorted by path, then component, every prefix comes before the paths below
// it, so one pass over a growing index finds every overlap.
Status validateOwnership(std::vector<OwnedPath> owned) {
  // The tie on component settles the order when two components claim the same path, so the message
  // names them in the same order on each run; std::sort alone promises nothing for equal elements.
  std::sort(owned.begin(), owned.end(), [](const OwnedPath& a, const OwnedPath& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.component < b.component;
  });
  repositoryPrefixIndex index;
  std::unordered_map<std::string, std::string_view> ownerOf;
  for (const OwnedPath& pair : owned) {
    for (const std::string& registered : index.ancestors(pair.path)) {
      // The result of find is not tested: each path added to the index also gets an owner below,
      // so the two must be updated together.
      const std::string_view owner = ownerOf.find(registered)->second;
      // One component may nest its own prefixes, such as src and src/gen. If a owns src and b owns
      // src/gen, the message reads "component ownership a:src overlaps b:src/gen".
      if (owner != pair.component) {
        return Failf("component ownership %s:%s overlaps %s:%s", owner, registered, pair.component, pair.path);
      }
    }
    index.add(pair.path);
    ownerOf.emplace(std::string(pair.path), pair.component);
  }
  return {};
}

// Where validateCatalog stopped, when it stopped at one list element.
struct catalogElement {
  // Empty as long as no single element is to blame, which is what Finish tests.
  std::string_view list;  // "components", "dependencies" or "retirements"
  std::size_t index = 0;
};

// Called before an element's checks, so an early return leaves the position at the element that
// failed. Null is accepted for callers that do not want a position.
void markElement(catalogElement* at, std::string_view list, std::size_t index) {
  if (at != nullptr) *at = {list, index};
}

Status validateDependencies(const json::List<DependencySpec>& dependencies, const ComponentFacts& facts,
                            catalogElement* at) {
  std::unordered_set<std::string_view> ids;
  std::unordered_map<std::string, std::string_view> edges;
  for (std::size_t i = 0; i < dependencies.size(); ++i) {
    markElement(at, "dependencies", i);
    const DependencySpec& d = dependencies[i];
    const std::string l = Sprintf("dependencies[%d]", i);
    MORVAK_TRY(validateIdentifier(l + ".id", d.id));
    if (!ids.insert(d.id).second) return Failf("repository catalog repeats dependency %q", d.id);
    MORVAK_TRY(validateIdentifier(l + ".from", d.from));
    MORVAK_TRY(validateIdentifier(l + ".to", d.to));
    if (d.from == d.to) return Failf("dependency %q is a self-edge", d.id);
    const auto from = facts.stagesOf.find(d.from);
    const auto to = facts.stagesOf.find(d.to);
    // Both lookups are tested before either iterator is dereferenced further down. When both
    // endpoints are unknown, the message names "from".
    if (from == facts.stagesOf.end() || to == facts.stagesOf.end()) {
      const bool fromUnknown = from == facts.stagesOf.end();
      return Failf("%s.%s %q is not an active component of this catalog: dependency %q names an unknown endpoint", l,
                   fromUnknown ? "from" : "to", fromUnknown ? d.from : d.to, d.id);
    }
    if (!oneOf(d.impact, kDependencyImpacts)) return refuseUnsupported(l + ".impact", d.impact, kDependencyImpacts);
    if (!validBump(d.bump)) return refuseUnsupported(l + ".bump", d.bump, kBumpWords);
    if (d.impact == "propagate" && d.bump == "none") return Failf("propagating dependency %q has no bump intent", d.id);
    if (d.afterStage.empty() || d.beforeStage.empty())
      return Failf("dependency %q must bind both stage endpoints", d.id);
    MORVAK_TRY(validateIdentifier(l + ".afterStage", d.afterStage));
    MORVAK_TRY(validateIdentifier(l + ".beforeStage", d.beforeStage));
    const auto unknownStage = [&](std::string_view member, const std::string& component, const std::string& stage,
                                  const std::unordered_set<std::string_view>& known) {
      // Sorted because an unordered_set has no fixed iteration order, and the message should not
      // vary between runs.
      std::vector<std::string_view> stages(known.begin(), known.end());
      std::sort(stages.begin(), stages.end());
      const std::string has = stages.empty() ? "it has no stages" : "its stages: " + JoinWords(stages);
      return Failf("%s.%s %q is not a stage of component %q (%s): dependency %q names an unknown stage endpoint", l,
                   member, stage, component, has, d.id);
    };
    // afterStage is looked up in the "from" component and beforeStage in the "to" component; the
    // two sets are not interchangeable.
    if (!from->second.contains(d.afterStage)) return unknownStage("afterStage", d.from, d.afterStage, from->second);
    if (!to->second.contains(d.beforeStage)) return unknownStage("beforeStage", d.to, d.beforeStage, to->second);
    // Two components may be joined by several dependencies if the stage pair differs. Only a
    // repeat of all four parts is refused, whatever the ids of the dependencies.
    const auto [it, fresh] = edges.emplace(joinKey({d.from, d.to, d.afterStage, d.beforeStage}), d.id);
    if (!fresh) return Failf("dependencies %q and %q repeat one stage edge", it->second, d.id);
  }
  return {};
}

Status validateRetirements(const json::List<RetirementSpec>& retirements, const ComponentFacts& facts,
                           catalogElement* at) {
  std::unordered_set<std::string_view> retired;
  for (std::size_t i = 0; i < retirements.size(); ++i) {
    markElement(at, "retirements", i);
    const RetirementSpec& r = retirements[i];
    const std::string l = Sprintf("retirements[%d]", i);
    MORVAK_TRY(validateIdentifier(l + ".component", r.component));
    if (!retired.insert(r.component).second) return Failf("repository catalog repeats retirement %q", r.component);
    if (facts.stagesOf.contains(r.component)) return Failf("retirement %q is still an active component", r.component);
    // A retirement must list at least one stage, whereas validateComponent itself tests an active
    // component's list only for null.
    if (r.stages.empty()) return Failf("retirement %q has no stages", r.component);
    MORVAK_TRY(validateStageSpecs(l + ".stages", r.component, r.stages));
  }
  return {};
}

// validateCatalog; a failure at one component, dependency or retirement
// leaves that element in *at, any other leaves *at as it was.
Status validateCatalogAt(const Catalog& catalog, catalogElement* at) {
  const CatalogSpec& spec = catalog.spec;
  if (spec.components.empty()) return Failf("repository catalog has no components");
  MORVAK_TRY(requireUnique("bootstrapGroups", spec.bootstrapGroups, validateIdentifier));
  ComponentFacts facts;
  std::unordered_map<std::string_view, std::string_view> projectionOwners;
  // Kept so that the position can be put back once a loop has passed; otherwise the last element
  // checked would look like the one that failed.
  const catalogElement before = at != nullptr ? *at : catalogElement{};
  for (std::size_t i = 0; i < spec.components.size(); ++i) {
    markElement(at, "components", i);
    const ComponentSpec& component = spec.components[i];
    const std::string c = Sprintf("components[%d]", i);
    MORVAK_TRY(validateIdentifier(c + ".id", component.id));
    // Every earlier component passed all its rules, so each has its entry.
    if (facts.stagesOf.contains(component.id)) return Failf("repository catalog repeats component %q", component.id);
    MORVAK_TRY(validateComponent(c, component, projectionOwners, facts));
  }
  // An overlap is between two components, each named in the message.
  if (at != nullptr) *at = before;
  MORVAK_TRY(validateOwnership(std::move(facts.owned)));
  MORVAK_TRY(validateDependencies(spec.dependencies, facts, at));
  MORVAK_TRY(validateRetirements(spec.retirements, facts, at));
  if (at != nullptr) *at = before;
  return {};
}

}  // namespace

Status validateCatalog(const Catalog& catalog) { return validateCatalogAt(catalog, nullptr); }

Status Catalog::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  // Tested here because the dependency and retirement checks just loop over their lists and have
  // no refusal for a null one.
  if (spec.components.is_null() || spec.dependencies.is_null() || spec.bootstrapGroups.is_null() ||
      spec.retirements.is_null()) {
    return Failf("repository catalog arrays must be explicit");
  }
  return validateCatalog(*this);
}

// Checks the form of one fragment only: size, strict JSON, version, kind and explicit arrays.
// References are left for the merged catalog, since a dependency may name a component from another
// fragment. A fragment that adds only dependencies must still write its other lists as [].
Result<Catalog> decodeCatalogFragment(std::string_view name, std::string_view data) {
  if (data.empty() || data.size() > static_cast<std::size_t>(kMaxCatalogFragmentBytes)) {
    return Failf("%s size %d is outside 1..%d bytes", name, data.size(), kMaxCatalogFragmentBytes);
  }
  Catalog c;
  if (auto read = strictUnmarshalJSON(data, &c); !read) return Failf("decoding %s: %w", name, read.error());
  if (c.apiVersion != kSchemaVersion) {
    return refuseUnsupported(std::string(name) + " apiVersion", c.apiVersion, kSchemaVersion);
  }
  if (c.kind != Catalog::kKind) return refuseUnsupported(std::string(name) + " kind", c.kind, Catalog::kKind);
  if (c.spec.components.is_null() || c.spec.dependencies.is_null() || c.spec.bootstrapGroups.is_null() ||
      c.spec.retirements.is_null()) {
    return Failf("%s arrays must be explicit", name);
  }
  return c;
}

// Marks the four lists as present from the start, so that one to which no fragment adds anything
// ends up empty rather than null.
CatalogMerger::CatalogMerger() {
  merged_.apiVersion = kSchemaVersion;
  merged_.kind = Catalog::kKind;
  CatalogSpec& spec = merged_.spec;
  spec.components.SetPresent();
  spec.dependencies.SetPresent();
  spec.bootstrapGroups.SetPresent();
  spec.retirements.SetPresent();
}

Result<CatalogMerger> CatalogMerger::Start(std::size_t fragments) {
  if (fragments == 0) return Failf("a repository catalog has no documents");
  // The static ceiling: no policy is at hand when a repository is read.
  if (fragments > static_cast<std::size_t>(kHardLimits.maxComponents)) {
    return Failf("a repository catalog has %d documents, limit %d", fragments, kHardLimits.maxComponents);
  }
  return CatalogMerger();
}

// Claims come before the appends, so a refused fragment adds no elements. The claims it made
// before the refusal do remain, so adding it again would report its own names as repeats; drop the
// merger after a failure, as MergeCatalog does.
Status CatalogMerger::Add(std::string_view name, std::string_view data) {
  MORVAK_ASSIGN_OR_RETURN(Catalog decoded, decodeCatalogFragment(name, data));
  // Repeats inside one fragment are claims too, so they name that fragment
  // twice.
  const auto claim = [&](std::string_view word, std::string_view id) -> Status {
    // The word is part of the key, so a component and a dependency may share an id.
    const auto [it, fresh] = claims_.emplace(joinKey({word, id}), name);
    if (!fresh) return Failf("%s %q is declared in both %s and %s", word, id, it->second, name);
    return {};
  };
  for (const ComponentSpec& c : decoded.spec.components) MORVAK_TRY(claim("component", c.id));
  for (const DependencySpec& d : decoded.spec.dependencies) MORVAK_TRY(claim("dependency", d.id));
  for (const RetirementSpec& r : decoded.spec.retirements) MORVAK_TRY(claim("retirement", r.component));
  for (const std::string& g : decoded.spec.bootstrapGroups) MORVAK_TRY(claim("bootstrap group", g));
  CatalogSpec& spec = merged_.spec;
  // Must run before the appends: the sizes at this moment are the merged indexes at which this
  // fragment's elements begin. After a first fragment with 3 components, the second one starts at
  // 3.
  starts_.push_back({std::string(name), spec.components.size(), spec.dependencies.size(), spec.retirements.size()});
  std::move(decoded.spec.components.begin(), decoded.spec.components.end(), std::back_inserter(spec.components));
  std::move(decoded.spec.dependencies.begin(), decoded.spec.dependencies.end(), std::back_inserter(spec.dependencies));
  std::move(decoded.spec.bootstrapGroups.begin(), decoded.spec.bootstrapGroups.end(),
            std::back_inserter(spec.bootstrapGroups));
  std::move(decoded.spec.retirements.begin(), decoded.spec.retirements.end(), std::back_inserter(spec.retirements));
  return {};
}

// Moves the merged catalog out, so the merger is spent afterwards; the && makes a caller say so
// with std::move.
Result<Catalog> CatalogMerger::Finish() && {
  catalogElement at;
  if (Status valid = validateCatalogAt(merged_, &at); !valid) {
    if (at.list.empty()) return Fail(std::move(valid).error());
    // The merged index means nothing to whoever wrote the fragments: name
    // the file, and the element's place in it.
    const auto startOf = [&](const fragmentStart& f) {
      return at.list == "components" ? f.components : at.list == "dependencies" ? f.dependencies : f.retirements;
    };
    // Searches from the back because a fragment may add nothing to a list. With component starts
    // 0, 2, 2 and index 2, the element belongs to the third fragment, at place 2 - 2 = 0, while
    // the second is empty. The first fragment starts at 0, so a match is certain.
    const auto from = std::find_if(starts_.rbegin(), starts_.rend(),
                                   [&](const fragmentStart& f) { return startOf(f) <= at.index; });
    return Failf("%s (its %s[%d]): %w", from->name, at.list, at.index - startOf(*from), valid.error());
  }
  return std::move(merged_);
}

// The order of the fragments sets the order of the merged lists and which file is named first when
// a name is declared twice.
Result<Catalog> MergeCatalog(const std::vector<CatalogFragment>& fragments) {
  MORVAK_ASSIGN_OR_RETURN(CatalogMerger merger, CatalogMerger::Start(fragments.size()));
  for (const CatalogFragment& fragment : fragments) MORVAK_TRY(merger.Add(fragment.Name, fragment.Data));
  return std::move(merger).Finish();
}

namespace {

// The canonical order of stages and of their lists, made in the list itself.
void canonicalizeStages(json::List<StageSpec>& stages) {
  // Stages are sorted by id first, then the lists inside each. Effects need two keys, since one
  // resource can appear with several kinds.
  sortListInPlace(stages, [](const StageSpec& a, const StageSpec& b) { return a.id < b.id; });
  for (StageSpec& s : stages) {
    sortListInPlace(s.needs, std::less<>());
    sortListInPlace(s.locks, std::less<>());
    sortListInPlace(s.resolvesDebt, std::less<>());
    sortListInPlace(s.inputs, [](const InputBinding& a, const InputBinding& b) { return a.name < b.name; });
    sortListInPlace(s.effects, [](const EffectSpec& a, const EffectSpec& b) {
      if (a.resource != b.resource) return a.resource < b.resource;
      return a.kind < b.kind;
    });
    sortListInPlace(s.predicates, checkLess);
    sortListInPlace(s.postconditions, checkLess);
  }
}

}  // namespace

json::List<StageSpec> canonicalStages(const json::List<StageSpec>& stages) {
  json::List<StageSpec> out(static_cast<const std::vector<StageSpec>&>(stages));
  canonicalizeStages(out);
  return out;
}

Catalog canonicalCatalog(const Catalog& catalog) {
  // One copy, put in order where it lies.
  Catalog out = catalog;
  // Each list sorted here, or in canonicalizeStages, is one whose order is not part of the
  // catalog's identity. A new list whose order carries no meaning needs its own sort, or
  // reordering it would change the identity.
  CatalogSpec& spec = out.spec;
  sortListInPlace(spec.bootstrapGroups, std::less<>());
  sortListInPlace(spec.components, [](const ComponentSpec& a, const ComponentSpec& b) { return a.id < b.id; });
  for (ComponentSpec& c : spec.components) {
    sortListInPlace(c.owns, std::less<>());
    canonicalizeStages(c.stages);
  }
  sortListInPlace(spec.dependencies, [](const DependencySpec& a, const DependencySpec& b) { return a.id < b.id; });
  sortListInPlace(spec.retirements,
                  [](const RetirementSpec& a, const RetirementSpec& b) { return a.component < b.component; });
  for (RetirementSpec& r : spec.retirements) canonicalizeStages(r.stages);
  return out;
}

// Catalogs that differ only in the order of these lists get the same identity: owns of {"b", "a"}
// and {"a", "b"} hash alike. Nothing is validated here.
Result<std::string> CatalogIdentity(const Catalog& catalog) {
  MORVAK_ASSIGN_OR_RETURN(CanonicalDigest digest, canonicalDigest(canonicalCatalog(catalog)));
  return std::move(digest.identity);
}

MORVAK_JSON_INSTANTIATE(ProjectionSpec, ComponentSpec, DependencySpec, RetirementSpec, CatalogSpec, Catalog)

}  // namespace morvak::delivery
