// The delivery policy: the reviewed declaration of what the deliveries of a
// scope may do. So far it holds the entry of its version policies, which the
// coordinate schemes are built from; the rest of the policy follows here.
#pragma once

#include <string>

#include "delivery/describe.h"

namespace morvak::delivery {

// One version policy that catalogs may select: its id and its scheme,
// "semver" or "counter".
struct VersionPolicySpec {
  std::string id;
  std::string scheme;

  MORVAK_JSON(VersionPolicySpec, id, scheme)
};

}  // namespace morvak::delivery
