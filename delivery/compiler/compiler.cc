/*
 * Builds a compiler from a policy and runs a compile from checked input to encoded plan and
 * rendered view. policyCompiler does the policy work that NewCompiler and ValidateBaseCatalog
 * share. Compile validates the input, makes canonical copies, requires the prior state to name the
 * compiler's own policy, and hands over to derive, which runs the steps in the order their results
 * are needed. One work budget passes from the impact analysis through the later steps. The first
 * failure ends the compile, so no partial plan is returned.
 */
#include "delivery/compiler/compiler.h"

#include <algorithm>
#include <utility>

#include "delivery/compiler/activation.h"
#include "delivery/compiler/blast_radius.h"
#include "delivery/compiler/coordinates.h"
#include "delivery/compiler/render.h"
#include "delivery/json/canonical.h"
#include "delivery/records/validate.h"

namespace morvak::delivery {

namespace {

// Only the bound matters here, so the counted size is dropped on success. The count is of
// canonical JSON and fails once it would pass kMaxPolicyBytes.
Status policyWithinRecordBound(const Policy& policy) {
  if (auto size = canonicalJSONSize(policy, kMaxPolicyBytes); !size) {
    return Failf("active delivery policy exceeds its semantic record bound: %w", size.error());
  }
  return {};
}

// A compiler of policy with no engine or trusted artifact bound yet.
Result<Compiler> policyCompiler(const Policy& policy) {
  // The size comes first, so that a policy over the bound is refused before validation and hashing
  // spend work on it.
  MORVAK_TRY(policyWithinRecordBound(policy));
  MORVAK_TRY(validatePolicy(policy));
  auto id = PolicyIdentity(policy);
  if (!id) return Failf("identifying delivery policy: %w", id.error());
  Compiler c;
  c.policy = canonicalPolicy(policy);
  // The first check measured the caller's policy; this one measures the canonical copy that the
  // compiler keeps.
  MORVAK_TRY(policyWithinRecordBound(c.policy));
  const PolicySpec& spec = c.policy.spec;
  c.versionPolicies = builtinVersionPolicies(spec.versionPolicies);
  // These maps hold copies keyed by id, so a later step finds an entry without searching the
  // policy's lists. emplace keeps the first entry for a key and ignores a later one.
  for (const auto& a : spec.actions) c.actions.emplace(a.id, a);
  for (const auto& o : spec.observers) c.observers.emplace(o.id, o);
  for (const auto& g : spec.bootstrapGroups) c.bootstrapGroups.emplace(g.id, g);
  // The index holds the path and the map holds the full entry under that same path, so the two
  // have to be filled together.
  for (const auto& a : spec.authorityPrefixes) {
    c.authorityIndex.add(a.path);
    c.authorities.emplace(a.path, a);
  }
  for (const auto& p : spec.noEffectPrefixes) c.noEffectIndex.add(p);
  for (const auto& p : spec.materializerPaths) c.materializerIndex.add(p);
  c.policyID = std::move(*id);
  return c;
}

}  // namespace

// The engine digest is checked before any policy work, so its error wins when both are bad. The
// engine and the registry are filled in last because policyCompiler leaves them empty.
Result<Compiler> NewCompiler(std::string_view engine, TrustedArtifactRegistry registry, const Policy& policy) {
  MORVAK_TRY(validateDigest("delivery engine", engine));
  MORVAK_ASSIGN_OR_RETURN(Compiler c, policyCompiler(policy));
  c.engine = std::string(engine);
  c.trustedArtifacts = std::move(registry);
  return c;
}

Status ValidateBaseCatalog(const Policy& policy, const Catalog& catalog) {
  MORVAK_ASSIGN_OR_RETURN(const Compiler compiler, policyCompiler(policy));
  // The bounds are checked on the catalog as given, before it is copied into canonical form; the
  // authority check needs the canonical copy.
  MORVAK_TRY(validateBaseCatalogBounds(compiler.policy.spec.limits, catalog));
  return compiler.validateBaseAuthority(canonicalCatalog(catalog));
}

// Each step feeds the next: impact gives stages, stages give coordinate proposals, and the
// proposals give both the bound inputs and the writeback. base and head are expected to be
// canonical copies, as Compile passes them.
Result<derivation> Compiler::derive(const CompileInput& input, const Catalog& base, const Catalog& head,
                                    std::optional<bool> catalogsEqual) const {
  MORVAK_ASSIGN_OR_RETURN(impactAnalysis a, analyzeImpact(*this, input, base, head, catalogsEqual));
  // A reference, so the later steps go on charging the budget that the impact analysis handed over
  // instead of starting with a fresh one.
  planExpansionBudget& budget = a.budget;
  const PolicySnapshot& snapshot = policy.spec.policySnapshot;

  MORVAK_ASSIGN_OR_RETURN(DerivedStages derived, deriveStages(input.spec.subject, a.impact, a.base, a.head,
                                                              a.headRetirements, head.spec.dependencies, budget));
  // This call and deriveCoordinates both read derived.stages, so they have to run before
  // bindCoordinateInputs takes the list by move.
  MORVAK_ASSIGN_OR_RETURN(std::optional<OutputSlotRef> activation,
                          bindProposedPolicy(a.policyChange, snapshot.component, snapshot.stage, snapshot.output,
                                             derived.stages));
  MORVAK_ASSIGN_OR_RETURN(json::List<CoordinateProposal> proposals,
                          deriveCoordinates(a.impact, a.base, a.head, derived.stages, input.spec.prior));
  MORVAK_TRY(budget.consume("coordinate proposals", proposals));
  MORVAK_ASSIGN_OR_RETURN(json::List<PlanStage> stages,
                          bindCoordinateInputs(std::move(derived.stages), proposals, a.head, budget));
  // Works on stages whose coordinate inputs are already bound, and its result replaces the list,
  // so the search for effects below sees the final stages.
  MORVAK_ASSIGN_OR_RETURN(stages, bindEffectChecks(std::move(stages), budget));
  MORVAK_ASSIGN_OR_RETURN(json::List<DebtDisposition> debt, deriveDebt(input.spec.prior.spec.debt, derived.resolutions));
  MORVAK_TRY(budget.consume("debt dispositions", debt));
  MORVAK_ASSIGN_OR_RETURN(DerivedWriteback writeback, deriveWriteback(input, base, head, proposals));
  // A compile without a patch is charged nothing for the writeback.
  if (writeback.patch) MORVAK_TRY(budget.consume("writeback record", *writeback.patch));

  const bool hasEffects =
      std::any_of(stages.begin(), stages.end(), [](const PlanStage& s) { return !s.effects.empty(); });
  if (a.policyChange && !hasEffects) {
    // The policy snapshot's stage is in the plan here, so an effect there
    // is what the change lacks.
    return Failf("a plan that changes the policy needs an effect, and the policy snapshot's stage %s/%s declares none: "
                 "add the policy's mutation to that stage's effects in the catalog: authority-changing plan has no "
                 "active-policy mutation effect",
                 snapshot.component, snapshot.stage);
  }

  derivation d;
  // All five conditions must hold. Equal catalogs and two stages without effects still give true
  // when nothing else is set, while a single coordinate proposal gives false.
  d.noEffect = a.catalogsEqual && proposals.empty() && !hasEffects && !writeback.patch && !a.policyChange;
  // Computed while the impact list, stages and proposals are still whole; the moves below empty
  // them.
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
  // Runs on the raw input, so the limits are enforced before the catalogs and the prior state are
  // copied and encoded.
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
  // The plan records policyID as the active policy, so a prior state under any other policy is
  // refused before derivation starts.
  if (state.activePolicy != policyID) {
    return Failf("prior state active policy %s does not match compiler policy %s", state.activePolicy, policyID);
  }

  // The two encodings just made settle whether the catalogs are equal.
  MORVAK_ASSIGN_OR_RETURN(derivation d, derive(input, base, head, baseID->bytes == headID->bytes));

  // A patch, or a barrier other than none, rules out admission. Otherwise a plan without effect is
  // ready at once, and any other plan only when the settled source is the change's base commit:
  // with base c2, a state settled at c1 is not ready and one settled at c2 is.
  const bool admissionReady = !d.writeback && state.policyBarrier == "none" &&
                              (d.noEffect || state.settledSource == input.spec.subject.baseCommit);

  Plan plan;
  plan.apiVersion = kSchemaVersion;
  plan.kind = std::string(Plan::kKind);
  PlanSpec& spec = plan.spec;
  spec.subject = input.spec.subject;
  spec.engine = engine;
  // The encoded bytes of both catalogs have been compared by now, so their identities can be moved
  // out.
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
  // The count above was made without encoding; this compares the bytes really produced. A plan of
  // exactly maxPlanBytes passes.
  if (static_cast<std::int64_t>(encoded->bytes.size()) > limits.maxPlanBytes) {
    return Failf("delivery plan is %d bytes, limit %d", encoded->bytes.size(), limits.maxPlanBytes);
  }
  // Rendering needs both the encoded record and the plan, so it comes before they are moved into
  // the result. A view over its limit fails the whole compile, even though the plan itself was
  // encoded.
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
