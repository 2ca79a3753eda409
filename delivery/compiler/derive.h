// delivery/compiler/: the plan compiler. plan.h (compile input and plan
// record); this file, whose Compiler is built in compiler.cc and derives in
// derive.cc, one source per step beside it (policy_checks, graph, stages,
// effects, coordinates with debt, activation, writeback, blast_radius; the
// impact analysis, in derive.cc, is declared here for its benchmark too);
// budget.h (the work budget), ownership.h, render.h (the Markdown view),
// compile_util.h and literal_value.h (what the steps share). It uses
// delivery/declarations/ and what that uses.
//
// The plan compiler: a compiler bound to one engine digest, one active
// policy and the trusted artifact registry, and the derivation that turns a
// validated compile input into a delivery plan. Pure computation: nothing
// here reads a file, the clock or a process, and a compiler is never changed
// after it is built, so one may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/declarations/artifacts.h"
#include "delivery/compiler/budget.h"
#include "delivery/declarations/catalog.h"
#include "delivery/compiler/plan.h"
#include "delivery/declarations/policy.h"
#include "delivery/records/prefix_index.h"
#include "delivery/declarations/version.h"
#include "platform/error.h"

namespace morvak::delivery {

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

struct CompileResult {
  Plan plan;
  std::string identity;           // SHA-256 of canonical, lowercase hex
  std::string writebackIdentity;  // empty when the plan has no patch
  std::string canonical;          // the plan's canonical bytes
  std::string view;               // the Markdown view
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

class Compiler {
 public:
  const std::string& Engine() const { return engine; }
  const std::string& PolicyID() const { return policyID; }

  // Refuses the input with its first broken rule, or returns the plan.
  Result<CompileResult> Compile(const CompileInput& input) const;

  // The steps of a compile, reachable for tests.
  Status validateInput(const CompileInput& input) const { return delivery::validateInput(policy.spec.limits, input); }
  Status validateCatalogBounds(std::string_view label, const Catalog& catalog) const {
    return delivery::validateCatalogBounds(policy.spec.limits, label, catalog);
  }
  // catalogsEqual, when given, is whether the canonical bytes of base and
  // head are equal, already compared by the caller.
  Result<derivation> derive(const CompileInput& input, const Catalog& base, const Catalog& head,
                            std::optional<bool> catalogsEqual = std::nullopt) const;

  // Policy checks of one canonical catalog and of one planned stage.
  Status validateCatalogPolicy(const Catalog& catalog) const;
  Status validateStagePolicy(std::string_view ref, const StageSpec& stage, const ActionPolicy& action) const;
  Status validateBootstrapCycles(const Catalog& catalog) const;

  AuthorityMatch authorityForPath(std::string_view path) const;
  bool noEffectPath(std::string_view path) const { return noEffectIndex.contains(path); }

  Result<DerivedStages> deriveStages(const Subject& subject, const ImpactMap& impact, const ComponentMap& base,
                                     const ComponentMap& head, const RetirementMap& headRetirements,
                                     const json::List<DependencySpec>& headDependencies,
                                     planExpansionBudget& budget) const;
  Result<json::List<CoordinateProposal>> deriveCoordinates(const ImpactMap& impact, const ComponentMap& base,
                                                           const ComponentMap& head,
                                                           const json::List<PlanStage>& stages,
                                                           const StateProjection& prior) const;
  Result<json::List<PlanStage>> bindCoordinateInputs(json::List<PlanStage> stages,
                                                     const json::List<CoordinateProposal>& proposals,
                                                     const ComponentMap& head, planExpansionBudget& budget) const;
  Result<json::List<PlanStage>> bindEffectChecks(json::List<PlanStage> stages, planExpansionBudget& budget) const;
  Result<json::List<CheckSpec>> deriveEffectChecks(const json::List<EffectProof>& templates, bool required,
                                                   std::string_view label, const PlanStage& stage) const;
  Status validateOutputReferences(const std::map<std::string, PlanStage, std::less<>>& stages,
                                  const std::vector<std::string>& order) const;
  Result<DerivedWriteback> deriveWriteback(const CompileInput& input, const Catalog& base, const Catalog& head,
                                           const json::List<CoordinateProposal>& proposals) const;

  // Fixed by NewCompiler, then only read.
  std::string engine;
  Policy policy;  // the canonical copy of the active policy
  std::string policyID;
  TrustedArtifactRegistry trustedArtifacts;
  std::map<std::string, std::shared_ptr<const versionPolicy>> versionPolicies;
  std::map<std::string, ActionPolicy, std::less<>> actions;
  std::map<std::string, ObserverPolicy, std::less<>> observers;
  std::map<std::string, BootstrapGroupPolicy, std::less<>> bootstrapGroups;
  repositoryPrefixIndex authorityIndex;
  std::map<std::string, AuthorityPrefix, std::less<>> authorities;
  repositoryPrefixIndex noEffectIndex;
  repositoryPrefixIndex materializerIndex;
};

Result<Compiler> NewCompiler(std::string_view engine, TrustedArtifactRegistry registry, const Policy& policy);

// The policy snapshot's output when the plan changes the policy.
Result<std::optional<OutputSlotRef>> bindProposedPolicy(bool policyChange, std::string_view snapshotComponent,
                                                        std::string_view snapshotStage,
                                                        std::string_view snapshotOutput,
                                                        const json::List<PlanStage>& stages);

// Stage references in execution order, and the longest chain's depth.
struct StageOrder {
  std::vector<std::string> order;
  std::int64_t depth = 0;
};
Result<StageOrder> topologicalStages(const std::map<std::string, PlanStage, std::less<>>& stages,
                                     std::int64_t maxFanOut);

// The strongly connected components of a catalog's dependency graph, in
// completion order.
std::vector<std::vector<std::string>> stronglyConnectedComponents(const ComponentMap& components,
                                                                  const json::List<DependencySpec>& dependencies);

Result<json::List<DebtDisposition>> deriveDebt(const json::List<DebtItem>& debt, const DebtResolutionMap& resolutions);

BlastRadius deriveBlastRadius(const json::List<ComponentImpact>& impact, const json::List<PlanStage>& stages,
                              const json::List<CoordinateProposal>& proposals);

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
