/*
 * Keeps a set of "/"-separated paths as a tree with one node per segment, and finds registered
 * paths that equal, contain or lie below a given one. Nodes refer to each other and to the stored
 * paths by index, so growing the vectors breaks no link. add extends the tree, and the lookups
 * walk it from the root until a segment is missing or the answer is known.
 */
#include "delivery/records/prefix_index.h"

#include <algorithm>

namespace morvak::delivery {
namespace {

// Calls visit(segment) for each "/"-separated segment of path in order until
// it returns false.
template <class F>
void forEachSegment(std::string_view path, F&& visit) {
  // An empty path yields one empty segment, and "a//b" yields an empty one in the middle.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!visit(segment) || slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

}  // namespace

// The root, node 0, must exist before the first walk.
repositoryPrefixIndex::repositoryPrefixIndex() : nodes_(1) {}

void repositoryPrefixIndex::add(std::string_view path) {
  const std::size_t added = paths_.size();
  paths_.emplace_back(path);
  const auto keepSmaller = [&](std::size_t& first) {
    if (first == kNone || path < std::string_view(paths_[first])) first = added;
  };
  keepSmaller(nodes_[0].first);
  std::size_t at = 0;
  forEachSegment(path, [&](std::string_view segment) {
    auto it = nodes_[at].children.find(segment);
    std::size_t child;
    if (it == nodes_[at].children.end()) {
      child = nodes_.size();
      // Insert the link before growing nodes_, which may move every node.
      nodes_[at].children.emplace(std::string(segment), child);
      nodes_.emplace_back();
    } else {
      child = it->second;
    }
    // Updating every node on the way keeps first as the smallest path at or below it: after "a/c"
    // and then "a/b", node "a" points to "a/b".
    keepSmaller(nodes_[child].first);
    at = child;
    return true;
  });
  nodes_[at].terminal = added;
}

std::vector<std::string> repositoryPrefixIndex::ancestors(std::string_view path) const {
  std::vector<std::string> found;
  std::size_t at = 0;
  forEachSegment(path, [&](std::string_view segment) {
    const auto it = nodes_[at].children.find(segment);
    if (it == nodes_[at].children.end()) return false;
    at = it->second;
    // The path itself is included if registered, and shorter paths come first.
    if (nodes_[at].terminal != kNone) found.push_back(paths_[nodes_[at].terminal]);
    return true;
  });
  return found;
}

bool repositoryPrefixIndex::contains(std::string_view path) const {
  bool found = false;
  std::size_t at = 0;
  forEachSegment(path, [&](std::string_view segment) {
    const auto it = nodes_[at].children.find(segment);
    if (it == nodes_[at].children.end()) return false;
    at = it->second;
    found = nodes_[at].terminal != kNone;
    return !found;
  });
  return found;
}

// With "a/b" and "a/c" registered, "a/b/x" gives "a/b", "a" gives "a/b" and "a/d" gives an empty
// string.
std::string repositoryPrefixIndex::firstOverlap(std::string_view path) const {
  std::size_t at = 0;
  bool missing = false;
  bool ancestor = false;
  forEachSegment(path, [&](std::string_view segment) {
    const auto it = nodes_[at].children.find(segment);
    if (it == nodes_[at].children.end()) {
      missing = true;
      return false;
    }
    at = it->second;
    ancestor = nodes_[at].terminal != kNone;
    return !ancestor;
  });
  if (missing) return {};
  if (ancestor) return paths_[nodes_[at].terminal];
  // Nothing on the way: the smallest path registered below, if any.
  const std::size_t first = nodes_[at].first;
  return first == kNone ? std::string() : paths_[first];
}

bool pathWithin(std::string_view path, std::string_view prefix) {
  // Requiring the slash keeps "a/bc" from counting as within "a/b".
  return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

bool pathsOverlap(std::string_view a, std::string_view b) { return pathWithin(a, b) || pathWithin(b, a); }

std::vector<std::string> sortedCopy(const std::vector<std::string>& values) {
  std::vector<std::string> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

}  // namespace morvak::delivery
