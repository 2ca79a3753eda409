// The bump words with their ranks, and the coordinate schemes that check a
// component's current coordinate and propose its next one, written once in
// kCoordinateSchemes: every list, check and message of scheme names derives
// from it. A scheme's name is also the value type of its coordinates; the
// value types and their literal rules, which the schemes parse coordinates
// with, are the records' (delivery/records/literals.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "delivery/records/literals.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// The bump words, each ranked by its place: "none" 0, "patch" 1, "minor" 2,
// "major" 3.
inline constexpr std::array<std::string_view, 4> kBumpWords = {"none", "patch", "minor", "major"};

// One of kBumpWords.
bool validBump(std::string_view word);
// The word's place in kBumpWords; any other word 0.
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
  // The scheme's name, a name of kCoordinateSchemes.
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
  static constexpr std::string_view kScheme = kTypeSemver;
  // The bumps it proposes for, each raising its own part.
  static constexpr std::array<std::string_view, 3> kBumps = {"major", "minor", "patch"};

  explicit semverPolicy(std::string id) : versionPolicy(std::move(id)) {}

  Result<std::string> Propose(std::string_view current, std::string_view bump) const override;
  std::string_view Scheme() const override { return kScheme; }
  Status Validate(std::string_view coordinate) const override;
};

// One decimal counter up to 2^53-1; only the bump "patch", judged before the
// coordinate.
class counterPolicy final : public versionPolicy {
 public:
  static constexpr std::string_view kScheme = kTypeCounter;

  explicit counterPolicy(std::string id) : versionPolicy(std::move(id)) {}

  Result<std::string> Propose(std::string_view current, std::string_view bump) const override;
  std::string_view Scheme() const override { return kScheme; }
  Status Validate(std::string_view coordinate) const override;
};

template <class Policy>
std::shared_ptr<const versionPolicy> makeVersionPolicy(std::string id) {
  return std::make_shared<const Policy>(std::move(id));
}

struct CoordinateScheme {
  std::string_view name;
  // The scheme bound to a version policy id.
  std::shared_ptr<const versionPolicy> (*make)(std::string id);
};

// The coordinate schemes, in the order their names are listed. Adding a
// scheme is adding its class and its row.
inline constexpr std::array<CoordinateScheme, 2> kCoordinateSchemes = {{
    {semverPolicy::kScheme, &makeVersionPolicy<semverPolicy>},
    {counterPolicy::kScheme, &makeVersionPolicy<counterPolicy>},
}};

// The schemes' names, in table order.
inline constexpr auto kCoordinateSchemeNames = [] {
  std::array<std::string_view, kCoordinateSchemes.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kCoordinateSchemes[i].name;
  return names;
}();

// The scheme of name, or null for a word that names none.
const CoordinateScheme* findCoordinateScheme(std::string_view name);

// The rule a component's prior coordinate meets, wherever a prior state is
// judged: its version policy's scheme must accept value.
Status validatePriorCoordinate(const versionPolicy& policy, std::string_view component, std::string_view value);

}  // namespace morvak::delivery
