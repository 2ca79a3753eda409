// delivery/compiler/: the plan compiler. plan.h holds the compile input and
// the plan record; this file the Compiler, whose members are defined by
// step, each in the source of its step:
//   compiler.cc       NewCompiler, ValidateBaseCatalog, Compile and derive
//                     (the steps in order)
//   derive.cc         the impact analysis, the first step (derive.h: what
//                     the steps hand on, and the catalog views)
//   policy_checks.cc  validateCatalogPolicy, validateBaseAuthority,
//                     validateStagePolicy
//   graph.cc          validateBootstrapCycles (and the dependency graph's
//                     strongly connected components)
//   ownership.cc      authorityForPath
//   stages.cc         deriveStages (and the stage order)
//   coordinates.cc    deriveCoordinates, bindCoordinateInputs (and the debt)
//   effects.cc        bindEffectChecks, deriveEffectChecks,
//                     validateOutputReferences
//   activation.cc     the policy snapshot's activation
//   writeback.cc      deriveWriteback
//   blast_radius.cc   the blast radius
// The steps that need no compiler are declared in the header of their
// source: activation.h, blast_radius.h, coordinates.h (the debt), graph.h
// and stages.h (the stage order). Beside them: budget.h (the work budget),
// ownership.h, render.h (the Markdown view), compile_util.h and
// literal_value.h (what the steps share), decoders.h (the plan's decoder). It uses delivery/declarations/
// and what that uses.
//
// The plan compiler: a compiler bound to one engine digest, one active
// policy and the trusted artifact registry. Pure computation: nothing here
// reads a file, the clock or a process, and a compiler is never changed
// after it is built, so one may be used from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/compiler/budget.h"
#include "delivery/compiler/derive.h"
#include "delivery/compiler/plan.h"
#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/catalog.h"
#include "delivery/declarations/policy.h"
#include "delivery/declarations/version.h"
#include "delivery/records/prefix_index.h"
#include "platform/error.h"

namespace morvak::delivery {

struct CompileResult {
  Plan plan;
  std::string identity;           // SHA-256 of canonical, lowercase hex
  std::string writebackIdentity;  // empty when the plan has no patch
  std::string canonical;          // the plan's canonical bytes
  std::string view;               // the Markdown view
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
  // validateCatalogPolicy of the canonical base catalog, as every compile
  // refuses it ("base catalog authority: ...").
  Status validateBaseAuthority(const Catalog& canonicalBase) const;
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

// Whether a compile under policy can take catalog as its base catalog: the
// refusal of the first rule every compile holds a base catalog to against
// its policy (the input's bounds of a base catalog, then its authority), in
// a compile's words, or of the policy itself. Needs no engine and no trusted
// artifact: neither takes part in these rules.
Status ValidateBaseCatalog(const Policy& policy, const Catalog& catalog);

}  // namespace morvak::delivery
