// The pieces of the derivation that two of its sources share (derive.cc and
// writeback.cc). The impact analysis, which its tests and the benchmark
// call on its own, is public (derive.h).
#pragma once

#include <set>
#include <string>

#include "delivery/compiler/derive.h"

namespace morvak::delivery {

// The projection paths of every component of the catalogs given.
std::set<std::string, std::less<>> catalogProjectionPaths(const Catalog& base, const Catalog& head);

}  // namespace morvak::delivery
