/*
 * Ranks bump words, and checks and advances coordinates under the semver and counter schemes. A
 * scheme is looked up by name, its table row builds the policy, and within a policy Validate and
 * Propose read coordinates with the same parser. Prior coordinates go through Validate, with
 * component and scheme added to any error.
 */
#include "delivery/declarations/version.h"

#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {

bool validBump(std::string_view word) { return oneOf(word, kBumpWords); }

int bumpRank(std::string_view word) {
  for (std::size_t i = 0; i < kBumpWords.size(); ++i) {
    if (kBumpWords[i] == word) return static_cast<int>(i);
  }
  return 0;
}

// An unknown word ranks 0 like "none", so an unknown candidate never replaces current, while
// "patch" does replace an unknown current.
std::string strongerBump(std::string_view current, std::string_view candidate) {
  return std::string(bumpRank(candidate) > bumpRank(current) ? candidate : current);
}

Status semverPolicy::Validate(std::string_view coordinate) const {
  MORVAK_TRY(parseSemver(coordinate));
  return {};
}

Result<std::string> semverPolicy::Propose(std::string_view current, std::string_view bump) const {
  MORVAK_ASSIGN_OR_RETURN(Semver v, parseSemver(current));
  if (bump == "major") {
    // Tested before the addition, so a part at its maximum is refused, not raised. From 1.4.2,
    // major gives 2.0.0, minor 1.5.0 and patch 1.4.3.
    if (v.major == kMaxSemverPart) return Failf("semantic major coordinate overflows");
    v = {v.major + 1, 0, 0};
  } else if (bump == "minor") {
    if (v.minor == kMaxSemverPart) return Failf("semantic minor coordinate overflows");
    v = {v.major, v.minor + 1, 0};
  } else if (bump == "patch") {
    if (v.patch == kMaxSemverPart) return Failf("semantic patch coordinate overflows");
    ++v.patch;
  } else {
    // "none" ends up here too, although validBump accepts it.
    return refuseUnsupported("semantic version bump", bump, kBumps);
  }
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

Status counterPolicy::Validate(std::string_view coordinate) const {
  MORVAK_TRY(parseCounter(coordinate));
  return {};
}

Result<std::string> counterPolicy::Propose(std::string_view current, std::string_view bump) const {
  if (bump != "patch") return Failf("counter policy accepts only patch bump, got %q", bump);
  MORVAK_ASSIGN_OR_RETURN(const std::int64_t value, parseCounter(current));
  if (value == kMaxSafeInteger) return Failf("current counter %q is outside the safe allocation range", current);
  return std::to_string(value + 1);
}

const CoordinateScheme* findCoordinateScheme(std::string_view name) {
  for (const CoordinateScheme& scheme : kCoordinateSchemes) {
    // Points into the constant table, so the caller owns nothing and the pointer stays valid.
    if (scheme.name == name) return &scheme;
  }
  return nullptr;
}

Status validatePriorCoordinate(const versionPolicy& policy, std::string_view component, std::string_view value) {
  if (Status s = policy.Validate(value); !s) {
    return Failf("prior coordinate for component %q violates %s policy: %w", component, policy.Scheme(), s.error());
  }
  return {};
}

}  // namespace morvak::delivery
