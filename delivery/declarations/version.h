// The bump words with their ranks, and the two coordinate schemes, "semver"
// and "counter", that check a component's current coordinate and propose its
// next one. The value types and their literal rules, which the schemes parse
// coordinates with, are the records' (delivery/records/literals.h).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "delivery/records/literals.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// One of "none", "patch", "minor", "major".
bool validBump(std::string_view word);
// "none" 0, "patch" 1, "minor" 2, "major" 3, any other word 0.
int bumpRank(std::string_view word);
// candidate when it ranks strictly higher than current, else current.
std::string strongerBump(std::string_view current, std::string_view candidate);

// A coordinate scheme bound to one version policy id. A value never changes
// after it is built, so one may be shared and read from any thread.
class versionPolicy {
 public:
  virtual ~versionPolicy() = default;

  // The version policy id the value was built with.
  const std::string& ID() const { return id_; }
  // The coordinate that follows current under bump.
  virtual Result<std::string> Propose(std::string_view current, std::string_view bump) const = 0;
  // "semver" or "counter".
  virtual std::string_view Scheme() const = 0;
  // Success when coordinate is well formed under the scheme.
  virtual Status Validate(std::string_view coordinate) const = 0;

 protected:
  explicit versionPolicy(std::string id) : id_(std::move(id)) {}

 private:
  std::string id_;
};

// "<major>.<minor>.<patch>"; bumps "major", "minor" and "patch". The
// coordinate is judged before the bump.
class semverPolicy final : public versionPolicy {
 public:
  explicit semverPolicy(std::string id) : versionPolicy(std::move(id)) {}

  Result<std::string> Propose(std::string_view current, std::string_view bump) const override;
  std::string_view Scheme() const override { return "semver"; }
  Status Validate(std::string_view coordinate) const override;
};

// One decimal counter up to 2^53-1; only the bump "patch", judged before the
// coordinate.
class counterPolicy final : public versionPolicy {
 public:
  explicit counterPolicy(std::string id) : versionPolicy(std::move(id)) {}

  Result<std::string> Propose(std::string_view current, std::string_view bump) const override;
  std::string_view Scheme() const override { return "counter"; }
  Status Validate(std::string_view coordinate) const override;
};

// The rule a component's prior coordinate meets, wherever a prior state is
// judged: its version policy's scheme must accept value.
Status validatePriorCoordinate(const versionPolicy& policy, std::string_view component, std::string_view value);

// Declared with the delivery policy (delivery/declarations/policy.h).
struct VersionPolicySpec;

// One scheme per entry of a policy's version policies, by id, taken in list
// order: "semver" gives a semverPolicy, "counter" a counterPolicy, any other
// scheme is skipped. The policy's own rules have already refused unknown
// schemes and repeated ids; were an id repeated, its last usable entry holds.
std::map<std::string, std::shared_ptr<const versionPolicy>> builtinVersionPolicies(
    const json::List<VersionPolicySpec>& entries);

}  // namespace morvak::delivery
