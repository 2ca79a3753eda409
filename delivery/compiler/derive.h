// The derivation that turns a validated compile input into a delivery plan:
// the types its steps hand on, the catalog views and the impact analysis
// (derive.cc). The steps that need no compiler of their own are declared
// in the headers named like their sources (compiler.h maps them). Pure
// computation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/compiler/budget.h"
#include "delivery/compiler/plan.h"
#include "delivery/declarations/catalog.h"
#include "delivery/declarations/policy.h"
#include "platform/error.h"

namespace morvak::delivery {

class Compiler;

// What the impact analysis recorded for one component.
struct impactState {
  std::set<std::string, std::less<>> reasons;
  std::string bump = "none";
  bool execute = false;
};

using ImpactMap = std::map<std::string, impactState, std::less<>>;
using ComponentMap = std::map<std::string, ComponentSpec, std::less<>>;
using RetirementMap = std::map<std::string, RetirementSpec, std::less<>>;
using DependencyMap = std::map<std::string, DependencySpec, std::less<>>;
// Debt item id -> the stages that declare its resolution.
using DebtResolutionMap = std::map<std::string, std::vector<std::string>, std::less<>>;

ComponentMap catalogComponents(const Catalog& catalog);
RetirementMap catalogRetirements(const Catalog& catalog);
DependencyMap catalogDependencies(const Catalog& catalog);

// Everything a plan holds beyond what Compile copies from the input.
struct derivation {
  json::List<ComponentImpact> impact = json::List<ComponentImpact>::Empty();
  json::List<CoordinateProposal> coordinateProposals = json::List<CoordinateProposal>::Empty();
  json::List<PlanStage> stages = json::List<PlanStage>::Empty();
  json::List<DebtDisposition> debt = json::List<DebtDisposition>::Empty();
  std::optional<OutputSlotRef> policyActivation;
  bool policyChange = false;
  bool noEffect = false;
  std::optional<WritebackPatch> writeback;
  std::string writebackIdentity;
  BlastRadius blastRadius;
};

// The authority prefix that equals or contains a path.
struct AuthorityMatch {
  std::string path;
  std::string class_;
  std::string component;
  bool found = false;
};

// What stage derivation hands on.
struct DerivedStages {
  json::List<PlanStage> stages = json::List<PlanStage>::Empty();  // execution order
  DebtResolutionMap resolutions;
};

struct DerivedWriteback {
  std::optional<WritebackPatch> patch;
  std::string identity;  // empty when there is no patch
};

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

// The first step of the derivation, on its own for its tests and its
// benchmark: the catalogs and the prior state held to the policy and to
// each other, then the impact of the change. base and head are canonical.
// catalogsEqual, when given, is whether their canonical bytes are equal,
// already compared by the caller.
Result<impactAnalysis> analyzeImpact(const Compiler& compiler, const CompileInput& input, const Catalog& base,
                                     const Catalog& head, std::optional<bool> catalogsEqual = std::nullopt);

}  // namespace morvak::delivery
