/*
 * Checks a state projection, derives its sorted copy and computes its identity. Validation takes
 * the scalar fields first, then refuses null lists, then walks coordinates and after them debt,
 * returning at the first failure. The identity runs that validation before digesting the
 * projection it was given, while the sorted copy is made without any check, so a caller that needs
 * a valid copy has to validate separately.
 */
#include "delivery/declarations/state.h"

#include <string_view>
#include <unordered_set>

#include "delivery/json/canonical.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

Status checkCoordinates(const json::List<CoordinateCursor>& coordinates) {
  // The set holds views into the list's own strings, so no key is copied; this relies on the list
  // staying unmodified during the walk.
  std::unordered_set<std::string_view> seen;
  seen.reserve(coordinates.size());
  for (std::size_t i = 0; i < coordinates.size(); ++i) {
    const CoordinateCursor& c = coordinates[i];
    const auto label = [&] { return Sprintf("coordinates[%d]", i); };
    MORVAK_TRY(labelOnFailure(
        [&](std::string_view l) { return validateIdentifier(std::string(l) + ".component", c.component); }, label));
    // The second member is false when the key was already present. The test sits before the value
    // check, so a second "web" with an empty value is reported as a repeat.
    if (!seen.insert(c.component).second) return Failf("state projection repeats coordinate for %q", c.component);
    MORVAK_TRY(
        labelOnFailure([&](std::string_view l) { return validateCoordinate(std::string(l) + ".value", c.value); },
                       label));
  }
  return {};
}

Status checkDebt(const json::List<DebtItem>& debt) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(debt.size());
  for (std::size_t i = 0; i < debt.size(); ++i) {
    const DebtItem& d = debt[i];
    const auto label = [&] { return Sprintf("debt[%d]", i); };
    MORVAK_TRY(
        labelOnFailure([&](std::string_view l) { return validateIdentifier(std::string(l) + ".id", d.id); }, label));
    if (!seen.insert(d.id).second) return Failf("state projection repeats debt %q", d.id);
    // By now the id is well formed and new. Component, kind and description follow in that order,
    // so an item wrong in both component and kind is refused for its component.
    MORVAK_TRY(labelOnFailure(
        [&](std::string_view l) -> Status {
          MORVAK_TRY(validateIdentifier(std::string(l) + ".component", d.component));
          if (!oneOf(d.kind, kDebtKinds)) return refuseUnsupported(std::string(l) + ".kind", d.kind, kDebtKinds);
          return validateHumanText(std::string(l) + ".description", d.description);
        },
        label));
  }
  return {};
}

}  // namespace

Status validateStateProjection(const StateProjection& projection) {
  if (projection.apiVersion != kSchemaVersion) {
    return refuseUnsupported("state projection apiVersion", projection.apiVersion, kSchemaVersion);
  }
  if (projection.kind != StateProjection::kKind) {
    return refuseUnsupported("state projection kind", projection.kind, StateProjection::kKind);
  }
  const StateProjectionSpec& s = projection.spec;
  MORVAK_TRY(validateIdentifier("state projection scope", s.scope));
  MORVAK_TRY(validateGeneration("state projection generation", s.generation));
  MORVAK_TRY(validateDigest("state projection transition", s.transition));
  MORVAK_TRY(validateGitObject("state projection admittedSource", s.admittedSource));
  MORVAK_TRY(validateGitObject("state projection settledSource", s.settledSource));
  MORVAK_TRY(validateDigest("state projection activePolicy", s.activePolicy));
  MORVAK_TRY(validateOptionalDigest("state projection policyBarrier", s.policyBarrier));
  // Null and empty differ here: a null list is refused, while an empty one passes because its walk
  // has nothing to visit.
  if (s.coordinates.is_null() || s.debt.is_null()) return Failf("state projection arrays must be explicit");
  MORVAK_TRY(checkCoordinates(s.coordinates));
  return checkDebt(s.debt);
}

StateProjection canonicalStateProjection(const StateProjection& projection) {
  StateProjection out = projection;
  sortListInPlace(out.spec.coordinates,
                  [](const CoordinateCursor& a, const CoordinateCursor& b) { return a.component < b.component; });
  sortListInPlace(out.spec.debt, [](const DebtItem& a, const DebtItem& b) { return a.id < b.id; });
  return out;
}

Result<std::string> StateProjectionIdentity(const StateProjection& projection) {
  MORVAK_TRY(validateStateProjection(projection));
  // Deliberately the projection as given, not its canonical copy.
  MORVAK_ASSIGN_OR_RETURN(CanonicalDigest digest, canonicalDigest(projection));
  // A member of a local is not moved implicitly on return, so without std::move the string would
  // be copied.
  return std::move(digest.identity);
}

MORVAK_JSON_INSTANTIATE(CoordinateCursor, DebtItem, StateProjectionSpec, StateProjection)

}  // namespace morvak::delivery
