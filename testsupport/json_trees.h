// Compares two JSON value trees node for node, so tests and fuzz targets
// can hold one reader's tree to another's. Header-only, free of GoogleTest.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json_value.h"

namespace morvak::testsupport {

// Empty when a and b hold the same tree (kinds, counts, texts, and where
// each container ends), else the first node where they differ.
inline std::string TreeDifference(const json::Document& a, const json::Document& b) {
  using Kind = json::Document::NodeKind;
  if (a.node_count() != b.node_count())
    return "node counts " + std::to_string(a.node_count()) + " and " + std::to_string(b.node_count());
  for (std::uint32_t i = 0; i < a.node_count(); ++i) {
    const json::Document::Node& x = a.node(i);
    const json::Document::Node& y = b.node(i);
    bool same = x.kind() == y.kind() && x.count() == y.count();
    if (same && (x.kind() == Kind::kNumber || x.kind() == Kind::kRawString || x.kind() == Kind::kString))
      same = a.TextOf(x) == b.TextOf(y);
    if (same && (x.kind() == Kind::kArray || x.kind() == Kind::kObject)) same = x.a == y.a;
    if (!same) return "node " + std::to_string(i);
  }
  return {};
}

}  // namespace morvak::testsupport
