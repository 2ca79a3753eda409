#include "delivery/compiler/compiler.h"

#include "delivery/json/canonical.h"
#include "delivery/records/validate.h"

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

namespace {

Status policyWithinRecordBound(const Policy& policy) {
  if (auto size = canonicalJSONSize(policy, kMaxPolicyBytes); !size) {
    return Failf("active delivery policy exceeds its semantic record bound: %w", size.error());
  }
  return {};
}

// A compiler of policy with no engine or trusted artifact bound yet.
Result<Compiler> policyCompiler(const Policy& policy) {
  MORVAK_TRY(policyWithinRecordBound(policy));
  MORVAK_TRY(validatePolicy(policy));
  auto id = PolicyIdentity(policy);
  if (!id) return Failf("identifying delivery policy: %w", id.error());
  Compiler c;
  c.policy = canonicalPolicy(policy);
  MORVAK_TRY(policyWithinRecordBound(c.policy));
  const PolicySpec& spec = c.policy.spec;
  c.versionPolicies = builtinVersionPolicies(spec.versionPolicies);
  for (const auto& a : spec.actions) c.actions.emplace(a.id, a);
  for (const auto& o : spec.observers) c.observers.emplace(o.id, o);
  for (const auto& g : spec.bootstrapGroups) c.bootstrapGroups.emplace(g.id, g);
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

Result<Compiler> NewCompiler(std::string_view engine, TrustedArtifactRegistry registry, const Policy& policy) {
  MORVAK_TRY(validateDigest("delivery engine", engine));
  MORVAK_ASSIGN_OR_RETURN(Compiler c, policyCompiler(policy));
  c.engine = std::string(engine);
  c.trustedArtifacts = std::move(registry);
  return c;
}

Status ValidateBaseCatalog(const Policy& policy, const Catalog& catalog) {
  MORVAK_ASSIGN_OR_RETURN(const Compiler compiler, policyCompiler(policy));
  MORVAK_TRY(validateBaseCatalogBounds(compiler.policy.spec.limits, catalog));
  return compiler.validateBaseAuthority(canonicalCatalog(catalog));
}

}  // namespace morvak::delivery
