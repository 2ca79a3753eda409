#include "delivery/compiler/ownership.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "delivery/json/canonical.h"

namespace morvak::delivery {

componentOwnership newComponentOwnership(const std::vector<const ComponentMap*>& maps) {
  componentOwnership ownership;
  for (const ComponentMap* map : maps) {
    if (map == nullptr) continue;
    for (const auto& [id, component] : *map) {
      for (const auto& prefix : component.owns) {
        auto [it, added] = ownership.ownersByPrefix.try_emplace(prefix);
        // Each prefix enters the index once, however many components own it.
        if (added) ownership.index.add(prefix);
        it->second.insert(id);
      }
    }
  }
  return ownership;
}

std::vector<std::string> componentOwnership::owners(std::string_view path) const {
  std::vector<std::string> found;
  for (const auto& prefix : index.ancestors(path)) {
    const auto it = ownersByPrefix.find(prefix);
    if (it != ownersByPrefix.end()) found.insert(found.end(), it->second.begin(), it->second.end());
  }
  // Only the few owners found are sorted, never every prefix.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

AuthorityMatch Compiler::authorityForPath(std::string_view path) const {
  const std::vector<std::string> matches = authorityIndex.ancestors(path);
  if (matches.empty()) return {};
  // Authority prefixes never overlap, so the shallowest is the only one.
  const auto it = authorities.find(matches.front());
  if (it == authorities.end()) return {};
  return AuthorityMatch{it->second.path, it->second.class_, it->second.component, true};
}

Result<json::List<DependencySpec>> dependencyUnion(const json::List<DependencySpec>& base,
                                                   const json::List<DependencySpec>& head) {
  // Records are told apart by their canonical bytes, whose digests would
  // tell them apart no better.
  std::vector<const DependencySpec*> kept;
  kept.reserve(base.size() + head.size());
  // Only looked up, never walked, so its order cannot show.
  std::unordered_set<std::string> seen;
  seen.reserve(base.size() + head.size());
  for (const auto* list : {&base, &head}) {
    for (const auto& record : *list) {
      MORVAK_ASSIGN_OR_RETURN(std::string bytes, canonicalJSON(record));
      if (seen.insert(std::move(bytes)).second) kept.push_back(&record);
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const DependencySpec* a, const DependencySpec* b) {
    return std::tie(a->id, a->from, a->to) < std::tie(b->id, b->from, b->to);
  });
  auto out = json::List<DependencySpec>::Empty();
  out.reserve(kept.size());
  for (const DependencySpec* record : kept) out.push_back(*record);
  return out;
}

}  // namespace morvak::delivery
