/*
 * Checks genesis records on their own terms and a candidate's contents against the policy, catalog
 * and trust bundle scope they are used with. The validateRecord methods see just the record: its
 * envelope, identifiers, reference kinds and lists. The free functions receive the outside values
 * as arguments, so a caller runs them once it holds those. Checks stop at the first failure and
 * return it as a Status, and they modify nothing.
 */
#include "delivery/ledger/genesis.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "delivery/declarations/version.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// A valid reference to a record of exactly the wanted kind.
Status validateRefOfKind(std::string_view label, const RecordRef& ref, std::string_view wanted,
                         std::string_view wrongKind) {
  // The form of the reference is judged first, so the wrongKind message is reached only by a
  // well-formed reference to some other kind.
  MORVAK_TRY(validateRecordRef(label, ref.kind, ref.identity));
  if (ref.kind != wanted) return Failf("%s must be %s", wrongKind, wanted);
  return {};
}

Status validateRefOfKind(std::string_view label, const RecordRef& ref, std::string_view wanted) {
  return validateRefOfKind(label, ref, wanted, label);
}

constexpr std::int64_t kMaxGenesisRefs = kHardLimits.maxComponents;

}  // namespace

Status GenesisCandidate::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateIdentifier("genesis scope", spec.scope));
  MORVAK_TRY(validateRefOfKind("genesis catalog", spec.catalog, "RepositoryCatalog"));
  MORVAK_TRY(validateRefOfKind("genesis policy", spec.policy, "DeliveryPolicy"));
  MORVAK_TRY(validateGitObject("genesis source", spec.source));
  MORVAK_TRY(validateRefOfKind("genesis trustBundle", spec.trustBundle, "TrustBundle", "genesis trust bundle"));

  const auto& artifacts = spec.artifacts;
  // Null and empty differ: an empty array passes, so a candidate without artifacts has to say so
  // instead of leaving the list null.
  if (artifacts.is_null()) return Failf("genesis artifacts must be an explicit array");
  // The count comes before any reference is looked at.
  if (static_cast<std::int64_t>(artifacts.size()) > kMaxGenesisRefs) {
    return Failf("genesis has %d artifacts, limit %d", artifacts.size(), kMaxGenesisRefs);
  }
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    MORVAK_TRY(validateRefOfKind(Sprintf("genesis artifacts[%d]", i), artifacts[i], "TrustedArtifact"));
  }
  // The loop above settled the kind of each item; this call judges the list as a whole.
  MORVAK_TRY(validateRecordRefs("genesis artifacts", artifacts, kMaxGenesisRefs));

  if (spec.observations.is_null()) return Failf("genesis observations must be an explicit array");
  MORVAK_TRY(validateRecordRefs("genesis observations", spec.observations, kMaxGenesisRefs));
  if (spec.cursors.is_null()) return Failf("genesis cursors must be an explicit array");
  if (spec.debt.is_null()) return Failf("genesis debt must be an explicit array");
  return {};
}

// Settles the form and kind of the three references only. Whether those records exist, or belong
// to generation 0, is not established here.
Status Genesis::validateRecord() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateIdentifier("genesis scope", spec.scope));
  MORVAK_TRY(validateRefOfKind("genesis candidate", spec.candidate, "GenesisCandidate"));
  MORVAK_TRY(validateRefOfKind("genesis transition", spec.transition, "StateTransition"));
  return validateRefOfKind("genesis checkpoint", spec.checkpoint, "Checkpoint");
}

Status validateGenesisPolicy(const Policy& policy) {
  MORVAK_ASSIGN_OR_RETURN(const RecordRef record, RefTo(policy));
  Result<std::string> content = PolicyIdentity(policy);
  if (!content) return Failf("identifying genesis policy content: %w", content.error());
  // The genesis snapshot and transition copy the candidate's policy reference, a record identity,
  // into activePolicy, so both identities must be the same string.
  if (record.identity != *content) {
    return Failf(
        "policy record identity %s differs from its content identity %s (its lists are not in canonical order): no "
        "plan can build on a genesis that names it",
        record.identity, *content);
  }
  return {};
}

Status validateGenesisCursors(const Catalog& catalog, const Policy& policy,
                              const json::List<CoordinateCursor>& cursors) {
  // Keys and pointers borrow from catalog, so the map must not outlive it. With a repeated id,
  // emplace keeps the first component.
  std::map<std::string_view, const ComponentSpec*, std::less<>> components;
  for (const ComponentSpec& c : catalog.spec.components) components.emplace(c.id, &c);
  const auto versionPolicies = builtinVersionPolicies(policy.spec.versionPolicies);
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    const CoordinateCursor& cursor = cursors[i];
    // The genesis snapshot holds its cursors strictly ascending.
    if (i > 0) {
      // Comparing neighbours is enough, since the earlier cursors are already ascending. Cursors
      // a, b, a fail at the third with the order message, while a, a gives the repeat message.
      const std::string& before = cursors[i - 1].component;
      if (cursor.component == before) return Failf("cursors repeat component %q", cursor.component);
      if (cursor.component < before) {
        return Failf("cursor for component %q comes after the one for %q: cursors go in ascending component order",
                     cursor.component, before);
      }
    }
    const auto component = components.find(cursor.component);
    if (component == components.end()) {
      return Failf("cursor for component %q, which the catalog does not declare", cursor.component);
    }
    const std::string& versionPolicy = component->second->versionPolicy;
    const auto scheme = versionPolicies.find(versionPolicy);
    if (scheme == versionPolicies.end()) {
      return Failf("component %q selects inactive version policy %q", cursor.component, versionPolicy);
    }
    MORVAK_TRY(validatePriorCoordinate(*scheme->second, cursor.component, cursor.value));
  }
  // The reverse direction: the loop above proved that each cursor has a component, this one that
  // each component has a cursor. Components a, b, c with cursors a, c pass the first loop and fail
  // here on b.
  for (const auto& [id, component] : components) {
    const bool held = std::any_of(cursors.begin(), cursors.end(),
                                  [&](const CoordinateCursor& c) { return c.component == id; });
    if (!held) return Failf("existing component %q has no prior coordinate", id);
  }
  return {};
}

// Both parameters have the same type, so swapping the arguments still compiles and only makes the
// message name the scopes the wrong way round.
Status validateCandidateScope(std::string_view bundleScope, std::string_view candidateScope) {
  if (bundleScope == candidateScope) return {};
  return Failf("the trust bundle is scoped to %q, not the candidate's scope %q", bundleScope, candidateScope);
}

Status validateGenesisDebt(const json::List<DebtItem>& debt) {
  // The genesis snapshot holds its debt strictly ascending by id.
  for (std::size_t i = 1; i < debt.size(); ++i) {
    const std::string& before = debt[i - 1].id;
    const std::string& id = debt[i].id;
    if (id == before) return Failf("debt repeats id %q", id);
    // Ids compare as strings, not numbers: d9 followed by d10 is refused, because "d10" sorts
    // before "d9".
    if (id < before) return Failf("debt item %q comes after %q: debt goes in ascending id order", id, before);
  }
  return {};
}

// These are the four types the header lists in MORVAK_JSON_EXTERN; keep both lists in step.
MORVAK_JSON_INSTANTIATE(GenesisCandidateSpec, GenesisCandidate, GenesisSpec, Genesis)

}  // namespace morvak::delivery
