// The pieces of the derivation that two of its sources share, and the
// impact analysis on its own so that its maps can be tested whole.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "delivery/compiler/derive.h"

namespace morvak::delivery {

// What the impact analysis leaves for the rest of the derivation.
struct impactAnalysis {
  planExpansionBudget budget{0};
  ImpactMap impact;
  json::List<ComponentImpact> impactList = json::List<ComponentImpact>::Empty();
  bool catalogsEqual = false;
  bool policyChange = false;
  ComponentMap base;
  ComponentMap head;
  RetirementMap headRetirements;
};

// The first half of derive: the catalogs and the prior state held to the
// policy and to each other, then the impact of the change. base and head are
// canonical. catalogsEqual, when given, is whether their canonical bytes are
// equal, already compared by the caller.
Result<impactAnalysis> analyzeImpact(const Compiler& compiler, const CompileInput& input, const Catalog& base,
                                     const Catalog& head, std::optional<bool> catalogsEqual = std::nullopt);

// The projection paths of every component of the catalogs given.
std::set<std::string, std::less<>> catalogProjectionPaths(const Catalog& base, const Catalog& head);

}  // namespace morvak::delivery
