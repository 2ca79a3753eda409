/*
 * Decides whether a delivery policy is acceptable and gives a policy a content identity that
 * ignores the order of its lists. DecodePolicy takes bytes through the size rule, the strict
 * decoder and validatePolicy; a policy held as a record enters through Policy::validateRecord and
 * ends in the same validatePolicy. The checks stop at the first failure and later ones lean on
 * earlier ones: a policy's lists are present and bounded before their entries are read, and
 * observers are unique before actions are matched with them. canonicalPolicy sorts a copy, and
 * PolicyIdentity hashes that copy.
 */
#include "delivery/declarations/policy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "delivery/declarations/stage.h"
#include "delivery/declarations/version.h"
#include "delivery/json/canonical.h"
#include "delivery/json/strict.h"
#include "delivery/records/limits.h"
#include "delivery/records/literals.h"
#include "delivery/records/prefix_index.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// The table expands to s.noEffectPrefixes.is_null() || ... || s.trustedArtifacts.is_null() ||
// false, where the closing false takes the last row's trailing operator. An empty list passes and
// a null one does not. Lists inside actions, observers and groups are not looked at here.
bool listsExplicit(const PolicySpec& s) {
#define MORVAK_POLICY_LIST_NULL_(list, limit, order) s.list.is_null() ||
  return !(MORVAK_POLICY_LIST_CEILINGS(MORVAK_POLICY_LIST_NULL_) false);
#undef MORVAK_POLICY_LIST_NULL_
}

// The policy's own lists against the ceilings, before any entry is read.
// Every list within its ceiling (kPolicyListCeilings); the trusted
// artifacts, which a refusal of their own counts, last.
Status checkListBounds(const PolicySpec& s) {
// sizes and kPolicyListCeilings are expanded from the same table, so index i means the same list
// in both.
#define MORVAK_POLICY_LIST_SIZE_(list, limit, order) s.list.size(),
  const std::size_t sizes[] = {MORVAK_POLICY_LIST_CEILINGS(MORVAK_POLICY_LIST_SIZE_)};
#undef MORVAK_POLICY_LIST_SIZE_
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    // The bound is the fixed ceiling of the row, not the value the policy itself gives that limit
    // in s.limits.
    const ListCeiling& row = kPolicyListCeilings[i];
    // trustedArtifacts is passed over so that its own message can give the count. With 1025
    // bootstrap groups and 1025 artifacts, the loop refuses the groups first.
    if (row.list != "trustedArtifacts" && static_cast<std::int64_t>(sizes[i]) > row.ceiling) {
      return Failf("delivery policy contains a collection outside its active limits");
    }
  }
  constexpr std::int64_t artifacts = policyListCeiling("trustedArtifacts");
  if (longerThan(s.trustedArtifacts, artifacts)) {
    return Failf("delivery policy trustedArtifacts has %d entries, limit %d", s.trustedArtifacts.size(), artifacts);
  }
  return {};
}

// The caller passes materializerPaths after validatePolicy has checked them for form and repeats.
repositoryPrefixIndex indexOf(const json::List<std::string>& paths) {
  repositoryPrefixIndex index;
  for (const std::string& path : paths) index.add(path);
  return index;
}

// What repositoryPrefixIndex::firstOverlap answers over an index of paths:
// the shallowest of them equal to path or a whole-segment prefix of it, else
// the bytewise smallest beneath it, else the empty text.
std::string_view firstOverlapIn(const json::List<std::string>& paths, std::string_view path) {
  // Both views point into the strings of paths, so the result must not outlive that list.
  std::string_view ancestor;
  std::string_view below;
  // For the path ".morvak/catalog" and the list ".morvak/catalog/old", ".morvak/catalog",
  // ".morvak": the first becomes below, the second becomes ancestor, and the third replaces it as
  // the shorter. The answer is ".morvak", since an ancestor wins over anything beneath.
  for (const std::string& p : paths) {
    if (pathWithin(path, p)) {
      // The ancestors of one path nest, so the shallowest is the shortest.
      if (ancestor.empty() || p.size() < ancestor.size()) ancestor = p;
    } else if (pathWithin(p, path) && (below.empty() || std::string_view(p) < below)) {
      below = p;
    }
  }
  return ancestor.empty() ? below : ancestor;
}

// Authority prefixes, then their overlaps among themselves and with the
// catalog path, the materializer paths and the no-effect prefixes. Overlaps
// are asked of segment indexes over a sorted copy, so the shorter of two
// overlapping paths is named first whatever the document order.
Status checkPaths(const PolicySpec& s) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(s.authorityPrefixes.size());
  for (std::size_t i = 0; i < s.authorityPrefixes.size(); ++i) {
    const AuthorityPrefix& a = s.authorityPrefixes[i];
    // The label is handed over as a callable, so formatting it is left to labelOnFailure and not
    // done here for each entry of a list that may be long.
    const auto l = [&] { return Sprintf("authorityPrefixes[%d]", i); };
    MORVAK_TRY(labelOnFailure([&](std::string_view x) { return validateRepositoryPath(std::string(x) + ".path", a.path); },
                              l));
    // An exact repeat is refused here, ahead of the overlap pass; otherwise it would be reported
    // there as a path overlapping itself.
    if (!seen.insert(a.path).second) return Failf("delivery policy repeats authority prefix %q", a.path);
    MORVAK_TRY(labelOnFailure(
        [&](std::string_view x) -> Status {
          if (!oneOf(a.class_, kAuthorityClasses)) {
            return refuseUnsupported(std::string(x) + ".class", a.class_, kAuthorityClasses);
          }
          return validateIdentifier(std::string(x) + ".component", a.component);
        },
        l));
  }
  const PolicySnapshot& snapshot = s.policySnapshot;
  MORVAK_TRY(validateIdentifier("delivery policy policySnapshot.component", snapshot.component));
  MORVAK_TRY(validateIdentifier("delivery policy policySnapshot.stage", snapshot.stage));
  MORVAK_TRY(validateIdentifier("delivery policy policySnapshot.output", snapshot.output));

  std::vector<std::string_view> authority;
  authority.reserve(s.authorityPrefixes.size());
  for (const AuthorityPrefix& a : s.authorityPrefixes) authority.push_back(a.path);
  // A text sorts before any longer text that begins with it, so a parent is in the index by the
  // time its child is asked about. Given "a/b" then "a", the loop adds "a" first, and "a/b" then
  // finds it.
  std::sort(authority.begin(), authority.end());
  repositoryPrefixIndex authorityIndex;
  for (std::string_view path : authority) {
    // The question comes before add, or a path would find itself.
    if (std::string other = authorityIndex.firstOverlap(path); !other.empty()) {
      return Failf("authority prefixes %q and %q overlap", other, path);
    }
    authorityIndex.add(path);
  }

  const repositoryPrefixIndex materializerIndex = indexOf(s.materializerPaths);
  if (std::string a = authorityIndex.firstOverlap(s.catalogPath); !a.empty()) {
    return Failf("authority prefix %q overlaps catalog path %q", a, s.catalogPath);
  }
  if (std::string m = materializerIndex.firstOverlap(s.catalogPath); !m.empty()) {
    return Failf("materializer path %q overlaps catalog path %q", m, s.catalogPath);
  }
  // The no-effect prefixes are asked about the catalog path alone: one scan
  // gives the answer an index of them would.
  if (std::string_view n = firstOverlapIn(s.noEffectPrefixes, s.catalogPath); !n.empty()) {
    return Failf("no-effect prefix %q overlaps catalog path %q", n, s.catalogPath);
  }
  // This walks the sorted copy, so the authority prefix named does not depend on document order.
  // The no-effect loop below walks the document's order instead.
  for (std::string_view path : authority) {
    if (std::string m = materializerIndex.firstOverlap(path); !m.empty()) {
      return Failf("authority prefix %q overlaps materializer path %q", path, m);
    }
  }
  // No-effect prefixes are held against the catalog path and the authority prefixes, but not
  // against materializerPaths: "versions" may stand in both of those lists.
  for (const std::string& path : s.noEffectPrefixes) {
    if (std::string a = authorityIndex.firstOverlap(path); !a.empty()) {
      return Failf("no-effect prefix %q overlaps authority prefix %q", path, a);
    }
  }
  return {};
}

// l is a finished label such as "observers[0]". limits are the policy's own, already validated,
// and may be tighter than the fixed ceilings.
Status checkObserver(const std::string& l, const ObserverPolicy& o, const Limits& limits) {
  MORVAK_TRY(validateExecutorDigest(l + ".executor", o.executor));
  // A null list counts as empty here. listsExplicit looks at the policy's top-level lists alone,
  // so this is where an observer's null checks are refused.
  if (o.checks.empty() || o.resourcePrefixes.empty()) {
    return Failf("observer %q has no check contract or resource prefix", o.id);
  }
  // One limit bounds both lists separately: with maxChecks 1, two checks are refused even beside a
  // single resource prefix.
  if (longerThan(o.checks, limits.maxChecks) || longerThan(o.resourcePrefixes, limits.maxChecks)) {
    return Failf("observer %q exceeds the active check bound %d", o.id, limits.maxChecks);
  }
  std::unordered_set<std::string_view> kinds;
  kinds.reserve(o.checks.size());
  for (std::size_t j = 0; j < o.checks.size(); ++j) {
    const ObserverCheckPolicy& c = o.checks[j];
    const auto cl = [&] { return Sprintf("%s.checks[%d]", l, j); };
    MORVAK_TRY(labelOnFailure([&](std::string_view x) { return validateIdentifier(std::string(x) + ".kind", c.kind); },
                              cl));
    // checkActionsAgainstObservers builds a map by kind and relies on this uniqueness.
    if (!kinds.insert(c.kind).second) return Failf("observer %q repeats check kind %q", o.id, c.kind);
    MORVAK_TRY(labelOnFailure(
        [&](std::string_view x) -> Status {
          if (!oneOf(c.expectedType, kObservedTypes)) {
            return Failf("%s.expectedType %q is unsupported for an observation%s", x, c.expectedType,
                         AcceptedWords(kObservedTypes));
          }
          if (!oneOf(c.freshness, kFreshnessWords)) {
            return refuseUnsupported(std::string(x) + ".freshness", c.freshness, kFreshnessWords);
          }
          return {};
        },
        cl));
  }
  return requireUnique(l + ".resourcePrefixes", o.resourcePrefixes, validateResource);
}

// An observer with its checks by kind, for the rules between actions and
// observers.
struct ObserverFacts {
  // Keys and pointers view the checks of the policy itself, so the map holds good only while that
  // policy lives unchanged.
  std::unordered_map<std::string_view, const ObserverCheckPolicy*> checks;
};

// Narrows in three steps: the observer a template names, the check kind within it, then the
// expected type. word is "predicate" or "proof" and serves the messages alone.
Status checkTemplatesAgainstObservers(const ActionPolicy& a, std::string_view word,
                                      const json::List<EffectProof>& templates,
                                      const std::unordered_set<std::string_view>& actionObservers,
                                      const std::unordered_map<std::string_view, ObserverFacts>& observers) {
  for (const EffectProof& t : templates) {
    const auto observer = observers.find(t.observer);
    // The first half guards the use of observer->second below. The second holds the action to its
    // own observerIds: "forge" may exist in the policy and still be refused for an action that
    // lists "registry" alone.
    if (observer == observers.end() || !actionObservers.contains(t.observer)) {
      return Failf("action %q %s selects observer %q outside action policy", a.id, word, t.observer);
    }
    const auto check = observer->second.checks.find(t.kind);
    if (check == observer->second.checks.end()) {
      return Failf("action %q %s kind %q is outside observer %q policy", a.id, word, t.kind, t.observer);
    }
    if (t.expected.type != check->second->expectedType) {
      return Failf("action %q %s %s/%s expects type %q, observer requires %q", a.id, word, t.observer, t.kind,
                   t.expected.type, check->second->expectedType);
    }
  }
  return {};
}

// Runs after the ids and kinds have been found unique, so one lookup per template replaces a scan
// of the observers and their checks.
Status checkActionsAgainstObservers(const PolicySpec& s) {
  std::unordered_map<std::string_view, ObserverFacts> observers;
  observers.reserve(s.observers.size());
  for (const ObserverPolicy& o : s.observers) {
    ObserverFacts& facts = observers[o.id];
    // Kinds are unique per observer, so the map agrees with findObserverCheck.
    for (const ObserverCheckPolicy& c : o.checks) facts.checks.emplace(c.kind, &c);
  }
  for (const ActionPolicy& a : s.actions) {
    // Unknown ids are refused before the templates are read, so an action's list is known to be
    // sound when it becomes the set below.
    for (const std::string& id : a.observerIds) {
      if (!observers.contains(id)) return Failf("action %q names unknown observer %q", a.id, id);
    }
    const bool secretInput = std::any_of(a.inputs.begin(), a.inputs.end(),
                                         [](const FieldPolicy& f) { return f.type == kTypeSecretRef; });
    // Equality catches both mismatches at once: true and true is a secret input without prefixes,
    // false and false is prefixes without a secret input.
    if (secretInput == a.secretPrefixes.empty()) {
      return Failf("action %q secret-reference inputs and secretPrefixes must either both be present or absent", a.id);
    }
    const std::unordered_set<std::string_view> actionObservers(a.observerIds.begin(), a.observerIds.end());
    MORVAK_TRY(checkTemplatesAgainstObservers(a, "predicate", a.effectPredicates, actionObservers, observers));
    MORVAK_TRY(checkTemplatesAgainstObservers(a, "proof", a.effectProofs, actionObservers, observers));
  }
  return {};
}

template <class T>
json::List<T> presentCopy(const json::List<T>& list) {
  // Going through a vector of the entries makes a null list come back present and empty; copying
  // the list itself would keep it null.
  return json::List<T>(std::vector<T>(list.begin(), list.end()));
}

// A policy list present and in the order of its row.
template <class T, class Key>
json::List<T> canonicalOrder(const json::List<T>& list, Key key) {
  // std::invoke accepts both kinds of key in the table: a member pointer such as
  // &ActionPolicy::id, and std::identity for lists of texts. In a validated policy no two entries
  // of these lists share a key, so the given order cannot show in the result.
  return sortedList(list, [&](const T& a, const T& b) { return std::invoke(key, a) < std::invoke(key, b); });
}
template <class T>
json::List<T> canonicalOrder(const json::List<T>& list, KeptOrder) {
  // The KeptOrder tag picks this overload at compile time. It serves trustedArtifacts, whose order
  // is checked in validation and not restored here.
  return presentCopy(list);
}

// effectKind decides first, then observer, then kind. Templates equal in all three give false both
// ways, as a sort's comparison must.
bool templateLess(const EffectProof& a, const EffectProof& b) {
  if (a.effectKind != b.effectKind) return a.effectKind < b.effectKind;
  if (a.observer != b.observer) return a.observer < b.observer;
  return a.kind < b.kind;
}

bool nameLess(const FieldPolicy& a, const FieldPolicy& b) { return a.name < b.name; }

}  // namespace

const ObserverCheckPolicy* findObserverCheck(const ObserverPolicy& observer, std::string_view kind) {
  for (const ObserverCheckPolicy& check : observer.checks) {
    if (check.kind == kind) return &check;
  }
  return nullptr;
}

bool validateResourcePrefix(std::string_view resource, std::string_view prefix) {
  // The order of these tests keeps the index below in range: past the first, resource is at least
  // as long as prefix, and past the second it is longer. For the prefix "oci:a", "oci:a/b" passes
  // on its slash and "oci:ab" fails on its b.
  if (!resource.starts_with(prefix)) return false;
  if (resource.size() == prefix.size()) return true;
  const char next = resource[prefix.size()];
  return next == '/' || next == ':';
}

bool resourceAllowed(std::string_view resource, const json::List<std::string>& prefixes) {
  // An empty prefix list allows nothing, since any_of over no entries is false.
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return validateResourcePrefix(resource, p); });
}

Status validatePolicy(const Policy& policy) {
  if (policy.apiVersion != kSchemaVersion) {
    return refuseUnsupported("delivery policy apiVersion", policy.apiVersion, kSchemaVersion);
  }
  if (policy.kind != Policy::kKind) return refuseUnsupported("delivery policy kind", policy.kind, Policy::kKind);
  const PolicySpec& s = policy.spec;
  MORVAK_TRY(validateRepositoryPath("delivery policy catalogPath", s.catalogPath));
  if (!oneOf(s.unknownChanges, kUnknownChangesModes)) {
    return refuseUnsupported("delivery policy unknownChanges", s.unknownChanges, kUnknownChangesModes);
  }
  if (!listsExplicit(s)) return Failf("delivery policy arrays must be explicit");
  // The limits are checked before use: the entry rules below take their bounds from s.limits. A
  // maxChanges of 0 is therefore reported even when a list is also too long.
  MORVAK_TRY(validateLimits(s.limits));
  MORVAK_TRY(checkListBounds(s));
  // This holds the artifacts strictly ascending, which canonicalPolicy relies on when it keeps
  // their order.
  MORVAK_TRY(validateRecordRefs("delivery policy trustedArtifacts", s.trustedArtifacts,
                                policyListCeiling("trustedArtifacts")));
  MORVAK_TRY(requireRefKinds("delivery policy trustedArtifacts", s.trustedArtifacts, {"TrustedArtifact"}));
  MORVAK_TRY(requireUnique("noEffectPrefixes", s.noEffectPrefixes, validateRepositoryPath));
  MORVAK_TRY(requireUnique("materializerPaths", s.materializerPaths, validateRepositoryPath));
  MORVAK_TRY(checkPaths(s));

  // The views point into policy. The set is cleared between sections, so ids are unique within one
  // list and an action may share its id with an observer.
  std::unordered_set<std::string_view> ids;
  ids.reserve(s.actions.size());
  for (std::size_t i = 0; i < s.actions.size(); ++i) {
    const ActionPolicy& a = s.actions[i];
    const auto l = [&] { return Sprintf("actions[%d]", i); };
    MORVAK_TRY(labelOnFailure([&](std::string_view x) { return validateIdentifier(std::string(x) + ".id", a.id); }, l));
    if (!ids.insert(a.id).second) return Failf("delivery policy repeats action %q", a.id);
    MORVAK_TRY(labelOnFailure([&](std::string_view x) { return validateActionPolicy(x, a, s.limits); }, l));
  }
  // An empty list makes the loop above do nothing and is refused here, ahead of any observer's
  // fault. Observers and bootstrap groups have no such rule and may be empty.
  if (s.actions.empty()) return Failf("delivery policy has no actions");

  ids.clear();
  for (std::size_t i = 0; i < s.observers.size(); ++i) {
    const ObserverPolicy& o = s.observers[i];
    const std::string l = Sprintf("observers[%d]", i);
    MORVAK_TRY(validateIdentifier(l + ".id", o.id));
    if (!ids.insert(o.id).second) return Failf("delivery policy repeats observer %q", o.id);
    MORVAK_TRY(checkObserver(l, o, s.limits));
  }
  // Must follow both loops: it takes the actions and observers as already validated one by one.
  MORVAK_TRY(checkActionsAgainstObservers(s));

  ids.clear();
  for (std::size_t i = 0; i < s.versionPolicies.size(); ++i) {
    const VersionPolicySpec& v = s.versionPolicies[i];
    const std::string l = Sprintf("versionPolicies[%d]", i);
    MORVAK_TRY(validateIdentifier(l + ".id", v.id));
    if (!ids.insert(v.id).second) return Failf("delivery policy repeats version policy %q", v.id);
    if (!oneOf(v.scheme, kCoordinateSchemeNames)) {
      return refuseUnsupported(l + ".scheme", v.scheme, kCoordinateSchemeNames);
    }
  }
  if (s.versionPolicies.empty()) return Failf("delivery policy has no version policies");

  ids.clear();
  for (std::size_t i = 0; i < s.bootstrapGroups.size(); ++i) {
    const BootstrapGroupPolicy& g = s.bootstrapGroups[i];
    const std::string l = Sprintf("bootstrapGroups[%d]", i);
    MORVAK_TRY(validateIdentifier(l + ".id", g.id));
    if (!ids.insert(g.id).second) return Failf("delivery policy repeats bootstrap group %q", g.id);
    // Null members count as zero and are refused here. With maxBootstrapSize 2 a group has exactly
    // two members, and with 1 no group fits, so such a policy must have none.
    if (static_cast<std::int64_t>(g.members.size()) < kMinBootstrapMembers ||
        longerThan(g.members, s.limits.maxBootstrapSize)) {
      return Failf("bootstrap group %q size is outside %d..%d", g.id, kMinBootstrapMembers, s.limits.maxBootstrapSize);
    }
    MORVAK_TRY(requireUnique(l + ".members", g.members, validateIdentifier));
  }
  return {};
}

Status CheckPolicySize(std::int64_t size) {
  return CheckDocumentSize("delivery policy", size, kMaxPolicyBytes);
}

Result<Policy> DecodePolicy(std::string_view bytes) {
  // The size is checked before the decoder sees a byte, so an oversized input costs no parsing.
  MORVAK_TRY(CheckPolicySize(static_cast<std::int64_t>(bytes.size())));
  auto policy = strictDecode<Policy>(bytes);
  // A decoding failure is wrapped and keeps its cause. The refusals of validatePolicy below are
  // returned without this prefix.
  if (!policy) return Failf("decoding delivery policy: %w", policy.error());
  MORVAK_TRY(validatePolicy(*policy));
  return policy;
}

Status Policy::validateRecord() const {
  // The envelope speaks first, so a wrong version or kind gets the record wording and not that of
  // validatePolicy.
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  // Placed ahead of validatePolicy, this reports a null list before a bad catalogPath; on the
  // document road the catalogPath comes first.
  if (!listsExplicit(spec)) return Failf("delivery policy arrays must be explicit");
  return validatePolicy(*this);
}

Policy canonicalPolicy(const Policy& policy) {
  Policy out = policy;
  PolicySpec& s = out.spec;
// A row becomes, for example, s.actions = canonicalOrder(s.actions, &ActionPolicy::id), so a list
// added to the table is sorted without an edit here.
#define MORVAK_POLICY_LIST_ORDER_(list, limit, order) s.list = canonicalOrder(s.list, order);
  MORVAK_POLICY_LIST_CEILINGS(MORVAK_POLICY_LIST_ORDER_)
#undef MORVAK_POLICY_LIST_ORDER_
  // The lists of the lists' entries.
  for (ActionPolicy& a : s.actions) {
    // Lists inside entries are outside the table and are named by hand. One added to these types
    // needs a line here, or its order would show in PolicyIdentity.
    a.componentTypes = sortedTexts(a.componentTypes);
    a.effectKinds = sortedTexts(a.effectKinds);
    a.resourcePrefixes = sortedTexts(a.resourcePrefixes);
    a.secretPrefixes = sortedTexts(a.secretPrefixes);
    a.lockPrefixes = sortedTexts(a.lockPrefixes);
    a.observerIds = sortedTexts(a.observerIds);
    a.inputs = sortedList(a.inputs, nameLess);
    a.outputs = sortedList(a.outputs, nameLess);
    a.permissions = sortedList(a.permissions, [](const PermissionGrant& x, const PermissionGrant& y) {
      return x.resourcePrefix < y.resourcePrefix;
    });
    for (PermissionGrant& g : a.permissions) g.verbs = sortedTexts(g.verbs);
    a.effectPredicates = sortedList(a.effectPredicates, templateLess);
    a.effectProofs = sortedList(a.effectProofs, templateLess);
  }
  for (ObserverPolicy& o : s.observers) {
    o.checks = sortedList(o.checks, [](const ObserverCheckPolicy& a, const ObserverCheckPolicy& b) {
      return a.kind < b.kind;
    });
    o.resourcePrefixes = sortedTexts(o.resourcePrefixes);
  }
  for (BootstrapGroupPolicy& g : s.bootstrapGroups) g.members = sortedTexts(g.members);
  return out;
}

Result<std::string> PolicyIdentity(const Policy& policy) {
  // Hashes the sorted copy, whereas the record identity is taken over the lists as they stand. The
  // two agree when the policy is already in canonical order.
  MORVAK_ASSIGN_OR_RETURN(CanonicalDigest digest, canonicalDigest(canonicalPolicy(policy)));
  return std::move(digest.identity);
}

std::map<std::string, std::shared_ptr<const versionPolicy>> builtinVersionPolicies(
    const json::List<VersionPolicySpec>& entries) {
  std::map<std::string, std::shared_ptr<const versionPolicy>> policies;
  for (const VersionPolicySpec& entry : entries) {
    // An unknown scheme leaves the map untouched, so it does not displace an earlier entry of the
    // same id: "kept" as counter and then as calver stays counter.
    if (const CoordinateScheme* scheme = findCoordinateScheme(entry.scheme)) policies[entry.id] = scheme->make(entry.id);
  }
  return policies;
}

// Names the same types as MORVAK_JSON_EXTERN in the header; keep the two lists in step.
MORVAK_JSON_INSTANTIATE(VersionPolicySpec, AuthorityPrefix, PolicySnapshot, ObserverCheckPolicy, ObserverPolicy,
                        BootstrapGroupPolicy, PolicySpec, Policy)

}  // namespace morvak::delivery
